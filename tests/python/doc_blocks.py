"""The code blocks of the README and the documentation site, as a reader
sees them: fenced blocks of Markdown, at any indentation (inside a list)."""

from __future__ import annotations

import re
import textwrap
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^(?P<indent> *)```(?P<lang>[\w+-]*)(?P<info>[^\n]*)$")
RUN_MARK = "<!-- run -->"


@dataclass(frozen=True)
class Block:
    path: Path
    line: int  # of the opening fence, from 1
    lang: str
    info: str  # the rest of the opening fence, such as title="..."
    code: str
    marked_run: bool  # the line before the fence says <!-- run -->

    @property
    def name(self) -> str:
        return f"{self.path.relative_to(ROOT)}:{self.line}"


def pages() -> list[Path]:
    readme = ROOT / "README.md"
    return [readme, *sorted((ROOT / "docs").glob("*.md"))] if readme.is_file() else []


def blocks(*langs: str) -> list[Block]:
    found = []
    for path in pages():
        lines = path.read_text().splitlines()
        i = 0
        while i < len(lines):
            opening = FENCE.match(lines[i])
            if not opening:
                i += 1
                continue
            indent = opening["indent"]
            end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"
                       and lines[j].startswith(indent))
            before = next((lines[j].strip() for j in range(i - 1, -1, -1) if lines[j].strip()), "")
            code = textwrap.dedent("\n".join(lines[i + 1:end])) + "\n"
            if opening["lang"] in langs:
                found.append(Block(path, i + 1, opening["lang"], opening["info"].strip(), code,
                                   before == RUN_MARK))
            i = end + 1
    return found

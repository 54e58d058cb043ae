"""Build-time steps of the documentation site, run by `mkdocs build`.

- The Python API page is generated from the type stub that ships with the
  module (binding/riraro.pyi): it is laid out as a package for the reference
  generator, which then reads nothing else.
- The figures are drawn anew from their scripts in docs/figures: the
  timeline from the run recorded in docs/figures/timeline-run.json (the
  same picture on every build), the DSC decision tree from its table
  through Graphviz.
- Each declaration in a code block titled after a header on the C++ page
  must be found in that header as `cmake --install` ships it (the headers
  in exchange/); one that is not is a warning, which fails the strict
  build.
"""

from __future__ import annotations

import logging
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

from mkdocs.structure.files import File, Files

ROOT = Path(__file__).resolve().parent.parent
STUB_TREE = ROOT / "build" / "docs-api"
FIGURES = ROOT / "build" / "docs-figures"
HEADERS = ROOT / "exchange"
DRAWN = {"timeline.svg": "timeline.py", "dsc-tree.svg": "dsc_tree.py"}

log = logging.getLogger("mkdocs.hooks.riraro")


def lay_out_stub() -> None:
    package = STUB_TREE / "riraro"
    package.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(ROOT / "binding" / "riraro.pyi", package / "__init__.pyi")


# At import: the reference generator checks its search paths when it is set
# up, before any hook event.
lay_out_stub()


def on_files(files: Files, config: Any) -> Files:
    FIGURES.mkdir(parents=True, exist_ok=True)
    for name, script in DRAWN.items():
        out = FIGURES / name
        result = subprocess.run([sys.executable, str(ROOT / "docs" / "figures" / script), str(out)],
                                capture_output=True, text=True, cwd=ROOT)
        if result.returncode != 0:
            log.warning("figure %s: %s failed:\n%s%s", name, script, result.stdout, result.stderr)
            continue
        files.append(File.generated(config, f"figures/{name}", abs_src_path=str(out)))
    return files


def normalise(text: str) -> str:
    return re.sub(r"\s+", " ", re.sub(r"\s*([(){}&*,;<>:])\s*", r"\1", text)).strip()


def on_page_markdown(markdown: str, page: Any, config: Any, files: Files) -> str:
    for header, block in re.findall(r'```cpp title="([\w.]+)"\n(.*?)```', markdown, flags=re.S):
        path = HEADERS / header
        if not path.is_file():
            log.warning("%s: no installed header %s", page.file.src_uri, header)
            continue
        source = normalise(re.sub(r"//[^\n]*", "", path.read_text()))
        for line in block.strip().splitlines():
            if normalise(line) not in source:
                log.warning("%s: `%s` is not declared in %s", page.file.src_uri, line.strip(), header)
    return markdown

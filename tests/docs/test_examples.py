"""The C++ examples of the site compile against the installed library and
run against the emulator; the shell commands marked to run, run.

The Python examples are checked in tests/python/test_doc_examples.py."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from doc_blocks import ROOT, Block, blocks

BUILD = ROOT / "build" / "docs-cpp"
PREFIX = BUILD / "prefix"
VENV_BIN = Path(sys.executable).parent
CPP = [b for b in blocks("cpp") if not b.info]  # titled blocks are declarations, checked by the build
SHELL = [b for b in blocks("sh") if b.marked_run]
TIMEOUT = 600


def run(args: list[str] | str, cwd: Path = ROOT, shell: bool = False) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PATH=f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}")
    return subprocess.run(args, cwd=cwd, env=env, shell=shell, executable="/bin/bash" if shell else None,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)


@pytest.fixture(scope="session")
def installed() -> Path:
    """The library as `cmake --install` ships it, in a prefix of its own."""
    for step in (["cmake", "-S", str(ROOT), "-B", str(BUILD / "build"), "-DCMAKE_BUILD_TYPE=Release",
                  "-DRIRARO_PYTHON=OFF"],
                 ["cmake", "--build", str(BUILD / "build"), "-j", "2"],
                 ["cmake", "--install", str(BUILD / "build"), "--prefix", str(PREFIX)]):
        result = run(step)
        assert result.returncode == 0, result.stdout + result.stderr
    assert (PREFIX / "include" / "riraro" / "RS485ImplFactory.h").is_file()
    return PREFIX


def test_the_site_has_examples_to_check() -> None:
    assert len(CPP) >= 2
    pages = {block.path.name for block in SHELL}
    assert {"README.md", "getting-started.md", "emulator.md", "probe.md"} <= pages


def test_every_emulator_command_is_run() -> None:
    # A command that needs no hardware runs here: one that starts the
    # emulator on its own bus (not --proxy) and gives it a command to serve,
    # in a block that installs nothing (a board's steps do).
    unmarked = [b.name for b in blocks("sh") if not b.marked_run and "pip install" not in b.code
                and re.search(r"^riraro-emulator (?!.*--proxy).*--run", b.code, re.M)]
    assert not unmarked, f"shell examples that need no hardware but are not run: {unmarked}"


@pytest.mark.parametrize("block", CPP, ids=lambda b: b.name)
def test_cpp_example_compiles_and_runs(block: Block, installed: Path, tmp_path: Path) -> None:
    source = tmp_path / "example.cpp"
    source.write_text(block.code)
    program = tmp_path / "example"
    result = run(["g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I", str(installed / "include"),
                  str(source), "-o", str(program), str(installed / "lib" / "libriraro.a")])
    assert result.returncode == 0, f"{block.name}\n{result.stderr}"
    result = run(["riraro-emulator", "--config", "examples/emulator.json", "--run", "--",
                  str(program), "{device}"])
    assert result.returncode == 0, f"{block.name}\n{result.stdout}{result.stderr}"
    assert result.stdout.strip(), f"{block.name} printed nothing"


@pytest.mark.parametrize("block", SHELL, ids=lambda b: b.name)
def test_shell_example_runs(block: Block) -> None:
    assert shutil.which("riraro-emulator", path=str(VENV_BIN)), "the module is not installed: make module"
    result = run("set -euo pipefail\n" + block.code, shell=True)
    assert result.returncode == 0, f"{block.name}\n{result.stdout}{result.stderr}"
    assert result.stdout.strip(), f"{block.name} printed nothing"


def test_the_doctor_prints_what_the_probe_page_shows() -> None:
    # Each sample of the doctor's output follows the command that prints it;
    # the device's number and the emulator's pid differ from run to run.
    page = [b for b in blocks("sh", "text") if b.path.name == "probe.md"]
    pairs = [(command, sample) for command, sample in zip(page, page[1:])
             if command.marked_run and sample.code.startswith("path:")]
    assert len(pairs) == 2

    def same(text: str) -> str:
        return re.sub(r"pid \d+", "pid N", re.sub(r"/dev/pts/\d+", "/dev/pts/N", text))

    for command, sample in pairs:
        for _ in range(3):  # a busy machine can make an answer late, which the output then says
            result = run(command.code, shell=True)
            if same(result.stdout) == same(sample.code):
                break
        assert same(result.stdout) == same(sample.code), f"{sample.name}\n{result.stdout}"


def test_the_dsc_tree_asks_the_pages_questions() -> None:
    # The figure and the numbered steps under it ask the same questions in
    # the same order: each step's question in bold is the figure's, up to
    # its question mark.
    sys.path.insert(0, str(ROOT / "docs" / "figures"))
    try:
        import dsc_tree
    finally:
        sys.path.pop(0)
    drawn = [text.replace("\n", " ").split("?")[0] + "?" for text, kind in dsc_tree.NODES.values()
             if kind == "question"]
    section = (ROOT / "docs" / "troubleshooting.md").read_text().split("## DSC")[1].split("\n## ")[0]
    asked = [q.replace("`", "") for q in re.findall(r"^\d+\. \*\*(.+?)\*\*", section, re.M)]
    assert asked == drawn


def slug(heading: str) -> str:
    """The anchor the site gives a heading (the toc extension's default)."""
    text = re.sub(r"[^\w\s-]", "", heading.replace("`", "")).strip().lower()
    return re.sub(r"[-\s]+", "-", text)


def test_the_readme_links_reach_the_site_pages() -> None:
    # The site's build checks its own links; the README is no page of it.
    links = re.findall(r"\]\((docs/[\w-]+\.md)(?:#([\w-]+))?\)", (ROOT / "README.md").read_text())
    assert len(links) >= 8
    for page, anchor in links:
        path = ROOT / page
        assert path.is_file(), page
        if anchor:
            anchors = {slug(h) for h in re.findall(r"^#+ (.+)$", path.read_text(), re.M)}
            assert anchor in anchors, f"{page}#{anchor}"

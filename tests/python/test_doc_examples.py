"""Every Python example of the README and the documentation site runs
against the emulator and passes `mypy --strict`.

A block that defines tests runs under pytest, with the emulator's fixture;
any other block is a script, run with the emulator's example bus
(examples/emulator.json) as its device: the adapter path it names is
replaced by the emulated device's, which is also in RIRARO_DEVICE, as
`riraro-emulator --run` sets it."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from riraro_emulator import BusFactory

from doc_blocks import ROOT, Block, blocks

EXAMPLE_BUS = ROOT / "examples" / "emulator.json"
ADAPTER = "/dev/ttyUSB0"
PYTHON = blocks("python")

pytestmark = pytest.mark.skipif(not PYTHON, reason="the documentation is not beside this suite")

NEEDS_MYPY = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed for this interpreter")


def is_test_module(block: Block) -> bool:
    return re.search(r"^def test_", block.code, re.M) is not None


def run(args: list[str], cwd: Path, device: str | None = None) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    if device is not None:
        env["RIRARO_DEVICE"] = device
    return subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)


def test_the_pages_have_examples_of_each_kind() -> None:
    # A page whose blocks stopped being found would pass every test below.
    names = {block.path.name for block in PYTHON}
    assert {"README.md", "getting-started.md", "python-api.md", "timing.md"} <= names
    assert any(is_test_module(block) for block in PYTHON)
    assert any(not is_test_module(block) for block in PYTHON)


@pytest.mark.parametrize("block", [b for b in PYTHON if not is_test_module(b)], ids=lambda b: b.name)
def test_script_runs_against_the_emulator(block: Block, emulated_bus: BusFactory, tmp_path: Path) -> None:
    bus = emulated_bus(EXAMPLE_BUS)
    script = tmp_path / "example.py"
    script.write_text(block.code.replace(ADAPTER, bus.device))
    result = run([sys.executable, str(script)], tmp_path, bus.device)
    assert result.returncode == 0, f"{block.name}\n{result.stdout}{result.stderr}"
    assert bus.frames(), f"{block.name} sent nothing to the bus"


@pytest.mark.parametrize("block", [b for b in PYTHON if is_test_module(b)], ids=lambda b: b.name)
def test_test_module_passes_under_pytest(block: Block, tmp_path: Path) -> None:
    (tmp_path / "test_example.py").write_text(block.code)
    result = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-W", "error",
                  "--strict-markers", "test_example.py"], tmp_path)
    assert result.returncode == 0, f"{block.name}\n{result.stdout}{result.stderr}"
    assert re.search(r"^\d+ passed", result.stdout.splitlines()[-1]), result.stdout


@NEEDS_MYPY
def test_every_example_passes_mypy_strict(tmp_path: Path) -> None:
    files = {}
    for number, block in enumerate(PYTHON):
        name = f"test_example_{number}.py" if is_test_module(block) else f"example_{number}.py"
        (tmp_path / name).write_text(block.code)
        files[name] = block.name
    result = run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                  str(tmp_path / ".mypy_cache"), *files], tmp_path)
    report = re.sub(r"^(\w+\.py)", lambda m: files.get(m[1], m[1]), result.stdout, flags=re.M)
    assert result.returncode == 0, report

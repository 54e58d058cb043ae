"""Fixtures that put an emulated bus module on a real pseudo-terminal.

The module runs in another process (tools/riraro_emulator.py with
--control): the binding keeps the interpreter lock for a whole exchange, so a
device in this process could never answer. The fixtures talk to it over its
stdin/stdout control channel: `script` sets the replies of the next
requests, `frames` returns the request frames it received, exactly as they
crossed the line.
"""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

ROOT = Path(__file__).resolve().parents[2]
EMULATOR = ROOT / "tools" / "riraro_emulator.py"

# The emulator's wire helpers (crc8, request_frame, data_frame, ...) are
# importable by the tests as `riraro_emulator`.
sys.path.insert(0, str(EMULATOR.parent))

# How long the control channel may take to answer; generous, since the
# machine may be busy. Nothing waits this long when things work.
CONTROL_TIMEOUT = 20.0

# A small bus for tests that need a register-mode module but no config of
# their own; a test module may override the `bus_config` fixture.
DEFAULT_BUS = {"modules": [{"address": 5, "byte": {"1": 42}, "word": {"16": 4660}, "send": [32]}]}


class EmulatorProcess:
    """One emulator process, its device path and its control channel."""

    def __init__(self, *args: str):
        self.args = args
        self.proc = subprocess.Popen(
            [sys.executable, str(EMULATOR), "--control", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self._buffer = b""
        try:
            self.device = self._line().decode()
        except BaseException:
            self.stop()
            raise

    def _line(self) -> bytes:
        assert self.proc.stdout is not None
        deadline = time.monotonic() + CONTROL_TIMEOUT
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"emulator {self.args} did not answer on its control channel")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"emulator {self.args} ended (status {self.proc.poll()})")
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line

    def command(self, **message: Any) -> dict[str, Any]:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        answer = json.loads(self._line())
        assert answer["ok"], answer.get("error")
        return answer

    def script(self, *steps: dict[str, Any]) -> None:
        """Answer the next requests with these steps (see the emulator's
        help); forget the frames received so far."""
        self.command(cmd="script", steps=list(steps))

    def frames(self, count: int = 0, timeout: float = 5.0) -> list[bytes]:
        """The request frames received since the last call or script,
        waiting until at least `count` have arrived."""
        answer = self.command(cmd="frames", count=count, timeout=timeout)
        return [bytes.fromhex(frame) for frame in answer["frames"]]

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> int:
        """End the process (end of stdin stops it; kill if it does not go)
        and release the pipes. Returns its exit status."""
        if self.proc.stdin is not None and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        return self.proc.returncode


@pytest.fixture
def spawn_emulator() -> Iterator[Callable[..., EmulatorProcess]]:
    """Start emulator processes for one test (any mode, any options);
    all of them are stopped when the test ends."""
    started: list[EmulatorProcess] = []

    def spawn(*args: str) -> EmulatorProcess:
        emulator = EmulatorProcess(*args)
        started.append(emulator)
        return emulator

    yield spawn
    for emulator in started:
        emulator.stop()


@pytest.fixture(scope="module")
def bus_config() -> dict[str, Any]:
    """The modules of the register-mode emulator, as in a --config file."""
    return DEFAULT_BUS


@pytest.fixture(scope="module")
def register_emulator(bus_config: dict[str, Any],
                      tmp_path_factory: pytest.TempPathFactory) -> Iterator[EmulatorProcess]:
    """An emulator in register mode holding the modules of `bus_config`,
    shared by the tests of a module."""
    config = tmp_path_factory.mktemp("bus") / "modules.json"
    config.write_text(json.dumps(bus_config))
    emulator = EmulatorProcess("--config", str(config))
    yield emulator
    assert emulator.stop() == 0


@pytest.fixture(scope="module")
def scripted_emulator() -> Iterator[EmulatorProcess]:
    """An emulator in scripted mode, shared by the tests of a module; use
    `scripted_link`, which gives every test an empty script to start from."""
    emulator = EmulatorProcess()
    emulator.script()
    yield emulator
    assert emulator.stop() == 0


@pytest.fixture
def register_link(register_emulator: EmulatorProcess) -> Iterator[Any]:
    """An RS485 object on the register-mode emulator."""
    import riraro

    register_emulator.frames(timeout=0)
    link = riraro.RS485(register_emulator.device, 115)
    yield link
    del link


@pytest.fixture
def scripted_link(scripted_emulator: EmulatorProcess) -> Iterator[Any]:
    """An RS485 object on the scripted emulator, whose script is empty
    (every request unanswered) until the test sets one."""
    import riraro

    scripted_emulator.script()
    link = riraro.RS485(scripted_emulator.device, 115)
    yield link
    del link

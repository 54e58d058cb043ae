"""An emulator in its own process, driven over its control channel.

The riraro module keeps the interpreter lock for a whole exchange, the
wait for the reply included, so a fake device running in the script's own
process (a thread, an asyncio task) never gets to answer: every call ends
in DSC. EmulatedBus runs the emulator as a child process instead.
"""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import tempfile
import time
from collections.abc import Mapping, Sequence
from pathlib import Path
from types import TracebackType
from typing import Any, NotRequired, Protocol, TypedDict, cast

from .cli import check_options
from .script import parse_script

# How long the control channel may take to answer; generous, since the
# machine may be busy. Nothing waits this long when things work.
CONTROL_TIMEOUT = 20.0

Config = dict[str, Any] | str | os.PathLike[str] | None


class BusStats(TypedDict):
    """What EmulatedBus.stats() returns. The latency figures (from the
    read that completed a request to its reply handed to the line, in
    microseconds) are there once a reply was sent at once; held_ms, how long
    the adapter model held each reply, is empty without --latency-timer."""

    count: int
    median_us: NotRequired[float]
    p99_us: NotRequired[float]
    max_us: NotRequired[float]
    held_ms: list[float]


class BusFactory(Protocol):
    """The type of the pytest fixture `emulated_bus`: called with a bus
    config and more riraro-emulator options, it starts an EmulatedBus."""

    def __call__(self, config: Config = None, *options: str) -> EmulatedBus: ...


class EmulatedBus:
    """Starts ``riraro-emulator --control`` with a bus config (a dict
    ``{"modules": [...]}``, the path of such a JSON file, or None for no
    modules) and more command-line options; `device` is the path to open
    with ``riraro.RS485(bus.device, 115)``. Stop it with stop() or use it
    as a context manager.

    A config or options that the emulator would refuse raise ConfigError
    with its message before anything is started."""

    def __init__(self, config: Config = None, *options: str, timeout: float = CONTROL_TIMEOUT):
        for option in options:
            if not isinstance(option, str):
                raise TypeError(f"options are riraro-emulator's command-line words (str), not {option!r} "
                                f"({type(option).__name__}): emulated_bus(config, \"--latency-timer\", \"16\")")
        self.timeout = timeout
        self._buffer = b""
        self._stderr = b""
        self.stopped = False
        text = path = None
        if isinstance(config, dict):
            text = json.dumps(config)  # before any file exists: TypeError for what JSON cannot hold
            check_options(options, json.loads(text))  # as the emulator will read it
            self.args: tuple[str, ...] = ("--config", "<dict>", *options)
        else:
            path = None if config is None else os.fspath(config)
            self.args = (*(() if path is None else ("--config", path)), *options)
            check_options(self.args)
        written = None
        try:
            if text is not None:
                descriptor, written = tempfile.mkstemp(prefix="riraro-bus-", suffix=".json")
                with os.fdopen(descriptor, "w", encoding="utf-8") as file:
                    file.write(text)
                path = written
            given = () if path is None else ("--config", path)
            # The child imports this very copy of the package, wherever it lies.
            here = str(Path(__file__).resolve().parents[1])
            env = dict(os.environ,
                       PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))
            # Its stderr (the -v descriptions, a reason to end) goes to a
            # file, passed on to this process's stderr when it stops.
            self._errors = tempfile.TemporaryFile()
            self.proc = subprocess.Popen([sys.executable, "-m", "riraro_emulator", "--control", *given, *options],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._errors,
                                         bufsize=0, env=env)
            try:
                self.device = self._line().decode()
            except BaseException:
                self.stop()
                raise
        finally:
            if written is not None:
                os.unlink(written)  # read by now, or never to be

    def __repr__(self) -> str:
        return f"EmulatedBus({self.device if hasattr(self, 'device') else '?'}, {' '.join(self.args)})"

    def __enter__(self) -> EmulatedBus:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.stop()

    def _line(self) -> bytes:
        assert self.proc.stdout is not None
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"emulator {self.args} did not answer on its control channel")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    self._ended()
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line

    def _ended(self) -> None:
        try:
            status = self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            status = None
        self._pass_on_stderr()
        said = self._stderr.decode(errors="replace").strip()
        hint = ("; with --run it ends when its command does, and a bus has no use for --run"
                if "--run" in self.args else "")
        raise AssertionError(f"emulator {self.args} ended (status {status})"
                             + (f": {said}" if said else ", saying nothing on stderr") + hint)

    def _pass_on_stderr(self) -> None:
        """What the emulator wrote to stderr so far, kept and written here."""
        if self._errors.closed:
            return
        self._errors.seek(len(self._stderr))
        more = self._errors.read()
        self._stderr += more
        if more:
            sys.stderr.write(more.decode(errors="replace"))
            sys.stderr.flush()

    def command(self, **message: Any) -> dict[str, Any]:
        """Send one control command; its answer, which must be ok."""
        if self.stopped:
            raise RuntimeError(f"{self!r} is stopped: start a new one")
        assert self.proc.stdin is not None
        try:
            self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        except BrokenPipeError:
            self._ended()
        answer: dict[str, Any] = json.loads(self._line())
        assert answer["ok"], answer.get("error")
        return answer

    def script(self, *steps: Mapping[str, Any] | Sequence[Mapping[str, Any]]) -> None:
        """Answer the next requests with these steps (see the emulator's
        help), given one by one or as lists (as a --script file holds them);
        forget the frames received so far. A step the emulator would refuse
        raises ConfigError."""
        flat: list[Any] = []
        for step in steps:
            if isinstance(step, Sequence) and not isinstance(step, (str, bytes)):
                flat.extend(step)
            else:
                flat.append(step)
        parse_script(flat)
        self.command(cmd="script", steps=flat)

    def frames(self, count: int = 0, timeout: float = 5.0) -> list[bytes]:
        """The request frames (wire bytes, END included) received since the
        last call or script, waiting until at least `count` have arrived."""
        if count < 0 or timeout < 0:
            raise ValueError(f"frames takes a count and a timeout of 0 or more, not count={count}, "
                             f"timeout={timeout}")
        answer = self.command(cmd="frames", count=count, timeout=timeout)
        return [bytes.fromhex(frame) for frame in answer["frames"]]

    def stats(self, reset: bool = False) -> BusStats:
        """Reply latency figures (count, and once a reply was sent at once
        median_us, p99_us, max_us) and held_ms, how long the adapter model
        held each reply (empty without a latency timer); with reset, start
        over."""
        answer = self.command(cmd="stats", reset=reset)
        del answer["ok"]
        return cast(BusStats, answer)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> int:
        """End the process (end of stdin stops it; kill if it does not go)
        and release the pipes. Returns its exit status."""
        self.stopped = True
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
        self._pass_on_stderr()
        self._errors.close()
        return self.proc.returncode

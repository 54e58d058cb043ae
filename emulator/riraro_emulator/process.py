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
from pathlib import Path
from types import TracebackType
from typing import Any

# How long the control channel may take to answer; generous, since the
# machine may be busy. Nothing waits this long when things work.
CONTROL_TIMEOUT = 20.0

Config = dict[str, Any] | str | os.PathLike[str] | None


class EmulatedBus:
    """Starts ``riraro-emulator --control`` with a bus config (a dict
    ``{"modules": [...]}``, the path of such a JSON file, or None for no
    modules) and more command-line options; `device` is the path to open
    with ``riraro.RS485(bus.device, 115)``. Stop it with stop() or use it
    as a context manager."""

    def __init__(self, config: Config = None, *options: str, timeout: float = CONTROL_TIMEOUT):
        self.timeout = timeout
        self._buffer = b""
        written = None
        args: list[str] = []
        if isinstance(config, dict):
            descriptor, written = tempfile.mkstemp(prefix="riraro-bus-", suffix=".json")
            with os.fdopen(descriptor, "w", encoding="utf-8") as file:
                json.dump(config, file)
            args = ["--config", written]
        elif config is not None:
            args = ["--config", os.fspath(config)]
        self.args = (*args, *options)
        # The child imports this very copy of the package, wherever it lies.
        here = str(Path(__file__).resolve().parents[1])
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))
        self.proc = subprocess.Popen([sys.executable, "-m", "riraro_emulator", "--control", *self.args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, env=env)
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
                    try:
                        status = self.proc.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        status = None
                    raise AssertionError(f"emulator {self.args} ended (status {status})")
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line

    def command(self, **message: Any) -> dict[str, Any]:
        """Send one control command; its answer, which must be ok."""
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        answer: dict[str, Any] = json.loads(self._line())
        assert answer["ok"], answer.get("error")
        return answer

    def script(self, *steps: dict[str, Any]) -> None:
        """Answer the next requests with these steps (see the emulator's
        help); forget the frames received so far."""
        self.command(cmd="script", steps=list(steps))

    def frames(self, count: int = 0, timeout: float = 5.0) -> list[bytes]:
        """The request frames (wire bytes, END included) received since the
        last call or script, waiting until at least `count` have arrived."""
        answer = self.command(cmd="frames", count=count, timeout=timeout)
        return [bytes.fromhex(frame) for frame in answer["frames"]]

    def stats(self, reset: bool = False) -> dict[str, Any]:
        """Reply latency figures (count, median_us, p99_us, max_us) and, with
        a latency timer, held_ms; with reset, start over."""
        answer = self.command(cmd="stats", reset=reset)
        del answer["ok"]
        return answer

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

"""The control channel (--control): one JSON command per line on stdin,
one JSON answer per line on stdout; end of file on stdin stops the loop.

* ``{"cmd": "script", "steps": [...]}``: switch to scripted mode with these
  steps, forget recorded frames and cancel replies still scheduled;
* ``{"cmd": "frames", "count": N, "timeout": S}``: the request frames (hex
  wire bytes, END included) received since the last ``frames`` or
  ``script``, waiting up to S seconds (default 5) until at least N are there;
* ``{"cmd": "stats", "reset": false}``: reply latency figures in
  microseconds (count, median_us, p99_us, max_us) and, with a latency
  timer, ``held_ms``: how long the adapter held the first byte of each
  reply; with reset, start over;
* ``{"cmd": "ping"}``.
"""

from __future__ import annotations

import json
import os
import select
import sys
import time
from typing import Any

from .config import ConfigError, as_int
from .loop import Loop
from .script import parse_script
from .server import Emulator


class ControlChannel:
    def __init__(self, loop: Loop, emulator: Emulator):
        self.loop = loop
        self.emulator = emulator
        self.buffer = b""
        self.waiter: tuple[int, float] | None = None  # frames wanted, deadline
        self.fd = sys.stdin.fileno()
        self.was_blocking = os.get_blocking(self.fd)
        os.set_blocking(self.fd, False)
        loop.watch(self.fd, select.POLLIN, self._on_input)
        emulator.on_frame = self._answer_waiter

    def close(self) -> None:
        os.set_blocking(self.fd, self.was_blocking)

    def _on_input(self, _events: int) -> None:
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        if not data:
            # A frames command still waiting is answered with what came.
            if self.waiter is not None:
                self.waiter = (self.waiter[0], 0.0)
                self._answer_waiter()
            self.loop.unwatch(self.fd)
            self.loop.stop(0)
            return
        self.buffer += data
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            if line.strip():
                self._command(line)

    def _say(self, message: dict[str, Any]) -> None:
        try:
            sys.stdout.write(json.dumps(message) + "\n")
            sys.stdout.flush()
        except BrokenPipeError:
            self.loop.stop(0)

    def _command(self, line: bytes) -> None:
        emulator = self.emulator
        try:
            message = json.loads(line)
            if not isinstance(message, dict):
                raise ConfigError("a command is a JSON object")
            cmd = message.get("cmd")
            if cmd == "script":
                emulator.set_script(parse_script(message.get("steps")))
                self._say({"ok": True})
            elif cmd == "frames":
                count = as_int(message.get("count", 0), "count", 0, 1 << 20)
                timeout = float(message.get("timeout", 5.0))
                self.waiter = (count, time.monotonic() + timeout)
                self.loop.call_later(timeout, self._answer_waiter)
                self._answer_waiter()
            elif cmd == "stats":
                self._say({"ok": True, **emulator.latency_figures(), "held_ms": emulator.held_ms()})
                if message.get("reset"):
                    emulator.latencies.clear()
                    if emulator.holding is not None:
                        emulator.holding.holds.clear()
            elif cmd == "ping":
                self._say({"ok": True})
            else:
                raise ConfigError(f"unknown command {cmd!r}")
        except (ValueError, TypeError) as error:
            self._say({"ok": False, "error": str(error)})

    def _answer_waiter(self) -> None:
        if self.waiter is None:
            return
        count, deadline = self.waiter
        if len(self.emulator.frames) >= count or time.monotonic() >= deadline:
            self.waiter = None
            frames, self.emulator.frames = self.emulator.frames, []
            self._say({"ok": True, "frames": [frame.hex() for frame in frames]})

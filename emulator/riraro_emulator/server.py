"""The emulated bus: one pseudo-terminal and the modes that answer on it."""

from __future__ import annotations

import functools
import os
import signal
import statistics
import sys
import time
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TextIO

from .adapter import HoldingBuffer, Pacer
from .line import PtyLine
from .loop import Loop
from .modules import Module
from .proxy import HOST_WAIT
from .script import Step
from .stream import Stream, StreamSettings
from .wire import END, MAX_FRAME, NAK, crc8, signal_frame, unescape


def _tapped(tap: Callable[[bytes], None], then: Callable[[bytes], None], data: bytes) -> None:
    tap(data)
    then(data)


@dataclass(frozen=True)
class LineModel:
    """The line and adapter between host and bus: `baud` 0 leaves bytes
    unpaced, `latency_timer` 0 (seconds) delivers replies at once."""

    baud: int = 0
    latency_timer: float = 0.0


def figures(values_ns: list[int]) -> dict[str, Any]:
    """Count, median, 99th percentile and maximum in microseconds."""
    values = sorted(values_ns)
    if not values:
        return {"count": 0}
    p99 = values[min(len(values) - 1, (len(values) * 99 + 99) // 100 - 1)]
    return {"count": len(values), "median_us": statistics.median(values) / 1000,
            "p99_us": p99 / 1000, "max_us": values[-1] / 1000}


@dataclass
class _Reply:
    at: int  # the position of its first byte in everything sent to the host
    wire: bytes
    request_at: float  # when the request it answers was read
    entered_at: float = 0.0  # when its first byte reached the adapter


class AdapterLog:
    """For -v with the adapter model: when each reply's first byte reached
    the host, how long the adapter held it, and whether that was past the
    host's wait. It counts the bytes handed to the line model, the bytes
    that reach the adapter and the bytes the adapter delivers; a reply is
    known by the position of its first byte (stream frames count too)."""

    def __init__(self, log: Callable[[str], None]):
        self.log = log
        self.handed = self.entered = self.delivered = 0
        self.replies: deque[_Reply] = deque()

    def handing(self, data: bytes, request_at: float | None) -> None:
        if request_at is not None and data:
            self.replies.append(_Reply(self.handed, data, request_at))
        self.handed += len(data)

    def entering(self, data: bytes) -> None:
        now = time.monotonic()
        for reply in self.replies:
            if self.entered <= reply.at < self.entered + len(data):
                reply.entered_at = now
        self.entered += len(data)

    def delivering(self, data: bytes) -> None:
        now = time.monotonic()
        self.delivered += len(data)
        while self.replies and self.replies[0].at < self.delivered:
            reply = self.replies.popleft()
            after = now - reply.request_at
            late = (f": past the host's {HOST_WAIT * 1000:.0f} ms wait, so the host has reported DSC"
                    if after > HOST_WAIT else "")
            self.log(f"reply {reply.wire.hex(' ')} held {(now - reply.entered_at) * 1000:.1f} ms by the "
                     f"adapter, at the host {after * 1000:.1f} ms after its request{late}")


class Emulator:
    """Answers the request frames that arrive on its pseudo-terminal, in
    one of three modes: modules (register mode), a script of replies, or a
    stream of data frames sent on its own."""

    def __init__(self, loop: Loop, modules: dict[int, Module], script: list[Step] | None = None,
                 stream: StreamSettings | None = None, line_model: LineModel = LineModel(),
                 verbose: bool = False, record: TextIO | None = None):
        self.loop = loop
        self.modules = modules
        self.script = script
        self.step = 0
        self.generation = 0  # bumped to cancel scheduled replies
        self.verbose = verbose
        self.record = record
        self.rx = bytearray()
        self.frames: list[bytes] = []  # request frames since the last take
        self.on_frame: Callable[[], None] | None = None  # told of every frame
        self.latencies: list[int] = []

        self.line = PtyLine(loop, self._on_bytes)
        self.path = self.line.path
        self.read_at = self.request_at = 0.0  # time.monotonic() of the last read, of the last request
        # Host <- bus: pacing on the line, then the adapter's buffer, then the pty.
        self.output: Callable[[bytes], None] = self.line.write
        self.holding: HoldingBuffer | None = None
        self.adapter_log: AdapterLog | None = None
        if line_model.latency_timer:
            sink = self.line.write
            if verbose:
                watch = self.adapter_log = AdapterLog(self.log)
                sink = functools.partial(_tapped, watch.delivering, self.line.write)
            self.holding = HoldingBuffer(loop, line_model.latency_timer, sink)
            self.output = self.holding.push
            if self.adapter_log is not None:
                self.output = functools.partial(_tapped, self.adapter_log.entering, self.holding.push)
        self.pacers: list[Pacer] = []
        self.receive: Callable[[bytes], None] = self._receive
        if line_model.baud:
            paced_out = Pacer(loop, line_model.baud, self.output)
            paced_in = Pacer(loop, line_model.baud, self._receive)
            self.pacers = [paced_out, paced_in]
            self.output, self.receive = paced_out.push, paced_in.push
        self.push = self.output  # replies go here, after send() has noted them
        if self.adapter_log is not None:
            self.output = functools.partial(self._handing, None)
        self.arrived = 0  # perf_counter_ns of the bytes that completed the last frame

        self.stream: Stream | None = None
        if stream is not None:
            self.stream = Stream(loop, stream, self.output, self.backlog, self.log)
            self.line.on_drained = self.stream.resume
            if self.pacers:
                self.pacers[0].on_drained = self.stream.resume

    def log(self, text: str) -> None:
        if self.verbose:
            print(f"emulator: {text}", file=sys.stderr, flush=True)

    def backlog(self) -> int:
        """Output bytes not yet on their way to the host (none once the
        line is closed: nothing waits then)."""
        if not self.line.open:
            return 1
        return self.line.backlog() + (self.pacers[0].backlog() if self.pacers else 0)

    def send(self, data: bytes, request_at: float | None = None) -> None:
        """Send a reply to the request read at request_at (default: the last)."""
        self._handing(self.request_at if request_at is None else request_at, data)

    def _handing(self, request_at: float | None, data: bytes) -> None:
        if self.adapter_log is not None:
            self.adapter_log.handing(data, request_at)
        self.push(data)

    def start(self) -> None:
        if self.stream is not None:
            self.stream.resume()

    # -- requests in --

    def _on_bytes(self, data: bytes, arrived: int) -> None:
        self.arrived = arrived
        self.read_at = time.monotonic()
        self.receive(data)

    def _receive(self, data: bytes) -> None:
        arrived = self.arrived if not self.pacers else time.perf_counter_ns()
        self.rx += data
        while (end := self.rx.find(END)) >= 0:
            frame = bytes(self.rx[:end + 1])
            del self.rx[:end + 1]
            self._on_frame(frame, arrived)
            if not self.line.open:
                return
        if len(self.rx) > 4 * MAX_FRAME:
            self.log(f"dropping {len(self.rx)} bytes without an END")
            self.rx.clear()

    def _on_frame(self, frame: bytes, arrived: int) -> None:
        self.request_at = self.read_at
        self.frames.append(frame)
        if self.record is not None:
            self.record.write(frame.hex() + "\n")
            self.record.flush()
        if self.stream is not None:
            what = "ignored while streaming"
        elif self.script is not None:
            what = self._scripted(frame, arrived)
        else:
            what = self._registered(frame, arrived)
        # Described after the answer is on its way, to keep the reply fast.
        self.log(f"{frame.hex(' ')} -> {what}")
        if self.on_frame is not None:
            self.on_frame()

    def _reply_now(self, data: bytes, arrived: int) -> None:
        self.send(data)
        self.latencies.append(time.perf_counter_ns() - arrived)

    def _later(self, delay: float, action: Callable[[], None]) -> None:
        """Run action after delay unless the script is replaced meanwhile."""
        generation = self.generation

        def guarded() -> None:
            if generation == self.generation:
                action()
        self.loop.call_later(delay, guarded)

    # -- register mode --

    def _registered(self, frame: bytes, arrived: int) -> str:
        decoded = unescape(frame)
        if len(decoded) < 2:
            return "too short for an address: no answer"
        module = self.modules.get(decoded[0])
        if module is None:
            return f"no module at address {decoded[0]}: no answer"
        if crc8(decoded) != 0:
            reply, what = signal_frame(NAK), "bad check byte: NAK"
        else:
            reply, what = module.answer(decoded[:-1])
        if module.delay:
            self._later(module.delay, functools.partial(self.send, reply, self.request_at))
        else:
            self._reply_now(reply, arrived)
        return f"module {module.address}: {what}"

    # -- scripted mode --

    def set_script(self, steps: list[Step]) -> None:
        """Answer the next requests with these steps; forget recorded frames
        and cancel replies still scheduled."""
        self.script, self.step = steps, 0
        self.generation += 1
        self.frames.clear()
        self.rx.clear()

    def _scripted(self, frame: bytes, arrived: int) -> str:
        assert self.script is not None
        index = self.step
        self.step += 1
        if index >= len(self.script):
            return f"request {index} is beyond the script: no answer"
        step = self.script[index]
        chunks = step.reply(frame)
        offsets = [step.delay + i * step.gap for i in range(len(chunks))]
        for i, (offset, chunk) in enumerate(zip(offsets, chunks)):
            if offset == 0 and i == 0:
                self._reply_now(chunk, arrived)
            elif offset == 0:
                self.send(chunk)
            else:
                self._later(offset, functools.partial(self.send, chunk, self.request_at))
        if step.after is not None:
            # Timers due at the same moment run in the order they were set.
            self._later(offsets[-1] if offsets else step.delay, functools.partial(self._after, step.after))
        return f"step {index}: {' | '.join(c.hex(' ') for c in chunks) or 'no answer'}"

    def _after(self, what: str) -> None:
        self.log(what)
        if what == "close":
            self.line.close()
        elif what == "exit":
            self.loop.stop(0)
        else:
            os.kill(os.getpid(), signal.SIGKILL)

    # -- figures --

    def latency_figures(self) -> dict[str, Any]:
        """Reply latency: from the read that completed a request to the
        reply handed to the line."""
        return figures(self.latencies)

    def held_ms(self) -> list[float]:
        """How long the adapter held the first byte of each reply."""
        return [round(h * 1000, 3) for h in self.holding.holds] if self.holding else []

    def latency_report(self) -> str:
        f = self.latency_figures()
        if not f["count"]:
            return "emulator: reply latency: no immediate replies"
        return ("emulator: reply latency over {count} replies: median {median_us:.1f} us, "
                "99th percentile {p99_us:.1f} us, max {max_us:.1f} us".format(**f))

    def close(self) -> None:
        self.line.close()

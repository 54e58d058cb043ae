"""The emulated bus: one pseudo-terminal and the modes that answer on it."""

from __future__ import annotations

import functools
import os
import signal
import statistics
import sys
import termios
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TextIO

from .adapter import HoldingBuffer, Pacer, TimedSink
from .line import PtyLine
from .loop import Loop
from .modules import Module
from .proxy import HOST_WAIT
from .script import Step
from .stream import Stream, StreamSettings
from .wire import END, MAX_FRAME, NAK, crc8, signal_frame, unescape


@dataclass(frozen=True)
class LineModel:
    """The line and adapter between host and bus: `baud` 0 leaves bytes
    unpaced, `latency_timer` 0 (seconds) delivers replies at once. `echo`:
    the adapter hands every request back to the host before its reply (a
    transceiver whose receiver stays on while sending). `speed`: the termios
    speed the modules work at; a host whose line is at another speed reaches
    them broken, and they answer NAK (0: any speed)."""

    baud: int = 0
    latency_timer: float = 0.0
    echo: bool = False
    speed: int = 0


# How often a stream waiting for its first reader looks at the line.
STREAM_WAIT = 0.005


def figures(values_ns: list[int]) -> dict[str, Any]:
    """Count, median, 99th percentile and maximum in microseconds."""
    values = sorted(values_ns)
    if not values:
        return {"count": 0}
    p99 = values[min(len(values) - 1, (len(values) * 99 + 99) // 100 - 1)]
    return {"count": len(values), "median_us": statistics.median(values) / 1000,
            "p99_us": p99 / 1000, "max_us": values[-1] / 1000}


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

        self.line_model = line_model
        self.line = PtyLine(loop, self._on_bytes)
        self.line.on_echo = self._on_echo
        self.line.on_dropped = self._on_dropped
        self.line.on_purged = lambda: self.log("the last process closed the line: what it left unread is dropped")
        self.unheard = 0  # bytes that fell due while no process had the line open
        self.path = self.line.path
        # Host <- bus: pacing on the line, then the adapter's buffer, then the
        # pty. Each stage is told when the bytes reach it, as the model
        # computes it, so a late loop does not shift the model's times.
        self.to_host: TimedSink = self._write_line
        self.holding: HoldingBuffer | None = None
        if line_model.latency_timer:
            self.holding = HoldingBuffer(loop, line_model.latency_timer, self.line.write)
            self.to_host = self.holding.push
            if verbose:
                self.holding.on_hold = self._log_hold
        self.read_at = self.request_at = 0.0  # time.monotonic() of the last read, of the last request
        self.pacers: list[Pacer] = []
        self.receive: Callable[[bytes], None] = self._receive
        if line_model.baud:
            paced_out = Pacer(loop, line_model.baud, self.to_host)
            paced_in = Pacer(loop, line_model.baud, self._receive_paced)
            self.pacers = [paced_out, paced_in]
            self.receive = paced_in.push
        self.sent = 0  # bytes handed on towards the host
        self.arrived = 0  # perf_counter_ns of the bytes that completed the last frame

        self.stream: Stream | None = None
        if stream is not None:
            self.stream = Stream(loop, stream, self.emit, self.backlog, self.log)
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

    def send(self, data: bytes, at: float | None = None, request_at: float | None = None) -> None:
        """A reply, or its first piece, towards the host at `at` (by default
        now), answering the request read at `request_at` (by default the
        last one)."""
        if self.holding is not None:
            asked = self.request_at if request_at is None else request_at
            self.holding.reply_starts(self.sent, (data, asked))
        self.emit(data, at)

    def _log_hold(self, reply: object, held: float, delivered: float) -> None:
        """-v with the adapter model: how long the adapter held a reply, and
        whether it reached the host after the host's wait had ended."""
        data, asked = reply if isinstance(reply, tuple) else (b"", 0.0)
        after = delivered - asked
        late = (f": past the host's {HOST_WAIT * 1000:.0f} ms wait, so the host has reported DSC"
                if after > HOST_WAIT else "")
        self.log(f"reply {data.hex(' ')} held {held * 1000:.1f} ms by the adapter, "
                 f"at the host {after * 1000:.1f} ms after its request{late}")

    def emit(self, data: bytes, at: float | None = None) -> None:
        """Bytes towards the host at `at` (by default now)."""
        self.sent += len(data)
        if self.pacers:
            self.pacers[0].push(data, at)
        else:
            self.to_host(data, time.monotonic() if at is None else at, 0.0)

    def _write_line(self, data: bytes, _at: float, _spacing: float) -> None:
        self.line.write(data)

    def start(self) -> None:
        if self.stream is not None:
            self._start_stream()

    def _start_stream(self) -> None:
        """The stream's first frame goes once a host has the line open and
        out of canonical mode, as a reader sets it: frames sent before would
        be lost (nobody has the line open) or mangled by a cooked line. From
        then on it runs at its rate whether or not anyone has the line open."""
        assert self.stream is not None
        if not self.line.open:
            return
        if self.line.held() and not self.line.settings()[3] & termios.ICANON:
            self.stream.start()
        else:
            self.loop.call_later(STREAM_WAIT, self._start_stream)

    def _on_echo(self, data: bytes) -> None:
        self.log(f"{data.hex(' ')}: the host's line handed back what it received (it is not raw, it echoes): "
                 "not a request")

    def _on_dropped(self, data: bytes) -> None:
        self.unheard += len(data)
        if self.stream is None:
            self.log(f"{data.hex(' ')} dropped: no process has the line open")

    # -- requests in --

    def _on_bytes(self, data: bytes, arrived: int) -> None:
        self.arrived = arrived
        self.read_at = time.monotonic()
        self.receive(data)

    def _receive_paced(self, data: bytes, _at: float, _spacing: float) -> None:
        self._receive(data)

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
            self.record.write(frame.hex(" ") + "\n")
            self.record.flush()
        if self.line_model.echo:
            self.emit(frame)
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

    def _later(self, delay: float, action: Callable[[float], None]) -> None:
        """Run action(when) at `when`, `delay` from now, unless the script
        is replaced meanwhile."""
        generation = self.generation
        when = time.monotonic() + delay

        def guarded() -> None:
            if generation == self.generation:
                action(when)
        self.loop.call_at(when, guarded)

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
        elif self.line_model.speed and self.line.settings()[4] != self.line_model.speed:
            reply, what = signal_frame(NAK), "the host's line is at another rate than the bus: NAK"
        else:
            reply, what = module.answer(decoded[:-1])
        if module.delay:
            self._later(module.delay, functools.partial(self.send, reply, request_at=self.request_at))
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
            # The first chunk starts the reply; the others continue it.
            if offset == 0 and i == 0:
                self._reply_now(chunk, arrived)
            elif offset == 0:
                self.emit(chunk)
            else:
                self._later(offset, functools.partial(self.send, chunk, request_at=self.request_at) if i == 0
                            else functools.partial(self.emit, chunk))
        if step.after is not None:
            # Timers due at the same moment run in the order they were set.
            after = step.after
            self._later(offsets[-1] if offsets else step.delay, lambda _when: self._after(after))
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

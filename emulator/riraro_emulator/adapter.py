"""A model of the line and the USB serial adapter between host and bus.

`Pacer` lets bytes cross the line one at a time at its baud rate (10 bits a
byte: start bit, 8 data bits, stop bit). `HoldingBuffer` is the receive
side of a USB serial adapter: bytes from the line wait in its buffer until
it holds a full USB packet's payload (62 bytes on common adapters) or until
its latency timer runs out. The timer restarts at every delivery, empty
ones included, so a small reply waits for the next tick of a clock with the
timer's period: between 0 and the full period, depending on where in the
period it arrives.

Both keep to the times they compute from the clock, not to when the loop
happens to run them: a byte crosses the line at its computed time, and the
adapter's timer ticks on its computed schedule and times every hold from
those times. A loop that wakes late (a busy machine) hands on, at once,
everything that was due meanwhile, and the model's schedule and figures are
unchanged by it; throughput stays exact.
"""

from __future__ import annotations

import math
import time
from collections import deque
from collections.abc import Callable

from .loop import Loop, Timer

# Payload bytes of one USB packet of a full-speed adapter (64 less 2 status bytes).
ADAPTER_PACKET = 62


# Receives bytes with the computed time the first of them arrived and the
# time between two of them.
TimedSink = Callable[[bytes, float, float], None]


class Pacer:
    """Bytes pushed in reach `sink` no faster than `baud` allows, with the
    time the first of them crossed the line and the time one byte takes."""

    def __init__(self, loop: Loop, baud: int, sink: TimedSink):
        self.loop = loop
        self.byte_time = 10.0 / baud
        self.sink = sink
        self.on_drained: Callable[[], None] | None = None
        self.pending = bytearray()
        self.due = 0.0  # when pending[0] has crossed the line
        self.timer: Timer | None = None

    def push(self, data: bytes, at: float | None = None) -> None:
        """Bytes handed to the line at `at` (by default now)."""
        if not data:
            return
        if not self.pending:
            # The line is free again once the last byte pushed has crossed.
            self.due = max(time.monotonic() if at is None else at, self.due) + self.byte_time
        self.pending += data
        self._schedule()

    def backlog(self) -> int:
        return len(self.pending)

    def _schedule(self) -> None:
        if self.timer is None and self.pending:
            self.timer = self.loop.call_at(self.due, self._run)

    def _run(self) -> None:
        self.timer = None
        first = self.due
        crossed = min(len(self.pending), int((time.monotonic() - self.due) / self.byte_time) + 1)
        chunk = bytes(self.pending[:crossed])
        del self.pending[:crossed]
        self.due += crossed * self.byte_time
        if self.pending:
            self._schedule()
        else:
            # `due` now is when the last byte crossed.
            self.due -= self.byte_time
        self.sink(chunk, first, self.byte_time)
        if not self.pending and self.on_drained is not None:
            self.on_drained()


class HoldingBuffer:
    """The receive buffer of a USB serial adapter with a latency timer.

    `holds` has one figure per reply: how long the adapter held its first
    byte, from the time it arrived to the delivery that handed it on, both
    as the model computes them. The emulator says where replies start
    (`reply_starts`), so that a reply that reaches the buffer in pieces
    (paced by the line) still counts once."""

    def __init__(self, loop: Loop, period: float, sink: Callable[[bytes], None],
                 packet: int = ADAPTER_PACKET):
        self.loop = loop
        self.period = period
        self.packet = packet
        self.sink = sink
        self.held = bytearray()
        self.first = 0.0  # when held[0] arrived
        self.last = time.monotonic()  # the last delivery
        self.timer: Timer | None = None
        self.holds: list[float] = []
        self.starts: deque[tuple[int, object]] = deque()  # where replies start, counting every byte pushed
        self.arrivals: deque[tuple[int, float, object]] = deque()  # held replies: first byte, its arrival
        # Told of each reply's hold: the note given with reply_starts, the
        # hold and when the reply was handed on.
        self.on_hold: Callable[[object, float, float], None] | None = None
        self.pushed = self.delivered = 0

    def reply_starts(self, position: int, note: object = None) -> None:
        """The byte at `position` (counting every byte pushed, from 0) is
        the first byte of a reply; `note` goes with it to on_hold."""
        self.starts.append((position, note))

    def push(self, data: bytes, at: float | None = None, spacing: float = 0.0) -> None:
        """Bytes that arrive from the line, the first at `at` (by default
        now) and each next one `spacing` later."""
        if not data:
            return
        at = time.monotonic() if at is None else at
        # When the loop runs late, bytes can come in after the time of the
        # tick that is to hand on what is held. A tick hands on only the
        # bytes that arrived by its time; the rest wait for the next one.
        while data:
            due = self.timer.when if self.timer is not None else self._next_tick(at)
            if due >= at + (len(data) - 1) * spacing:
                break
            by_due = 0 if at > due else math.floor((due - at) / spacing) + 1
            self._arrive(data[:by_due], at, spacing)
            data, at = data[by_due:], at + by_due * spacing
            if self.timer is not None and self.timer.when == due:  # not restarted by a full packet
                self._deliver(due, len(self.held))
        self._arrive(data, at, spacing)

    def _arrive(self, data: bytes, at: float, spacing: float) -> None:
        if not data:
            return
        start = self.pushed
        self.pushed += len(data)

        def arrival(position: int) -> float:
            return at + max(0, position - start) * spacing

        while self.starts and self.starts[0][0] < self.pushed:
            position, note = self.starts.popleft()
            self.arrivals.append((position, arrival(position), note))
        if not self.held:
            self.first = at
        self.held += data
        while len(self.held) >= self.packet:
            # A full packet goes at once, when its last byte arrived, and
            # the timer starts over.
            self._deliver(arrival(self.delivered + self.packet - 1), self.packet)
            self.first = arrival(self.delivered)
        if self.held and self.timer is None:
            self.timer = self.loop.call_at(self._next_tick(self.first), self._tick)

    def _next_tick(self, arrived: float) -> float:
        """The first tick of the timer after a byte that arrived at `arrived`."""
        return self.last + max(1, math.floor((arrived - self.last) / self.period) + 1) * self.period

    def _tick(self) -> None:
        assert self.timer is not None
        self._deliver(self.timer.when, len(self.held))

    def _deliver(self, when: float, count: int) -> None:
        """Hand `count` bytes on; the timer's phase follows `when`."""
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.last = when
        chunk = bytes(self.held[:count])
        del self.held[:count]
        self.delivered += count
        held = []
        while self.arrivals and self.arrivals[0][0] < self.delivered:
            _, arrived, note = self.arrivals.popleft()
            self.holds.append(max(0.0, when - arrived))
            held.append((note, self.holds[-1]))
        self.sink(chunk)
        if self.on_hold is not None:
            for note, hold in held:
                self.on_hold(note, hold, when)

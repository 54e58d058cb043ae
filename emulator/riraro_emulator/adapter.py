"""A model of the line and the USB serial adapter between host and bus.

`Pacer` lets bytes cross the line one at a time at its baud rate (10 bits a
byte: start bit, 8 data bits, stop bit). `HoldingBuffer` is the receive
side of a USB serial adapter: bytes from the line wait in its buffer until
it holds a full USB packet's payload (62 bytes on common adapters) or until
its latency timer runs out. The timer restarts at every delivery, empty
ones included, so a small reply waits for the next tick of a clock with the
timer's period: between 0 and the full period, depending on where in the
period it arrives.

Timing is kept to about a tenth of a millisecond; each stage delivers
everything that is due whenever it runs, so throughput stays exact.
"""

from __future__ import annotations

import math
import time
from collections import deque
from collections.abc import Callable

from .loop import Loop, Timer

# Payload bytes of one USB packet of a full-speed adapter (64 less 2 status bytes).
ADAPTER_PACKET = 62


class Pacer:
    """Bytes pushed in reach `sink` no faster than `baud` allows."""

    def __init__(self, loop: Loop, baud: int, sink: Callable[[bytes], None]):
        self.loop = loop
        self.byte_time = 10.0 / baud
        self.sink = sink
        self.on_drained: Callable[[], None] | None = None
        self.pending = bytearray()
        self.due = 0.0  # when pending[0] has crossed the line
        self.timer: Timer | None = None

    def push(self, data: bytes) -> None:
        if not data:
            return
        if not self.pending:
            # The line is free again once the last byte pushed has crossed.
            self.due = max(time.monotonic(), self.due) + self.byte_time
        self.pending += data
        self._schedule()

    def backlog(self) -> int:
        return len(self.pending)

    def _schedule(self) -> None:
        if self.timer is None and self.pending:
            self.timer = self.loop.call_at(self.due, self._run)

    def _run(self) -> None:
        self.timer = None
        crossed = min(len(self.pending), int((time.monotonic() - self.due) / self.byte_time) + 1)
        chunk = bytes(self.pending[:crossed])
        del self.pending[:crossed]
        self.due += crossed * self.byte_time
        if self.pending:
            self._schedule()
        else:
            # `due` now is when the last byte crossed.
            self.due -= self.byte_time
        self.sink(chunk)
        if not self.pending and self.on_drained is not None:
            self.on_drained()


class HoldingBuffer:
    """The receive buffer of a USB serial adapter with a latency timer."""

    def __init__(self, loop: Loop, period: float, sink: Callable[[bytes], None],
                 packet: int = ADAPTER_PACKET):
        self.loop = loop
        self.period = period
        self.packet = packet
        self.sink = sink
        self.held = bytearray()
        self.last = time.monotonic()  # the last delivery
        self.timer: Timer | None = None
        # How long the first byte of each push (each reply) was held.
        self.holds: list[float] = []
        self.pushes: deque[tuple[int, float]] = deque()  # first byte's position, time
        self.pushed = self.delivered = 0

    def push(self, data: bytes) -> None:
        if not data:
            return
        now = time.monotonic()
        self.pushes.append((self.pushed, now))
        self.pushed += len(data)
        self.held += data
        while len(self.held) >= self.packet:
            # A full packet goes at once, and the timer starts over.
            self._deliver(now, self.packet)
        if self.held and self.timer is None:
            ticks = math.floor((now - self.last) / self.period) + 1
            self.timer = self.loop.call_at(self.last + ticks * self.period, self._tick)

    def _tick(self) -> None:
        assert self.timer is not None
        when, self.timer = self.timer.when, None
        self._deliver(when, len(self.held))

    def _deliver(self, when: float, count: int) -> None:
        """Hand `count` bytes on; the timer's phase follows `when`."""
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.last = when
        chunk = bytes(self.held[:count])
        del self.held[:count]
        self.delivered += count
        now = time.monotonic()
        while self.pushes and self.pushes[0][0] < self.delivered:
            self.holds.append(now - self.pushes.popleft()[1])
        self.sink(chunk)

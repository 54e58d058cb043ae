"""Streaming mode: data frames sent on the module's own, at a steady rate.

Decoded frame: header byte (bits 0-4 the tag, bits 5-6 a sequence number
incremented per frame modulo 4), one unused byte (0), the 16-bit samples
low byte first, check byte. Sample j of frame k is (k * samples + j) modulo
65536. Every `drop_every`-th frame is left out (its sequence number and
samples are skipped), so a reader counts one lost frame per gap.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass

from .loop import Loop
from .wire import stream_frame


@dataclass(frozen=True)
class StreamSettings:
    tag: int = 1
    rate: float = 100.0  # frames per second
    samples: int = 8
    count: int = 0  # frames to send, 0: forever
    drop_every: int = 0


class Stream:
    """Sends the frames that are due, from start() on; holds back while the
    line has output queued (`backlog`), and is resumed by `resume` once it
    drains."""

    def __init__(self, loop: Loop, settings: StreamSettings, send: Callable[[bytes], None],
                 backlog: Callable[[], int], log: Callable[[str], None]):
        self.loop = loop
        self.settings = settings
        self.send = send
        self.backlog = backlog
        self.log = log
        self.index = 0
        self.sent = 0
        self.dropped = 0
        self.due = time.monotonic()
        self.waiting = False
        self.started = False

    def start(self) -> None:
        """Send the first frame now and the next ones at the rate."""
        self.started = True
        self.due = time.monotonic()
        self.resume()

    def resume(self) -> None:
        """Send the frames that are due, then wait for the next one."""
        s = self.settings
        period = 1.0 / s.rate
        while self.started and not self.waiting and not self.backlog():
            if s.count and self.index >= s.count:
                return
            now = time.monotonic()
            if self.due > now:
                self.waiting = True
                self.loop.call_at(self.due, self._tick)
                return
            k = self.index
            self.index += 1
            # Keep the pace; after a stall, do not burst more than one frame.
            self.due = max(self.due + period, now - period)
            if s.drop_every and (k + 1) % s.drop_every == 0:
                self.dropped += 1
                self.log(f"frame {k} left out")
                continue
            self.send(stream_frame(s.tag, k, [(k * s.samples + j) & 0xFFFF for j in range(s.samples)]))
            self.sent += 1

    def _tick(self) -> None:
        self.waiting = False
        self.resume()

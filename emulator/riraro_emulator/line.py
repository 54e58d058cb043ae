"""The pseudo-terminal a host opens as its device file."""

from __future__ import annotations

import errno
import os
import select
import time
import tty
from collections.abc import Callable

from .loop import Loop


def read_waiting(fd: int) -> bytes | None:
    """What a non-blocking descriptor holds: None when nothing is waiting,
    b"" when the other side has hung up (a terminal reports that as EIO)."""
    try:
        return os.read(fd, 4096)
    except BlockingIOError:
        return None
    except OSError as error:
        if error.errno != errno.EIO:
            raise
        return b""


class PtyLine:
    """The master side of a pseudo-terminal pair, raw and non-blocking.

    Bytes the host writes go to `on_bytes(data, arrived)` (arrived: the
    perf_counter_ns of the read); write() sends bytes to the host. The slave
    side stays open here too, so that a host closing and reopening the
    device never hangs the line up."""

    def __init__(self, loop: Loop, on_bytes: Callable[[bytes, int], None]):
        self.loop = loop
        self.on_bytes = on_bytes
        self.on_drained: Callable[[], None] | None = None
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)  # sets the pair's line: no echo, no line editing
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.tx = bytearray()  # output waiting for room on the line
        loop.watch(self.master, select.POLLIN, self._on_events)

    @property
    def open(self) -> bool:
        return self.master >= 0

    def write(self, data: bytes) -> None:
        """At once with one write when there is room, else queued until
        the line drains."""
        if self.master < 0:
            return
        if self.tx:
            self.tx += data
            return
        try:
            written = os.write(self.master, data)
        except BlockingIOError:
            written = 0
        if written < len(data):
            self.tx += data[written:]
            self.loop.modify(self.master, select.POLLIN | select.POLLOUT)

    def backlog(self) -> int:
        return len(self.tx)

    def _flush(self) -> None:
        try:
            written = os.write(self.master, self.tx)
        except BlockingIOError:
            return
        del self.tx[:written]
        if not self.tx:
            self.loop.modify(self.master, select.POLLIN)
            if self.on_drained is not None:
                self.on_drained()

    def _on_events(self, events: int) -> None:
        if events & select.POLLOUT and self.tx:
            self._flush()
        if self.master < 0 or not events & (select.POLLIN | select.POLLHUP | select.POLLERR):
            return
        data = read_waiting(self.master)
        if data is None:
            return
        self.on_bytes(data, time.perf_counter_ns())

    def close(self) -> None:
        if self.master >= 0:
            self.loop.unwatch(self.master)
            os.close(self.master)
            os.close(self.slave)
            self.master = self.slave = -1

"""The pseudo-terminal a host opens as its device file."""

from __future__ import annotations

import errno
import os
import select
import termios
import time
from collections.abc import Callable
from typing import Any

from .loop import Loop
from .wire import END

# The settings a USB serial adapter's device has before any program changes
# them: a new terminal's (canonical input with echo, XON/XOFF flow control,
# CR read as NL, NL written as CR NL, signal characters) at 9600 baud, the
# modem lines ignored and hung up at the last close.
ADAPTER_CFLAG = termios.CS8 | termios.CREAD | termios.HUPCL | termios.CLOCAL
ADAPTER_SPEED = termios.B9600

# How long after the emulator's last output, or the last of its echo, the
# echo of a line left cooked is still waited for.
ECHO_WAIT = 0.05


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
    """The master side of a pseudo-terminal pair, non-blocking; the host
    opens the slave side as its device file.

    The line starts as a real adapter's: cooked, with a new terminal's
    settings, until a program makes it raw (the riraro module does at open
    and puts back what it found when its last object goes). The emulator
    keeps no descriptor of the slave side, so the master tells whether any
    host process has the line open: it reports a hang-up while none has
    (watched edge-triggered, so that a line nobody holds does not wake the
    loop over and over).

    Bytes the host writes go to `on_bytes(data, arrived)` (arrived: the
    perf_counter_ns of the read); write() sends bytes to the host. What is
    written while no process has the line open is dropped and handed to
    `on_dropped`: a real adapter's buffers are reset when the line is
    opened. What the host had not read when the last process closed the
    line is dropped too once the hang-up is seen, as a real terminal's
    input is at its last close; a pseudo-terminal would keep both for the
    next process to open it.

    While the host's side echoes (ECHO set: nobody has made the line raw),
    it hands back what the emulator writes, transformed by its line
    discipline (control bytes as ^X, a 0x03 flushing what came before it).
    What comes back within ECHO_WAIT of the emulator's output, up to as many
    frame ends (END) as that output held, goes to `on_echo(data)` instead of
    `on_bytes`: it is the line's echo, not the host's."""

    def __init__(self, loop: Loop, on_bytes: Callable[[bytes, int], None]):
        self.loop = loop
        self.on_bytes = on_bytes
        self.on_echo: Callable[[bytes], None] = lambda _data: None
        self.on_dropped: Callable[[bytes], None] = lambda _data: None
        self.on_purged: Callable[[], None] = lambda: None
        self.on_drained: Callable[[], None] | None = None
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        attrs = termios.tcgetattr(self.master)  # the slave side's settings
        attrs[2] = ADAPTER_CFLAG
        attrs[4] = attrs[5] = ADAPTER_SPEED
        termios.tcsetattr(self.master, termios.TCSANOW, attrs)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.tx = bytearray()  # output waiting for room on the line
        self.written = False  # output went to the host since the line was last purged
        self.echo_ends = 0  # frame ends written while the line echoed, not yet back
        self.echo_tail = False  # bytes after the last of them, whose echo has no END
        self.echo_until = 0.0
        self.hangup = select.poll()  # asked when output falls due: has anyone the line open?
        self.hangup.register(self.master, 0)
        self.events = select.epoll()
        self.events.register(self.master, select.EPOLLIN | select.EPOLLET)
        loop.watch(self.events.fileno(), select.POLLIN, self._on_events)

    @property
    def open(self) -> bool:
        return self.master >= 0

    def held(self) -> bool:
        """Whether any process has the host's side of the line open."""
        return self.master >= 0 and not any(events & select.POLLHUP for _, events in self.hangup.poll(0))

    def settings(self) -> list[Any]:
        """The host's side's settings, as tcgetattr gives them."""
        return termios.tcgetattr(self.master)

    def write(self, data: bytes) -> None:
        """At once with one write when there is room, else queued until
        the line drains; dropped when no process has the line open."""
        if self.master < 0 or not data:
            return
        if not self.held():
            self.on_dropped(data)
            return
        if self.tx:
            self.tx += data
            return
        written = self._write(data)
        if written < len(data):
            self.tx += data[written:]
            self.events.modify(self.master, select.EPOLLIN | select.EPOLLOUT | select.EPOLLET)

    def backlog(self) -> int:
        return len(self.tx)

    def _write(self, data: bytes | bytearray) -> int:
        try:
            written = os.write(self.master, data)
        except BlockingIOError:
            return 0
        if written:
            self.written = True
            if self.settings()[3] & termios.ECHO:
                part = data[:written]
                self.echo_ends += part.count(END)
                self.echo_tail = not part.endswith(bytes([END]))
                self.echo_until = time.monotonic() + ECHO_WAIT
        return written

    def _flush(self) -> None:
        del self.tx[:self._write(self.tx)]
        if not self.tx:
            self._drained()

    def _drained(self) -> None:
        """Nothing waits for room any more: no more waking when there is."""
        self.events.modify(self.master, select.EPOLLIN | select.EPOLLET)
        if self.on_drained is not None:
            self.on_drained()

    def _on_events(self, _events: int) -> None:
        for _, events in self.events.poll(0):
            if events & select.EPOLLOUT and self.tx:
                self._flush()
            if events & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                self._read()

    def _read(self) -> None:
        # Edge-triggered: everything waiting is read now.
        while self.master >= 0:
            data = read_waiting(self.master)
            if data is None:
                return
            if not data:
                self._hung_up()
                return
            arrived = time.perf_counter_ns()
            echo, data = self._split_echo(data)
            if echo:
                self.on_echo(echo)
            if data:
                self.on_bytes(data, arrived)

    def _split_echo(self, data: bytes) -> tuple[bytes, bytes]:
        """The line's echo of the emulator's output at the start of `data`,
        and the host's bytes after it."""
        now = time.monotonic()
        if now > self.echo_until:
            self.echo_ends, self.echo_tail = 0, False
        if not self.echo_ends and not self.echo_tail:
            return b"", data
        self.echo_until = now + ECHO_WAIT
        at = 0
        while self.echo_ends and (end := data.find(END, at)) >= 0:
            at = end + 1
            self.echo_ends -= 1
        if self.echo_ends or self.echo_tail:
            return data, b""
        return data[:at], data[at:]

    def _hung_up(self) -> None:
        """No process has the line open any more: what it had not read, and
        what waits for room, is gone."""
        self.echo_ends, self.echo_tail = 0, False
        if self.tx:
            self.tx.clear()
            self._drained()
        if not self.written:
            return
        self.written = False
        # Emptied through a descriptor of its own, opened for that moment;
        # its close is a hang-up again, which finds nothing written.
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            return
        try:
            termios.tcflush(fd, termios.TCIFLUSH)
        except termios.error:
            return
        finally:
            os.close(fd)
        self.on_purged()

    def close(self) -> None:
        if self.master >= 0:
            self.loop.unwatch(self.events.fileno())
            self.events.close()
            os.close(self.master)
            self.master = -1

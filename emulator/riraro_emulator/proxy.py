"""A proxy that shows the wire: a pseudo-terminal for the host in front of
a real serial device, bytes forwarded both ways unchanged, and every
exchange described on stderr as the host's transaction reads it."""

from __future__ import annotations

import os
import select
import sys
import termios
import time
import tty
from collections.abc import Callable
from typing import TextIO

from .config import ConfigError
from .line import PtyLine, read_waiting
from .loop import Loop, Timer
from .wire import END, describe_reply, describe_request

# Line speed per multiple of 115.2 kbit/s, as the library rounds a rate.
SPEEDS = {1: termios.B115200, 2: termios.B230400, 4: termios.B460800, 8: termios.B921600}
# How long the proxy waits for a reply before it says there was none; the
# host itself waits 10 ms for each byte.
REPLY_WAIT = 0.1
HOST_WAIT = 0.010


def line_speed(rate: int) -> tuple[int, int]:
    """The termios speed and the baud rate for a rate in kbit/s, rounded
    to the nearest multiple of 115.2 (ties to even) as the library does."""
    multiple = round(rate / 115.2)
    if multiple not in SPEEDS:
        raise ConfigError(f"--rate {rate}: unsupported exchange rate (use 115, 230, 460 or 921)")
    return SPEEDS[multiple], 115200 * multiple


class SerialDevice:
    """A real serial device, raw at a fixed speed; its settings are put
    back on close."""

    def __init__(self, path: str, speed: int):
        self.path = path
        try:
            self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError as error:
            raise ConfigError(f"cannot open {path}: {error.strerror}") from None
        try:
            self.saved = termios.tcgetattr(self.fd)
            attrs = termios.tcgetattr(self.fd)
            tty.cfmakeraw(attrs)
            attrs[2] |= termios.CLOCAL | termios.CREAD
            attrs[4] = attrs[5] = speed
            attrs[6][termios.VMIN] = 0
            attrs[6][termios.VTIME] = 0
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
            termios.tcflush(self.fd, termios.TCIOFLUSH)
        except termios.error as error:
            os.close(self.fd)
            raise ConfigError(f"{path} is not a serial line: {error.args[-1]}") from None

    def close(self) -> None:
        if self.fd >= 0:
            try:
                termios.tcsetattr(self.fd, termios.TCSANOW, self.saved)
            except termios.error:
                pass
            os.close(self.fd)
            self.fd = -1


class Exchange:
    """One request frame and what came back after it."""

    def __init__(self, request: bytes):
        self.request = request
        self.start = time.monotonic()
        self.reply = bytearray()
        self.first_at = 0.0
        self.done = False
        self.timer: Timer | None = None


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.2f} ms"


class Proxy:
    def __init__(self, loop: Loop, device: SerialDevice, out: TextIO = sys.stderr,
                 record: TextIO | None = None):
        self.loop = loop
        self.device = device
        self.out = out
        self.record = record
        self.line = PtyLine(loop, self._from_host)
        self.line.on_echo = self._echo
        self.line.on_dropped = self._unheard
        self.path = self.line.path
        self.to_device = bytearray()  # waiting for room at the device
        self.request = bytearray()  # host bytes since the last END
        self.exchange: Exchange | None = None
        self.stray = bytearray()  # device bytes that answer no open request
        loop.watch(device.fd, select.POLLIN, self._on_device)

    def say(self, text: str) -> None:
        print(f"proxy: {text}", file=self.out, flush=True)

    # -- forwarding --

    def _from_host(self, data: bytes, _arrived: int) -> None:
        self._forward(data)
        self._watch_requests(data)

    def _echo(self, data: bytes) -> None:
        # A real line left cooked sends its echo onto the bus as well.
        self._forward(data)
        self.say(f"-> {data.hex(' ')}: the host's line echoes what it received (it is not raw)")

    def _unheard(self, data: bytes) -> None:
        self.say(f"<- {data.hex(' ')}: no process has {self.path} open, dropped")

    def _forward(self, data: bytes) -> None:
        if self.to_device:
            self.to_device += data
        else:
            written = self._write_device(data)
            if written < len(data):
                self.to_device += data[written:]
                self.loop.modify(self.device.fd, select.POLLIN | select.POLLOUT)

    def _write_device(self, data: bytes) -> int:
        try:
            return os.write(self.device.fd, data)
        except BlockingIOError:
            return 0

    def _on_device(self, events: int) -> None:
        if events & select.POLLOUT and self.to_device:
            del self.to_device[:self._write_device(bytes(self.to_device))]
            if not self.to_device:
                self.loop.modify(self.device.fd, select.POLLIN)
        if not events & (select.POLLIN | select.POLLHUP | select.POLLERR):
            return
        data = read_waiting(self.device.fd)
        if data is None:
            return
        if not data:
            self.say(f"{self.device.path} hung up")
            self.loop.unwatch(self.device.fd)
            self.loop.stop(1)
            return
        self.line.write(data)
        self._watch_replies(data)

    # -- describing the exchanges --

    def _watch_requests(self, data: bytes) -> None:
        self.request += data
        while (end := self.request.find(END)) >= 0:
            frame = bytes(self.request[:end + 1])
            del self.request[:end + 1]
            if self.record is not None:
                self.record.write(frame.hex(" ") + "\n")
                self.record.flush()
            self._close_exchange()
            exchange = self.exchange = Exchange(frame)
            exchange.timer = self.loop.call_later(REPLY_WAIT, lambda: self._close_exchange(exchange))

    def _watch_replies(self, data: bytes) -> None:
        exchange = self.exchange
        now = time.monotonic()
        if exchange is None or exchange.done:
            self._stray(data)
            return
        if not exchange.reply:
            data = data.lstrip(bytes([END]))  # the host skips END bytes ahead of a reply
            if not data:
                return
            exchange.first_at = now
        end = data.find(END)
        if end < 0:
            exchange.reply += data
            return
        exchange.reply += data[:end + 1]
        self._close_exchange(exchange)
        self._stray(data[end + 1:])

    def _stray(self, data: bytes) -> None:
        self.stray += data
        while (end := self.stray.find(END)) >= 0:
            frame = bytes(self.stray[:end + 1])
            del self.stray[:end + 1]
            if frame != bytes([END]):
                self.say(f"<- {frame.hex(' ')} outside an exchange: {describe_reply(frame)}")

    def _close_exchange(self, exchange: Exchange | None = None) -> None:
        """Describe the open exchange once: with its reply, or without one
        when the next request comes or the proxy's wait runs out."""
        exchange = exchange or self.exchange
        if exchange is None or exchange.done:
            return
        exchange.done = True
        if exchange.timer is not None:
            exchange.timer.cancel()
        request = f"-> {exchange.request.hex(' ')} ({describe_request(exchange.request)})"
        reply = bytes(exchange.reply)
        if not reply.endswith(bytes([END])):
            partial = f", {len(reply)} bytes without an END: {reply.hex(' ')}" if reply else ""
            self.say(f"{request} <- no reply{partial} (the host reports DSC)")
            return
        first, whole = exchange.first_at - exchange.start, time.monotonic() - exchange.start
        what = describe_reply(reply)
        if reply == exchange.request:
            what += "; the request itself: the adapter echoes what it sends"
        late = "; later than the host's 10 ms wait (the host reports DSC)" if first > HOST_WAIT else ""
        self.say(f"{request} <- {reply.hex(' ')} ({what}) first byte after {ms(first)}, "
                 f"END after {ms(whole)}{late}")

    def close(self) -> None:
        self._close_exchange()
        self.loop.unwatch(self.device.fd)
        self.line.close()
        self.device.close()


def start_proxy(loop: Loop, path: str, rate: int, record: TextIO | None,
                say: Callable[[str], None]) -> Proxy:
    speed, baud = line_speed(rate)
    device = SerialDevice(path, speed)
    proxy = Proxy(loop, device, record=record)
    say(f"forwarding {proxy.path} to {path} at {baud} baud")
    return proxy

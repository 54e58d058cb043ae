#!/usr/bin/env python3
"""Emulated RS-485 bus modules on a pseudo-terminal.

Develop and test riraro scripts without hardware: the emulator opens a
pseudo-terminal, prints the path of its slave side (for example
``/dev/pts/7``) as one line on stdout, and answers the requests that a
script sends through ``riraro.RS485(path, 115)`` as modules on the bus
would. Only the Python standard library is used.

Wire format (both directions)
-----------------------------
SLIP framing: END 0xC0 ends a frame; ESC 0xDB starts an escape pair
(0xDB 0xDC stands for 0xC0, 0xDB 0xDD for 0xDB). The check byte is the
CRC-8 with polynomial 0x07, initial value 0, no reflection, no final XOR.

* request:      request bytes + check byte, escaped, then END
* data reply:   address + command id (echoed) + payload + check byte, escaped, END
* signal reply: one code byte (escaped if it is 0xC0 or 0xDB), END

Modes
-----
register (default)
    Modules at given addresses hold values per command id. Each command id
    of a module is declared with one kind:

    ``byte``, ``word``, ``long``, ``data``
        A register the host can ask for. A 2-byte request (address, id) is
        answered with a data reply holding the value: 1 byte, 2 bytes
        (little-endian), 3 bytes (little-endian, 24-bit two's complement) or
        the data block. A 3-byte request to a ``byte`` id or a 4-byte
        request to a ``word`` id writes the register (a byte or word
        command) and is acknowledged.
    ``send``
        A command. A request of 2, 3 or 4 bytes (simple, byte or word
        command) is acknowledged.

    How a request is told apart: the protocol does not label requests, so
    the emulator decides by the command id (second byte) and the length:

    1. fewer than 2 decoded bytes, or no module at the address: no answer;
    2. bad check byte: NAK 0x96;
    3. the module accepts data blocks (``accept_data``), the second byte
       equals the number of bytes that follow it, and the id is not
       declared or the request is longer than 4 bytes (which no declared
       kind takes): a data request (address, count, data), acknowledged;
    4. the id is declared: answered by its kind as above; a request of
       another length for that id gets ACN 0xB4;
    5. anything else: ACN 0xB4 ("this command does not exist").

    Acknowledgements are ACK 0x87, or ACW 0xD2 while the module is busy
    (``busy``; a busy module applies no writes). An ask id listed in
    ``not_ready`` answers NOD 0xA5. A module with ``delay_ms`` waits that
    long before every answer (more than 10 ms makes the host time out).

    JSON config (``--config FILE``)::

        {"modules": [
          {"address": 5, "byte": {"1": 42}, "word": {"16": 4660},
           "long": {"3": -2}, "data": {"4": "0102ff"}, "not_ready": [9],
           "send": [32, 33], "accept_data": true},
          {"address": 6, "busy": true, "send": [32]}
        ]}

    The same from the command line (options after ``--module`` apply to
    that module)::

        --module 5 --byte 1=42 --word 16=4660 --long 3=-2 --data 4=0102ff \\
                   --not-ready 9 --send 32 --send 33 --accept-data \\
        --module 6 --busy --send 32

scripted (``--script FILE``, or the ``script`` control command)
    The k-th request frame is answered by the k-th step of the script; a
    request beyond the last step gets no answer. A step is a JSON object
    holding exactly one of

    ``{"raw": "05 10 2a 41 c0"}``
        exact wire bytes, written with one write; a list of hex strings
        is written as separate chunks, ``gap_ms`` apart (split reply);
    ``{"data": "2a"}``
        a data reply framed by the emulator; the header echoes the
        request's first two bytes unless ``"header": "0711"`` is given;
    ``{"signal": "ACK"}`` or ``{"signal": 135}``
        a one-byte signal reply;
    ``{"silent": true}``
        no answer;

    and optionally ``"delay_ms"`` (wait before the first byte: a slow
    module) and ``"after"``: ``"close"`` (close the pseudo-terminal and
    keep running), ``"exit"`` (exit cleanly) or ``"kill"`` (die at once
    by SIGKILL), which take effect after the step's bytes are written.
    Garbage is just ``raw`` bytes. The script file holds a list of steps
    or ``{"steps": [...]}``.

streaming (``--stream``)
    Sends streamed data frames on its own at ``--rate`` frames per second:
    decoded frame = header byte (bits 0-4 the tag, bits 5-6 a sequence
    number incremented per frame modulo 4), one unused byte (0), the
    16-bit samples low byte first, check byte; escaped, END-terminated.
    The samples form a ramp: sample j of frame k is (k * samples + j)
    modulo 65536. ``--drop-every N`` leaves out every N-th frame (its
    sequence number and samples are skipped), so a reader counts one lost
    frame per gap. After ``--count`` frames (0: forever) the emulator
    stays up until stopped, keeping the queued frames readable.
    Requests are read and ignored.

Control channel (``--control``, for tests)
------------------------------------------
After the device path line, stdin takes one JSON command per line and each
gets one JSON line on stdout. End of file on stdin stops the emulator.

* ``{"cmd": "script", "steps": [...]}``: switch to scripted mode with these
  steps, forget recorded frames and cancel replies still scheduled;
* ``{"cmd": "frames", "count": N, "timeout": S}``: the request frames
  (hex wire bytes, END included) received since the last ``frames`` or
  ``script``, waiting up to S seconds (default 5) until at least N are there;
* ``{"cmd": "stats", "reset": false}``: reply latency figures (in
  microseconds: count, median_us, p99_us, max_us); with reset, start over;
* ``{"cmd": "ping"}``.

Other options: ``--record FILE`` appends every request frame as a hex line;
``--latency`` prints the reply latency (from the read that completed a
request to the reply written) on stderr at exit; ``--run -- CMD ARGS``
runs CMD with ``{device}`` in ARGS replaced by the device path, serves it
until it exits, and exits with its status (the path is not printed then).
SIGTERM and SIGINT stop the emulator cleanly.
"""

from __future__ import annotations

import argparse
import errno
import functools
import heapq
import itertools
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import time
import tty
from collections.abc import Callable
from typing import Any

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD

# Longest frame on the wire, END included, that a host reads.
MAX_FRAME = 128
# Longest payload of a data reply: 127 decoded bytes less header and check.
MAX_PAYLOAD = 124
# Samples per streamed frame such that the frame fits 128 wire bytes even
# when every byte needs escaping: 2 * (3 + 2 * 30) + 1 = 127.
MAX_STREAM_SAMPLES = 30

SIGNALS = {
    "ACK": 0x87, "NOD": 0xA5, "ACN": 0xB4, "ACY": 0xC3, "ACW": 0xD2,
    "DSC": 0x84, "NAK": 0x96, "COL": 0x86, "UND": 0x90, "EER": 0x83,
}
ACK, ACW, ACN, NOD, NAK = (SIGNALS[n] for n in ("ACK", "ACW", "ACN", "NOD", "NAK"))

ASK_KINDS = {"byte": 1, "word": 2, "long": 3, "data": None}
KINDS = (*ASK_KINDS, "send")


class ConfigError(ValueError):
    """A module config, option or script step that cannot be used."""


# ---- wire format ----

def crc8(data: bytes | bytearray) -> int:
    """CRC-8, polynomial 0x07, initial 0, no reflection, no final XOR."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def escape(data: bytes) -> bytes:
    return data.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")


def unescape(wire: bytes) -> bytes:
    """Decode the bytes of one frame up to (not including) its END, the way
    the host does: ESC sets a pending escape that the next 0xDC or 0xDD
    consumes; other bytes are kept as they are."""
    out = bytearray()
    pending = False
    for byte in wire:
        if byte == END:
            break
        if byte == ESC:
            pending = True
        elif byte == ESC_END:
            out.append(END if pending else ESC_END)
            pending = False
        elif byte == ESC_ESC:
            out.append(ESC if pending else ESC_ESC)
            pending = False
        else:
            out.append(byte)
    return bytes(out)


def request_frame(request: bytes) -> bytes:
    """The wire frame a host sends for these request bytes."""
    return escape(bytes(request) + bytes([crc8(request)])) + bytes([END])


def data_frame(header: bytes, payload: bytes) -> bytes:
    body = bytes(header[:2]) + bytes(payload)
    return escape(body + bytes([crc8(body)])) + bytes([END])


def signal_frame(code: int) -> bytes:
    return escape(bytes([code])) + bytes([END])


def stream_frame(tag: int, sequence: int, samples: list[int]) -> bytes:
    body = bytearray([(tag & 0x1F) | ((sequence & 0x3) << 5), 0])
    for sample in samples:
        body += (sample & 0xFFFF).to_bytes(2, "little")
    return escape(bytes(body) + bytes([crc8(body)])) + bytes([END])


# ---- register mode ----

def _int(value: Any, what: str, low: int, high: int) -> int:
    if isinstance(value, bool):
        raise ConfigError(f"{what}: {value!r} is not an integer")
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            raise ConfigError(f"{what}: {value!r} is not an integer") from None
    if not isinstance(value, int):
        raise ConfigError(f"{what}: {value!r} is not an integer")
    if not low <= value <= high:
        raise ConfigError(f"{what}: {value} is outside {low}..{high}")
    return value


def _hex(value: Any, what: str) -> bytes:
    if not isinstance(value, str):
        raise ConfigError(f"{what}: {value!r} is not a hex string")
    try:
        return bytes.fromhex(value)
    except ValueError:
        raise ConfigError(f"{what}: {value!r} is not a hex string") from None


class Module:
    """One emulated bus module: a table of command ids with their kinds."""

    VALUE_RANGES = {"byte": (0, 0xFF), "word": (-0x8000, 0xFFFF), "long": (-0x800000, 0xFFFFFF)}

    def __init__(self, config: dict[str, Any]):
        known = {"address", "busy", "accept_data", "delay_ms", "not_ready", "send", *ASK_KINDS}
        unknown = set(config) - known
        if unknown:
            raise ConfigError(f"module: unknown key(s) {', '.join(sorted(unknown))}")
        self.address = _int(config.get("address"), "module address", 0, 255)
        where = f"module {self.address}"
        self.busy = bool(config.get("busy", False))
        self.accept_data = bool(config.get("accept_data", False))
        self.delay = _int(config.get("delay_ms", 0), f"{where} delay_ms", 0, 60_000) / 1000
        self.kinds: dict[int, str] = {}
        self.values: dict[int, int | bytes] = {}
        for kind in ASK_KINDS:
            table = config.get(kind, {})
            if not isinstance(table, dict):
                raise ConfigError(f"{where} {kind}: expected an object of id: value")
            for key, value in table.items():
                cid = self._declare(key, kind, where)
                if kind == "data":
                    block = _hex(value, f"{where} data id {cid}")
                    if len(block) > MAX_PAYLOAD:
                        raise ConfigError(f"{where} data id {cid}: {len(block)} bytes, "
                                          f"a reply holds at most {MAX_PAYLOAD}")
                    self.values[cid] = block
                else:
                    low, high = self.VALUE_RANGES[kind]
                    self.values[cid] = _int(value, f"{where} {kind} id {cid}", low, high)
        for key in config.get("send", []):
            self._declare(key, "send", where)
        self.not_ready = set()
        for key in config.get("not_ready", []):
            cid = _int(key, f"{where} not_ready id", 0, 255)
            if cid not in self.kinds:
                self._declare(cid, "data", where)
                self.values[cid] = b""
            elif self.kinds[cid] == "send":
                raise ConfigError(f"{where} id {cid}: a send id cannot be not ready")
            self.not_ready.add(cid)
        self.blocks: list[bytes] = []  # data blocks received, newest last

    def _declare(self, key: Any, kind: str, where: str) -> int:
        cid = _int(key, f"{where} {kind} id", 0, 255)
        if cid in self.kinds:
            raise ConfigError(f"{where} id {cid} declared twice ({self.kinds[cid]} and {kind})")
        self.kinds[cid] = kind
        return cid

    def payload(self, cid: int) -> bytes:
        kind, value = self.kinds[cid], self.values[cid]
        if kind == "data":
            return value  # type: ignore[return-value]
        assert isinstance(value, int)
        width = ASK_KINDS[kind]
        assert width is not None
        return (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little")

    def _ack(self) -> int:
        return ACW if self.busy else ACK

    def answer(self, request: bytes) -> tuple[bytes, str]:
        """The reply frame for a request (check byte removed) and a line
        that says what was done."""
        if len(request) < 2:
            return signal_frame(NAK), "request without a command id: NAK"
        cid, n = request[1], len(request)
        kind = self.kinds.get(cid)
        if self.accept_data and cid == n - 2 and (kind is None or n > 4):
            if not self.busy:
                self.blocks.append(request[2:])
            return self._write_reply(f"data block of {cid} bytes: {request[2:].hex(' ') or '(empty)'}")
        if kind in ASK_KINDS and n == 2:
            if cid in self.not_ready:
                return signal_frame(NOD), f"ask {kind} id {cid}: not ready, NOD"
            payload = self.payload(cid)
            return data_frame(request, payload), f"ask {kind} id {cid}: {payload.hex(' ') or '(empty)'}"
        if (kind == "byte" and n == 3) or (kind == "word" and n == 4):
            value = int.from_bytes(request[2:], "little")
            if not self.busy:
                self.values[cid] = value
            return self._write_reply(f"write {kind} id {cid} = {value}")
        if kind == "send" and n in (2, 3, 4):
            name = {2: "simple", 3: "byte", 4: "word"}[n]
            argument = f" argument {int.from_bytes(request[2:], 'little')}" if n > 2 else ""
            return self._write_reply(f"{name} command id {cid}{argument}")
        if kind is None:
            return signal_frame(ACN), f"unknown command id {cid}: ACN"
        return signal_frame(ACN), f"{n}-byte request to {kind} id {cid}: ACN"

    def _write_reply(self, what: str) -> tuple[bytes, str]:
        if self.busy:
            return signal_frame(ACW), what + ": busy, ACW"
        return signal_frame(ACK), what + ": ACK"


def load_modules(configs: list[dict[str, Any]]) -> dict[int, Module]:
    modules: dict[int, Module] = {}
    for config in configs:
        if not isinstance(config, dict):
            raise ConfigError(f"module: expected an object, got {config!r}")
        module = Module(config)
        if module.address in modules:
            raise ConfigError(f"module {module.address} declared twice")
        modules[module.address] = module
    return modules


# ---- scripted mode ----

AFTER = ("close", "exit", "kill")


def parse_step(step: Any, index: int) -> dict[str, Any]:
    """Check one script step and bring it into a uniform shape:
    {"chunks": [bytes] or None, "data": bytes or None, "header": bytes or None,
     "delay": s, "gap": s, "after": str or None}."""
    where = f"step {index}"
    if not isinstance(step, dict):
        raise ConfigError(f"{where}: expected an object, got {step!r}")
    replies = [k for k in ("raw", "data", "signal", "silent") if k in step]
    if len(replies) != 1:
        raise ConfigError(f"{where}: give exactly one of raw, data, signal, silent")
    unknown = set(step) - {"raw", "data", "signal", "silent", "header", "delay_ms", "gap_ms", "after"}
    if unknown:
        raise ConfigError(f"{where}: unknown key(s) {', '.join(sorted(unknown))}")
    parsed: dict[str, Any] = {
        "chunks": None, "data": None, "header": None,
        "delay": _int(step.get("delay_ms", 0), f"{where} delay_ms", 0, 60_000) / 1000,
        "gap": _int(step.get("gap_ms", 0), f"{where} gap_ms", 0, 60_000) / 1000,
        "after": step.get("after"),
    }
    if parsed["after"] not in (None, *AFTER):
        raise ConfigError(f"{where}: after must be one of {', '.join(AFTER)}")
    if "raw" in step:
        raw = step["raw"]
        chunks = raw if isinstance(raw, list) else [raw]
        parsed["chunks"] = [_hex(c, f"{where} raw") for c in chunks]
    elif "data" in step:
        parsed["data"] = _hex(step["data"], f"{where} data")
        if "header" in step:
            parsed["header"] = _hex(step["header"], f"{where} header")
            if len(parsed["header"]) != 2:
                raise ConfigError(f"{where}: header takes 2 bytes")
    elif "signal" in step:
        code = step["signal"]
        if isinstance(code, str) and code.upper() in SIGNALS:
            code = SIGNALS[code.upper()]
        code = _int(code, f"{where} signal", 0, 255)
        parsed["chunks"] = [signal_frame(code)]
    elif step["silent"] is not True:
        raise ConfigError(f"{where}: silent takes true")
    return parsed


def parse_script(script: Any) -> list[dict[str, Any]]:
    if isinstance(script, dict) and set(script) == {"steps"}:
        script = script["steps"]
    if not isinstance(script, list):
        raise ConfigError("a script is a list of steps or {\"steps\": [...]}")
    return [parse_step(step, i) for i, step in enumerate(script)]


# ---- the event loop ----

class Emulator:
    """The pseudo-terminal and one poll loop serving it, the control
    channel, the --run child and the signals."""

    def __init__(self, args: argparse.Namespace, modules: dict[int, Module],
                 script: list[dict[str, Any]] | None):
        self.args = args
        self.modules = modules
        self.script = script
        self.step = 0
        self.generation = 0  # bumped to cancel scheduled replies
        self.verbose = args.verbose
        self.exit_code = 0
        self.running = True

        self.master, self.slave = os.openpty()
        tty.setraw(self.master)  # sets the pair's line: no echo, no line editing
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)

        self.poller = select.poll()
        self.handlers: dict[int, Callable[[int], None]] = {}
        self.timers: list[tuple[float, int, Callable[[], None]]] = []
        self.timer_seq = itertools.count()
        self.rx = bytearray()
        self.tx = bytearray()  # output waiting for room on the line
        self.frames: list[str] = []
        self.waiter: dict[str, Any] | None = None
        self.latencies: list[int] = []
        self.record = open(args.record, "a", encoding="ascii") if args.record else None
        self.control_buffer = b""
        self.stdin_blocking: bool | None = None
        self.child: subprocess.Popen[bytes] | None = None
        self.child_fd = -1

        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        os.set_blocking(self.wake_w, False)
        self.stop_signal = 0
        self.old_handlers = {s: signal.signal(s, self._on_signal) for s in (signal.SIGTERM, signal.SIGINT)}
        self.old_wakeup = signal.set_wakeup_fd(self.wake_w, warn_on_full_buffer=False)

        self._watch(self.master, select.POLLIN, self._on_line)
        self._watch(self.wake_r, select.POLLIN, self._on_wake)

    # -- plumbing --

    def log(self, text: str) -> None:
        if self.verbose:
            print(f"emulator: {text}", file=sys.stderr, flush=True)

    def _watch(self, fd: int, events: int, handler: Callable[[int], None]) -> None:
        self.poller.register(fd, events)
        self.handlers[fd] = handler

    def _unwatch(self, fd: int) -> None:
        if fd in self.handlers:
            self.poller.unregister(fd)
            del self.handlers[fd]

    def call_later(self, delay: float, action: Callable[[], None]) -> None:
        heapq.heappush(self.timers, (time.monotonic() + delay, next(self.timer_seq), action))

    def _on_signal(self, signum: int, _frame: Any) -> None:
        self.stop_signal = signum
        self.running = False

    def _on_wake(self, _events: int) -> None:
        try:
            while os.read(self.wake_r, 256):
                pass
        except BlockingIOError:
            pass

    def stop(self, code: int = 0) -> None:
        self.exit_code = code
        self.running = False

    def run(self) -> int:
        # A host waits 10 ms for the first byte of an answer. Where the
        # system allows it, run at a higher priority than ordinary work so
        # that a busy machine does not make the emulator miss that window.
        try:
            os.setpriority(os.PRIO_PROCESS, 0, -10)
        except OSError:
            pass
        while self.running:
            timeout = None
            if self.timers:
                timeout = max(0.0, (self.timers[0][0] - time.monotonic()) * 1000)
            for fd, events in self.poller.poll(timeout):
                handler = self.handlers.get(fd)
                if handler is not None and self.running:
                    handler(events)
            now = time.monotonic()
            while self.running and self.timers and self.timers[0][0] <= now:
                _, _, action = heapq.heappop(self.timers)
                action()
        return self.exit_code

    def close(self) -> None:
        if self.child is not None:
            if self.child.poll() is None:
                self.child.terminate()
                try:
                    self.child.wait(5)
                except subprocess.TimeoutExpired:
                    self.child.kill()
                    self.child.wait()
            if self.child_fd >= 0:
                os.close(self.child_fd)
        self.close_line()
        if self.stdin_blocking is not None:
            os.set_blocking(sys.stdin.fileno(), self.stdin_blocking)
        signal.set_wakeup_fd(self.old_wakeup)
        for signum, handler in self.old_handlers.items():
            signal.signal(signum, handler)
        os.close(self.wake_r)
        os.close(self.wake_w)
        if self.record is not None:
            self.record.close()
        if self.args.latency:
            print(self.latency_report(), file=sys.stderr, flush=True)

    def close_line(self) -> None:
        if self.master >= 0:
            self._unwatch(self.master)
            os.close(self.master)
            os.close(self.slave)
            self.master = self.slave = -1

    # -- the line --

    def send(self, data: bytes) -> None:
        """Write bytes to the line: at once with one write when there is
        room, else queued until the line drains."""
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
            self.poller.modify(self.master, select.POLLIN | select.POLLOUT)

    def _flush_tx(self) -> None:
        try:
            written = os.write(self.master, self.tx)
        except BlockingIOError:
            return
        del self.tx[:written]
        if not self.tx:
            self.poller.modify(self.master, select.POLLIN)
            if self.args.stream:
                self._stream_next()

    def _on_line(self, events: int) -> None:
        if events & select.POLLOUT and self.tx:
            self._flush_tx()
        if not events & (select.POLLIN | select.POLLHUP | select.POLLERR):
            return
        try:
            data = os.read(self.master, 4096)
        except BlockingIOError:
            return
        except OSError as error:
            if error.errno != errno.EIO:
                raise
            data = b""
        arrived = time.perf_counter_ns()
        self.rx += data
        while (end := self.rx.find(END)) >= 0:
            frame = bytes(self.rx[:end + 1])
            del self.rx[:end + 1]
            self._on_frame(frame, arrived)
            if self.master < 0:
                return
        if len(self.rx) > 4 * MAX_FRAME:
            self.log(f"dropping {len(self.rx)} bytes without an END")
            self.rx.clear()

    def _on_frame(self, frame: bytes, arrived: int) -> None:
        self.frames.append(frame.hex())
        if self.record is not None:
            self.record.write(frame.hex() + "\n")
            self.record.flush()
        if self.args.stream:
            what = "ignored while streaming"
        elif self.script is not None:
            what = self._scripted(frame, arrived)
        else:
            what = self._registered(frame, arrived)
        # Described after the answer is on its way, to keep the reply fast.
        self.log(f"{frame.hex(' ')} -> {what}")
        self._answer_waiter()

    def _reply_now(self, data: bytes, arrived: int) -> None:
        self.send(data)
        self.latencies.append(time.perf_counter_ns() - arrived)

    def _later(self, delay: float, action: Callable[[], None]) -> None:
        generation = self.generation

        def guarded() -> None:
            if generation == self.generation:
                action()
        self.call_later(delay, guarded)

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
            self._later(module.delay, lambda: self.send(reply))
        else:
            self._reply_now(reply, arrived)
        return f"module {module.address}: {what}"

    # -- scripted mode --

    def _scripted(self, frame: bytes, arrived: int) -> str:
        assert self.script is not None
        index = self.step
        self.step += 1
        if index >= len(self.script):
            return f"request {index} is beyond the script: no answer"
        step = self.script[index]
        chunks = step["chunks"]
        if step["data"] is not None:
            header = step["header"] or (unescape(frame) + b"\0\0")[:2]
            chunks = [data_frame(header, step["data"])]
        chunks = chunks or []
        offsets = [step["delay"] + i * step["gap"] for i in range(len(chunks))]
        for i, (offset, chunk) in enumerate(zip(offsets, chunks)):
            if offset == 0 and i == 0:
                self._reply_now(chunk, arrived)
            elif offset == 0:
                self.send(chunk)
            else:
                self._later(offset, functools.partial(self.send, chunk))
        after = step["after"]
        if after is not None:
            # Timers due at the same moment run in the order they were set.
            self._later(offsets[-1] if offsets else step["delay"], lambda: self._after(after))
        return f"step {index}: {' | '.join(c.hex(' ') for c in chunks) or 'no answer'}"

    def _after(self, what: str) -> None:
        self.log(what)
        if what == "close":
            self.close_line()
        elif what == "exit":
            self.stop(0)
        else:
            os.kill(os.getpid(), signal.SIGKILL)

    # -- streaming mode --

    def start_stream(self) -> None:
        self.stream_index = 0
        self.stream_sent = 0
        self.stream_dropped = 0
        self.stream_due = time.monotonic()
        self.stream_waiting = False
        self._stream_next()

    def _stream_next(self) -> None:
        """Send the frames that are due, then wait for the next one."""
        args = self.args
        period = 1.0 / args.rate
        while not self.stream_waiting and self.master >= 0 and not self.tx:
            if args.count and self.stream_index >= args.count:
                return
            now = time.monotonic()
            if self.stream_due > now:
                self.stream_waiting = True
                self.call_later(self.stream_due - now, self._stream_tick)
                return
            k = self.stream_index
            self.stream_index += 1
            # Keep the pace; after a stall, do not burst more than one frame.
            self.stream_due = max(self.stream_due + period, now - period)
            if args.drop_every and (k + 1) % args.drop_every == 0:
                self.stream_dropped += 1
                self.log(f"frame {k} left out")
                continue
            samples = [(k * args.samples + j) & 0xFFFF for j in range(args.samples)]
            self.send(stream_frame(args.tag, k, samples))
            self.stream_sent += 1
        # With output queued, _flush_tx resumes the stream once the line drains.

    def _stream_tick(self) -> None:
        self.stream_waiting = False
        self._stream_next()

    # -- control channel --

    def start_control(self) -> None:
        self.stdin_blocking = os.get_blocking(sys.stdin.fileno())
        os.set_blocking(sys.stdin.fileno(), False)
        self._watch(sys.stdin.fileno(), select.POLLIN, self._on_control)

    def _on_control(self, _events: int) -> None:
        try:
            data = os.read(sys.stdin.fileno(), 65536)
        except BlockingIOError:
            return
        if not data:
            self.log("stdin closed")
            self._unwatch(sys.stdin.fileno())
            self.stop(0)
            return
        self.control_buffer += data
        while b"\n" in self.control_buffer:
            line, self.control_buffer = self.control_buffer.split(b"\n", 1)
            if line.strip():
                self._command(line)

    def _say(self, message: dict[str, Any]) -> None:
        try:
            sys.stdout.write(json.dumps(message) + "\n")
            sys.stdout.flush()
        except BrokenPipeError:
            self.stop(0)

    def _command(self, line: bytes) -> None:
        try:
            message = json.loads(line)
            if not isinstance(message, dict):
                raise ConfigError("a command is a JSON object")
            cmd = message.get("cmd")
            if cmd == "script":
                steps = parse_script(message.get("steps"))
                self.script, self.step = steps, 0
                self.generation += 1
                self.frames.clear()
                self.rx.clear()
                self._say({"ok": True})
            elif cmd == "frames":
                count = _int(message.get("count", 0), "count", 0, 1 << 20)
                timeout = float(message.get("timeout", 5.0))
                self.waiter = {"count": count, "deadline": time.monotonic() + timeout}
                self.call_later(timeout, self._answer_waiter)
                self._answer_waiter()
            elif cmd == "stats":
                self._say({"ok": True, **self.latency_figures()})
                if message.get("reset"):
                    self.latencies.clear()
            elif cmd == "ping":
                self._say({"ok": True})
            else:
                raise ConfigError(f"unknown command {cmd!r}")
        except (ValueError, TypeError) as error:
            self._say({"ok": False, "error": str(error)})

    def _answer_waiter(self) -> None:
        waiter = self.waiter
        if waiter is None:
            return
        if len(self.frames) >= waiter["count"] or time.monotonic() >= waiter["deadline"]:
            self.waiter = None
            frames, self.frames = self.frames, []
            self._say({"ok": True, "frames": frames})

    # -- the --run child --

    def start_child(self, command: list[str]) -> None:
        argv = [part.replace("{device}", self.path) for part in command]
        env = dict(os.environ, RIRARO_DEVICE=self.path)
        self.child = subprocess.Popen(argv, env=env)
        self.child_fd = os.pidfd_open(self.child.pid)
        self._watch(self.child_fd, select.POLLIN, self._on_child)

    def _on_child(self, _events: int) -> None:
        assert self.child is not None
        code = self.child.wait()
        self._unwatch(self.child_fd)
        self.stop(code if code >= 0 else 128 - code)

    # -- latency --

    def latency_figures(self) -> dict[str, Any]:
        values = sorted(self.latencies)
        if not values:
            return {"count": 0}
        p99 = values[min(len(values) - 1, (len(values) * 99 + 99) // 100 - 1)]
        return {"count": len(values), "median_us": statistics.median(values) / 1000,
                "p99_us": p99 / 1000, "max_us": values[-1] / 1000}

    def latency_report(self) -> str:
        figures = self.latency_figures()
        if not figures["count"]:
            return "emulator: reply latency: no immediate replies"
        return ("emulator: reply latency over {count} replies: median {median_us:.1f} us, "
                "99th percentile {p99_us:.1f} us, max {max_us:.1f} us".format(**figures))


# ---- command line ----

class _ModuleOption(argparse.Action):
    """--module ADDRESS starts a module; the options after it fill it in."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        modules = list(getattr(namespace, "modules") or [])
        modules.append({"address": values})
        namespace.modules = modules


class _ModuleEntry(argparse.Action):
    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        modules = getattr(namespace, "modules") or []
        if not modules:
            parser.error(f"{option_string} must follow --module ADDRESS")
        module = modules[-1]
        key = self.dest
        if key in ASK_KINDS:
            cid, sep, value = str(values).partition("=")
            if not sep:
                parser.error(f"{option_string} takes ID=VALUE, got {values!r}")
            module.setdefault(key, {})[cid] = value
        elif key in ("send", "not_ready"):
            module.setdefault(key, []).append(values)
        elif key == "delay_ms":
            module[key] = values
        else:
            module[key] = True


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="riraro_emulator.py",
        description=__doc__.split("\n\n", 1)[0] + " Prints the device path for "
        "riraro.RS485 on stdout, then answers requests until stopped.",
        epilog=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.set_defaults(modules=[])
    mode = parser.add_argument_group("register mode")
    mode.add_argument("--config", metavar="FILE", help="JSON file {\"modules\": [...]}")
    mode.add_argument("--module", metavar="ADDRESS", action=_ModuleOption, dest="module_",
                      help="start a module at ADDRESS; the options below apply to it")
    for kind, example in (("byte", "1=42"), ("word", "16=4660"), ("long", "3=-2"), ("data", "4=0102ff")):
        mode.add_argument(f"--{kind}", metavar="ID=VALUE", action=_ModuleEntry, dest=kind,
                          help=f"{kind} register (e.g. {example})")
    mode.add_argument("--send", metavar="ID", action=_ModuleEntry, help="a command id to acknowledge")
    mode.add_argument("--not-ready", metavar="ID", action=_ModuleEntry, dest="not_ready",
                      help="an ask id that answers NOD")
    mode.add_argument("--busy", nargs=0, action=_ModuleEntry, help="acknowledge commands with ACW")
    mode.add_argument("--accept-data", nargs=0, action=_ModuleEntry, dest="accept_data",
                      help="acknowledge data requests (address, count, data)")
    mode.add_argument("--delay-ms", metavar="MS", action=_ModuleEntry, dest="delay_ms",
                      help="wait before every answer")
    scripted = parser.add_argument_group("scripted mode")
    scripted.add_argument("--script", metavar="FILE", help="JSON list of reply steps")
    stream = parser.add_argument_group("streaming mode")
    stream.add_argument("--stream", action="store_true", help="send streamed data frames")
    stream.add_argument("--tag", type=int, default=1, help="frame tag, 0..31 (default 1)")
    stream.add_argument("--rate", type=float, default=100.0, help="frames per second (default 100)")
    stream.add_argument("--samples", type=int, default=8,
                        help=f"samples per frame, 0..{MAX_STREAM_SAMPLES} (default 8)")
    stream.add_argument("--count", type=int, default=0, help="frames to send, 0 = forever")
    stream.add_argument("--drop-every", metavar="N", type=int, default=0,
                        help="leave out every N-th frame (0 = none)")
    general = parser.add_argument_group("general")
    general.add_argument("--control", action="store_true",
                         help="JSON commands on stdin, answers on stdout; stop at end of stdin")
    general.add_argument("--record", metavar="FILE", help="append each request frame as a hex line")
    general.add_argument("--latency", action="store_true", help="print reply latency figures at exit")
    general.add_argument("-v", "--verbose", action="store_true", help="describe every exchange on stderr")
    general.add_argument("--run", nargs=argparse.REMAINDER, metavar="-- CMD",
                         help="run CMD (after --; {device} in its arguments replaced by the path) "
                         "and stop when it exits")
    return parser


def configure(args: argparse.Namespace) -> tuple[dict[int, Module], list[dict[str, Any]] | None]:
    configs: list[dict[str, Any]] = []
    if args.config:
        with open(args.config, encoding="utf-8") as file:
            config = json.load(file)
        if not isinstance(config, dict) or not isinstance(config.get("modules"), list):
            raise ConfigError(f"{args.config}: expected {{\"modules\": [...]}}")
        configs += config["modules"]
    configs += args.modules
    modules = load_modules(configs)
    script = None
    if args.script:
        with open(args.script, encoding="utf-8") as file:
            script = parse_script(json.load(file))
    if args.stream:
        if modules or script is not None:
            raise ConfigError("--stream cannot be combined with modules or a script")
        if not 0 <= args.tag <= 31:
            raise ConfigError("--tag takes 0..31")
        if not 0 <= args.samples <= MAX_STREAM_SAMPLES:
            raise ConfigError(f"--samples takes 0..{MAX_STREAM_SAMPLES}")
        if not args.rate > 0 or args.count < 0 or args.drop_every < 0:
            raise ConfigError("--rate must be positive, --count and --drop-every not negative")
    elif script is not None and modules:
        raise ConfigError("give either modules or a script")
    return modules, script


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    argv = list(sys.argv[1:] if argv is None else argv)
    command = None
    if "--run" in argv:
        # Everything after --run (and an optional --) is the command.
        at = argv.index("--run")
        argv, command = argv[:at], argv[at + 1:]
        if command[:1] == ["--"]:
            command = command[1:]
        if not command:
            parser.error("--run needs a command")
    args = parser.parse_args(argv)
    args.run = command
    try:
        modules, script = configure(args)
    except (OSError, ValueError) as error:
        parser.error(str(error))
    emulator = Emulator(args, modules, script)
    try:
        if args.run is None:
            print(emulator.path, flush=True)
        if args.control:
            emulator.start_control()
        if args.stream:
            emulator.start_stream()
        if args.run is not None:
            emulator.start_child(args.run)
        code = emulator.run()
    finally:
        emulator.close()
    if args.stream:
        print(f"emulator: {emulator.stream_sent} frames sent, {emulator.stream_dropped} left out",
              file=sys.stderr, flush=True)
    if emulator.stop_signal and args.run is not None and emulator.child is not None:
        return 128 + emulator.stop_signal
    return code


if __name__ == "__main__":
    sys.exit(main())

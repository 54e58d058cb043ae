"""The Python clients of the benchmark.

    python clients.py KIND PATH COUNT WARMUP    one run
    python clients.py KIND PATH serve           blocks on request

KIND is one of
  module          riraro.RS485(PATH, 115).askWord(5, 16) in a loop
  empty           the same loop with an empty body (no exchange)
  pycall          the same loop calling a two-argument C method, d.get(5, 16):
                  the interpreter's floor for any call into native code
  serial_until    a pure-Python client of the protocol on pyserial, reading
                  the reply with read_until(END)
  serial_waiting  the same client reading what is waiting (in_waiting)

Modes, output lines and BENCH_QUIET are those of the native clients (see
client_common.h).
"""

import ctypes
import os
import resource
import sys
import time

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD


def _crc_table():
    table = []
    for i in range(256):
        r = i
        for _ in range(8):
            r = ((r << 1) ^ 0x07) & 0xFF if r & 0x80 else (r << 1) & 0xFF
        table.append(r)
    return bytes(table)


CRC_TABLE = _crc_table()


def crc8(data):
    crc = 0
    table = CRC_TABLE
    for b in data:
        crc = table[crc ^ b]
    return crc


def slip_encode(payload):
    return payload.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def slip_decode(frame):
    # ESC followed by an ordinary byte drops the ESC and keeps the escape
    # pending, as the module's own decoder does.
    if ESC not in frame:
        return frame
    out = bytearray()
    escape = False
    for b in frame:
        if b == ESC:
            escape = True
        elif b == ESC_END or b == ESC_ESC:
            out.append((END if b == ESC_END else ESC) if escape else b)
            escape = False
        else:
            out.append(b)
    return bytes(out)


class ProtocolError(Exception):
    pass


class SerialClient:
    """What a competent user writes with pyserial: one request frame, wait
    until it is sent, then collect the reply frame up to its END."""

    def __init__(self, path, baudrate, waiting):
        import serial

        # 100 ms: pyserial keeps its timeouts on the process's own clock, so
        # with 10 ms a client that is descheduled for a moment on a busy
        # machine gives up on a reply that is already waiting.
        self.port = serial.Serial(path, baudrate, timeout=0.1)
        self.receive = self._receive_waiting if waiting else self._receive_until

    def _receive_until(self):
        return self.port.read_until(b"\xc0")

    def _receive_waiting(self):
        port = self.port
        data = b""
        while True:
            chunk = port.read(port.in_waiting or 1)
            if not chunk:
                return data
            data += chunk
            if END in chunk:
                return data

    def transaction(self, request):
        port = self.port
        port.reset_input_buffer()
        port.write(slip_encode(request + bytes((crc8(request),))))
        port.flush()
        data = self.receive()
        end = data.find(b"\xc0")
        if end < 0:
            raise ProtocolError("no answer")
        frame = slip_decode(data[:end].lstrip(b"\xc0"))
        if len(frame) == 1 and frame[0] > 0x80:
            raise ProtocolError(f"signal {frame[0]:#x}")
        if crc8(frame) != 0:
            raise ProtocolError("bad frame")
        return frame[2:-1]

    def ask_word(self, address, command):
        payload = self.transaction(bytes((address & 0xFF, command & 0xFF)))
        if len(payload) != 2:
            raise ProtocolError("wrong length")
        return payload[0] | payload[1] << 8


def counters():
    try:
        lib = ctypes.CDLL(None)
        alloc, free = lib.bench_alloc_count, lib.bench_free_count
    except (AttributeError, OSError):
        return lambda: (-1, -1)
    alloc.restype = free.restype = ctypes.c_ulong
    return lambda: (alloc(), free())


def cpu_ns():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return int((ru.ru_utime + ru.ru_stime) * 1e9)


# One loop per kind, written out so that the timed loops differ only in
# their body. Each stores the time between consecutive exchanges; a failed
# exchange is counted and the loop goes on.
def loop_module(x, n, lat, now):
    errors = 0
    prev = now()
    for i in range(n):
        try:
            x.askWord(5, 16)
        except RuntimeError:
            errors += 1
        t = now()
        lat[i] = t - prev
        prev = t
    return errors


def loop_empty(x, n, lat, now):
    errors = 0
    prev = now()
    for i in range(n):
        try:
            pass
        except RuntimeError:
            errors += 1
        t = now()
        lat[i] = t - prev
        prev = t
    return errors


def loop_pycall(x, n, lat, now):
    errors = 0
    prev = now()
    for i in range(n):
        try:
            x.get(5, 16)
        except RuntimeError:
            errors += 1
        t = now()
        lat[i] = t - prev
        prev = t
    return errors


def loop_serial(x, n, lat, now):
    errors = 0
    prev = now()
    for i in range(n):
        try:
            x.ask_word(5, 16)
        except ProtocolError:
            errors += 1
        t = now()
        lat[i] = t - prev
        prev = t
    return errors


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "module":
        import riraro

        x, loop = riraro.RS485(path, 115), loop_module
    elif kind == "empty":
        x, loop = None, loop_empty
    elif kind == "pycall":
        x, loop = {}, loop_pycall
    elif kind in ("serial_until", "serial_waiting"):
        x, loop = SerialClient(path, 115200, kind == "serial_waiting"), loop_serial
    else:
        raise SystemExit(f"unknown client {kind}")

    quiet = os.environ.get("BENCH_QUIET")
    lat = [0] * (int(quiet) if quiet else 0)
    counts = counters()
    now = time.perf_counter_ns
    out = sys.stdout

    def block(n, show):
        nonlocal lat
        if n > len(lat):
            lat = [0] * n
        a0, f0 = counts()
        c0 = cpu_ns()
        t0 = now()
        errors = loop(x, n, lat, now)
        wall = now() - t0
        cpu = cpu_ns() - c0
        a1, f1 = counts()
        if show:
            allocs = -1 if a0 < 0 else a1 - a0
            frees = -1 if f0 < 0 else f1 - f0
            out.write(f"{wall} {cpu} {allocs} {frees} {errors}\n")
            if not quiet:
                out.write(" ".join(map(str, lat[:n])) + "\n")
            out.flush()
        return errors

    if sys.argv[3:] == ["serve"]:
        errors = 0
        for line in sys.stdin:
            errors += block(int(line), True)
        return 1 if errors else 0
    count, warmup = int(sys.argv[3]), int(sys.argv[4])
    if quiet and count > len(lat):
        raise SystemExit("BENCH_QUIET is smaller than the count")
    errors = block(warmup, False)
    errors += block(count, True)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

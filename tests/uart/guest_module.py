"""The module on a real serial driver: run inside an emulated ARM board by
scripts/test-uart (the board's second UART) and scripts/test-usb (a USB
adapter served by ftdi_sio), with the musl wheel installed, against the
host's module emulator (tests/uart/bus.json).

    python3 guest_module.py DEVICE calls
        each of the nine methods, a signal and a silent module (DSC); one
        line per call, then "@@module P passed, F failed, R retried"
    python3 guest_module.py DEVICE hold RATE...
        for each rate: a link at that rate, "@@held RATE", a line read from
        stdin, the link freed, "@@freed RATE", a line read from stdin (the
        host reads the UART's registers in between)
    python3 guest_module.py DEVICE latency [fork|raise]
        the adapter's latency timer as its driver shows it (1 while the
        port's low-latency flag is set): "@@held T" while a link lives, then
        a line read from stdin; with fork, a child whose copy of the link
        goes first, "@@child-gone T" and a line read; the link freed,
        "@@freed T". With raise, the link goes with an exception that
        unwinds the function holding it (a DSC from the silent address 7).
    python3 guest_module.py DEVICE trial N
        N calls of askByte(5, 1): "@@trial answered A, dsc D, other O,
        median M us, worst W us" (round trips of the answered calls)

A reply the board missed because the host was busy (DSC where the module
answers) is asked for once more, and the line says so.
"""
from __future__ import annotations

import sys
from typing import Any

DONE, BUSY = 0, 1  # RS485.DONE and RS485.BUSY

# (method, arguments, expected result or the abbreviation of the signal
# raised, the request the module receives). The host (tests/uart/board.py)
# reads this table too, without the module, to check the requests the
# emulator received.
CALLS: list[tuple[str, tuple[Any, ...], Any, bytes]] = [
    ("askByte", (5, 1), 42, b"\x05\x01"),
    ("askWord", (5, 16), 4660, b"\x05\x10"),
    ("askData", (5, 4), b"Hello", b"\x05\x04"),
    ("askLong", (5, 3), -1234, b"\x05\x03"),
    ("askRaw", (b"\x05\x04",), b"Hello", b"\x05\x04"),
    ("sendSimpleCommand", (5, 32), DONE, b"\x05\x20"),
    ("sendByteCommand", (5, 33, 0xC0), DONE, b"\x05\x21\xc0"),
    ("sendWordCommand", (6, 32, -2), BUSY, b"\x06\x20\xfe\xff"),
    ("sendData", (5, b"\x01\xc0\xdb"), DONE, b"\x05\x03\x01\xc0\xdb"),
    ("askByte", (5, 9), "NOD", b"\x05\x09"),  # a signal: the data are not ready
    ("askByte", (6, 1), "ACN", b"\x06\x01"),  # a signal: no such command
    ("askByte", (7, 1), "DSC", b"\x07\x01"),  # no module at address 7
]


def outcome(link: Any, method: str, args: tuple[Any, ...]) -> Any:
    import riraro

    try:
        return getattr(link, method)(*args)
    except riraro.ErrSignal as signal:
        return str(signal)


def calls(device: str) -> int:
    import riraro

    assert (riraro.RS485.DONE, riraro.RS485.BUSY) == (DONE, BUSY)
    link = riraro.RS485(device, 115)
    passed = failed = retried = 0
    for method, args, expected, _ in CALLS:
        got = outcome(link, method, args)
        note = ""
        if got == "DSC" and expected != "DSC":
            got = outcome(link, method, args)
            retried += 1
            note = " (retried once: the first reply was missed)"
        shown = f"{method}{args!r} -> {got!r}"
        if got == expected:
            passed += 1
            print(f"ok {shown}{note}", flush=True)
        else:
            failed += 1
            print(f"FAILED {shown}, expected {expected!r}{note}", flush=True)
    print(f"@@module {passed} passed, {failed} failed, {retried} retried", flush=True)
    return 1 if failed else 0


def hold(device: str, rates: list[str]) -> int:
    import riraro

    for rate in rates:
        link = riraro.RS485(device, int(rate))
        print(f"@@held {rate}", flush=True)
        sys.stdin.readline()
        del link
        print(f"@@freed {rate}", flush=True)
        sys.stdin.readline()
    return 0


def latency_timer(device: str) -> str:
    name = device.rsplit("/", 1)[-1]
    with open(f"/sys/class/tty/{name}/device/latency_timer") as timer:
        return timer.read().strip()


def held_until_an_exception(device: str) -> None:
    import riraro

    link = riraro.RS485(device, 115)
    print(f"@@held {latency_timer(device)}", flush=True)
    sys.stdin.readline()
    link.askByte(7, 1)  # raises DSC: nothing answers at address 7


def latency(device: str, variant: str) -> int:
    import os

    import riraro

    if variant == "raise":
        try:
            held_until_an_exception(device)
        except riraro.ErrSignal as error:
            print(f"raised {error}", flush=True)
        # The handled exception and its frames (the link among them) are gone.
        print(f"@@freed {latency_timer(device)}", flush=True)
        return 0
    link = riraro.RS485(device, 115)
    print(f"@@held {latency_timer(device)}", flush=True)
    sys.stdin.readline()
    if variant == "fork":
        child = os.fork()
        if child == 0:
            del link  # the child's copy goes first
            os._exit(0)
        _, status = os.waitpid(child, 0)
        print(f"@@child-gone {latency_timer(device)} status {status}", flush=True)
        sys.stdin.readline()
    del link
    print(f"@@freed {latency_timer(device)}", flush=True)
    return 0


def trial(device: str, count: int) -> int:
    import time

    import riraro

    link = riraro.RS485(device, 115)
    times: list[int] = []
    dsc = other = 0
    for _ in range(count):
        started = time.perf_counter_ns()
        try:
            value = link.askByte(5, 1)
        except riraro.ErrSignal as error:
            dsc += str(error) == "DSC"
            other += str(error) != "DSC"
            continue
        elapsed = time.perf_counter_ns() - started
        if value == 42:
            times.append(elapsed)
        else:
            other += 1
    times.sort()
    median = times[len(times) // 2] // 1000 if times else 0
    worst = times[-1] // 1000 if times else 0
    print(f"@@trial answered {len(times)}, dsc {dsc}, other {other}, median {median} us, worst {worst} us",
          flush=True)
    return 0


def main(argv: list[str]) -> int:
    if len(argv) >= 2 and argv[1] == "calls":
        return calls(argv[0])
    if len(argv) >= 3 and argv[1] == "hold":
        return hold(argv[0], argv[2:])
    if len(argv) in (2, 3) and argv[1] == "latency" and argv[2:] in ([], ["fork"], ["raise"]):
        return latency(argv[0], argv[2] if len(argv) == 3 else "")
    if len(argv) == 3 and argv[1] == "trial" and argv[2].isdigit():
        return trial(argv[0], int(argv[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The module on a real serial driver: run inside the emulated ARM board by
scripts/test-uart, with the musl wheel installed, against the host's module
emulator (tests/uart/bus.json) on the board's second UART.

    python3 guest_module.py DEVICE calls
        each of the nine methods, a signal and a silent module (DSC); one
        line per call, then "@@module P passed, F failed, R retried"
    python3 guest_module.py DEVICE hold RATE...
        for each rate: a link at that rate, "@@held RATE", a line read from
        stdin, the link freed, "@@freed RATE", a line read from stdin (the
        host reads the UART's registers in between)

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


def main(argv: list[str]) -> int:
    if len(argv) >= 2 and argv[1] == "calls":
        return calls(argv[0])
    if len(argv) >= 3 and argv[1] == "hold":
        return hold(argv[0], argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Ask a bus module for values and send it commands.

usage: python examples/ask_module.py DEVICE [RATE]

DEVICE is the serial device of the RS-485 adapter (for example /dev/ttyUSB0)
or the path that riraro-emulator prints; RATE is the working rate
in kbit/s (115, 230, 460 or 921; default 115). The addresses and command ids
below match examples/emulator.json; change them to those of your module.
"""

import sys
from collections.abc import Callable
from typing import Any

import riraro

MODULE = 5  # the module we talk to
BUSY_MODULE = 6  # a module that is busy: it cannot execute commands now
NOBODY = 7  # an address where no module answers
BYTE_ID, WORD_ID, LONG_ID, DATA_ID = 1, 16, 3, 4  # values the module holds
NOT_READY_ID = 9  # a data block that is not ready yet
START_ID = 32  # a command without argument
UNKNOWN_ID = 99  # a command id the module does not know

DONE, BUSY = riraro.RS485.DONE, riraro.RS485.BUSY
SIGNALS = {
    "ACN": "the module does not know this command",
    "NOD": "the data are not ready",
    "DSC": "no answer within 10 ms (no module at that address, or its answer came late)",
    "NAK": "the module received a broken packet",
    "EER": "the answer could not be used",
}


def result(code: int) -> str:
    return {DONE: "DONE", BUSY: "BUSY: the module is busy, try again later"}[code]


def attempt(call: str, action: Callable[[], Any], describe: Callable[[Any], str] = str) -> None:
    """Run one exchange and print what came of it. A module that refuses a
    request raises ErrSignal, whose text is the three-letter signal code."""
    try:
        outcome = describe(action())
    except riraro.ErrSignal as signal:
        outcome = f"ErrSignal {signal}: {SIGNALS.get(str(signal), 'refused')}"
    print(f"  {call:<34} -> {outcome}")


def main() -> int:
    if not 2 <= len(sys.argv) <= 3:
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 2
    device = sys.argv[1]
    rate = int(sys.argv[2]) if len(sys.argv) == 3 else 115

    try:
        bus = riraro.RS485(device, rate)
    except (riraro.ErrFatal, RuntimeError) as error:
        print(f"cannot open {device} at {rate} kbit/s: {error}", file=sys.stderr)
        return 1
    print(f"talking to module {MODULE} on {device} at {rate} kbit/s")

    try:
        print("values:")
        attempt(f"askByte({MODULE}, {BYTE_ID})", lambda: bus.askByte(MODULE, BYTE_ID))
        attempt(f"askWord({MODULE}, {WORD_ID})", lambda: bus.askWord(MODULE, WORD_ID),
                lambda word: f"{word} (0x{word:04x})")
        attempt(f"askLong({MODULE}, {LONG_ID})", lambda: bus.askLong(MODULE, LONG_ID))
        attempt(f"askData({MODULE}, {DATA_ID})", lambda: bus.askData(MODULE, DATA_ID),
                lambda block: f"{block!r} ({len(block)} bytes)")
        attempt(f"askData({MODULE}, {NOT_READY_ID})", lambda: bus.askData(MODULE, NOT_READY_ID),
                lambda block: f"{block!r} (empty: not ready yet)")

        print("commands:")
        attempt(f"sendSimpleCommand({MODULE}, {START_ID})",
                lambda: bus.sendSimpleCommand(MODULE, START_ID), result)
        attempt(f"sendByteCommand({MODULE}, {BYTE_ID}, 7)",
                lambda: bus.sendByteCommand(MODULE, BYTE_ID, 7), result)
        attempt(f"sendWordCommand({MODULE}, {WORD_ID}, 1000)",
                lambda: bus.sendWordCommand(MODULE, WORD_ID, 1000), result)
        attempt(f"sendData({MODULE}, b'\\x01\\x02\\x03')",
                lambda: bus.sendData(MODULE, b"\x01\x02\x03"), result)
        attempt(f"askByte({MODULE}, {BYTE_ID})", lambda: bus.askByte(MODULE, BYTE_ID),
                lambda value: f"{value} (after the byte command)")
        attempt(f"askWord({MODULE}, {WORD_ID})", lambda: bus.askWord(MODULE, WORD_ID),
                lambda value: f"{value} (after the word command)")
        attempt(f"sendSimpleCommand({BUSY_MODULE}, {START_ID})",
                lambda: bus.sendSimpleCommand(BUSY_MODULE, START_ID), result)

        print("refusals:")
        attempt(f"askByte({MODULE}, {UNKNOWN_ID})", lambda: bus.askByte(MODULE, UNKNOWN_ID))
        attempt(f"askByte({NOBODY}, {BYTE_ID})", lambda: bus.askByte(NOBODY, BYTE_ID))
    except riraro.ErrFatal as error:
        # The line itself failed (adapter unplugged, device gone).
        print(f"the line failed: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

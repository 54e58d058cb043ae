"""The nine methods of riraro.RS485, end to end: Python call, binding, exchange
library, a real pseudo-terminal, and an emulated module in another process.

Register-mode tests ask modules that hold values; scripted tests give the
exact reply bytes of each request and check the exact request frames that
crossed the line.
"""

from __future__ import annotations

import array
import subprocess
import sys
import threading
import time
from decimal import Decimal
from fractions import Fraction
from typing import Any

import pytest
import riraro
from riraro_emulator import SIGNALS, crc8, data_frame, request_frame, signal_frame

# Among the checks that a wheel loads and talks on its platform.
pytestmark = pytest.mark.platform

RS485 = riraro.RS485
DONE, BUSY = RS485.DONE, RS485.BUSY

BLOCK31 = bytes(range(0x40, 0x40 + 31))
BLOCK32 = bytes(range(0x40, 0x40 + 32))

# Module 5 holds a register of every kind; module 6 is busy; module 0 shows
# where an address above 255 ends up. No module answers at address 7.
BUS = {"modules": [
    {"address": 5,
     "byte": {"1": 42, "2": 255},
     "word": {"16": 4660, "17": 65535},
     "long": {"3": -2, "24": -8388608, "25": 8388607, "26": 0x123456, "27": 0},
     "data": {"4": "0102ff", "5": "", "6": BLOCK31.hex(), "7": BLOCK32.hex(), "8": "c0db01"},
     "not_ready": [9],
     "send": [32, 33, 34],
     "accept_data": True},
    {"address": 6, "busy": True, "send": [32, 33, 34], "accept_data": True},
    {"address": 0, "byte": {"2": 99}},
]}
NOBODY = 7
UNKNOWN_ID = 99


@pytest.fixture(scope="module")
def bus_config() -> dict[str, Any]:
    return BUS


def frame(*request: int) -> bytes:
    """The wire frame of a request: escaped bytes, check byte, END."""
    return request_frame(bytes(request))


def call(link: Any, method: str, *args: Any) -> Any:
    return getattr(link, method)(*args)


def label(case: tuple[Any, ...]) -> str:
    method, *args = case
    return f"{method}{tuple(args)!r}".replace(" ", "")


# ---- the wire codec of the emulator, pinned to known frames ----

@pytest.mark.parametrize(("request_bytes", "wire"), [
    (b"\x05\x10", "05 10 31 c0"),
    (b"\x00\x41", "00 41 db dc c0"),
    (b"\x00\x44", "00 44 db dd c0"),
    (b"\xc0\xdb", "db dc db dd e2 c0"),
    (b"", "00 c0"),
])
def test_request_frames_of_the_test_helper(request_bytes: bytes, wire: str) -> None:
    # The expectations below are built with these helpers.
    assert request_frame(request_bytes) == bytes.fromhex(wire)
    assert crc8(b"123456789") == 0xF4


# ---- register mode: values, acknowledgements, refusals ----

ASKS = [
    (("askByte", 5, 1), 42),
    (("askByte", 5, 2), 255),
    (("askByte", 256, 2), 99),  # address 256 reaches the bus as 0
    (("askByte", 5, 257), 42),  # command 257 as 1
    (("askWord", 5, 16), 4660),
    (("askWord", 5, 17), 65535),
    (("askLong", 5, 3), -2),
    (("askLong", 5, 24), -8388608),
    (("askLong", 5, 25), 8388607),
    (("askLong", 5, 26), 0x123456),
    (("askLong", 5, 27), 0),
    (("askData", 5, 4), b"\x01\x02\xff"),
    (("askData", 5, 5), b""),
    (("askData", 5, 6), BLOCK31),
    (("askData", 5, 8), b"\xc0\xdb\x01"),
    (("askData", 5, 9), b""),  # data not ready: NOD gives an empty block
    (("askRaw", b"\x05\x10"), b"\x34\x12"),
    (("askRaw", b"\x05\x05"), b""),
    (("askRaw", b"\x05\x06"), BLOCK31),
]


@pytest.mark.parametrize(("case", "expected"), ASKS, ids=[label(c) for c, _ in ASKS])
def test_ask_returns_the_module_value(register_link: Any, case: tuple[Any, ...], expected: Any) -> None:
    result = call(register_link, *case)
    assert type(result) is type(expected)  # int or bytes, never bytearray
    assert result == expected


SENDS = [
    ("sendSimpleCommand", 32),
    ("sendByteCommand", 33, 7),
    ("sendWordCommand", 34, 1000),
    ("sendData", b"\x01\x02\x03"),
    ("sendData", b""),
]


@pytest.mark.parametrize(("address", "expected"), [(5, DONE), (6, BUSY)], ids=["ready", "busy"])
@pytest.mark.parametrize("case", SENDS, ids=[label(c) for c in SENDS])
def test_send_returns_done_or_busy(register_link: Any, address: int, expected: int,
                                   case: tuple[Any, ...]) -> None:
    method, *args = case
    result = call(register_link, method, address, *args)
    assert type(result) is int
    assert result == expected


def every_method_at(address: int) -> list[tuple[Any, ...]]:
    return [("askByte", address, 1), ("askWord", address, 16), ("askLong", address, 3),
            ("askData", address, 4), ("askRaw", bytes([address, 4])),
            ("sendSimpleCommand", address, 32), ("sendByteCommand", address, 33, 1),
            ("sendWordCommand", address, 34, 1), ("sendData", address, b"\x01\x02\x03")]


REFUSED = [
    *[(case, "DSC") for case in every_method_at(NOBODY)],
    *[(case, "ACN") for case in [
        ("askByte", 5, UNKNOWN_ID), ("askWord", 5, UNKNOWN_ID), ("askLong", 5, UNKNOWN_ID),
        ("askData", 5, UNKNOWN_ID), ("askRaw", bytes([5, UNKNOWN_ID])),
        ("sendSimpleCommand", 5, UNKNOWN_ID), ("sendByteCommand", 5, UNKNOWN_ID, 1),
        ("sendWordCommand", 5, UNKNOWN_ID, 1), ("sendData", 0, b"\x01\x02\x03")]],
    *[(case, "NOD") for case in [
        ("askByte", 5, 9), ("askWord", 5, 9), ("askLong", 5, 9), ("askRaw", b"\x05\x09")]],
    (("askByte", 5, 16), "EER"),  # two payload bytes
    (("askWord", 5, 1), "EER"),  # one payload byte
    (("askLong", 5, 16), "EER"),
    (("askData", 5, 7), "EER"),  # a block of 32 bytes
    (("askRaw", b"\x05\x07"), "EER"),
    (("sendSimpleCommand", 5, 1), "EER"),  # a command answered with data
]


@pytest.mark.parametrize(("case", "abbrev"), REFUSED, ids=[f"{a}-{label(c)}" for c, a in REFUSED])
def test_refused_results_raise_err_signal(register_link: Any, case: tuple[Any, ...], abbrev: str) -> None:
    with pytest.raises(riraro.ErrSignal) as raised:
        call(register_link, *case)
    assert type(raised.value) is riraro.ErrSignal
    assert str(raised.value) == abbrev


# ---- scripted: every method against every kind of one-byte answer ----

NINE = [
    ("askByte", 5, 1), ("askWord", 5, 1), ("askLong", 5, 1), ("askData", 5, 1),
    ("askRaw", b"\x05\x01"), ("sendSimpleCommand", 5, 1), ("sendByteCommand", 5, 1, 2),
    ("sendWordCommand", 5, 1, 2), ("sendData", 5, b"\x01"),
]
ANSWERS = {
    **{name: signal_frame(code) for name, code in SIGNALS.items()},
    "0x81": signal_frame(0x81),  # a code outside the table
    "0xC0": signal_frame(0xC0),  # escaped on the wire
    "empty data": data_frame(b"\x05\x01", b""),
}


def outcome(method: str, answer: str) -> Any:
    """What a method makes of an answer: a value, or the ErrSignal text."""
    if method.startswith("send"):
        return {"ACK": DONE, "ACY": DONE, "ACW": BUSY}.get(answer, ErrText(answer))
    if answer == "empty data" and method in ("askData", "askRaw"):
        return b""
    if answer == "NOD" and method == "askData":
        return b""
    return ErrText(answer)


class ErrText(str):
    """An expected ErrSignal: the abbreviation of the result."""

    def __new__(cls, answer: str) -> ErrText:
        return super().__new__(cls, answer if answer in SIGNALS else "EER")


@pytest.mark.parametrize("answer", ANSWERS)
@pytest.mark.parametrize("case", NINE, ids=[c[0] for c in NINE])
def test_one_byte_answers(scripted_emulator: Any, scripted_link: Any, case: tuple[Any, ...],
                          answer: str) -> None:
    scripted_emulator.script({"raw": ANSWERS[answer].hex()})
    expected = outcome(case[0], answer)
    if isinstance(expected, ErrText):
        with pytest.raises(riraro.ErrSignal) as raised:
            call(scripted_link, *case)
        assert str(raised.value) == expected
    else:
        result = call(scripted_link, *case)
        assert type(result) is type(expected)
        assert result == expected


PAYLOADS = [
    (("askByte", 5, 1), "2a", 42),
    (("askWord", 5, 1), "3412", 4660),
    (("askLong", 5, 1), "ffffff", -1),
    (("askLong", 5, 1), "000080", -8388608),
    (("askLong", 5, 1), "ffff7f", 8388607),
    (("askData", 5, 1), BLOCK31.hex(), BLOCK31),
    (("askRaw", b"\x05\x01"), "c0db", b"\xc0\xdb"),
    (("askByte", 5, 1), "2a2b", "EER"),
    (("askByte", 5, 1), "", "EER"),
    (("askWord", 5, 1), "34", "EER"),
    (("askLong", 5, 1), "01020304", "EER"),
    (("askData", 5, 1), BLOCK32.hex(), "EER"),
    (("askRaw", b"\x05\x01"), BLOCK32.hex(), "EER"),
    (("sendByteCommand", 5, 1, 2), "2a", "EER"),
]


@pytest.mark.parametrize(("case", "payload", "expected"), PAYLOADS,
                         ids=[f"{label(c)}-{p or 'empty'}"[:60] for c, p, _ in PAYLOADS])
def test_data_answers(scripted_emulator: Any, scripted_link: Any, case: tuple[Any, ...],
                      payload: str, expected: Any) -> None:
    scripted_emulator.script({"data": payload})
    if expected == "EER":
        with pytest.raises(riraro.ErrSignal, match="^EER$"):
            call(scripted_link, *case)
    else:
        result = call(scripted_link, *case)
        assert type(result) is type(expected)
        assert result == expected


@pytest.mark.parametrize("wire", ["00 c0", "00 00 c0", "db c0"], ids=["L1", "L2", "L0"])
def test_frames_too_short_for_a_payload(scripted_emulator: Any, scripted_link: Any, wire: str) -> None:
    # They pass the check but hold no payload length: no block can be made.
    scripted_emulator.script(*[{"raw": wire}] * 4)
    for method, *args in [("askData", 5, 1), ("askRaw", b"\x05\x01")]:
        with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
            call(scripted_link, method, *args)
    with pytest.raises(riraro.ErrSignal, match="^EER$"):
        scripted_link.askByte(5, 1)
    with pytest.raises(riraro.ErrSignal, match="^EER$"):
        scripted_link.sendSimpleCommand(5, 1)
    assert len(scripted_emulator.frames(4)) == 4


# ---- scripted: the request bytes on the wire ----

class Index:
    """Not an int, but converts to one."""

    def __init__(self, value: int):
        self.value = value

    def __index__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return f"Index({self.value})"


class IndexAndInt(Index):
    """__index__ says 5, __int__ says 9: only __index__ counts."""

    def __int__(self) -> int:
        return 9


class Interrupting:
    """An __index__ that raises: the call raises the same exception."""

    def __init__(self, error: BaseException):
        self.error = error

    def __index__(self) -> int:
        raise self.error


WIRE = [
    (("askByte", 5, 1), [5, 1]),
    (("askByte", 256, 2), [0, 2]),
    (("askByte", 4294967295, 2), [0xFF, 2]),
    (("askByte", Index(5), Index(1)), [5, 1]),
    (("askByte", IndexAndInt(5), 1), [5, 1]),
    (("sendWordCommand", Index(5), Index(34), IndexAndInt(70000)), [5, 34, 0x70, 0x11]),
    (("askByte", 5, 0x141), [5, 0x41]),
    (("askByte", 5, -1), [5, 0xFF]),
    (("askWord", 5, 16), [5, 16]),
    (("askLong", 5, 3), [5, 3]),
    (("askData", 5, 4), [5, 4]),
    (("askRaw", b"\x05\x10\x01"), [5, 16, 1]),
    (("askRaw", b""), []),
    (("askRaw", b"\xc0\xdb"), [0xC0, 0xDB]),
    (("sendSimpleCommand", 0x1FF, 32), [0xFF, 32]),
    (("sendSimpleCommand", 5, 0), [5, 0]),
    (("sendByteCommand", 5, 33, 300), [5, 33, 44]),
    (("sendByteCommand", 5, 33, -1), [5, 33, 0xFF]),
    (("sendByteCommand", 5, 33, 255), [5, 33, 0xFF]),
    (("sendByteCommand", 5, 33, 2147483647), [5, 33, 0xFF]),
    (("sendByteCommand", 5, 33, 0xC0), [5, 33, 0xC0]),
    (("sendWordCommand", 5, 34, 70000), [5, 34, 0x70, 0x11]),
    (("sendWordCommand", 5, 34, -1), [5, 34, 0xFF, 0xFF]),
    (("sendWordCommand", 5, 0x20, -2), [5, 0x20, 0xFE, 0xFF]),
    (("sendWordCommand", 5, 34, 0x1234), [5, 34, 0x34, 0x12]),
    (("sendWordCommand", 5, 34, -2147483648), [5, 34, 0, 0]),
    (("sendWordCommand", 5, 34, 2147483647), [5, 34, 0xFF, 0xFF]),
    (("sendData", 7, b"\x01\x02\x03"), [7, 3, 1, 2, 3]),
    (("sendData", 5, b"\x10\x20\x30"), [5, 3, 0x10, 0x20, 0x30]),
    (("sendData", 7, b""), [7, 0]),
    (("sendData", 5, b"\xc0\xdb"), [5, 2, 0xC0, 0xDB]),
    # No integer is refused for its size: beyond 32 and 64 bits, and
    # negative, each is taken modulo its width.
    (("askByte", -1, 2), [0xFF, 2]),
    (("askByte", Index(-1), 2), [0xFF, 2]),
    (("askByte", 4294967296, 2), [0, 2]),
    (("askByte", 2**64 + 5, 2), [5, 2]),
    (("askByte", -(2**100) + 7, 2), [7, 2]),
    (("askWord", 5, 2147483648), [5, 0]),
    (("askWord", 5, Index(2**31 + 16)), [5, 16]),
    (("askLong", 5, -2147483649), [5, 0xFF]),
    (("sendByteCommand", 5, 1, -2147483649), [5, 1, 0xFF]),
    (("sendByteCommand", 5, 1, 2**70 + 44), [5, 1, 44]),
    (("sendWordCommand", 5, 1, 2147483648), [5, 1, 0, 0]),
    (("sendWordCommand", 5, 34, -(2**80) - 2), [5, 34, 0xFE, 0xFF]),
    (("sendData", -1, b"\x01"), [0xFF, 1, 1]),
]


@pytest.mark.parametrize(("case", "request_bytes"), WIRE, ids=[label(c) for c, _ in WIRE])
def test_request_on_the_wire(scripted_emulator: Any, scripted_link: Any, case: tuple[Any, ...],
                             request_bytes: list[int]) -> None:
    scripted_emulator.script({"signal": "ACN"})
    with pytest.raises(riraro.ErrSignal, match="^ACN$"):
        call(scripted_link, *case)
    assert scripted_emulator.frames(1) == [frame(*request_bytes)]


def buffers() -> list[tuple[str, Any, bytes]]:
    """Objects offering the buffer protocol and the bytes they stand for."""
    wide = array.array("H", [1, 2, 3])
    return [
        ("bytes", b"\x01\x02", b"\x01\x02"),
        ("bytearray", bytearray(b"\x01\x02"), b"\x01\x02"),
        ("memoryview-bytes", memoryview(b"\x01\x02"), b"\x01\x02"),
        ("memoryview-bytearray", memoryview(bytearray(b"\x01\x02")), b"\x01\x02"),
        ("array-B", array.array("B", [1, 2]), b"\x01\x02"),
        ("array-b", array.array("b", [1, -1]), b"\x01\xff"),
        ("empty", bytearray(), b""),
        ("array-H", array.array("H", [1, 2]), b"\x01\x00\x02\x00"),
        ("memoryview-step-2", memoryview(b"abcdef")[::2], b"ace"),
        ("memoryview-reversed", memoryview(b"abcdef")[::-1], b"fedcba"),
        ("memoryview-2d", memoryview(b"abcdef").cast("B", (2, 3)), b"abcdef"),
        ("memoryview-H-step-2", memoryview(wide)[::2], b"\x01\x00\x03\x00"),
        ("memoryview-H-reversed", memoryview(wide)[::-1], b"\x03\x00\x02\x00\x01\x00"),
    ]


@pytest.mark.parametrize(("name", "buffer", "content"), buffers(), ids=[b[0] for b in buffers()])
def test_buffer_arguments(scripted_emulator: Any, scripted_link: Any, name: str, buffer: Any,
                          content: bytes) -> None:
    # Logical order, every byte of every item; sendData counts bytes.
    scripted_emulator.script({"data": "2a2b"}, {"signal": "ACK"})
    assert scripted_link.askRaw(buffer) == b"\x2a\x2b"
    assert scripted_link.sendData(9, buffer) == DONE
    assert scripted_emulator.frames(2) == [frame(*content), frame(9, len(content), *content)]


class NotedView:
    """A buffer exporter that notes when its view is taken and released."""

    def __init__(self, content: bytes) -> None:
        self.content = bytearray(content)
        self.taken = self.released = 0.0

    def __buffer__(self, flags: int) -> memoryview:
        self.taken = time.monotonic()
        return memoryview(self.content)

    def __release_buffer__(self, view: memoryview) -> None:
        self.released = time.monotonic()


@pytest.mark.parametrize("method", ["askRaw", "sendData"])
def test_buffer_view_is_held_for_the_whole_exchange(scripted_link: Any, method: str) -> None:
    # The module stays silent, so the exchange waits its 10 ms; the view is
    # released only when the call ends, after that wait.
    noted = NotedView(b"\x05\x01")
    args = (noted,) if method == "askRaw" else (5, noted)
    with pytest.raises(riraro.ErrSignal, match="^DSC$"):
        getattr(scripted_link, method)(*args)
    assert noted.released - noted.taken >= 0.009


KEYWORDS = [
    ("askByte", {"address": 5, "command": 1}, [5, 1]),
    ("askByte", {"command": 1, "address": 5}, [5, 1]),
    ("askWord", {"address": 5, "command": 16}, [5, 16]),
    ("askLong", {"address": 5, "command": 3}, [5, 3]),
    ("askData", {"address": 5, "command": 4}, [5, 4]),
    ("askRaw", {"bytes": b"\x05\x01"}, [5, 1]),
    ("sendSimpleCommand", {"address": 5, "command": 32}, [5, 32]),
    ("sendByteCommand", {"address": 5, "command": 33, "argument": 7}, [5, 33, 7]),
    ("sendWordCommand", {"argument": 0x1234, "command": 34, "address": 5}, [5, 34, 0x34, 0x12]),
    ("sendData", {"address": 5, "bytes": b"\x01\x02\x03"}, [5, 3, 1, 2, 3]),
]


@pytest.mark.parametrize(("method", "kwargs", "request_bytes"), KEYWORDS,
                         ids=[f"{m}-{'-'.join(k)}" for m, k, _ in KEYWORDS])
def test_keyword_arguments(scripted_emulator: Any, scripted_link: Any, method: str,
                           kwargs: dict[str, Any], request_bytes: list[int]) -> None:
    scripted_emulator.script({"signal": "ACN"})
    with pytest.raises(riraro.ErrSignal, match="^ACN$"):
        getattr(scripted_link, method)(**kwargs)
    assert scripted_emulator.frames(1) == [frame(*request_bytes)]


# ---- refused before anything is sent ----

NOT_CONVERTED = [
    ("askByte(1.0, 2)", lambda x: x.askByte(1.0, 2)),
    ("askByte(Decimal('5.9'), 2)", lambda x: x.askByte(Decimal("5.9"), 2)),
    ("askByte(Decimal(5), 2)", lambda x: x.askByte(Decimal(5), 2)),
    ("askByte(Fraction(11, 2), 2)", lambda x: x.askByte(Fraction(11, 2), 2)),
    ("sendByteCommand(5, 1, Decimal(2))", lambda x: x.sendByteCommand(5, 1, Decimal(2))),
    ("askByte(5, 1.0)", lambda x: x.askByte(5, 1.0)),
    ("askByte('5', 2)", lambda x: x.askByte("5", 2)),
    ("askByte(None, 2)", lambda x: x.askByte(None, 2)),
    ("askData(5)", lambda x: x.askData(5)),
    ("askData(5, 1, 2)", lambda x: x.askData(5, 1, 2)),
    ("askByte(addr=5, command=1)", lambda x: x.askByte(addr=5, command=1)),
    ("askRaw('ab')", lambda x: x.askRaw("ab")),
    ("askRaw(5)", lambda x: x.askRaw(5)),
    ("askRaw([1, 2])", lambda x: x.askRaw([1, 2])),
    ("askRaw()", lambda x: x.askRaw()),
    ("sendSimpleCommand(5, 1, 2)", lambda x: x.sendSimpleCommand(5, 1, 2)),
    ("sendByteCommand(5, 1, 2.0)", lambda x: x.sendByteCommand(5, 1, 2.0)),
    ("sendWordCommand(5, 1)", lambda x: x.sendWordCommand(5, 1)),
    ("sendData(5, 'ab')", lambda x: x.sendData(5, "ab")),
    ("sendData(b'\\x01', 5)", lambda x: x.sendData(b"\x01", 5)),
]


def then_one_command_gets_through(emulator: Any, link: Any) -> None:
    """The next request is the first one on the line: nothing was sent
    before it (a stray frame would also take the ACK meant for it)."""
    assert link.sendSimpleCommand(5, 32) == DONE
    assert emulator.frames(1) == [frame(5, 32)]


@pytest.mark.parametrize("bad_call", [c for _, c in NOT_CONVERTED], ids=[n for n, _ in NOT_CONVERTED])
def test_unconvertible_arguments_raise_type_error_and_send_nothing(
        scripted_emulator: Any, scripted_link: Any, bad_call: Any) -> None:
    scripted_emulator.script({"signal": "ACK"})
    with pytest.raises(TypeError):
        bad_call(scripted_link)
    then_one_command_gets_through(scripted_emulator, scripted_link)


class Refused(Exception):
    pass


@pytest.mark.parametrize("error", [Refused("no"), KeyboardInterrupt(), TypeError("mine")],
                         ids=["own-exception", "KeyboardInterrupt", "TypeError"])
@pytest.mark.parametrize("position", ["address", "command", "argument"])
def test_exception_inside_index_propagates_as_itself(scripted_emulator: Any, scripted_link: Any,
                                                      error: BaseException, position: str) -> None:
    scripted_emulator.script({"signal": "ACK"})
    args: list[Any] = [5, 33, 1]
    args[["address", "command", "argument"].index(position)] = Interrupting(error)
    with pytest.raises(type(error)) as raised:
        scripted_link.sendByteCommand(*args)
    assert raised.value is error
    then_one_command_gets_through(scripted_emulator, scripted_link)


def test_type_error_names_the_method_and_its_signature(scripted_link: Any) -> None:
    with pytest.raises(TypeError) as raised:
        scripted_link.askByte(1.0, 2)
    text = str(raised.value)
    assert "askByte()" in text
    assert "(self: riraro.RS485, address: int, command: int) -> int" in text


def frame_limit(request_bytes: bytes) -> str:
    size = len(request_frame(request_bytes))
    assert size > 128
    return f"request frame of {size} bytes exceeds the 128-byte frame limit"


TOO_LONG = [
    ("askRaw-129", lambda x: x.askRaw(bytes(129)),
     "raw request of 129 bytes exceeds the 128-byte request buffer"),
    ("askRaw-1000", lambda x: x.askRaw(bytearray(1000)),
     "raw request of 1000 bytes exceeds the 128-byte request buffer"),
    ("sendData-127", lambda x: x.sendData(5, bytes(127)),
     "sendData count of 127 exceeds the 126-byte data limit"),
    ("sendData-300", lambda x: x.sendData(5, memoryview(bytes(300))),
     "sendData count of 300 exceeds the 126-byte data limit"),
    ("sendData-array-H-64", lambda x: x.sendData(5, array.array("H", range(64))),
     "sendData count of 128 exceeds the 126-byte data limit"),
    ("askRaw-128", lambda x: x.askRaw(bytes(128)), frame_limit(bytes(128))),
    ("askRaw-escapes", lambda x: x.askRaw(b"\xc0" * 64), frame_limit(b"\xc0" * 64)),
    ("sendData-126", lambda x: x.sendData(5, bytes(126)), frame_limit(bytes([5, 126]) + bytes(126))),
    ("sendData-escapes", lambda x: x.sendData(5, b"\xdb" * 70),
     frame_limit(bytes([5, 70]) + b"\xdb" * 70)),
]


@pytest.mark.parametrize(("too_long", "message"), [c[1:] for c in TOO_LONG], ids=[c[0] for c in TOO_LONG])
def test_requests_beyond_the_limits_raise_value_error_and_send_nothing(
        scripted_emulator: Any, scripted_link: Any, too_long: Any, message: str) -> None:
    scripted_emulator.script({"signal": "ACK"})
    with pytest.raises(ValueError) as raised:
        too_long(scripted_link)
    assert str(raised.value) == message
    then_one_command_gets_through(scripted_emulator, scripted_link)


HUGE_BUFFER_PROBE = """
import mmap, os, resource, sys, riraro
master, slave = os.openpty()
os.set_blocking(master, False)
link = riraro.RS485(os.ttyname(slave), 115)
huge = mmap.mmap(-1, 256 << 20)  # untouched: a copy would make it resident
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    link.askRaw(huge) if sys.argv[1] == "askRaw" else link.sendData(5, huge)
except ValueError as error:
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak)
    print(error)
try:
    print(os.read(master, 100).hex())
except BlockingIOError:
    print("nothing sent")
"""


@pytest.mark.parametrize("method", ["askRaw", "sendData"])
def test_huge_buffers_are_refused_by_their_size_without_copying(method: str) -> None:
    # In a process of its own, so that its peak resident size is its own.
    result = subprocess.run([sys.executable, "-c", HUGE_BUFFER_PROBE, method],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    grown_kib, message, sent = result.stdout.splitlines()
    assert f"of {256 << 20} " in message
    assert int(grown_kib) < 32 << 10, f"the peak resident size grew by {grown_kib} KiB"
    assert sent == "nothing sent"


def longest_frames() -> list[tuple[str, bytes]]:
    raw = bytes(range(1, 127))
    data = bytes(range(1, 125))
    return [("askRaw", raw), ("sendData", bytes([5, len(data)]) + data)]


@pytest.mark.parametrize(("method", "request_bytes"), longest_frames(), ids=["askRaw", "sendData"])
def test_a_frame_of_exactly_128_bytes_is_sent(scripted_emulator: Any, scripted_link: Any, method: str,
                                              request_bytes: bytes) -> None:
    wire = request_frame(request_bytes)
    assert len(wire) == 128
    scripted_emulator.script({"signal": "ACK"})
    if method == "askRaw":
        with pytest.raises(riraro.ErrSignal, match="^ACK$"):
            scripted_link.askRaw(request_bytes)
    else:
        assert scripted_link.sendData(5, request_bytes[2:]) == DONE
    assert scripted_emulator.frames(1) == [wire]


# ---- misbehaving modules ----

REPLY_42 = data_frame(b"\x05\x01", b"\x2a")

MISBEHAVING = [
    ("split", {"raw": [REPLY_42[:2].hex(), REPLY_42[2:3].hex(), REPLY_42[3:].hex()], "gap_ms": 2}, 42),
    ("leading-ends", {"raw": "c0c0" + REPLY_42.hex()}, 42),
    ("other-header", {"data": "2a", "header": "0711"}, 42),
    ("two-frames", {"raw": REPLY_42.hex() + data_frame(b"\x05\x01", b"\x07").hex()}, 42),
    ("slow", {"data": "2a", "delay_ms": 60}, "DSC"),
    ("silent", {"silent": True}, "DSC"),
    ("stops-halfway", {"raw": REPLY_42[:2].hex()}, "DSC"),
    ("bad-check-byte", {"raw": "05 10 2a 00 c0"}, "EER"),
    ("garbage", {"raw": "55 aa 55 aa c0"}, "EER"),
    ("no-end-in-128-bytes", {"raw": "55" * 200}, "EER"),
    ("only-end-bytes", {"raw": "c0" * 200}, "EER"),
]


@pytest.mark.parametrize(("step", "expected"), [c[1:] for c in MISBEHAVING], ids=[c[0] for c in MISBEHAVING])
def test_misbehaving_module(scripted_emulator: Any, scripted_link: Any, step: dict[str, Any],
                            expected: Any) -> None:
    scripted_emulator.script(step, {"data": "07"})
    if isinstance(expected, int):
        assert scripted_link.askByte(5, 1) == expected
    else:
        with pytest.raises(riraro.ErrSignal) as raised:
            scripted_link.askByte(5, 1)
        assert str(raised.value) == expected
    # Whatever was left on the line does not spoil the next exchange.
    assert scripted_link.askByte(5, 1) == 7
    assert scripted_emulator.frames(2) == [frame(5, 1)] * 2


def test_link_keeps_working_after_exceptions(scripted_emulator: Any, scripted_link: Any) -> None:
    scripted_emulator.script({"signal": "ACN"}, {"silent": True}, {"raw": "05 10 2a 00 c0"},
                             {"raw": "00 c0"}, {"data": "2a"})
    link = scripted_link
    with pytest.raises(riraro.ErrSignal, match="^ACN$"):
        link.askByte(5, 1)
    with pytest.raises(TypeError):
        link.askByte(5, 1.0)
    with pytest.raises(ValueError):
        link.askRaw(bytes(200))
    with pytest.raises(riraro.ErrSignal, match="^DSC$"):
        link.askByte(5, 1)
    with pytest.raises(riraro.ErrSignal, match="^EER$"):
        link.askByte(5, 1)
    with pytest.raises(ValueError):
        link.askData(5, 1)
    assert link.askByte(5, 1) == 42
    assert scripted_emulator.frames(5) == [frame(5, 1)] * 5


def test_other_threads_wait_while_an_exchange_waits(scripted_emulator: Any, scripted_link: Any) -> None:
    # The call keeps the interpreter lock for its whole exchange, the 10 ms
    # wait for a silent module included: a busy thread gets nothing done
    # meanwhile, so the times it records show a gap at least that long.
    scripted_emulator.script({"silent": True})
    ticks: list[float] = []
    started, stop = threading.Event(), threading.Event()

    def tick() -> None:
        while not stop.is_set():
            ticks.append(time.perf_counter())
            if len(ticks) == 100:
                started.set()

    worker = threading.Thread(target=tick)
    worker.start()
    try:
        assert started.wait(timeout=30)
        with pytest.raises(riraro.ErrSignal, match="^DSC$"):
            scripted_link.askByte(5, 1)
        count = len(ticks)
        while len(ticks) < count + 100 and worker.is_alive():
            time.sleep(0.001)
    finally:
        stop.set()
        worker.join()
    assert max(b - a for a, b in zip(ticks, ticks[1:])) >= 0.010


# ---- the module process fails ----

@pytest.mark.parametrize("step", [
    {"raw": REPLY_42[:2].hex(), "after": "close"},
    {"raw": REPLY_42[:2].hex(), "after": "exit"},
    {"raw": REPLY_42[:2].hex(), "after": "kill"},
    {"silent": True, "after": "close"},
], ids=["close-halfway", "exit-halfway", "killed-halfway", "close-before-answering"])
def test_device_gone_mid_exchange_raises_err_fatal(spawn_emulator: Any, step: dict[str, Any]) -> None:
    emulator = spawn_emulator()
    emulator.script(step)
    link = riraro.RS485(emulator.device, 115)
    with pytest.raises(riraro.ErrFatal) as raised:
        link.askByte(5, 1)
    assert str(raised.value)
    # The line stays dead: every later call fails the same way, none hangs.
    with pytest.raises(riraro.ErrFatal):
        link.sendSimpleCommand(5, 1)
    del link


def test_device_process_killed_between_exchanges(spawn_emulator: Any) -> None:
    emulator = spawn_emulator()
    emulator.script({"data": "2a"})
    link = riraro.RS485(emulator.device, 115)
    assert link.askByte(5, 1) == 42
    emulator.proc.kill()
    emulator.proc.wait()
    with pytest.raises(riraro.ErrFatal):
        link.askByte(5, 1)
    del link


# ---- documentation ----

SIGNATURES = {
    "askByte": "(self: riraro.RS485, address: int, command: int) -> int",
    "askWord": "(self: riraro.RS485, address: int, command: int) -> int",
    "askLong": "(self: riraro.RS485, address: int, command: int) -> int",
    "askData": "(self: riraro.RS485, address: int, command: int) -> bytes",
    "askRaw": "(self: riraro.RS485, bytes: Buffer) -> bytes",
    "sendSimpleCommand": "(self: riraro.RS485, address: int, command: int) -> int",
    "sendByteCommand": "(self: riraro.RS485, address: int, command: int, argument: int) -> int",
    "sendWordCommand": "(self: riraro.RS485, address: int, command: int, argument: int) -> int",
    "sendData": "(self: riraro.RS485, address: int, bytes: Buffer) -> int",
}

DOCSTRINGS = {
    "askByte": (
        "\nAsk the device for a byte of data.\n"
        "\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n"
        "\nReturns\n-------\nint\n\tThe 8-bit unsigned integer value associated with the command id.\n"
        "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
        "\nSee Also\n--------\naskWord, askLong\n"
    ),
    "askWord": (
        "\nAsk the device for a word of data.\n"
        "\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n"
        "\nReturns\n-------\nint\n\tThe 16-bit unsigned integer value associated with the command id.\n"
        "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
        "\nSee Also\n--------\naskByte, askLong\n"
    ),
    "askLong": (
        "\nAsk the device for a double word of data.\n"
        "\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n"
        "\nReturns\n-------\nint\n\tThe 24-bit signed integer value associated with the command id.\n"
        "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
        "\nSee Also\n--------\naskByte, askWord\n"
    ),
    "askData": (
        "\nAsk the device for a variable length data.\n"
        "\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n"
        "\nReturns\n-------\nbytes\n\tThe data associated with the command id.\n"
        "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
    ),
    "askRaw": (
        "\nAsk the device for a variable length data using raw encoded command.\n"
        "\nYou are discouraged to use this function in your code. The only case when the\nfunction can be useful is implementing tools similar to ``dorn``.\n"
        "\nParameters\n----------\nbytes : bytes\n\tThe bytes to be send to the device. The bytes must be in a correct\n\tprocotol format, including the device address and the command id. The SLIP\n\tencoding are performed by the library.\n"
        "\nReturns\n-------\nbytes\n\tThe data associated with the request.\n"
        "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
    ),
    "sendSimpleCommand": (
        "\nSend a nullary command to the device.\n"
        "\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n"
        "\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n"
        "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
        "\nSee Also\n--------\nsendByteCommand, sendWordCommand\n"
    ),
    "sendByteCommand": (
        "\nSend an unary command to the device.\n"
        "\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\nargument : int\n\tThe argument for the command, 8-bit unsigned integer.\n"
        "\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n"
        "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
        "\nSee Also\n--------\nsendSimpleCommand, sendWordCommand\n"
    ),
    "sendWordCommand": (
        "\nSend an unary command to the device.\n"
        "\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\nargument : int\n\tThe argument for the command, 16-bit unsigned integer.\n"
        "\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n"
        "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
        "\nSee Also\n--------\nsendSimpleCommand, sendByteCommand\n"
    ),
    "sendData": (
        "\nSend variable length data to the device.\n"
        "\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\nbytes : bytes\n\tThe data to be sent to the device.\n"
        "\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n"
        "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
    ),
}


@pytest.mark.parametrize("method", DOCSTRINGS)
def test_method_docstring(method: str) -> None:
    # The help text as the binding library composes it: the rendered
    # signature line, an empty line, the method's own text, a line break.
    assert getattr(RS485, method).__doc__ == f"{method}{SIGNATURES[method]}\n\n{DOCSTRINGS[method]}\n"

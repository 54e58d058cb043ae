"""The wire format, both directions, and a plain description of frames.

SLIP framing: END 0xC0 ends a frame; ESC 0xDB starts an escape pair (0xDB
0xDC stands for 0xC0, 0xDB 0xDD for 0xDB). The check byte is the CRC-8 with
polynomial 0x07, initial value 0, no reflection, no final XOR.
"""

from __future__ import annotations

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
SIGNAL_NAMES = {code: name for name, code in SIGNALS.items()}
ACK, ACW, ACN, NOD, NAK = (SIGNALS[n] for n in ("ACK", "ACW", "ACN", "NOD", "NAK"))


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


def describe_request(frame: bytes) -> str:
    """A request frame as a host sent it: its bytes and the check verdict."""
    decoded = unescape(frame)
    if not decoded:
        return "empty request"
    verdict = "check ok" if crc8(decoded) == 0 else f"check byte {decoded[-1]:02x} wrong"
    return f"request {decoded[:-1].hex(' ') or '(none)'}, {verdict}"


def describe_reply(frame: bytes) -> str:
    """A reply frame as the host's transaction reads it: a signal code, a
    data frame with its payload, or a frame the host refuses with EER."""
    decoded = unescape(frame)
    if len(decoded) == 1 and decoded[0] > 0x80:
        name = SIGNAL_NAMES.get(decoded[0])
        if name is None:
            return f"signal {decoded[0]:02x}, an unknown code (the host reports EER)"
        return f"signal {name}"
    if crc8(decoded) != 0:
        return f"check byte wrong (the host reports EER): {decoded.hex(' ') or '(empty)'}"
    if len(decoded) < 3:
        return f"check ok but too short for a payload: {decoded.hex(' ') or '(empty)'}"
    return f"data, header {decoded[:2].hex(' ')}, payload {decoded[2:-1].hex(' ') or '(empty)'}, check ok"

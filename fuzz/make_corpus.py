#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: the worked examples of the
wire format, in the input layout of each target.

    fuzz/make_corpus.py            rewrite fuzz/corpus/{wire,transaction,stream}

The files are checked in; run this again after changing an example.
"""
import pathlib
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "emulator"))
from riraro_emulator import END, crc8, request_frame  # noqa: E402  (the project's Python codec)

# A data frame on the wire is framed like a request: the decoded bytes, their
# check byte, END.
frame = request_frame


def chunks(*parts):
    """Chunked layout of the pty targets: a length byte before each part."""
    out = bytearray()
    for part in parts:
        assert len(part) <= 255
        out += bytes([len(part)]) + bytes(part)
    return bytes(out)


assert crc8(b"123456789") == 0xF4
assert crc8(bytes([0x05, 0x10])) == 0x31

H = bytes.fromhex

WIRE = {
    "request_0510": H("0510 31 c0"),
    "request_check_is_end": H("0041 dbdc c0"),
    "request_check_is_esc": H("0044 dbdd c0"),
    "request_c0db": H("dbdc dbdd e2 c0"),
    "request_empty": H("00 c0"),
    "crc_check_value": b"123456789",
    "reply_one_byte": H("05102a41 c0"),
    "reply_bad_check": H("05102a00 c0"),
    "reply_escaped_payload": H("0510 dbdc dbdd 01 2d c0"),
    "esc_then_plain": H("db41dc"),
    "signal_ack": H("87 c0"),
    "signal_escaped_c0": H("dbdc c0"),
    "signal_unknown_81": H("81 c0"),
    "not_signal_80": H("80 c0"),
    "reply_124_payload": frame(bytes([0x05, 0x10]) + bytes(range(1, 125))),
}

REPLY = H("05102a41 c0")
FULL = frame(bytes([0x05, 0x10]) + bytes(range(1, 125)))
assert len(FULL) == 128

TRANSACTION = {
    "one_read": (128, [REPLY]),
    "two_reads": (128, [H("0510"), H("2a41c0")]),
    "ends_before_same_read": (128, [H("c0c0") + REPLY]),
    "ends_in_earlier_reads": (128, [H("c0"), H("c0c0"), REPLY]),
    "silent": (128, []),
    "partial_then_silent": (128, [H("05102a")]),
    "signal_ack": (128, [H("87c0")]),
    "signal_unknown_81": (128, [H("81c0")]),
    "signal_escaped_c0": (128, [H("dbdcc0")]),
    "one_byte_80": (128, [H("80c0")]),
    "short_frames_00": (128, [H("00c0")]),
    "short_frames_0000": (128, [H("0000c0")]),
    "short_frames_esc": (128, [H("dbc0")]),
    "no_end_one_read": (128, [bytes(range(1, 129))]),
    "no_end_several_reads": (128, [bytes(range(1, 41)), bytes(range(41, 81)), bytes(range(81, 129))]),
    "longest_frame": (128, [FULL]),
    "longest_frame_split": (128, [FULL[:100], FULL[100:]]),
    "two_frames_one_read": (128, [REPLY + H("87c0")]),
    "byte_then_signal": (128, [H("05"), H("87c0")]),
    "other_header": (128, [frame(H("07112a"))]),
    "capacity_below_payload": (2, [frame(H("0510") + bytes([1, 2, 3, 4, 5]))]),
    "capacity_zero": (0, [REPLY]),
    "ends_only": (128, [bytes([END] * 128)]),
}

STREAM_FRAME = H("2599 010002000300 67 c0")
assert crc8(STREAM_FRAME[:-1]) == 0

STREAM = {
    "three_samples": (8, [STREAM_FRAME]),
    "two_frames_one_read": (8, [STREAM_FRAME + frame(H("46000400"))]),
    "split_frame": (8, [STREAM_FRAME[:4], STREAM_FRAME[4:]]),
    "bad_then_good": (8, [H("2599010002000300 00 c0") + STREAM_FRAME]),
    "five_sample_bytes": (8, [frame(H("2100 0102030405"))]),
    "capacity_four": (4, [frame(H("2100 010203040506"))]),
    "pieces_of_ten": (8, [bytes(range(1, 11))] * 4 + [H("c0")]),
    "pieces_16_16_10": (8, [bytes(range(1, 17)), bytes(range(17, 33)), bytes(range(33, 43))]),
    "full_without_end": (8, [bytes(range(1, 129))]),
    "escaped_samples": (8, [frame(H("2100 c0dbdcdd"))]),
    "header_ff": (8, [frame(H("ff00 0100"))]),
    "header_only": (8, [frame(H("4400"))]),
    "two_ends": (8, [H("c0c0")]),
    "sequence_run": (8, [b"".join(frame(bytes([s << 5, 0, s, 0])) for s in (1, 2, 3, 0, 1, 3, 3, 0, 2, 1))]),
}


def write(directory, items):
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for name, data in items.items():
        (directory / name).write_bytes(data)


def main():
    root = pathlib.Path(__file__).resolve().parent / "corpus"
    write(root / "wire", {name: bytes([128]) + data for name, data in WIRE.items()})
    write(root / "transaction", {name: bytes([cap]) + chunks(*parts)
                                 for name, (cap, parts) in TRANSACTION.items()})
    write(root / "stream", {name: bytes([cap]) + chunks(*parts) for name, (cap, parts) in STREAM.items()})


if __name__ == "__main__":
    main()

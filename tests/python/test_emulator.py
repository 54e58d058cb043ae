"""The module emulator (riraro-emulator) itself: how it tells
requests apart, its refusals, the streamed frames, its command line, and
the demo that `make demo` runs with it."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time
import tty
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import riraro
import riraro_emulator
from riraro_emulator import crc8, data_frame, request_frame, signal_frame, unescape

ROOT = Path(__file__).resolve().parents[2]
EMULATOR = [sys.executable, "-m", "riraro_emulator"]

ACK, ACW, ACN, NOD, NAK = (signal_frame(c) for c in (0x87, 0xD2, 0xB4, 0xA5, 0x96))

# Module 5 from the command line: registers, a command, data blocks accepted.
# Module 6 busy; module 8 takes no data blocks. No module at 7.
OPTIONS = ["--module", "5", "--byte", "1=42", "--word", "2=0x1234", "--long", "3=-2",
           "--data", "4=c0db", "--not-ready", "9", "--send", "32", "--accept-data",
           "--module", "6", "--busy", "--byte", "1=7", "--send", "32", "--accept-data",
           "--module", "8", "--send", "32"]


class Line:
    """The slave side of the emulator's pseudo-terminal, used directly."""

    def __init__(self, path: str):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd, termios.TCSANOW)  # keep what already arrived

    def frame(self, timeout: float = 5.0) -> bytes | None:
        """The next frame (END included), or None if none comes in time."""
        data = b""
        while not data.endswith(b"\xc0"):
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                assert not data, f"partial frame {data.hex(' ')}"
                return None
            data += os.read(self.fd, 1)
        return data

    def exchange(self, wire: bytes) -> bytes | None:
        os.write(self.fd, wire)
        return self.frame()

    def close(self) -> None:
        os.close(self.fd)


@pytest.fixture
def line(spawn_emulator: Any) -> Iterator[Line]:
    emulator = spawn_emulator(*OPTIONS)
    opened = Line(emulator.device)
    yield opened
    opened.close()


def wrong_check(request: bytes) -> bytes:
    good = request_frame(request)
    return good[:-2] + bytes([good[-2] ^ 0x01]) + b"\xc0"


RULES = [
    ("byte", request_frame(b"\x05\x01"), data_frame(b"\x05\x01", b"\x2a")),
    ("word", request_frame(b"\x05\x02"), data_frame(b"\x05\x02", b"\x34\x12")),
    ("long", request_frame(b"\x05\x03"), data_frame(b"\x05\x03", b"\xfe\xff\xff")),
    ("data-escaped", request_frame(b"\x05\x04"), bytes.fromhex("05 04 db dc db dd") + bytes([crc8(b"\x05\x04\xc0\xdb")]) + b"\xc0"),
    ("not-ready", request_frame(b"\x05\x09"), NOD),
    ("simple-command", request_frame(b"\x05\x20"), ACK),
    ("byte-command", request_frame(b"\x05\x20\x07"), ACK),
    ("word-command", request_frame(b"\x05\x20\x07\x08"), ACK),
    ("five-bytes-to-send-id", request_frame(b"\x05\x20\x01\x02\x03"), ACN),
    ("data-request", request_frame(b"\x05\x03\x01\x02\x03"), ACK),
    ("empty-data-request", request_frame(b"\x05\x00"), ACK),
    ("data-request-no-accept", request_frame(b"\x08\x03\x01\x02\x03"), ACN),
    ("unknown-id", request_frame(b"\x05\x63"), ACN),
    ("long-register-write", request_frame(b"\x05\x03\x01\x02\x03\x04"), ACN),
    ("busy-command", request_frame(b"\x06\x20"), ACW),
    ("busy-ask", request_frame(b"\x06\x01"), data_frame(b"\x06\x01", b"\x07")),
    ("bad-check", wrong_check(b"\x05\x01"), NAK),
    ("address-only", request_frame(b"\x05"), NAK),
    ("no-module", request_frame(b"\x07\x01"), None),
    ("no-address", b"\x00\xc0", None),
]


@pytest.mark.parametrize(("request_wire", "reply"), [r[1:] for r in RULES], ids=[r[0] for r in RULES])
def test_register_mode_answers(line: Line, request_wire: bytes, reply: bytes | None) -> None:
    os.write(line.fd, request_wire)
    # A reply to the next, plain request comes first when this one gets none.
    marker = request_frame(b"\x05\x01")
    os.write(line.fd, marker)
    if reply is not None:
        assert line.frame() == reply
    assert line.frame() == data_frame(b"\x05\x01", b"\x2a")


def test_byte_and_word_commands_write_registers(line: Line) -> None:
    assert line.exchange(request_frame(b"\x05\x01\x63")) == ACK
    assert line.exchange(request_frame(b"\x05\x01")) == data_frame(b"\x05\x01", b"\x63")
    assert line.exchange(request_frame(b"\x05\x02\xcd\xab")) == ACK
    assert line.exchange(request_frame(b"\x05\x02")) == data_frame(b"\x05\x02", b"\xcd\xab")
    # A busy module acknowledges nothing and keeps its value.
    assert line.exchange(request_frame(b"\x06\x01\x63")) == ACW
    assert line.exchange(request_frame(b"\x06\x01")) == data_frame(b"\x06\x01", b"\x07")


def test_a_slow_module_makes_the_host_time_out(spawn_emulator: Any) -> None:
    emulator = spawn_emulator("--module", "5", "--byte", "1=42", "--delay-ms", "60")
    link = riraro.RS485(emulator.device, 115)
    with pytest.raises(riraro.ErrSignal, match="^DSC$"):
        link.askByte(5, 1)
    del link


# A program that asks module 5 through the riraro module and ends at once,
# as a script run in a shell loop does: its call times out (the module is
# slow), and its object puts back the line's settings as it found them.
ASK_AND_GO = """\
import sys, riraro
try:
    riraro.RS485(sys.argv[1], 115).askByte(5, 1)
except riraro.ErrSignal as error:
    print(error)
"""

SLOW_MS = 500

# Who has the line open when a slow module's reply falls due: a bus knows
# nothing of the host's processes, so the reply reaches whoever has it open.
# An adapter drops what came while nobody had it open (reset at open), and a
# terminal what was left unread at its last close.
WHEN_DUE = [
    ("another-process", True),
    ("nobody", False),
    ("the-asker", True),
    ("the-asker-gone-leaving-it-unread", False),
]


@pytest.mark.parametrize(("holder", "delivered"), WHEN_DUE, ids=[h for h, _ in WHEN_DUE])
def test_a_slow_reply_reaches_whoever_has_the_line_open_when_it_falls_due(
        spawn_emulator: Any, holder: str, delivered: bool) -> None:
    emulator = spawn_emulator("--module", "5", "--byte", "1=42", "--delay-ms", str(SLOW_MS))
    past_due = 2 * SLOW_MS / 1000
    if holder.startswith("the-asker"):
        line = Line(emulator.device)
        os.write(line.fd, request_frame(b"\x05\x01"))
        if holder == "the-asker-gone-leaving-it-unread":
            time.sleep(past_due)
            assert select.select([line.fd], [], [], 0)[0], "the reply never came"
            line.close()
            time.sleep(0.2)  # the emulator sees the line closed
            line = Line(emulator.device)
    else:
        asked = subprocess.run([sys.executable, "-c", ASK_AND_GO, emulator.device], capture_output=True,
                               text=True, timeout=60)
        assert (asked.stdout, asked.stderr) == ("DSC\n", "")
        if holder == "nobody":
            time.sleep(past_due)
        line = Line(emulator.device)
    try:
        assert emulator.frames(1) == [request_frame(b"\x05\x01")]
        assert line.frame(timeout=past_due) == (data_frame(b"\x05\x01", b"\x2a") if delivered else None)
    finally:
        line.close()


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_line_nobody_has_open_costs_the_emulator_no_processor_time(spawn_emulator: Any) -> None:
    # The master side reports a hang-up all the time nobody has the line open.
    emulator = spawn_emulator("--module", "5", "--byte", "1=42")
    line = Line(emulator.device)
    try:
        assert line.exchange(request_frame(b"\x05\x01")) == data_frame(b"\x05\x01", b"\x2a")
    finally:
        line.close()
    started = cpu_seconds(emulator.proc.pid)
    time.sleep(1.0)
    assert cpu_seconds(emulator.proc.pid) - started < 0.2
    line = Line(emulator.device)  # and it still serves
    try:
        assert line.exchange(request_frame(b"\x05\x01")) == data_frame(b"\x05\x01", b"\x2a")
    finally:
        line.close()


def settings_of_a_new_terminal() -> list[Any]:
    master, slave = os.openpty()
    try:
        return termios.tcgetattr(slave)
    finally:
        os.close(slave)
        os.close(master)


# What makes a line cooked, and raw mode clears.
COOKED = [(0, termios.ICRNL | termios.IXON), (1, termios.OPOST),
          (3, termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN)]


def test_the_line_starts_cooked_and_the_module_puts_it_back_so(spawn_emulator: Any) -> None:
    emulator = spawn_emulator("--module", "5", "--byte", "1=42")
    fd = os.open(emulator.device, os.O_RDWR | os.O_NOCTTY)
    try:
        found = termios.tcgetattr(fd)
        # A new terminal's modes and characters, as a USB serial adapter's
        # device has them, at its 9600 baud with the modem lines ignored.
        new = settings_of_a_new_terminal()
        assert [found[i] for i in (0, 1, 3, 6)] == [new[i] for i in (0, 1, 3, 6)]
        assert all(found[i] & flags == flags for i, flags in COOKED)
        assert found[2] & (termios.CSIZE | termios.PARENB | termios.CREAD | termios.CLOCAL) == \
            termios.CS8 | termios.CREAD | termios.CLOCAL
        assert found[4] == found[5] == termios.B9600
        link = riraro.RS485(emulator.device, 115)
        assert not any(termios.tcgetattr(fd)[i] & flags for i, flags in COOKED)
        assert link.askByte(5, 1) == 42
        del link
        assert termios.tcgetattr(fd) == found
    finally:
        os.close(fd)


# A host that left the line cooked gets its replies echoed back onto the bus:
# byte for byte when they are printable (41 42 43 52 c0, itself a request
# with a good check byte), mangled when they hold control bytes (0x03 is the
# interrupt character: it flushes what came before it, and the echo is 5e 43
# c0). The module answers the host's request, never the echo.
ECHOED = [("printable", 0x41, 0x42, 0x43), ("control-bytes", 5, 1, 0x2a)]


@pytest.mark.parametrize(("address", "command", "value"), [e[1:] for e in ECHOED], ids=[e[0] for e in ECHOED])
def test_the_echo_of_a_cooked_line_is_no_request(emulated_bus: Any, address: int, command: int,
                                                  value: int) -> None:
    bus = emulated_bus({"modules": [{"address": address, "byte": {str(command): value}}]})
    request = request_frame(bytes([address, command]))
    fd = os.open(bus.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        # What a program puts back that found a new terminal's settings.
        termios.tcsetattr(fd, termios.TCSANOW, settings_of_a_new_terminal())
        os.write(fd, request)
        assert bus.frames(1) == [request]
        time.sleep(0.3)  # the reply, its echo, and anything made of the echo
        assert bus.frames(timeout=0) == []
    finally:
        os.close(fd)
    link = riraro.RS485(bus.device, 115)
    assert link.askByte(address, command) == value
    del link


def test_a_stream_goes_on_while_nobody_has_the_line_open(spawn_emulator: Any) -> None:
    # Sample 0 of frame k is k: frames that fell due while nobody had the
    # line open are gone, not kept for the next reader.
    emulator = spawn_emulator("--stream", "--rate", "200", "--samples", "1")
    first = Line(emulator.device)
    try:
        assert [body[2] for body in read_stream(first, 3)] == [0, 1, 2]
    finally:
        first.close()
    time.sleep(0.5)  # 100 frames' time
    second = Line(emulator.device)
    try:
        # The first frame may have met the line before it was made raw.
        frames = [second.frame(timeout=10) for _ in range(3)]
    finally:
        second.close()
    assert frames[-1] is not None
    last = unescape(frames[-1])
    assert crc8(last) == 0
    assert int.from_bytes(last[2:4], "little") >= 50


def test_config_file_and_options_together(spawn_emulator: Any, tmp_path: Path) -> None:
    config = tmp_path / "bus.json"
    config.write_text(json.dumps({"modules": [{"address": 3, "word": {"16": 4660}}]}))
    emulator = spawn_emulator("--config", str(config), "--module", "4", "--long", "0x10=-8388608")
    link = riraro.RS485(emulator.device, 115)
    assert link.askWord(3, 16) == 4660
    assert link.askLong(4, 16) == -8388608
    del link


BAD_SETUPS = [
    (["--byte", "1=2"], "must follow --module"),
    (["--module", "5", "--byte", "1"], "takes ID=VALUE"),
    (["--module", "5", "--byte", "1=256"], "outside 0..255"),
    (["--module", "5", "--byte", "1=2", "--send", "1"], "declared twice"),
    (["--module", "5", "--module", "5"], "module 5 declared twice"),
    (["--module", "256"], "outside 0..255"),
    (["--module", "5", "--data", f"1={'00' * 125}"], "at most 124"),
    (["--module", "5", "--data", "1=xyz"], "not a hex string"),
    (["--stream", "--samples", "31"], "--samples takes 0..30"),
    (["--stream", "--module", "5"], "cannot be combined"),
    (["--run"], "--run needs a command"),
]


@pytest.mark.parametrize(("options", "message"), BAD_SETUPS, ids=[" ".join(o) for o, _ in BAD_SETUPS])
def test_bad_setups_are_refused(options: list[str], message: str,
                                capsys: pytest.CaptureFixture[str]) -> None:
    # Refused while parsing, before any pseudo-terminal is opened.
    with pytest.raises(SystemExit) as exited:
        riraro_emulator.main(options)
    assert exited.value.code == 2
    out, err = capsys.readouterr()
    assert message in err
    assert out == ""


def test_bad_config_file_is_refused(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    config = tmp_path / "bus.json"
    config.write_text(json.dumps({"modules": [{"address": 5, "bytes": {"1": 2}}]}))
    with pytest.raises(SystemExit) as exited:
        riraro_emulator.main(["--config", str(config)])
    assert exited.value.code == 2
    assert "unknown key(s) bytes" in capsys.readouterr().err


@pytest.mark.parametrize(("steps", "message"), [
    ([{"raw": "c0", "signal": "ACK"}], "exactly one of"),
    ([{"data": "zz"}], "not a hex string"),
    ([{"silent": True, "after": "explode"}], "after must be one of"),
    ([{"signal": 300}], "outside 0..255"),
    ([{"data": "", "header": "05"}], "header takes 2 bytes"),
    ("not a list", "a script is a list"),
])
def test_bad_script_steps_are_refused(scripted_emulator: Any, steps: Any, message: str) -> None:
    with pytest.raises(AssertionError, match=message):
        scripted_emulator.command(cmd="script", steps=steps)
    scripted_emulator.command(cmd="ping")  # still serving


def test_scripted_mode_from_a_file_and_the_record(tmp_path: Path) -> None:
    script = tmp_path / "script.json"
    script.write_text(json.dumps([{"data": "2a"}, {"signal": "ACW"}]))
    record = tmp_path / "frames.txt"
    proc = subprocess.Popen([*EMULATOR, "--script", str(script), "--record", str(record)],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        link = riraro.RS485(proc.stdout.readline().strip(), 115)
        assert link.askByte(5, 1) == 42
        assert link.sendSimpleCommand(5, 2) == riraro.RS485.BUSY
        with pytest.raises(riraro.ErrSignal, match="^DSC$"):  # beyond the script
            link.askByte(5, 1)
        del link
    finally:
        proc.terminate()
        assert proc.wait(timeout=30) == 0
        if proc.stdout is not None:
            proc.stdout.close()
    assert record.read_text().splitlines() == [request_frame(r).hex(" ") for r in (b"\x05\x01", b"\x05\x02", b"\x05\x01")]


def read_stream(line: Line, frames: int) -> list[bytes]:
    """Decoded streamed frames, their check bytes verified."""
    decoded = []
    for _ in range(frames):
        wire = line.frame(timeout=10)
        assert wire is not None, f"only {len(decoded)} frames arrived"
        body = unescape(wire)
        assert crc8(body) == 0
        decoded.append(body)
    return decoded


def test_stream_frames_with_dropped_frames(spawn_emulator: Any) -> None:
    emulator = spawn_emulator("--stream", "--tag", "9", "--rate", "500", "--samples", "3",
                              "--count", "12", "--drop-every", "5")
    line = Line(emulator.device)
    try:
        frames = read_stream(line, 10)
        assert line.frame(timeout=0.2) is None  # stops after --count frames
    finally:
        line.close()
    sent = [k for k in range(12) if (k + 1) % 5 != 0]  # frames 4 and 9 left out
    for k, body in zip(sent, frames):
        header = body[0]
        assert header & 0x1F == 9
        assert (header >> 5) & 0x3 == k % 4
        assert body[1] == 0
        samples = [int.from_bytes(body[i:i + 2], "little") for i in range(2, len(body) - 1, 2)]
        assert samples == [3 * k, 3 * k + 1, 3 * k + 2]


def test_stream_escapes_frame_bytes(spawn_emulator: Any) -> None:
    # 30 samples from frame 6 on run through 0xC0 and 0xDB as low bytes.
    emulator = spawn_emulator("--stream", "--rate", "1000", "--samples", "30", "--count", "10")
    line = Line(emulator.device)
    try:
        frames = read_stream(line, 10)
    finally:
        line.close()
    samples = [int.from_bytes(b[i:i + 2], "little") for b in frames for i in range(2, len(b) - 1, 2)]
    assert samples == list(range(300))


@contextlib.contextmanager
def emulator_process(args: list[str], **options: Any) -> Iterator[subprocess.Popen[str]]:
    """An emulator (or a command it runs) started for a test, killed if the
    test leaves it running, its pipes closed."""
    proc = subprocess.Popen(args, text=True, **options)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for stream in (proc.stdout, proc.stderr):
            if stream is not None:
                stream.close()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stops_cleanly_on_signals(signum: int) -> None:
    with emulator_process([*EMULATOR, "--latency", "--module", "5", "--byte", "1=42"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        assert proc.stdout is not None and proc.stderr is not None
        device = proc.stdout.readline().strip()
        assert re.fullmatch(r"/dev/pts/\d+", device)
        link = riraro.RS485(device, 115)
        assert link.askByte(5, 1) == 42
        del link
        proc.send_signal(signum)
        assert proc.wait(timeout=30) == 0
        assert "reply latency over 1 replies: median" in proc.stderr.read()


def test_run_passes_the_device_and_the_exit_status() -> None:
    code = "import os, sys, riraro; x = riraro.RS485(sys.argv[1], 115); " \
           "assert sys.argv[1] == os.environ['RIRARO_DEVICE']; sys.exit(x.askByte(5, 1) - 39)"
    done = subprocess.run([*EMULATOR, "--module", "5", "--byte", "1=42",
                           "--run", "--", sys.executable, "-c", code, "{device}"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 3
    assert done.stdout == ""


DEMO = """\
talking to module 5 on {device} at 115 kbit/s
values:
  askByte(5, 1)                      -> 42
  askWord(5, 16)                     -> 4660 (0x1234)
  askLong(5, 3)                      -> -1234
  askData(5, 4)                      -> b'Hello' (5 bytes)
  askData(5, 9)                      -> b'' (empty: not ready yet)
commands:
  sendSimpleCommand(5, 32)           -> DONE
  sendByteCommand(5, 1, 7)           -> DONE
  sendWordCommand(5, 16, 1000)       -> DONE
  sendData(5, b'\\x01\\x02\\x03')       -> DONE
  askByte(5, 1)                      -> 7 (after the byte command)
  askWord(5, 16)                     -> 1000 (after the word command)
  sendSimpleCommand(6, 32)           -> BUSY: the module is busy, try again later
refusals:
  askByte(5, 99)                     -> ErrSignal ACN: the module does not know this command
  askByte(7, 1)                      -> ErrSignal DSC: no answer within 10 ms (no module at that address, or its answer came late)
"""


def test_the_demo() -> None:
    done = subprocess.run([*EMULATOR, "--config", str(ROOT / "examples" / "emulator.json"),
                           "--run", "--", sys.executable, str(ROOT / "examples" / "ask_module.py"), "{device}"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    device = done.stdout.split()[5]
    assert done.stdout == DEMO.format(device=device)


def emulator_run(*options: str, timeout: float = 30) -> subprocess.CompletedProcess[str]:
    return subprocess.run([*EMULATOR, *options], capture_output=True, text=True, timeout=timeout)


def test_numbers_with_a_leading_zero_are_decimal(spawn_emulator: Any) -> None:
    emulator = spawn_emulator("--module", "05", "--byte", "010=042", "--word", "0x10=0o17", "--send", "08")
    link = riraro.RS485(emulator.device, 115)
    assert (link.askByte(5, 10), link.askWord(5, 16), link.sendSimpleCommand(5, 8)) == (42, 15, riraro.RS485.DONE)
    del link


# Each key's type is checked, and the message names the module and the key.
WRONG_TYPES = [
    ({"address": 5, "send": "32"}, "module 5 send: expected a list of command ids, such as [32, 33], got '32'"),
    ({"address": 5, "send": 32}, "module 5 send: expected a list of command ids, such as [32, 33], got 32"),
    ({"address": 5, "not_ready": 9}, "module 5 not_ready: expected a list of command ids, such as [32, 33], got 9"),
    ({"address": 5, "busy": "false"}, "module 5 busy: expected true or false, got 'false'"),
    ({"address": 5, "accept_data": 1}, "module 5 accept_data: expected true or false, got 1"),
    ({"address": 5, "byte": [1, 42]}, 'module 5 byte: expected an object of id: value, such as {"1": 42}, got [1, 42]'),
    ({"address": 5, "data": {"4": 5}}, "module 5 data id 4: 5 is not a hex string"),
    ({"address": 5, "word": {"1": 1.5}}, "module 5 word id 1: 1.5 is not an integer"),
    ({"address": 5, "long": {"1": True}}, "module 5 long id 1: True is not an integer"),
    ({"address": 5, "delay_ms": "soon"}, "module 5 delay_ms: 'soon' is not an integer"),
    ({"address": 5, "words": {"1": 2}}, "module 5: unknown key(s) words"),
    ({"address": "five"}, "module address: 'five' is not an integer"),
    ({"adress": 5}, "module without an address (unknown key(s) adress)"),
]


@pytest.mark.parametrize(("module", "message"), WRONG_TYPES, ids=[m for _, m in WRONG_TYPES])
def test_config_values_of_the_wrong_type_are_refused(tmp_path: Path, module: dict[str, Any], message: str) -> None:
    config = tmp_path / "bus.json"
    config.write_text(json.dumps({"modules": [module]}))
    done = emulator_run("--config", str(config))
    assert done.returncode == 2
    assert done.stderr == f"riraro-emulator: error: {message}\nriraro-emulator --help shows the usage\n"


def test_unknown_top_level_keys_are_refused(tmp_path: Path) -> None:
    config = tmp_path / "bus.json"
    config.write_text(json.dumps({"modules": [], "module": [{"address": 5}]}))
    done = emulator_run("--config", str(config))
    assert (done.returncode, done.stderr.splitlines()) == (
        2, [f"riraro-emulator: error: {config}: unknown key(s) module", "riraro-emulator --help shows the usage"])


# What used to end in a traceback: a message, and the status a shell gives.
def not_json(tmp_path: Path) -> str:
    (tmp_path / "script.json").write_text("[{")
    return str(tmp_path / "script.json")


def not_runnable(tmp_path: Path) -> str:
    (tmp_path / "tool").write_text("#!/bin/sh\n")
    return str(tmp_path / "tool")


MESSAGES = [
    (lambda t: ["--run", "--", "/nonexistent/tool", "{device}"], 127,
     f"riraro-emulator: cannot run /nonexistent/tool: {os.strerror(errno.ENOENT)}\n"),
    (lambda t: ["--run", "--", not_runnable(t)], 126,
     f"riraro-emulator: cannot run {{tmp}}/tool: {os.strerror(errno.EACCES)}\n"),
    (lambda t: ["--proxy", "/dev/null", "--run", "--", "/nonexistent/tool"], 3,
     f"riraro-emulator: /dev/null is not a serial line: {os.strerror(errno.ENOTTY)}\n"),
    (lambda t: ["--record", str(t)], 2, f"riraro-emulator: error: --record {{tmp}}: {os.strerror(errno.EISDIR)}\n"),
    (lambda t: ["--record", str(t / "no" / "frames.txt")], 2,
     f"riraro-emulator: error: --record {{tmp}}/no/frames.txt: {os.strerror(errno.ENOENT)}\n"),
    (lambda t: ["--config", str(t / "bus.json")], 2,
     f"riraro-emulator: error: --config {{tmp}}/bus.json: {os.strerror(errno.ENOENT)}\n"),
    (lambda t: ["--script", not_json(t)], 2,
     "riraro-emulator: error: --script {tmp}/script.json: not a JSON file (Expecting property name "
     "enclosed in double quotes: line 1 column 3 (char 2))\n"),
]


@pytest.mark.parametrize(("options", "status", "message"), MESSAGES,
                         ids=["run-missing", "run-not-runnable", "proxy-not-a-line", "record-directory",
                              "record-no-folder", "config-missing", "script-not-json"])
def test_messages_instead_of_tracebacks(tmp_path: Path, options: Any, status: int, message: str) -> None:
    done = emulator_run(*options(tmp_path))
    assert (done.returncode, done.stdout) == (status, "")
    pointer = "riraro-emulator --help shows the usage\n" if status == 2 else ""
    assert done.stderr == message.format(tmp=tmp_path) + pointer, done.stderr
    assert "Traceback" not in done.stderr


# A --run command that cleans up after Ctrl-C, and talks to the bus while
# it does: its clean-up must finish, and its status is the emulator's.
CLEANS_UP = """\
import pathlib, sys, time, riraro
link = riraro.RS485(sys.argv[1], 115)
try:
    print("ready", flush=True)  # Ctrl-C may come before print has returned
    while True:
        link.askByte(5, 1)
        time.sleep(0.005)
except KeyboardInterrupt:
    time.sleep(0.5)  # a clean-up that takes its time
    pathlib.Path(sys.argv[2]).write_text(f"cleaned up; module 5 still says {link.askByte(5, 1)}")
    sys.exit(3)
"""

# Makes the emulator a session leader whose controlling terminal is its
# stdin, a pseudo-terminal: a 0x03 written to the master is a Ctrl-C.
SESSION_LEADER = ("import os, sys; os.close(os.open(os.ttyname(0), os.O_RDWR)); "
                  "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")


def test_ctrl_c_on_the_terminal_lets_the_run_command_clean_up(tmp_path: Path) -> None:
    done = tmp_path / "done.txt"
    master, slave = os.openpty()
    proc = subprocess.Popen([sys.executable, "-c", SESSION_LEADER, "-m", "riraro_emulator", "--module", "5",
                             "--byte", "1=42", "--run", "--", sys.executable, "-c", CLEANS_UP, "{device}",
                             str(done)], stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    try:
        seen = b""
        while b"ready" not in seen:
            ready, _, _ = select.select([master], [], [], 30)
            assert ready, seen
            seen += os.read(master, 1024)
        os.write(master, b"\x03")  # Ctrl-C: SIGINT to the emulator and the command alike
        assert proc.wait(timeout=30) == 3
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    assert done.read_text() == "cleaned up; module 5 still says 42"


def test_sigint_to_the_emulator_alone_is_passed_on_to_the_run_command(tmp_path: Path) -> None:
    # No terminal: a supervisor's SIGINT reaches only the emulator.
    done = tmp_path / "done.txt"
    with emulator_process([*EMULATOR, "--module", "5", "--byte", "1=42", "--run", "--", sys.executable, "-c",
                           CLEANS_UP, "{device}", str(done)], stdout=subprocess.PIPE,
                          start_new_session=True) as proc:
        assert proc.stdout is not None
        assert proc.stdout.readline() == "ready\n"
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 3
    assert done.read_text() == "cleaned up; module 5 still says 42"


IGNORES_CTRL_C = "import signal, time; signal.signal(signal.SIGINT, signal.SIG_IGN); print('ready', flush=True); time.sleep(60)"


@pytest.mark.parametrize(("interrupts", "at_least", "below"), [(1, 5.0, 15.0), (2, 0.0, 4.0)],
                         ids=["after-5-s", "at-a-second-ctrl-c"])
def test_a_run_command_that_stays_is_ended(interrupts: int, at_least: float, below: float) -> None:
    with emulator_process([*EMULATOR, "--run", "--", sys.executable, "-c", IGNORES_CTRL_C],
                          stdout=subprocess.PIPE, start_new_session=True) as proc:
        assert proc.stdout is not None
        assert proc.stdout.readline() == "ready\n"
        start = time.monotonic()
        for _ in range(interrupts):
            proc.send_signal(signal.SIGINT)
            time.sleep(0.3)
        assert proc.wait(timeout=30) == 130
        assert at_least <= time.monotonic() - start < below


def test_verbose_says_how_long_the_adapter_held_each_reply() -> None:
    # A 16 ms latency timer holds a small reply up to 16 ms: back to back,
    # some replies come after the host's 10 ms wait, and -v says which.
    with emulator_process([*EMULATOR, "--module", "5", "--byte", "1=42", "--latency-timer", "16", "-v"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        assert proc.stdout is not None and proc.stderr is not None
        link = riraro.RS485(proc.stdout.readline().strip(), 115)
        outcomes = []
        for _ in range(12):
            try:
                outcomes.append(link.askByte(5, 1))
            except riraro.ErrSignal as error:
                outcomes.append(str(error))
        del link
        time.sleep(0.3)  # the last reply's delivery
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        log = proc.stderr.read()
    held = re.findall(r"^emulator: reply 05 01 2a 03 c0 held (\d+\.\d) ms by the adapter, at the host "
                      r"(\d+\.\d) ms after its request(: past the host's 10 ms wait, so the host has "
                      r"reported DSC)?$", log, re.M)
    assert len(held) == 12, log
    for held_ms, after_ms, past in held:
        assert float(held_ms) <= float(after_ms) and float(held_ms) < 50  # 16 ms, and a busy machine's delays
        assert bool(past) == (float(after_ms) > 10)
    assert "DSC" in outcomes and any(past for _, _, past in held), (outcomes, log)


@pytest.mark.parametrize("source", ["help", "docs"])
def test_the_help_and_the_docs_show_a_config_with_every_key(source: str) -> None:
    # The wheel carries no example config: these are a user's only ones.
    from riraro_emulator.config import module_configs
    from riraro_emulator.modules import KEYS

    if source == "help":
        done = emulator_run("--help")
        assert done.returncode == 0
        text = done.stdout.split("JSON config (``--config FILE``), every key::", 1)[1]
    else:
        text = (ROOT / "docs" / "emulator.md").read_text().split("Every key, as in\n`riraro-emulator --help`:", 1)[1]
        table = text.split("| key | value |", 1)[1].split("\n\n", 1)[0]
        first_column = "".join(line.split("|")[1] for line in table.splitlines()[2:])
        assert set(re.findall(r"`(\w+)`", first_column)) == KEYS  # each key explained
    block = text[text.index("{"):text.index("]}") + 2]
    config = json.loads(block)
    assert {key for module in config["modules"] for key in module} == KEYS
    assert sorted(riraro_emulator.load_modules(module_configs(config, source))) == [5, 6]


# A refused option or config is one line and a pointer to --help, never the
# whole usage block; each names the option it is about.
USAGE_ERRORS = [
    (["--latency-timer", "-1"], "--latency-timer takes 0..1000 (ms), not -1"),
    (["--baud", "-5"], "--baud takes 0..10000000, not -5"),
    (["--tag", "3"], "--tag is for --stream, which is not given"),
    (["--module", "5", "--rate", "100", "--samples", "2"], "--samples, --rate are for --stream, which is not given"),
    (["--module", "5", "--byte", "1"], "--byte takes ID=VALUE, got '1'"),
    (["--bus-rate", "300"], "--bus-rate 300: use 115, 230, 460 or 921"),
    (["--proxy", ""], "--proxy needs a serial device, e.g. /dev/ttyUSB0"),
    (["--unknown"], "unrecognized arguments: --unknown"),
]


@pytest.mark.parametrize(("options", "message"), USAGE_ERRORS, ids=[" ".join(o) for o, _ in USAGE_ERRORS])
def test_a_usage_error_is_one_line_and_a_pointer(options: list[str], message: str) -> None:
    done = emulator_run(*options)
    assert (done.returncode, done.stdout, done.stderr) == (
        2, "", f"riraro-emulator: error: {message}\nriraro-emulator --help shows the usage\n")


def test_started_by_hand_it_says_what_it_serves_on_stderr() -> None:
    # stdout keeps the path alone, for scripts that read it.
    proc = subprocess.Popen([*EMULATOR, "--module", "6", "--module", "5", "--bus-rate", "230"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None and proc.stderr is not None
        assert re.fullmatch(r"/dev/pts/\d+\n", proc.stdout.readline())
        assert proc.stderr.readline() == ("riraro-emulator: serves the modules at 5, 6; open it at 230 kbit/s; "
                                          "Ctrl-C ends it\n")
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_control_answers_a_waiting_frames_command_at_the_end_of_its_input() -> None:
    started = time.monotonic()
    done = subprocess.run([*EMULATOR, "--control", "-v"], input='{"cmd": "frames", "count": 3, "timeout": 60}\n',
                          capture_output=True, text=True, timeout=30)
    assert time.monotonic() - started < 20
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:] == ['{"ok": true, "frames": []}']
    assert "stdin closed" not in done.stderr


def test_a_command_that_ignores_ctrl_c_is_ended_with_a_word() -> None:
    ignores = ("import signal, sys, time; signal.signal(signal.SIGINT, signal.SIG_IGN); "
               "print('ready', flush=True); time.sleep(60)")
    proc = subprocess.Popen([*EMULATOR, "--run", "--", sys.executable, "-c", ignores],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        assert proc.stdout.readline() == "ready\n"
        proc.send_signal(signal.SIGINT)
        _, errors = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert "riraro-emulator: the command has not ended 5 s after Ctrl-C: ending it with SIGTERM\n" in errors


# EmulatedBus, the fixture's bus: mistakes in its use say what was wrong.
def test_a_script_step_with_no_signal_name_lists_the_names() -> None:
    with riraro_emulator.EmulatedBus() as bus, \
            pytest.raises(riraro_emulator.ConfigError, match=r"signal 'XYZ' is no signal name; use one of ACK, "):
        bus.script({"signal": "XYZ"})


def test_frames_refuses_a_negative_count() -> None:
    with riraro_emulator.EmulatedBus() as bus, pytest.raises(ValueError, match="not count=-1"):
        bus.frames(-1)


def test_options_are_words() -> None:
    with pytest.raises(TypeError, match=r"command-line words \(str\), not 16 \(int\)"):
        riraro_emulator.EmulatedBus({"modules": []}, 16)  # type: ignore[arg-type]


def test_help_is_refused_without_printing_it(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(riraro_emulator.ConfigError, match="these options print and exit"):
        riraro_emulator.EmulatedBus(None, "--help")
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(("command", "said"), [
    (["true"], r"ended \(status 0\), saying nothing on stderr; with --run it ends when its command does"),
    (["/nonexistent/tool"], r"ended \(status 127\): riraro-emulator: cannot run /nonexistent/tool: "),
], ids=["ends-at-once", "cannot-run"])
def test_a_bus_that_ended_at_once_shows_why(command: list[str], said: str) -> None:
    with pytest.raises(AssertionError, match=said):
        riraro_emulator.EmulatedBus(None, "--run", "--", *command)

"""riraro-probe, the command installed with the module: one exchange with
its result, trace and signal meaning, a scan of the bus, streamed frames,
and its errors, against the module emulator on a pseudo-terminal."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
from importlib import metadata
from pathlib import Path
from typing import Any

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROBE = Path(sys.executable).with_name("riraro-probe")
CONFIG = ROOT / "examples" / "emulator.json"


def probe(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(PROBE), *args], capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def bus(register_emulator: Any) -> str:
    return register_emulator.device


@pytest.fixture(scope="module")
def bus_config() -> dict[str, Any]:
    return json.loads(CONFIG.read_text())


EXCHANGES = [
    (["ask-word", "5", "16"], 0, "4660 (0x1234)\ntrace: -> 05 10 <- [05 10] 34 12\n"),
    (["ask-byte", "5", "0x01"], 0, "42 (0x2a)\ntrace: -> 05 01 <- [05 01] 2a\n"),
    (["ask-long", "5", "3"], 0, "-1234 (0xfffb2e)\ntrace: -> 05 03 <- [05 03] 2e fb ff\n"),
    (["ask-data", "5", "4"], 0, "5 bytes: 48 65 6c 6c 6f\ntrace: -> 05 04 <- [05 04] 48 65 6c 6c 6f\n"),
    (["ask-raw", "05", "04"], 0, "5 bytes: 48 65 6c 6c 6f\ntrace: -> 05 04 <- [05 04] 48 65 6c 6c 6f\n"),
    (["send", "5", "32"], 0, "DONE\ntrace: -> 05 20 <- ACK\n"),
    (["send-word", "6", "32", "-2"], 0, "BUSY\ntrace: -> 06 20 fe ff <- ACW\n"),
    (["send-data", "5", "01c0"], 0, "DONE\ntrace: -> 05 02 01 c0 <- ACK\n"),
    (["ask-byte", "5", "9"], 1, "signal NOD: Required data are not ready\ntrace: -> 05 09 <- NOD\n"),
    (["ask-byte", "6", "1"], 1, "signal ACN: This command does not exist\ntrace: -> 06 01 <- ACN\n"),
    (["ask-word", "5", "1"], 1, "signal EER: General exchange error\ntrace: -> 05 01 <- [05 01] 2a\n"
                                "a 1-byte reply to a word ask, which takes 2 bytes\n"),
    (["ask-byte", "7", "1"], 1, "signal DSC: Module doesn't respond\ntrace: -> 07 01 <- DSC\n"
                                "no answer within 10 ms\n"),
    (["send", "5", "1"], 1, "signal EER: General exchange error\ntrace: -> 05 01 <- [05 01] 2a\n"
                            "a data reply of 1 byte to a command, which takes a signal code\n"),
    # Numbers are decimal even with a leading zero, or hex after 0x.
    (["ask-byte", "05", "01"], 0, "42 (0x2a)\ntrace: -> 05 01 <- [05 01] 2a\n"),
    (["ask-byte", "0x05", "0X01"], 0, "42 (0x2a)\ntrace: -> 05 01 <- [05 01] 2a\n"),
    (["ask-byte", "010", "1"], 1, "signal DSC: Module doesn't respond\ntrace: -> 0a 01 <- DSC\n"
                                  "no answer within 10 ms\n"),
    (["ask-byte", "08", "09"], 1, "signal DSC: Module doesn't respond\ntrace: -> 08 09 <- DSC\n"
                                  "no answer within 10 ms\n"),
    (["send-word", "06", "032", "-0x02"], 0, "BUSY\ntrace: -> 06 20 fe ff <- ACW\n"),
    # The emulator's number forms too: 0o octal, 0b binary, _ between digits.
    (["ask-byte", "0o5", "0b1"], 0, "42 (0x2a)\ntrace: -> 05 01 <- [05 01] 2a\n"),
    (["ask-word", "0_5", "1_6"], 0, "4660 (0x1234)\ntrace: -> 05 10 <- [05 10] 34 12\n"),
    (["ask-raw", "0x05", "0x01"], 0, "1 byte: 2a\ntrace: -> 05 01 <- [05 01] 2a\n"),
]


@pytest.mark.platform
@pytest.mark.parametrize(("args", "status", "output"), EXCHANGES, ids=[" ".join(a) for a, _, _ in EXCHANGES])
def test_one_exchange(bus: str, args: list[str], status: int, output: str) -> None:
    result = probe(bus, "115", *args)
    assert (result.returncode, result.stdout, result.stderr) == (status, output, "")


# What the module answers, as the probe reports it: the result, the trace, and
# a line in words where the trace alone shows nothing or a mere "DSC"/"EER".
REPLIES = [
    ("short", {"raw": "00 00 c0"}, ["ask-data", "5", "4"],
     "signal EER: General exchange error\ntrace: -> 05 04 <-\n"
     "a reply frame of 2 bytes, too short for its header and check byte\n"),
    ("short-raw", {"raw": "00 c0"}, ["ask-raw", "0504"],
     "signal EER: General exchange error\ntrace: -> 05 04 <-\n"
     "a reply frame of 1 byte, too short for its header and check byte\n"),
    ("short-word", {"raw": "00 00 c0"}, ["ask-word", "5", "4"],
     "signal EER: General exchange error\ntrace: -> 05 04 <-\n"
     "a reply frame of 2 bytes, too short for its header and check byte\n"),
    ("no-payload", {"data": ""}, ["ask-word", "5", "4"],
     "signal EER: General exchange error\ntrace: -> 05 04 <- [05 04]\na reply with no payload: the request's own bytes "
     "came back, as through an adapter that echoes what it sends (riraro-probe DEVICE doctor --bus checks)\n"),
    ("no-payload-data", {"data": ""}, ["ask-data", "5", "4"],
     "0 bytes\ntrace: -> 05 04 <- [05 04]\na reply with no payload\n"),
    ("bad-check", {"raw": "05 04 2a 00 c0"}, ["ask-byte", "5", "4"],
     "signal EER: General exchange error\ntrace: -> 05 04 <- EER\n"
     "a reply frame with a wrong check byte, or 128 bytes without an END\n"),
    ("unknown-code", {"signal": 0x81}, ["send", "5", "4"],
     "signal EER: General exchange error\ntrace: -> 05 04 <- EER\n"
     "the signal code 0x81, which is not a known code\n"),
    ("sent-eer", {"signal": "EER"}, ["send", "5", "4"],
     "signal EER: General exchange error\ntrace: -> 05 04 <- EER\n"
     "the module sent the code 0x83 (EER) itself\n"),
    ("sent-dsc", {"signal": "DSC"}, ["ask-long", "5", "4"],
     "signal DSC: Module doesn't respond\ntrace: -> 05 04 <- DSC\n"
     "the module sent the code 0x84 (DSC) itself\n"),
    ("long-block", {"data": "00" * 32}, ["ask-data", "5", "4"],
     "signal EER: General exchange error\ntrace: -> 05 04 <- [05 04] " + " ".join(["00"] * 32) + "\n"
     "a 32-byte reply, longer than the 31 bytes a data ask takes\n"),
    ("nod", {"signal": "NOD"}, ["ask-byte", "5", "4"],
     "signal NOD: Required data are not ready\ntrace: -> 05 04 <- NOD\n"),
]


@pytest.mark.parametrize(("step", "args", "output"), [r[1:] for r in REPLIES], ids=[r[0] for r in REPLIES])
def test_what_the_module_answered(scripted_emulator: Any, step: dict[str, Any], args: list[str],
                                  output: str) -> None:
    scripted_emulator.script(step)
    result = probe(scripted_emulator.device, "115", *args)
    assert (result.returncode, result.stdout, result.stderr) == (1 if "signal" in output else 0, output, "")


# A reply that started and did not end is told from silence.
UNFINISHED = [
    ("broke-off", {"raw": ["05 10", "34 12 3f c0"], "gap_ms": 15}, 2),
    ("never-ended", {"raw": "05 10 34"}, 3),
]


@pytest.mark.parametrize(("step", "count"), [u[1:] for u in UNFINISHED], ids=[u[0] for u in UNFINISHED])
def test_a_reply_that_did_not_end_is_not_silence(scripted_emulator: Any, step: dict[str, Any], count: int) -> None:
    for _ in range(5):
        scripted_emulator.script(step)
        result = probe(scripted_emulator.device, "115", "ask-word", "5", "16")
        if "no answer within 10 ms" not in result.stdout:
            break  # else a busy machine delayed even the reply's start
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "signal DSC: Module doesn't respond\ntrace: -> 05 10 <- DSC\n"
           f"a reply that did not end: {count} bytes of a frame came, and no END within 10 ms after them "
           "(it broke off, or came in pieces too far apart)\n", "")


def test_scan_lists_every_address_that_answers() -> None:
    # As a user would run it: the emulator starts the probe on its device.
    result = subprocess.run(
        [str(Path(sys.executable).with_name("riraro-emulator")), "--config", str(CONFIG),
         "--run", "--", str(PROBE), "{device}", "115", "scan", "1"],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("address 5: data, 1 byte: 2a\n"
                             "address 6: signal 0xb4 ACN: This command does not exist\n"
                             "2 addresses answered command 1\n")


@pytest.mark.parametrize("delay_ms", [25, 1000])
def test_scan_names_a_slow_module_at_its_own_address(delay_ms: int) -> None:
    # Module 7 answers 25 ms (or a second) after each request, after the 10
    # ms wait: its answer arrives while a later address is asked (some fifty
    # addresses later). It is never shown as that address's answer; the scan
    # says that address 7 answered late.
    result = subprocess.run(
        [str(Path(sys.executable).with_name("riraro-emulator")), "--module", "7", "--byte", "1=42",
         "--delay-ms", str(delay_ms), "--run", "--", str(PROBE), "{device}", "115", "scan", "1"],
        capture_output=True, text=True, timeout=180)
    lines = result.stdout.splitlines()
    assert [line for line in lines if line.startswith("address ")] == [lines[0]], result.stdout
    assert re.fullmatch(r"address 7: answered after the wait, (\d+) ms after the request "
                        r"\(too late for its call\)", lines[0]), result.stdout
    # The library times from when its request has drained; the emulator's
    # 25 ms start when it has read the request, which on a busy machine can
    # come a few ms before the library has taken that time: 24 ms was seen.
    assert delay_ms - 5 <= int(re.findall(r"\d+", lines[0])[1]) < delay_ms + 1000


def test_stream_ends_with_the_line_failure_status_when_the_line_hangs_up(spawn_emulator: Any) -> None:
    emulator = spawn_emulator("--stream", "--tag", "5", "--rate", "200", "--samples", "2", "--count", "3")
    reader = subprocess.Popen([str(PROBE), emulator.device, "115", "stream"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert reader.stdout is not None
        assert reader.stdout.readline() == "streamed frames until Ctrl-C\n"
        assert reader.stdout.readline() == "frame 0 tag 5: 0 1\n"
        emulator.stop()  # the far side of the line goes away
        _, errors = reader.communicate(timeout=30)
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait()
    assert reader.returncode == 3
    assert errors == f"riraro-probe: {emulator.device}: Unexpected end of file\n"


def test_scan_where_nothing_answers_exits_1(spawn_emulator: Any) -> None:
    emulator = spawn_emulator()
    result = probe(emulator.device, "115", "scan", "1")
    assert (result.returncode, result.stdout, result.stderr) == (1, "0 addresses answered command 1\n", "")


def test_ctrl_c_ends_a_scan_with_its_summary(spawn_emulator: Any) -> None:
    # Every address but 3 is silent, so the scan takes seconds (two 10 ms
    # waits per address); Ctrl-C comes in the middle of one of them.
    emulator = spawn_emulator("--module", "3", "--byte", "1=42")
    scan = subprocess.Popen([str(PROBE), emulator.device, "115", "scan", "1"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert scan.stdout is not None
        assert scan.stdout.readline() == "address 3: data, 1 byte: 2a\n"
        scan.send_signal(signal.SIGINT)
        rest, errors = scan.communicate(timeout=30)
    finally:
        if scan.poll() is None:
            scan.kill()
            scan.wait()
    assert (scan.returncode, errors) == (1, "")
    interrupted, summary = rest.splitlines()
    last = int(re.fullmatch(r"interrupted: addresses 0 to (\d+) asked", interrupted).group(1))
    assert 3 <= last < 255
    assert summary == "1 address answered command 1"


def test_stream_prints_frames_until_ctrl_c(spawn_emulator: Any) -> None:
    emulator = spawn_emulator("--stream", "--tag", "5", "--rate", "200", "--samples", "2",
                              "--count", "12", "--drop-every", "5")
    reader = subprocess.Popen([str(PROBE), emulator.device, "115", "stream"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert reader.stdout is not None
        assert reader.stdout.readline() == "streamed frames until Ctrl-C\n"
        lines = [reader.stdout.readline() for _ in range(5)]
        reader.send_signal(signal.SIGINT)
        rest, errors = reader.communicate(timeout=30)
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait()
    assert reader.returncode == 0, errors
    # Frames 0 to 3 (ramp samples 0..7), then the fifth left out by the emulator.
    assert lines == ["frame 0 tag 5: 0 1\n", "frame 1 tag 5: 2 3\n", "frame 2 tag 5: 4 5\n",
                     "frame 3 tag 5: 6 7\n", "1 frame lost\n"]
    assert rest.splitlines()[-1].endswith("lost, 0 failed their check")


ERRORS = [
    (["/nonexistent/ttyUSB0", "115", "ask-byte", "5", "1"], 3,
     f"riraro-probe: /nonexistent/ttyUSB0: {os.strerror(2)}\n"),
    (["/dev/null", "115", "ask-byte", "5", "1"], 3,
     "riraro-probe: /dev/null: Device file is neither tty nor legacy rs485 device\n"),
    # Usage errors are reported before the device is opened.
    (["/nonexistent/ttyUSB0", "115200", "ask-byte", "5", "1"], 2,
     "riraro-probe: RATE is in kbit/s: 115, 230, 460 or 921 (115 means 115200 baud; a rate near one of them is taken as it), not 115200\n"),
    (["/nonexistent/ttyUSB0", "115", "ask-byte", "256", "1"], 2,
     'riraro-probe: ADDRESS must be a number from 0 to 255, not "256"\n'),
    (["/nonexistent/ttyUSB0", "115", "send-byte", "5", "1"], 2,
     "riraro-probe: expected ADDRESS COMMAND ARG (-128..255)\n"),
    (["/nonexistent/ttyUSB0", "115", "ask-raw", "0"], 2,
     "riraro-probe: bytes must be pairs of hex digits, e.g. 05 10 or 0510\n"),
    # Messages name what the user typed, and every rate the library does
    # not take is a usage error.
    (["/nonexistent/ttyUSB0", "115", "ask-raw", "0x05", "zz"], 2,
     'riraro-probe: bytes must be pairs of hex digits, e.g. 05 10 or 0510, not "zz"\n'),
    (["/nonexistent/ttyUSB0", "115", "ask-raw", "0x0x05"], 2,
     'riraro-probe: bytes must be pairs of hex digits, e.g. 05 10 or 0510, not "0x0x05"\n'),
    (["/nonexistent/ttyUSB0", "115", "send-data", "5", "0x1"], 2,
     "riraro-probe: bytes must be pairs of hex digits, e.g. 05 10 or 0510\n"),
    (["/nonexistent/ttyUSB0", "300", "ask-byte", "5", "1"], 2,
     "riraro-probe: RATE is in kbit/s: 115, 230, 460 or 921 (115 means 115200 baud; a rate near one of them is taken as it), not 300\n"),
    (["/nonexistent/ttyUSB0", "fast", "ask-byte", "5", "1"], 2,
     "riraro-probe: RATE is in kbit/s: 115, 230, 460 or 921 (115 means 115200 baud; a rate near one of them is taken as it), not fast\n"),
    (["/nonexistent/ttyUSB0", "-115", "ask-byte", "5", "1"], 2,
     "riraro-probe: RATE is in kbit/s: 115, 230, 460 or 921 (115 means 115200 baud; a rate near one of them is taken as it), not -115\n"),
    (["", "115", "ask-byte", "5", "1"], 2,
     "riraro-probe: DEVICE is empty: give the serial device, e.g. /dev/ttyUSB0\n"),
    (["/nonexistent/ttyUSB0", "115", "ask-byte", "5", "1x"], 2,
     'riraro-probe: COMMAND must be a number from 0 to 255, not "1x"\n'),
    (["/nonexistent/ttyUSB0", "115", "ask-byte", "0x", "1"], 2,
     'riraro-probe: ADDRESS must be a number from 0 to 255, not "0x"\n'),
]


@pytest.mark.parametrize(("args", "status", "message"), ERRORS, ids=[str(i) for i in range(len(ERRORS))])
def test_errors_go_to_stderr_with_the_device_and_a_status(args: list[str], status: int, message: str) -> None:
    result = probe(*args)
    assert (result.returncode, result.stdout, result.stderr) == (status, "", message)


@pytest.mark.parametrize(("args", "error"), [
    (["{bus}", "115", "ask-nothing"], 'unknown operation "ask-nothing"'),
    (["-V"], "unknown option -V"),
    (["{bus}", "115"], "expected DEVICE RATE OPERATION [OPERANDS], DEVICE doctor or DEVICE rs485"),
    (["{bus}", "doctor", "--fast"], 'doctor takes --bus, --rate RATE and --command ID, not "--fast"'),
    (["{bus}", "rs485", "maybe"], 'rs485 takes on or off, not "maybe"'),
    (["{bus}", "rs485", "off", "--rx-during-tx"], "rs485 off takes no flags"),
    (["{bus}", "rs485", "on", "--delay-after"], "--delay-after needs a number of milliseconds"),
], ids=["operation", "option", "too-few", "doctor-option", "rs485-word", "rs485-off-flag", "rs485-delay"])
def test_a_usage_error_says_what_was_wrong(bus: str, args: list[str], error: str) -> None:
    # One line naming the mistake (and for the operations, where to look), never the whole help.
    result = probe(*[bus if a == "{bus}" else a for a in args])
    assert (result.returncode, result.stdout) == (2, "")
    pointer = "riraro-probe --help shows the usage\n" if error.startswith(("unknown", "expected")) else ""
    assert result.stderr == f"riraro-probe: {error}\n{pointer}"


def test_help() -> None:
    result = probe("--help")
    assert result.returncode == 0
    assert result.stdout.startswith("usage: riraro-probe DEVICE RATE OPERATION [OPERANDS]")
    for operation in ("ask-byte", "ask-word", "ask-long", "ask-data", "ask-raw", "send", "send-byte",
                      "send-word", "send-data", "scan", "stream"):
        assert f"\n  {operation} " in result.stdout


@pytest.mark.parametrize("command", [[str(PROBE)], [str(PROBE.with_name("riraro-emulator"))]],
                         ids=["riraro-probe", "riraro-emulator"])
def test_version(command: list[str]) -> None:
    # Both commands give the version of the distribution they came with.
    result = subprocess.run([*command, "--version"], capture_output=True, text=True, timeout=60)
    name = Path(command[0]).name
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{name} {metadata.version('riraro')}\n", "")

"""riraro-probe DEVICE doctor and DEVICE rs485 against the module emulator on
a pseudo-terminal: a healthy line, and each fault of the line the emulator
models (an adapter that echoes, modules at another rate, answers after the
wait, no module at all); what the doctor says beside a verdict (the rate to
use, a slow module, a bus it did not check, a path that is no port, another
process taking replies, Ctrl-C); a scan that sees late signals."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest
from riraro_emulator import BusFactory

ROOT = Path(__file__).resolve().parents[2]
PROBE = Path(sys.executable).with_name("riraro-probe")
EMULATOR = Path(sys.executable).with_name("riraro-emulator")
CONFIG = ROOT / "examples" / "emulator.json"

LATE = "came after the 10 ms wait"
PORT_CHECKS = ("path", "permission", "holders", "console", "latency", "rs485")


def run_probe(options: list[str], *args: str) -> subprocess.CompletedProcess[str]:
    """The probe started by the emulator on its device, as a user would."""
    return subprocess.run([str(EMULATOR), *options, "--run", "--", str(PROBE), "{device}", *args],
                          capture_output=True, text=True, timeout=120)


def doctor(options: list[str], *args: str, late: bool | None = False) -> subprocess.CompletedProcess[str]:
    """A doctor run whose bus answers in time (`late` False) or after the
    wait (True; None: either). On a busy machine an answer meant to be in
    time can come late, and one meant to come in the wait for a quiet line
    can come after it, into the next address's call: such an attempt shows
    nothing."""
    for _ in range(5):
        result = run_probe(options, "doctor", *args)
        if late is None or late == (LATE in result.stdout or "answered after the 10 ms wait" in result.stdout):
            return result
    pytest.fail(f"every attempt starved: {result.stdout}")


def checks(output: str) -> dict[str, str]:
    """Each check's line: its verdict and what it found, by the check's name."""
    return {m.group(1): m.group(2) for m in re.finditer(r"^(\w+): +(.*)$", output, re.MULTILINE)}


def test_a_healthy_line_has_nothing_wrong() -> None:
    result = doctor(["--config", str(CONFIG)], "--bus")
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    found = checks(result.stdout)
    assert list(found) == [*PORT_CHECKS, "bus"]
    assert re.fullmatch(r"ok +/dev/pts/\d+: a pseudo-terminal \(no kernel driver.*", found["path"])
    assert found["permission"] == "ok    opened for reading and writing, a terminal"
    # The emulator, which holds the pseudo-terminal's master, is named as the
    # line's far side: no fault.
    assert re.fullmatch(r"ok +no other process has it open; the line's far side: \S+ \(pid \d+\).*",
                        found["holders"])
    assert found["console"] == "ok    not the kernel's console"
    assert found["latency"].startswith("ok    no latency timer")
    assert found["rs485"].startswith("ok    not an RS-485-capable port")
    assert found["bus"] == "ok    2 addresses answered command 1 at 115 kbit/s, all in time"
    assert "  address 5: data, 1 byte: 2a\n  address 6: signal 0xb4 ACN: This command does not exist\n" \
        in result.stdout
    assert result.stdout.endswith("\nnothing wrong found\n")


# Each fault the emulator rehearses, and the doctor's finding and fix for it.
FAULTS = [
    ("late-signal", ["--module", "6", "--send", "32", "--delay-ms", "15"], ["--bus", "--command", "32"],
     r"FAULT 1 answer came after the 10 ms wait, up to (\d+) ms after the request; fix: set the adapter's "
     r"latency timer to 1.*"),
    ("echo", ["--config", str(CONFIG), "--echo"], ["--bus"],
     r"FAULT each request came back as an echo \(\d{3} addresses answered with their own request\).*"
     r"; fix: turn the adapter's echo off.*"),
    ("wrong-rate", ["--config", str(CONFIG), "--bus-rate", "230"], ["--bus"],
     r"FAULT 2 addresses answered NAK \(a broken request\) at 115 kbit/s, and at 230 kbit/s they answer: the "
     r"modules run at 230; fix: open the line at 230 \(RS485\(device, 230\), riraro-probe DEVICE 230 \.\.\.\), "
     r"or set the modules to 115"),
    ("nothing-answers", [], ["--bus"],
     r"FAULT no address answered command 1 at 115 kbit/s; fix: check the direction switching.*"
     r"the rate: try --rate 230, 460 or 921"),
]


@pytest.mark.parametrize(("options", "args", "finding"), [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_a_fault_on_the_bus_is_named_with_its_fix(options: list[str], args: list[str], finding: str) -> None:
    result = doctor(options, *args, late=True if "--delay-ms" in options else None)
    assert (result.returncode, result.stderr) == (1, ""), result.stdout
    found = checks(result.stdout)
    assert re.fullmatch(finding, found["bus"]), result.stdout
    assert all(found[check].startswith("ok ") for check in PORT_CHECKS)
    assert result.stdout.endswith("\n1 thing wrong\n")


def test_an_address_that_answers_twice_is_named(tmp_path: Path) -> None:
    # Module 5 sends its data answer twice, module 6 its ACK, the copy 1 ms
    # after the first (two modules at one address, a repeater).
    from riraro_emulator import data_frame

    twice = {5: [data_frame(b"\x05\x01", b"\x2a").hex()] * 2, 6: ["87c0"] * 2}
    script = tmp_path / "twice.json"
    script.write_text(json.dumps([{"raw": twice[a], "gap_ms": 1} if a in twice else {"silent": True}
                                  for a in range(256)]))
    result = doctor(["--script", str(script)], "--bus", late=None)
    assert (result.returncode, result.stderr) == (1, ""), result.stdout
    # A copy is reported once it has come: after the next address's answer, or before it.
    twice_text = "answered twice: two modules at this address, or a module that answers twice"
    listed = [line.strip() for line in result.stdout.splitlines() if line.startswith("  address")]
    assert sorted(listed) == ["address 5: " + twice_text, "address 5: data, 1 byte: 2a",
                              "address 6: " + twice_text, "address 6: signal 0x87 ACK: Successful data transmission"]
    assert re.fullmatch(r"FAULT 2 addresses answered twice: two modules at one address, or a module that answers "
                        r"twice.*; fix: give each module an address of its own.*", checks(result.stdout)["bus"])


def test_the_right_rate_passes_where_another_gets_nak() -> None:
    result = doctor(["--config", str(CONFIG), "--bus-rate", "230"], "--bus", "--rate", "230")
    assert result.returncode == 0, result.stdout
    assert checks(result.stdout)["bus"] == "ok    2 addresses answered command 1 at 230 kbit/s, all in time"


# What the doctor says beside its verdict: the rate to use and never the one
# in use, a module that is slow where the others answer in time, a bus it
# did not check. Each case: the emulator's options, the doctor's, whether
# the answers come late, the bus line, the last line and the exit status.
BESIDE = [
    ("rate-in-use", ["--config", str(CONFIG), "--bus-rate", "115"], ["--bus", "--rate", "230"], False,
     r"FAULT 2 addresses answered NAK \(a broken request\) at 230 kbit/s, and at 115 kbit/s they answer: the "
     r"modules run at 115; fix: open the line at 115 \(RS485\(device, 115\), riraro-probe DEVICE 115 \.\.\.\), "
     r"or set the modules to 230",
     "1 thing wrong", 1),
    ("nothing-at-the-rate-in-use", [], ["--bus", "--rate", "230"], None,
     r"FAULT no address answered command 1 at 230 kbit/s; fix: .*the rate: try --rate 115, 460 or 921",
     "1 thing wrong", 1),
    ("one-slow-module", ["--module", "5", "--byte", "1=4", "--module", "6", "--byte", "1=5", "--delay-ms", "15"],
     ["--bus"], True,
     r"FAULT address 6 answered after the 10 ms wait, up to (\d+) ms after the request, while address 5 answered "
     r"in time: that module is slow to answer, not the line or the adapter; fix: look at what delays that "
     r"module's answer .*",
     "1 thing wrong", 1),
    ("bus-not-checked", ["--config", str(CONFIG)], [], None,
     r"note  not checked: riraro-probe /dev/pts/\d+ doctor --bus asks every address command 1 at 115 kbit/s "
     r"\(about 5 s\), and names a wrong rate, late answers and an echo",
     "nothing wrong found with the port; the bus was not checked", 0),
]


@pytest.mark.parametrize(("options", "args", "late", "bus", "last", "status"), [b[1:] for b in BESIDE],
                         ids=[b[0] for b in BESIDE])
def test_what_the_doctor_says_beside_its_verdict(options: list[str], args: list[str], late: bool | None, bus: str,
                                                 last: str, status: int) -> None:
    result = doctor(options, *args, late=late)
    assert (result.returncode, result.stderr) == (status, ""), result.stdout
    lines = result.stdout.splitlines()
    assert [line for line in lines if line.startswith("bus:")] == [lines[-2]], result.stdout
    assert re.fullmatch(bus, checks(result.stdout)["bus"]), result.stdout
    assert lines[-1] == last


# A path that is no serial port: the fault, and none of the checks of a port
# after it (/dev/null is open in most other processes).
@pytest.mark.parametrize(("device", "lines"), [
    ("/nonexistent/ttyUSB9", [r"path: +FAULT /nonexistent/ttyUSB9: No such file or directory; fix: plug .*"]),
    ("/dev/null", [r"path: +ok +/dev/null: no driver found in /sys for it",
                   r"permission: +FAULT +opened, but it is not a terminal, so not a serial port; fix: give the "
                   r"serial device, e.g. /dev/ttyUSB0"]),
    ("/etc/hostname", [r"path: +FAULT /etc/hostname is not a character device, so not a serial port; fix: .*"]),
], ids=["missing", "not-a-terminal", "a-file"])
def test_a_device_it_cannot_use_exits_3(device: str, lines: list[str]) -> None:
    result = subprocess.run([str(PROBE), device, "doctor", "--bus"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 3, result.stdout
    *found, last = result.stdout.splitlines()
    assert len(found) == len(lines), result.stdout
    for line, pattern in zip(found, lines):
        assert re.fullmatch(pattern, line), result.stdout
    assert last == "1 thing wrong"


# A signal that comes after the wait names no request; the scan reports it
# at the address whose request was left unanswered, the last one too.
@pytest.mark.parametrize("address", ["6", "255"])
def test_scan_reports_a_late_signal(address: str) -> None:
    for _ in range(5):
        result = run_probe(["--module", address, "--send", "32", "--delay-ms", "15"], "115", "scan", "32")
        if "after the wait" in result.stdout:
            break  # else the machine was too busy: the signal came only into the next address's call
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    late, summary = result.stdout.splitlines()
    match = re.fullmatch(rf"address {address}: answered after the wait \(a signal, (\d+) ms after the request\)",
                         late)
    assert match, result.stdout
    assert 15 <= int(match.group(1)) < 1000
    assert summary == "1 address answered command 32"


NOT_CAPABLE = ("not an RS-485-capable port: the kernel does not switch the direction here; the adapter or "
               "transceiver does it itself")


def test_rs485_reads_a_pseudo_terminal_as_the_doctor_does(register_emulator: Any) -> None:
    device = register_emulator.device
    read = subprocess.run([str(PROBE), device, "rs485"], capture_output=True, text=True, timeout=60)
    assert (read.returncode, read.stdout, read.stderr) == (0, f"rs485 {NOT_CAPABLE}\n", "")
    diagnosis = subprocess.run([str(PROBE), device, "doctor"], capture_output=True, text=True, timeout=60)
    assert checks(diagnosis.stdout)["rs485"] == f"ok    {NOT_CAPABLE}"


@pytest.mark.parametrize("args", [["on"], ["on", "--delay-after", "2", "--rx-during-tx"], ["off"]],
                         ids=["on", "on-flags", "off"])
def test_rs485_has_no_mode_to_set_on_a_pseudo_terminal(register_emulator: Any, args: list[str]) -> None:
    result = subprocess.run([str(PROBE), register_emulator.device, "rs485", *args], capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"riraro-probe: {register_emulator.device}: not an RS-485-capable port, so it has no mode to set: "
               "the kernel does not switch the direction here; the adapter or transceiver does it itself\n")


def test_the_emulator_refuses_a_bus_rate_it_cannot_model() -> None:
    result = subprocess.run([str(EMULATOR), "--bus-rate", "300"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "--bus-rate 300: use 115, 230, 460 or 921" in result.stderr


def test_another_holder_of_the_device_is_named(register_emulator: Any) -> None:
    # This process holds the device as another program would; the emulator,
    # holding the master, is the line's far side, which is no fault.
    fd = os.open(register_emulator.device, os.O_RDWR | os.O_NOCTTY)
    try:
        result = subprocess.run([str(PROBE), register_emulator.device, "doctor"], capture_output=True, text=True,
                                timeout=60)
    finally:
        os.close(fd)
    assert result.returncode == 1, result.stdout
    holders = checks(result.stdout)["holders"]
    assert re.fullmatch(rf"FAULT also open in \S+ \(pid {os.getpid()}\); the line's far side: \S+ \(pid \d+\)"
                        rf"(?: \(.*\))?; fix: \S+: end it, or close the port in it", holders), holders
    assert result.stdout.endswith("\n1 thing wrong\n")


def test_a_process_taking_replies_makes_the_bus_finding_doubtful(emulated_bus: BusFactory) -> None:
    # A cat on the device reads what it can of the replies: the scan may
    # miss a module, and its finding says why instead of "ok".
    bus = emulated_bus(CONFIG)
    with subprocess.Popen(["cat", bus.device], stdout=subprocess.DEVNULL) as cat:
        try:
            result = subprocess.run([str(PROBE), bus.device, "doctor", "--bus"], capture_output=True, text=True,
                                    timeout=120)
        finally:
            cat.kill()
    assert result.returncode == 1, result.stdout
    found = checks(result.stdout)
    assert re.match(rf"FAULT also open in cat \(pid {cat.pid}\)", found["holders"]), result.stdout
    assert re.fullmatch(rf"(note |FAULT).*; cat \(pid {cat.pid}\) also has the device open \(see holders\) and "
                        r"may have taken replies, so a module can be missing here: end it and run the doctor "
                        r"again(; fix: .*)?", found["bus"]), result.stdout


# Every address answers, so the addresses listed are the ones asked.
EVERY_ADDRESS = {"modules": [{"address": a, "byte": {"1": a}, "delay_ms": 2} for a in range(256)]}


def test_ctrl_c_during_the_bus_check_counts_what_was_asked(emulated_bus: BusFactory) -> None:
    bus = emulated_bus(EVERY_ADDRESS)
    for _ in range(5):
        with subprocess.Popen([str(PROBE), bus.device, "doctor", "--bus"], stdout=subprocess.PIPE,
                              text=True) as run:
            assert run.stdout is not None
            before = [run.stdout.readline() for _ in PORT_CHECKS]
            time.sleep(0.3)
            run.send_signal(signal.SIGINT)
            output = "".join(before) + run.stdout.read()
        if "after the wait" not in output and "interrupted" in output:
            break  # else the machine was too busy to show it: an answer came late, or the scan ended first
    assert run.returncode == 1, output
    listed = [int(m) for m in re.findall(r"^  address (\d+): data, 1 byte", output, re.M)]
    assert listed and listed == list(range(len(listed))), output
    match = re.fullmatch(r"note  interrupted: addresses 0 to (\d+) asked, (\d+) answered command 1 at 115 kbit/s",
                         checks(output)["bus"])
    assert match, output
    assert (int(match[1]), int(match[2])) == (listed[-1], len(listed)), output
    assert output.endswith("\nnothing wrong found before the bus check was interrupted\n"), output

"""riraro-emulator --proxy: the emulator stands in for the real device
behind the proxy, the module talks through the proxy's pseudo-terminal.
What the module gets and what the device receives must be exactly what a
direct run gives; the proxy's trace describes each exchange."""

from __future__ import annotations

import errno
import os
import subprocess
import sys
import termios
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import riraro
from riraro_emulator import EmulatedBus, request_frame

PROXY = [sys.executable, "-m", "riraro_emulator", "--proxy"]

BUS = {"modules": [
    {"address": 5, "byte": {"1": 42}, "word": {"16": 4660}, "long": {"3": -2},
     "data": {"4": "48656c6c6f", "8": "c0db01"}, "not_ready": [9], "send": [32], "accept_data": True},
    {"address": 6, "busy": True, "send": [32]},
]}

# (call, what a direct run gives, what the proxy's trace says about it)
CALLS: list[tuple[tuple[Any, ...], Any, str]] = [
    (("askByte", 5, 1), 42, "payload 2a, check ok"),
    (("askWord", 5, 16), 4660, "payload 34 12, check ok"),
    (("askLong", 5, 3), -2, "payload fe ff ff, check ok"),
    (("askData", 5, 4), b"Hello", "payload 48 65 6c 6c 6f, check ok"),
    (("askData", 5, 8), b"\xc0\xdb\x01", "payload c0 db 01, check ok"),
    (("askData", 5, 9), b"", "signal NOD"),
    (("sendSimpleCommand", 5, 32), riraro.RS485.DONE, "signal ACK"),
    (("sendByteCommand", 5, 1, 0xC0), riraro.RS485.DONE, "request 05 01 c0, check ok"),
    (("askByte", 5, 1), 0xC0, "payload c0, check ok"),
    (("sendData", 5, b"\x01\x02\x03"), riraro.RS485.DONE, "request 05 03 01 02 03, check ok"),
    (("sendSimpleCommand", 6, 32), riraro.RS485.BUSY, "signal ACW"),
    (("askByte", 5, 99), "ACN", "signal ACN"),
    (("askByte", 7, 1), "DSC", "no reply"),
]

# Replies a module gets wrong, in scripted mode: split, bad check byte,
# an unknown signal code, a frame too short for a payload, silence.
STEPS: list[tuple[dict[str, Any], Any, str]] = [
    ({"raw": ["05 10", "2a 41 c0"], "gap_ms": 3}, b"\x2a", "payload 2a, check ok"),
    ({"raw": "05 10 2a 00 c0"}, "EER", "check byte wrong (the host reports EER)"),
    ({"raw": "81 c0"}, "EER", "signal 81, an unknown code"),
    ({"raw": "c0 c0 87 c0"}, "ACK", "signal ACK"),
    ({"silent": True}, "DSC", "no reply"),
]


def outcome(link: Any, method: str, *args: Any) -> Any:
    try:
        return getattr(link, method)(*args)
    except riraro.ErrSignal as error:
        return str(error)


class Proxy:
    """A proxy process in front of `device`; its trace goes to a file."""

    def __init__(self, device: str, trace: Path, *options: str):
        self.trace = trace
        with open(trace, "w") as err:
            self.proc = subprocess.Popen([*PROXY, device, *options], stdout=subprocess.PIPE,
                                         stderr=err, text=True)
        assert self.proc.stdout is not None
        self.device = self.proc.stdout.readline().strip()

    def stop(self) -> str:
        """End the proxy as a user does (Ctrl-C); its trace."""
        if self.proc.poll() is None:
            self.proc.send_signal(2)
        assert self.proc.wait(timeout=30) == 0
        assert self.proc.stdout is not None
        self.proc.stdout.close()
        return self.trace.read_text()


@pytest.fixture
def proxy(tmp_path: Path) -> Iterator[Callable[..., Proxy]]:
    started: list[Proxy] = []

    def start(device: str, *options: str) -> Proxy:
        started.append(Proxy(device, tmp_path / f"trace{len(started)}.txt", *options))
        return started[-1]

    yield start
    for each in started:
        if each.proc.poll() is None:
            each.proc.kill()
            each.proc.wait()
        if each.proc.stdout is not None:
            each.proc.stdout.close()


def register_run(bus: EmulatedBus, device: str) -> tuple[list[Any], list[bytes]]:
    link = riraro.RS485(device, 115)
    results = [outcome(link, *call) for call, _, _ in CALLS]
    del link
    return results, bus.frames(len(CALLS))


def test_register_mode_through_the_proxy_is_a_direct_run(
        emulated_bus: Callable[..., EmulatedBus], proxy: Callable[..., Proxy]) -> None:
    # Each run on a bus of its own, since commands change registers.
    for _ in range(5):
        direct, direct_frames = register_run(bus := emulated_bus(BUS), bus.device)
        if direct == [expected for _, expected, _ in CALLS]:
            break  # else a reply missed the 10 ms wait on a busy machine: again
    else:
        pytest.fail(f"no direct run got the expected results: {direct}")
    for _ in range(5):
        bus = emulated_bus(BUS)
        through = proxy(bus.device, "--rate", "115")
        proxied, proxied_frames = register_run(bus, through.device)
        trace = through.stop()
        if proxied == direct:
            break
    assert proxied == direct
    assert proxied_frames == direct_frames
    assert direct_frames[0] == request_frame(b"\x05\x01")
    lines = trace.splitlines()
    assert lines[0] == f"proxy: forwarding {through.device} to {bus.device} at 115200 baud"
    exchanges = lines[1:]
    assert len(exchanges) == len(CALLS)
    for line, frame, (call, _, said) in zip(exchanges, proxied_frames, CALLS):
        assert line.startswith(f"proxy: -> {frame.hex(' ')} ("), (call, line)
        assert said in line, (call, line)


def test_misbehaving_replies_through_the_proxy(
        emulated_bus: Callable[..., EmulatedBus], proxy: Callable[..., Proxy], tmp_path: Path) -> None:
    record = tmp_path / "record.txt"
    for _ in range(5):
        bus = emulated_bus()
        through = proxy(bus.device, "--record", str(record))
        results = []
        for step, _, _ in STEPS:
            bus.script(step)
            link = riraro.RS485(through.device, 115)
            results.append(outcome(link, "askData", 5, 16))
            del link
        trace = through.stop()
        if results == [expected for _, expected, _ in STEPS]:
            break
        record.unlink()
    assert results == [expected for _, expected, _ in STEPS]
    frame = request_frame(b"\x05\x10")
    assert record.read_text().splitlines() == [frame.hex(" ")] * len(STEPS)
    exchanges = trace.splitlines()[1:]
    assert len(exchanges) == len(STEPS)
    for line, (step, _, said) in zip(exchanges, STEPS):
        assert said in line, (step, line)
    # The END bytes ahead of a reply are shown as the host skips them.
    assert "<- 87 c0 (signal ACK)" in exchanges[3]


@pytest.mark.parametrize(("rate", "speed"), [
    ("115", termios.B115200), ("172", termios.B115200), ("230", termios.B230400),
    ("288", termios.B230400), ("460", termios.B460800), ("921", termios.B921600),
    ("979", termios.B921600),
])
def test_the_device_runs_at_the_rates_line_speed_and_is_restored(
        emulated_bus: Callable[..., EmulatedBus], proxy: Callable[..., Proxy], rate: str, speed: int,
        require_pty_speed: Callable[[int], None]) -> None:
    require_pty_speed(speed)
    bus = emulated_bus()
    fd = os.open(bus.device, os.O_RDWR | os.O_NOCTTY)
    try:
        before = termios.tcgetattr(fd)
        assert before[4] != speed  # the emulator's line starts at 9600 baud, as an adapter's
        through = proxy(bus.device, "--rate", rate)
        during = termios.tcgetattr(fd)
        assert during[4] == during[5] == speed
        assert not during[3] & (termios.ICANON | termios.ECHO)
        through.stop()
        assert termios.tcgetattr(fd) == before
    finally:
        os.close(fd)


@pytest.mark.parametrize(("options", "status", "message"), [
    (["/nonexistent/ttyUSB9"], 3, f"cannot open /nonexistent/ttyUSB9: {os.strerror(errno.ENOENT)}"),
    (["/dev/null"], 3, "/dev/null is not a serial line"),
    ([""], 2, "--proxy needs a serial device, e.g. /dev/ttyUSB0"),
    (["/dev/ttyUSB0", "--rate", "300"], 2, "--rate 300: unsupported exchange rate"),
    (["/dev/ttyUSB0", "--rate", "115.5"], 2, "as a whole number"),
    (["/dev/ttyUSB0", "--module", "5"], 2, "--proxy forwards to a real device"),
    (["/dev/ttyUSB0", "--latency-timer", "16"], 2, "--proxy forwards to a real device"),
])
def test_proxy_refusals_name_the_device(options: list[str], status: int, message: str) -> None:
    done = subprocess.run([*PROXY, *options], capture_output=True, text=True, timeout=30)
    assert done.returncode == status
    assert message in done.stderr
    assert done.stdout == ""


def test_proxy_runs_a_command_and_passes_its_status(emulated_bus: Callable[..., EmulatedBus]) -> None:
    bus = emulated_bus(BUS)
    code = "import sys, riraro; sys.exit(riraro.RS485(sys.argv[1], 115).askByte(5, 1) - 40)"
    done = subprocess.run([*PROXY, bus.device, "--run", "--", sys.executable, "-c", code, "{device}"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2, done.stderr
    assert "payload 2a, check ok" in done.stderr
    assert bus.frames(1) == [request_frame(b"\x05\x01")]

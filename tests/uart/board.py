"""The exchange library, riraro-probe and the module on a real ARM Linux
kernel's serial driver: an emulated Versatile Express board (qemu-system-arm,
one Cortex-A9) whose second PL011 UART (ttyAMA1 in the board) is wired to the
module emulator's pseudo-terminal on this machine, and whose third
(ttyAMA2) to a streaming emulator, through a relay that passes its frames
on from the moment the board's reader is listening. scripts/test-uart builds what it boots and
runs this; it reports every check and exits 1 if one failed.

On the board, through its console:
1. the C++ tests and the fault tests (on the board's own pseudo-terminals);
2. riraro-probe over the UART: each ask and send kind, a signal, a silent
   address, a scan, and a stream, each compared with what the same program
   prints here under qemu-user against an emulator of the same bus;
3. the UART's baud rate registers (IBRD, FBRD) read through qemu's monitor
   while the module holds a link at each rate, and again once it is freed;
4. riraro-probe doctor on the UART (its driver named), and the kernel's
   RS-485 mode set with flags by riraro-probe rs485 on, read back after the
   device was closed, and turned off again;
5. the module, with that RS-485 mode on: each of its nine methods, signals
   and a silent address, and the requests the emulator received.

The host may be busy: a reply the board missed (DSC where the module
answers) is asked for once more, and the report says so.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import queue
import re
import socket
import subprocess
import sys
import select
import signal
import tempfile
import termios
import threading
import time
import tty
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from riraro_emulator import EmulatedBus, request_frame

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from guest_module import CALLS  # noqa: E402  (the board's own table)

# The PL011's reference clock on this board (vexpress-v2p-ca9.dtb: 24 MHz).
UART_CLOCK = 24_000_000
RATES = {"115": 115200, "230": 230400, "460": 460800, "921": 921600}
BEFORE = 9600  # the line's speed before the module takes it
STREAM = ("--stream", "--tag", "5", "--rate", "200", "--samples", "2", "--drop-every", "5", "--count", "40")
STREAM_SECONDS = 2  # the stream lasts 0.2 s; the reader is stopped (Ctrl-C) after this
PROBE_OPERATIONS = [
    ["ask-byte", "5", "1"], ["ask-word", "5", "16"], ["ask-long", "5", "3"], ["ask-data", "5", "4"],
    ["ask-raw", "05", "04"], ["send", "5", "32"], ["send-byte", "5", "33", "192"],
    ["send-word", "6", "32", "-2"], ["send-data", "5", "01c0db"],
    ["ask-byte", "5", "9"], ["ask-byte", "7", "1"], ["scan", "1"],
]
KERNEL_LINE = re.compile(r"^\[\s*\d+\.\d+\] ")
PRIORITY = -5  # niceness of the board and the emulators, when permitted


def divisor(baud: int) -> tuple[int, int]:
    """IBRD and FBRD as the PL011 driver sets them: the clock divided by
    16 x baud, in 1/64ths, rounded."""
    quotient = (UART_CLOCK * 4 + baud // 2) // baud
    return quotient >> 6, quotient & 0x3F


class Report:
    def __init__(self) -> None:
        self.failed = 0
        self.retried: list[str] = []

    def check(self, ok: bool, what: str, detail: str = "") -> bool:
        print(f"{'ok' if ok else 'FAILED'}: {what}" + (f"\n{detail}" if detail and not ok else ""), flush=True)
        self.failed += not ok
        return ok

    def retry(self, what: str) -> None:
        self.retried.append(what)
        print(f"retried once (a reply was missed on the busy host): {what}", flush=True)

    def ended(self, started: float, where: str) -> int:
        """Prints the run's last lines (what was retried, the verdict, and
        `where` its logs are); returns the exit status."""
        if self.retried:
            print(f"retried once on a missed reply: {', '.join(self.retried)}")
        print(f"{'all checks passed' if not self.failed else f'{self.failed} checks FAILED'} "
              f"in {time.monotonic() - started:.0f} s; {where}")
        return 1 if self.failed else 0


def raise_priority(pid: int) -> bool:
    try:
        os.setpriority(os.PRIO_PROCESS, pid, PRIORITY)
        return True
    except PermissionError:
        return False


class Monitor:
    """qemu's machine protocol (QMP) on a Unix socket, for its human
    monitor's commands."""

    def __init__(self, path: str, timeout: float = 60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock.settimeout(timeout)
        self.reader = self.sock.makefile("rb")
        self._message()  # the greeting
        self._execute("qmp_capabilities")

    def _message(self) -> dict[str, Any]:
        while True:
            line = self.reader.readline()
            if not line:
                raise RuntimeError("qemu's monitor closed")
            message: dict[str, Any] = json.loads(line)
            if "event" not in message:
                return message

    def _execute(self, command: str, **arguments: Any) -> Any:
        request: dict[str, Any] = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        answer = self._message()
        if "error" in answer:
            raise RuntimeError(f"qemu's monitor: {answer['error']}")
        return answer["return"]

    def registers(self, base: int) -> tuple[int, int]:
        """The UART's IBRD and FBRD (offsets 0x24 and 0x28)."""
        text = self._execute("human-monitor-command", **{"command-line": f"xp /2wx {base + 0x24:#x}"})
        values = [int(v, 16) for v in text.split(":", 1)[1].split()]
        return values[0], values[1]

    def close(self) -> None:
        self.reader.close()
        self.sock.close()


class Board:
    """The emulated board: its console (the first UART, on qemu's stdio) and
    its monitor."""

    def __init__(self, command: list[str], log: Path, monitor: str):
        self.log = log.open("w", encoding="utf-8", errors="replace")
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.prioritised = raise_priority(self.proc.pid)
        self.lines: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.monitor = Monitor(monitor)

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.log.write(line + "\n")
            self.log.flush()
            if not KERNEL_LINE.match(line):
                self.lines.put(line)
        self.lines.put(None)

    def line(self, timeout: float) -> str:
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"the board said nothing for {timeout:.0f} s") from None
        if line is None:
            raise RuntimeError(f"the board stopped (qemu's status {self.proc.wait()})")
        return line

    def until(self, pattern: str, timeout: float) -> tuple[re.Match[str], list[str]]:
        """Lines up to the one matching pattern."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            line = self.line(max(0.1, deadline - time.monotonic()))
            match = re.fullmatch(pattern, line)
            if match:
                return match, seen
            seen.append(line)

    def send(self, text: str) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def run(self, command: str, timeout: float = 120) -> tuple[int, list[str]]:
        """A shell command on the board: its exit status and output lines."""
        self.send(command)
        match, output = self.until(r"@@done (\d+)", timeout)
        return int(match.group(1)), output

    def stop(self) -> None:
        if self.proc.poll() is None:
            with contextlib.suppress(BrokenPipeError, OSError):
                self.send("poweroff -f")
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.monitor.close()
        self.log.close()


class Relay:
    """A pseudo-terminal for the board's UART that stays silent until
    start(device), then passes on what a device sends. A streaming emulator
    sends from the moment it starts; through the relay the board's reader,
    already listening, gets its frames from the first, as a reader here does."""

    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)
        self.source = -1
        self.stopping = threading.Event()
        self.thread: threading.Thread | None = None

    def start(self, device: str) -> None:
        self.source = os.open(device, os.O_RDWR | os.O_NOCTTY)
        # At once: the default (TCSAFLUSH) would drop the frames already sent.
        tty.setraw(self.source, termios.TCSANOW)
        self.thread = threading.Thread(target=self._pass, daemon=True)
        self.thread.start()

    def _pass(self) -> None:
        while not self.stopping.is_set():
            if select.select([self.source], [], [], 0.1)[0]:
                try:
                    data = os.read(self.source, 4096)
                except OSError:  # the device's other side is gone
                    return
                if not data:
                    return
                while data:
                    data = data[os.write(self.master, data):]

    def stop(self) -> None:
        self.stopping.set()
        if self.thread is not None:
            self.thread.join()
            self.thread = None

    def close(self) -> None:
        self.stop()
        for fd in (self.source, self.slave, self.master):
            if fd >= 0:
                os.close(fd)


@contextlib.contextmanager
def emulator(*args: Any) -> Iterator[EmulatedBus]:
    bus = EmulatedBus(*args)
    try:
        raise_priority(bus.proc.pid)
        yield bus
    finally:
        bus.stop()


def host_probe(qemu_user: list[str], probe: str, config: dict[str, Any]) -> dict[str, tuple[int, str]]:
    """What the same riraro-probe prints here, under qemu-user on a
    pseudo-terminal, for each operation and for the stream."""
    results = {}
    with emulator(config) as bus:
        for operation in PROBE_OPERATIONS:
            done = subprocess.run([*qemu_user, probe, bus.device, "115", *operation],
                                  capture_output=True, text=True, timeout=60)
            results[" ".join(operation)] = (done.returncode, (done.stdout + done.stderr).replace(bus.device, "DEVICE"))
    with emulator(None, *STREAM) as stream:
        reader = subprocess.Popen([*qemu_user, probe, stream.device, "115", "stream"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(STREAM_SECONDS)
        reader.send_signal(signal.SIGINT)
        output, _ = reader.communicate(timeout=60)
        results["stream"] = (reader.returncode, output)
    return results


def cpp_tests(board: Board, report: Report, program: str) -> tuple[int, int, int]:
    """Runs a GoogleTest program on the board; failed tests once more.
    Returns (tests, passed, skipped)."""
    name = program.rsplit("/", 1)[-1]
    started = time.monotonic()
    status, output = board.run(f"{program} --gtest_brief=1 --gtest_color=no 2>&1", timeout=1200)
    text = "\n".join(output)
    total = re.search(r"\[==========\] (\d+) tests? from .* ran", text)
    passed = re.search(r"\[  PASSED  \] (\d+) test", text)
    skipped = re.search(r"\[  SKIPPED \] (\d+) test", text)
    failed = re.findall(r"^\[  FAILED  \] (\S+\.\S+)(?: \(|,|$)", text, re.M)
    failed = sorted(set(failed))
    counts = (int(total.group(1)) if total else 0, int(passed.group(1)) if passed else 0,
              int(skipped.group(1)) if skipped else 0)
    for test in failed:
        again, rerun = board.run(f"{program} --gtest_filter={test} --gtest_brief=1 --gtest_color=no 2>&1",
                                 timeout=600)
        report.retry(f"{name} {test}")
        if again == 0:
            counts = (counts[0], counts[1] + 1, counts[2])
        else:
            print("\n".join(rerun))
    for line in output:
        if "Skipped" in line or line.startswith("[  SKIPPED ] ") and "." in line:
            print(f"  {line}")
    report.check(counts[0] > 0 and counts[0] == counts[1] + counts[2],
                 f"{name}: {counts[0]} tests, {counts[1]} passed, {counts[2]} skipped "
                 f"({time.monotonic() - started:.0f} s)", text if status else "")
    return counts


def probe_checks(board: Board, report: Report, expected: dict[str, tuple[int, str]], device: str) -> None:
    def run(operation: str) -> tuple[int, str]:
        # Into a file, as here into a pipe: on a terminal the scan also shows its progress.
        status, lines = board.run(f"riraro-probe {device} 115 {operation} >/tmp/out 2>&1; "
                                  "status=$?; cat /tmp/out; (exit $status)")
        return status, "".join(line + "\n" for line in lines).replace(device, "DEVICE")

    for operation, (status, output) in expected.items():
        got = run(operation)
        if got != (status, output) and "DSC" in got[1] and "DSC" not in output:
            report.retry(f"riraro-probe {operation}")
            got = run(operation)
        report.check(got == (status, output), f"riraro-probe {operation}: status {got[0]}, "
                     f"{got[1].splitlines()[0] if got[1] else 'nothing'}",
                     f"  board: {got}\n  here:  {(status, output)}")


def stream_check(board: Board, report: Report, relay: Relay, expected: tuple[int, str], device: str) -> None:
    """The stream through the board's third UART: the reader listens first,
    then the streaming emulator starts; after the stream, Ctrl-C. What it
    prints must be what it prints here."""
    board.run(f"riraro-probe {device} 115 stream >/tmp/stream 2>&1 & reader=$!")
    status, _ = board.run("until grep -q 'until Ctrl-C' /tmp/stream; do sleep 0.1; done", timeout=60)
    with emulator(None, *STREAM) as stream:
        relay.start(stream.device)
        time.sleep(STREAM_SECONDS)
        status, output = board.run('kill -INT $reader; wait $reader; status=$?; cat /tmp/stream; (exit $status)')
        relay.stop()
    got = (status, "".join(line + "\n" for line in output))
    report.check(got == expected, f"riraro-probe stream: {output[-1] if output else 'nothing'}",
                 f"  board: {got}\n  here:  {expected}")


def register_checks(board: Board, report: Report, device: str, base: int) -> list[str]:
    lines = []
    status, _ = board.run(f"stty -F {device} {BEFORE}")
    before = board.monitor.registers(base)
    report.check(status == 0 and before == divisor(BEFORE),
                 f"{device} at {BEFORE} baud before the link: IBRD {before[0]}, FBRD {before[1]}")
    lines.append(f"before the link ({BEFORE} baud): IBRD {before[0]}, FBRD {before[1]}")
    board.send(f"python3 /riraro/guest_module.py {device} hold {' '.join(RATES)}")
    for rate, baud in RATES.items():
        board.until(f"@@held {rate}", 120)
        held = board.monitor.registers(base)
        report.check(held == divisor(baud), f"rate {rate}: IBRD {held[0]}, FBRD {held[1]} "
                     f"({baud} baud from the {UART_CLOCK // 1_000_000} MHz clock: {divisor(baud)})")
        board.send("")
        board.until(f"@@freed {rate}", 60)
        freed = board.monitor.registers(base)
        report.check(freed == before, f"rate {rate}, link freed: IBRD {freed[0]}, FBRD {freed[1]} "
                     f"(the {BEFORE} baud of before)")
        lines.append(f"rate {rate} ({baud} baud): IBRD {held[0]}, FBRD {held[1]}; "
                     f"freed: IBRD {freed[0]}, FBRD {freed[1]}")
        board.send("")
    match, _ = board.until(r"@@done (\d+)", 60)
    report.check(match.group(1) == "0", "the module held and freed the line at each rate")
    return lines


RS485_ON = "rs485 on: RTS high while sending, low after; 1 ms before and 2 ms after sending; " \
    "the receiver off while sending"


def doctor_check(board: Board, report: Report, device: str, mode: str) -> None:
    """The doctor on the UART: the driver it names and the mode it reads."""
    status, lines = board.run(f"riraro-probe {device} doctor 2>&1")
    found = {m.group(1): m.group(2) for m in re.finditer(r"^(\w+): +(.*)$", "\n".join(lines), re.M)}
    driver = re.fullmatch(rf"ok +{device}: served by (\S*pl011\S*) \(the board's own UART\)", found.get("path", ""))
    report.check(status == 0 and driver is not None and found.get("rs485", "").startswith(f"ok    {mode}"),
                 f"riraro-probe doctor: status {status}, driver {driver.group(1) if driver else '?'}, "
                 f"rs485 {found.get('rs485', '?')[:60]}", "\n".join(lines))


def rs485_on(board: Board, report: Report, device: str) -> None:
    """The kernel's RS-485 mode set with flags, read back as set, and still
    there after the device was closed and opened again."""
    doctor_check(board, report, device, "off")
    status, lines = board.run(f"riraro-probe {device} rs485 on --delay-before 1 --delay-after 2 2>&1")
    report.check((status, lines) == (0, [RS485_ON]), f"riraro-probe rs485 on: {' '.join(lines)}")
    status, lines = board.run(f"riraro-probe {device} rs485 2>&1")
    report.check((status, lines) == (0, [RS485_ON]), f"read back after the device was closed: {' '.join(lines)}")
    doctor_check(board, report, device, "on: RTS high while sending")


def rs485_off(board: Board, report: Report, device: str) -> None:
    status, lines = board.run(f"riraro-probe {device} rs485 off 2>&1")
    report.check((status, lines) == (0, ["rs485 off"]), f"riraro-probe rs485 off: {' '.join(lines)}")
    status, lines = board.run(f"riraro-probe {device} rs485 2>&1")
    report.check((status, lines) == (0, ["rs485 off"]), f"read back: {' '.join(lines)}")


def module_checks(board: Board, report: Report, bus: EmulatedBus, device: str) -> None:
    bus.frames(timeout=0)
    status, output = board.run(f"python3 /riraro/guest_module.py {device} calls", timeout=300)
    for line in output:
        print(f"  {line}")
        if "retried once" in line:
            report.retried.append(f"module {line.split(' ', 2)[1]}")
    match = re.search(r"^@@module (\d+) passed, (\d+) failed", "\n".join(output), re.M)
    report.check(status == 0 and match is not None and match.group(2) == "0",
                 f"the module's calls on the board: {match.group(0)[9:] if match else 'no summary'}")
    received = bus.frames(timeout=0)
    # A retried call sends its request twice.
    received = [frame for i, frame in enumerate(received) if i == 0 or frame != received[i - 1]]
    expected = [request_frame(request) for *_, request in CALLS]
    report.check(received == expected, f"the emulator received the {len(expected)} requests, byte for byte",
                 f"  received {[f.hex() for f in received]}\n  expected {[f.hex() for f in expected]}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--dtb", required=True)
    parser.add_argument("--initrd", required=True)
    parser.add_argument("--probe", required=True, help="riraro-probe for the target, run here under qemu-user")
    parser.add_argument("--qemu-user", default="qemu-arm -cpu cortex-a7")
    parser.add_argument("--log", required=True, help="where the board's console is written")
    parser.add_argument("--tests", nargs="+", default=["/riraro/exchange_tests", "/riraro/fault_tests"])
    args = parser.parse_args()
    report = Report()
    config = json.loads((HERE / "bus.json").read_text())
    started = time.monotonic()

    expected = host_probe(args.qemu_user.split(), args.probe, config)
    relay = Relay()
    with emulator(config) as bus, tempfile.TemporaryDirectory() as tmp:
        monitor = os.path.join(tmp, "qmp")
        command = [
            "qemu-system-arm", "-M", "vexpress-a9", "-smp", "1", "-m", "512",
            "-kernel", args.kernel, "-dtb", args.dtb, "-initrd", args.initrd,
            "-append", "console=ttyAMA0,115200 rdinit=/init quiet loglevel=3 panic=-1",
            "-display", "none", "-no-reboot", "-audiodev", "none,id=silent", "-global", "pl041.audiodev=silent",
            "-serial", "stdio",
            "-chardev", f"serial,id=bus,path={bus.device}", "-serial", "chardev:bus",
            "-chardev", f"serial,id=stream,path={relay.path}", "-serial", "chardev:stream",
            "-qmp", f"unix:{monitor},server=on,wait=off",
        ]
        board = Board(command, Path(args.log), monitor)
        try:
            match, _ = board.until(r"@@ready (.*)", 300)
            print(f"the board runs Linux {match.group(1)} ({time.monotonic() - started:.0f} s); "
                  f"board and emulators {'at niceness %d' % PRIORITY if board.prioritised else 'at normal priority'}",
                  flush=True)
            _, ports = board.run("cat /proc/tty/driver/ttyAMA")
            bases = {int(n): int(a, 16) for n, a in re.findall(r"^(\d+): uart:PL011 .*mmio:(0x[0-9A-Fa-f]+)",
                                                               "\n".join(ports), re.M)}
            report.check(len(bases) >= 3, f"PL011 UARTs at {', '.join(f'ttyAMA{n} {a:#x}' for n, a in bases.items())}")

            counts = [cpp_tests(board, report, test) for test in args.tests]
            stream = expected.pop("stream")
            probe_checks(board, report, expected, "/dev/ttyAMA1")
            stream_check(board, report, relay, stream, "/dev/ttyAMA2")
            registers = register_checks(board, report, "/dev/ttyAMA1", bases.get(1, 0))
            rs485_on(board, report, "/dev/ttyAMA1")
            module_checks(board, report, bus, "/dev/ttyAMA1")
            rs485_off(board, report, "/dev/ttyAMA1")
        finally:
            board.stop()
            relay.close()

    total = [sum(c[i] for c in counts) for i in range(3)]
    print(f"\nC++ tests on the board: {total[0]} tests, {total[1]} passed, {total[2]} skipped")
    print("UART registers of ttyAMA1:\n  " + "\n  ".join(registers))
    return report.ended(started, f"the board's console: {args.log}")


if __name__ == "__main__":
    sys.exit(main())

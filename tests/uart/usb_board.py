"""The library, riraro-probe and the module behind a real USB serial adapter
driver: an emulated board (qemu-system-arm -M virt, one Cortex-A15) with an
xHCI controller and qemu's usb-serial device, an FTDI-style adapter that
Linux's ftdi_sio serves as /dev/ttyUSB0; its far end is the module
emulator's pseudo-terminal on this machine. scripts/test-usb builds what it
boots (with scripts/test-uart) and runs this; it reports every check and
exits 1 if one failed.

The adapter's latency timer is read two ways: in the board's sysfs
(latency_timer, which shows 1 while the port's low-latency flag is set), and
in qemu's trace of the adapter's control requests, where request 0x4009
carries each timer value the driver writes to the adapter. qemu stores the
value but does not hold replies by it.

On the board, through its console:
1. the USB modules loaded, /dev/ttyUSB0 served by ftdi_sio;
2. the latency the driver writes before an object, while it lives (1) and
   after it goes (the stored value again): as root with the timer as found
   (0 on qemu's adapter), then with latency_timer set to 16 as an ordinary
   user (the device node given to the group dialout, as a udev rule does),
   with a forked child whose copy of the link goes first, and with an
   exception that unwinds the link;
3. the port tests (tests/faults/port_tests.cpp), as root and as the user;
4. riraro-probe doctor as the user: ftdi_sio named, the latency line;
5. the module's calls and riraro-probe's operations through the adapter,
   each compared with what is expected (the probe: what it prints here
   under qemu-user on a pseudo-terminal);
6. round trips of askByte through the adapter: answered calls, median and
   worst.

The host may be busy: a reply the board missed (DSC where the module
answers) is asked for once more, and the report says so.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys
import tempfile
import time
from pathlib import Path

from board import Board, Report, cpp_tests, emulator, host_probe, module_checks, probe_checks, PRIORITY

HERE = Path(__file__).resolve().parent
DEVICE = "/dev/ttyUSB0"
TIMER = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"
MODULES = ["usbcore", "usbserial", "ftdi_sio", "xhci-hcd", "xhci-pci"]
# An ordinary user, riraro (uid 1000), a member of the group dialout that
# owns the device node, with the group and mode a udev rule gives it
# (GROUP="dialout", MODE="0660"). Commands run as the user through busybox's
# su, which takes up the user's groups as a login does.
USER_SETUP = [
    "mkdir -p /etc",
    "echo root:x:0:0::/root:/bin/sh >/etc/passwd",
    "echo riraro:x:1000:1000::/tmp:/bin/sh >>/etc/passwd",
    "printf 'root:x:0:\\ndialout:x:20:riraro\\nriraro:x:1000:\\n' >/etc/group",
    "printf '#!/bin/sh\\nexec su riraro -c \"$*\"\\n' >/bin/as-user",
    "chmod 755 /bin/as-user",
    f"chgrp dialout {DEVICE} && chmod 660 {DEVICE}",
]
AS_USER = "as-user "
SET_LATENCY = 0x4009  # the FTDI request that sets the latency timer, as qemu's trace shows it
TRACE_LINE = re.compile(r"usb_serial_handle_control dev \S+ got control 0x([0-9a-f]+), value 0x([0-9a-f]+)")


class Trace:
    """The latency timer values the driver wrote to the adapter, in order,
    from qemu's trace."""

    def __init__(self, path: Path):
        self.path = path

    def writes(self) -> list[int]:
        if not self.path.exists():
            return []
        return [int(value, 16) for request, value in TRACE_LINE.findall(self.path.read_text(errors="replace"))
                if int(request, 16) == SET_LATENCY]

    def since(self, mark: int, settle: float = 0.3) -> list[int]:
        """The writes after the first `mark`, once qemu has written its log
        (the trace reaches the file a moment after the request)."""
        time.sleep(settle)
        return self.writes()[mark:]


def shown(values: list[int]) -> str:
    return "[" + ", ".join(str(v) for v in values) + "]" if values else "none"


def load_modules(board: Board, report: Report) -> int | None:
    """The modules loaded and the adapter found: its latency timer as the
    driver read it from the adapter, or None."""
    insmod = " && ".join(f"insmod /riraro/modules/{m}.ko" for m in MODULES)
    status, lines = board.run(insmod + " 2>&1")
    report.check(status == 0, f"loaded {', '.join(MODULES)}", "\n".join(lines))
    status, lines = board.run(f"for i in $(seq 100); do [ -e {DEVICE} ] && break; sleep 0.1; done; "
                              f"basename $(readlink /sys/class/tty/ttyUSB0/device/driver); cat {TIMER}")
    driver, timer = (lines + ["", ""])[:2]
    found = report.check(status == 0 and driver == "ftdi_sio" and timer.isdigit(),
                         f"{DEVICE} served by {driver or 'nothing'}, latency_timer {timer or '?'}", "\n".join(lines))
    return int(timer) if found else None


def user_setup(board: Board, report: Report) -> None:
    for command in USER_SETUP:
        status, lines = board.run(command)
        report.check(status == 0, command, "\n".join(lines))
    status, lines = board.run(f"{AS_USER}id; ls -l {DEVICE}")
    report.check(status == 0 and len(lines) == 2 and lines[0].startswith("uid=1000(riraro)") and
                 "20(dialout)" in lines[0] and lines[1].startswith("crw-rw---- ") and " dialout " in lines[1],
                 f"the user: {' / '.join(lines)}")


def latency_check(board: Board, report: Report, trace: Trace, stored: int, user: bool, variant: str) -> str:
    """One object's life on the adapter, read in sysfs and in the trace;
    returns the row of the summary."""
    who = "user" if user else "root"
    what = f"{who}, latency_timer {stored}" + (f", {variant}" if variant else "")
    before = trace.writes()
    report.check(bool(before) and before[-1] == stored,
                 f"{what}: before the object the driver last wrote {before[-1] if before else 'nothing'}")
    mark = len(before)
    board.send(f"{AS_USER if user else ''}python3 /riraro/guest_module.py {DEVICE} latency {variant}".rstrip())
    match, _ = board.until(r"@@held (\d+)", 120)
    held = trace.since(mark)
    report.check(match.group(1) == "1" and held[-1:] == [1],
                 f"{what}: while the object lives, latency_timer {match.group(1)}, written {shown(held)}")
    mark += len(held)
    row = f"{what}: before {stored}; object alive: sysfs {match.group(1)}, written {shown(held)}"
    if variant == "fork":
        board.send("")
        match, _ = board.until(r"@@child-gone (\d+) status (\d+)", 60)
        early = trace.since(mark)
        report.check(match.group(1) == "1" and match.group(2) == "0" and not early,
                     f"{what}: the child's copy gone first, latency_timer {match.group(1)}, "
                     f"written {shown(early)}")
        mark += len(early)
        row += f"; child gone: sysfs {match.group(1)}, written {shown(early)}"
    board.send("")
    match, _ = board.until(r"@@freed (\d+)", 60)
    after = trace.since(mark)
    status, _ = board.until(r"@@done (\d+)", 60)
    report.check(match.group(1) == str(stored) and after[-1:] == [stored] and status.group(1) == "0",
                 f"{what}: after the object, latency_timer {match.group(1)}, written {shown(after)}")
    return row + f"; after: sysfs {match.group(1)}, written {shown(after)}"


def doctor_check(board: Board, report: Report, trace: Trace, stored: int) -> None:
    mark = len(trace.writes())
    status, lines = board.run(f"{AS_USER}riraro-probe {DEVICE} doctor 2>&1")
    found = {m.group(1): m.group(2) for m in re.finditer(r"^(\w+): +(.*)$", "\n".join(lines), re.M)}
    tried = trace.since(mark)
    report.check(status == 0 and re.fullmatch(rf"ok +{DEVICE}: served by ftdi_sio \(a USB serial adapter\).*",
                                              found.get("path", "")) is not None,
                 f"riraro-probe doctor as the user: status {status}, path {found.get('path', '?')[:60]}",
                 "\n".join(lines))
    latency = found.get("latency", "")
    report.check(latency == f"ok    the adapter's latency timer is {stored} ms; riraro sets the port's "
                 "low-latency flag while an RS485 object lives, and the driver then hands on replies within "
                 "about 1 ms (tried: latency_timer read 1 with the flag set)" and tried == [1, stored],
                 f"doctor's latency line: {latency}; written {shown(tried)}")


def trial(board: Board, report: Report, count: int) -> str:
    status, lines = board.run(f"python3 /riraro/guest_module.py {DEVICE} trial {count}", timeout=60 + count // 20)
    match = re.search(r"@@trial answered (\d+), dsc (\d+), other (\d+), median (\d+) us, worst (\d+) us",
                      "\n".join(lines))
    if not report.check(status == 0 and match is not None, f"{count} calls of askByte(5, 1) through the adapter",
                        "\n".join(lines)) or match is None:
        return "no figures"
    answered, dsc, other, median, worst = (int(g) for g in match.groups())
    # Every reply is the right one or none (a missed reply on a busy host).
    report.check(other == 0 and answered + dsc == count and answered >= count * 0.99,
                 f"trial: {answered} answered, {dsc} DSC, {other} other")
    return (f"{count} calls of askByte(5, 1): {answered} answered, {dsc} DSC, "
            f"round trip median {median / 1000:.2f} ms, worst {worst / 1000:.2f} ms")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--initrd", required=True)
    parser.add_argument("--probe", required=True, help="riraro-probe for the target, run here under qemu-user")
    parser.add_argument("--qemu-user", default="qemu-arm -cpu cortex-a7")
    parser.add_argument("--log", required=True, help="where the board's console is written")
    parser.add_argument("--trace", required=True, help="where qemu's trace of the adapter is written")
    parser.add_argument("--trial", type=int, default=5000, help="calls for the round-trip figures")
    args = parser.parse_args()
    report = Report()
    config = json.loads((HERE / "bus.json").read_text())
    started = time.monotonic()

    expected = host_probe(args.qemu_user.split(), args.probe, config)
    expected.pop("stream")
    trace = Trace(Path(args.trace))
    trace.path.unlink(missing_ok=True)
    rows: list[str] = []
    figures = "no figures"
    with emulator(config) as bus, tempfile.TemporaryDirectory() as tmp:
        monitor = os.path.join(tmp, "qmp")
        command = [
            "qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "1", "-m", "512",
            "-kernel", args.kernel, "-initrd", args.initrd,
            "-append", "console=ttyAMA0,115200 rdinit=/init quiet loglevel=3 panic=-1",
            "-display", "none", "-no-reboot", "-nic", "none", "-serial", "stdio",
            "-device", "qemu-xhci,id=usbc",
            "-chardev", f"serial,id=line,path={bus.device}", "-device", "usb-serial,bus=usbc.0,chardev=line",
            "-trace", "usb_serial_handle_control", "-D", str(trace.path),
            "-qmp", f"unix:{monitor},server=on,wait=off",
        ]
        board = Board(command, Path(args.log), monitor)
        try:
            match, _ = board.until(r"@@ready (.*)", 300)
            booted = time.monotonic() - started
            print(f"the board runs Linux {match.group(1)} ({booted:.0f} s); board and emulators "
                  f"{'at niceness %d' % PRIORITY if board.prioritised else 'at normal priority'}", flush=True)
            stored = load_modules(board, report)
            if stored is not None:
                rows.append(latency_check(board, report, trace, stored, False, ""))
                cpp_tests(board, report, f"RIRARO_PORT={DEVICE} /riraro/port_tests")
                status, _ = board.run(f"echo 16 >{TIMER}")
                written = trace.since(0)
                report.check(status == 0 and written[-1:] == [16],
                             f"latency_timer set to 16 by root, written {written[-1] if written else 'nothing'}")
                user_setup(board, report)
                rows.append(latency_check(board, report, trace, 16, True, "fork"))
                rows.append(latency_check(board, report, trace, 16, True, "raise"))
                cpp_tests(board, report, f"{AS_USER}env RIRARO_PORT={DEVICE} /riraro/port_tests")
                doctor_check(board, report, trace, 16)
                module_checks(board, report, bus, DEVICE)
                probe_checks(board, report, expected, DEVICE)
                figures = trial(board, report, args.trial)
        finally:
            board.stop()

    print("\nthe latency timer through the driver (sysfs on the board; written: the values in qemu's trace):")
    print("  " + "\n  ".join(rows))
    print(f"round trips through the USB adapter driver: {figures}")
    return report.ended(started, f"the board's console: {args.log}, qemu's trace: {args.trace}")


if __name__ == "__main__":
    sys.exit(main())

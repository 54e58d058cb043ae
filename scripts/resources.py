#!/usr/bin/env python3
"""Resource soak from Python: many RS485 objects made and dropped (and many
constructions that fail), then a long run of exchanges against a fast module
in another process, printing open descriptors, resident memory and the
interpreter's allocated blocks at checkpoints. Exits 1 when a figure grew
past its bound after the warm-up.

    resources.py [--objects N] [--exchanges N]

The module process answers every request frame with the data reply
05 10 2A 41 C0 (payload 0x2A), so askByte returns 42.
"""
import argparse
import gc
import os
import select
import subprocess
import sys
import tempfile
import time

REPLY = bytes.fromhex("05102a41c0")


def device():
    """The module side: a pseudo-terminal whose slave path goes to stdout."""
    master, slave = os.openpty()
    print(os.ttyname(slave), flush=True)
    while True:
        ready, _, _ = select.select([master, sys.stdin], [], [])
        if sys.stdin in ready:  # the soak closed our stdin: done
            return
        data = os.read(master, 4096)
        for _ in range(data.count(0xC0)):
            os.write(master, REPLY)


def figures():
    with open("/proc/self/statm") as statm:
        resident = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    gc.collect()
    return len(os.listdir("/proc/self/fd")) - 1, resident, sys.getallocatedblocks()


def show(label, count, f):
    print(f"{label:<22} {count:8d}  descriptors {f[0]:3d}  resident {f[1]:7d} KiB  blocks {f[2]:8d}",
          flush=True)


def grew(what, start, end):
    bad = []
    if end[0] != start[0]:
        bad.append(f"descriptors {start[0]} -> {end[0]}")
    if end[1] > start[1] + 2048:
        bad.append(f"resident {start[1]} -> {end[1]} KiB")
    if end[2] > start[2] + 1000:
        bad.append(f"allocated blocks {start[2]} -> {end[2]}")
    for line in bad:
        print(f"{what}: {line}")
    return bool(bad)


def soak(objects, exchanges):
    import riraro

    print(f"resource soak: riraro from {riraro.__file__}")
    module = subprocess.Popen([sys.executable, __file__, "--device"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        path = module.stdout.readline().strip()
        fd, regular = tempfile.mkstemp(prefix="riraro-soak-")
        os.close(fd)
        failed = 0

        def round_():
            nonlocal failed
            riraro.RS485(path, 115)
            for bad_path, rate in (("/nonexistent/riraro", 115), (regular, 115),
                                   ("/dev/null", 115), (path, 1000)):
                try:
                    riraro.RS485(bad_path, rate)
                except RuntimeError:
                    failed += 1

        for _ in range(100):
            round_()
        start = figures()
        show("objects: warm-up", 100, start)
        step = max(objects // 4, 1)
        for i in range(1, objects + 1):
            round_()
            if i % step == 0:
                show("objects: created", i, figures())
        print(f"failed constructions: {failed}")
        bad = grew("objects", start, figures())
        os.unlink(regular)

        rs = riraro.RS485(path, 921)
        late = 0

        def exchange():
            nonlocal late
            try:
                if rs.askByte(5, 16) != 42:
                    raise AssertionError("wrong answer")
            except riraro.ErrSignal:
                late += 1  # the module process missed the 10 ms wait

        for _ in range(1000):
            exchange()
        start = figures()
        show("exchanges: warm-up", 1000, start)
        began = time.monotonic()
        step = max(exchanges // 10, 1)
        for i in range(1, exchanges + 1):
            exchange()
            if i % step == 0:
                show("exchanges: done", i, figures())
        seconds = time.monotonic() - began
        print(f"exchanges: {exchanges} in {seconds:.1f} s ({exchanges / seconds:.0f} per second), "
              f"{late} without a timely answer")
        bad |= grew("exchanges", start, figures())
        del rs
    finally:
        module.stdin.close()
        module.wait(timeout=10)
    print("resources: GREW" if bad else "resources: flat")
    return 1 if bad else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objects", type=int, default=5000)
    parser.add_argument("--exchanges", type=int, default=20000)
    parser.add_argument("--device", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.device:
        device()
        return 0
    return soak(args.objects, args.exchanges)


if __name__ == "__main__":
    sys.exit(main())

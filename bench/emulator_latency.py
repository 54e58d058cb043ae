#!/usr/bin/env python3
"""Reply latency of the module emulator (riraro-emulator).

    .venv/bin/python bench/emulator_latency.py [--exchanges N]

Starts the emulator with one module, runs N askWord exchanges through the
riraro module and prints two sets of figures:

* emulator: from the read that completed a request (its END) to the reply
  written, measured inside the emulator;
* host: one askWord call as the script sees it, request written to value
  returned.

A host waits 10 ms for the first byte of an answer, so the tail of these
figures is what matters: "missed" counts the exchanges that timed out.
"""

from __future__ import annotations

import argparse
import json
import os
import select
import statistics
import subprocess
import sys
import time
import riraro


def figures(values_us: list[float]) -> str:
    values = sorted(values_us)
    p99 = values[min(len(values) - 1, (len(values) * 99 + 99) // 100 - 1)]
    return (f"median {statistics.median(values):8.1f} us   99th percentile {p99:8.1f} us   "
            f"max {values[-1]:8.1f} us")


class Control:
    """The emulator's control channel: one JSON line out, one back."""

    def __init__(self, proc: subprocess.Popen[bytes]):
        assert proc.stdin is not None and proc.stdout is not None
        self.proc = proc
        self.buffer = b""

    def line(self) -> bytes:
        assert self.proc.stdout is not None
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.proc.stdout], [], [], 30)
            chunk = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                raise SystemExit("the emulator stopped answering")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def ask(self, **message: object) -> dict[str, object]:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        answer: dict[str, object] = json.loads(self.line())
        return answer


def main() -> int:
    parser = argparse.ArgumentParser(description="Reply latency of the module emulator.")
    parser.add_argument("--exchanges", type=int, default=5000, help="askWord exchanges (default 5000)")
    args = parser.parse_args()

    proc = subprocess.Popen([sys.executable, "-m", "riraro_emulator", "--control", "--module", "5", "--word", "16=4660"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    try:
        control = Control(proc)
        device = control.line().decode()
        link = riraro.RS485(device, 115)
        for _ in range(200):  # warm up both processes
            link.askWord(5, 16)
        control.ask(cmd="stats", reset=True)

        host: list[float] = []
        missed = 0
        for _ in range(args.exchanges):
            start = time.perf_counter_ns()
            try:
                value = link.askWord(5, 16)
                assert value == 4660
            except riraro.ErrSignal:
                missed += 1
            host.append((time.perf_counter_ns() - start) / 1000)
        del link
        stats = control.ask(cmd="stats")
    finally:
        if proc.stdin is not None:
            proc.stdin.close()
        proc.wait(timeout=30)
        if proc.stdout is not None:
            proc.stdout.close()

    print(f"askWord exchanges: {args.exchanges}, missed (no answer within 10 ms): {missed}")
    print(f"load average: {' '.join(f'{v:.2f}' for v in os.getloadavg())} on {os.cpu_count()} cpus")
    print(f"emulator, request END read to reply written ({stats['count']} replies):")
    print(f"  median {stats['median_us']:8.1f} us   99th percentile {stats['p99_us']:8.1f} us   "
          f"max {stats['max_us']:8.1f} us")
    print("host, askWord call to value returned:")
    print(f"  {figures(host)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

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
import os
import statistics
import sys
import time

import riraro
from riraro_emulator import EmulatedBus


def figures(values_us: list[float]) -> str:
    values = sorted(values_us)
    p99 = values[min(len(values) - 1, (len(values) * 99 + 99) // 100 - 1)]
    return (f"median {statistics.median(values):8.1f} us   99th percentile {p99:8.1f} us   "
            f"max {values[-1]:8.1f} us")


def main() -> int:
    parser = argparse.ArgumentParser(description="Reply latency of the module emulator.")
    parser.add_argument("--exchanges", type=int, default=5000, help="askWord exchanges (default 5000)")
    args = parser.parse_args()

    with EmulatedBus(None, "--module", "5", "--word", "16=4660") as bus:
        link = riraro.RS485(bus.device, 115)
        for _ in range(200):  # warm up both processes
            link.askWord(5, 16)
        bus.stats(reset=True)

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
        stats = bus.stats()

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

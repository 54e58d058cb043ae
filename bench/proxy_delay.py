#!/usr/bin/env python3
"""Delay that riraro-emulator --proxy adds to an exchange.

    .venv/bin/python bench/proxy_delay.py [--rounds R] [--exchanges N]

Starts two emulators with one module each, one of them behind a proxy
(the proxy's "real device" is that emulator's pseudo-terminal; a device
has one user at a time), then times askWord(5, 16) calls as a script sees
them, directly on the one and through the proxy on the other, in R
alternating rounds of N calls each. Prints the
median, 99th percentile and maximum of each path and the differences of
median and 99th percentile: what the proxy adds, against the host's 10 ms
wait. The proxy's trace goes to /dev/null, as its output costs time too
when it goes to a terminal.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

import riraro
from riraro_emulator import EmulatedBus


def percentile(values: list[float], p: int) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, (len(ordered) * p + 99) // 100 - 1)]


def time_calls(link: riraro.RS485, count: int) -> tuple[list[float], int]:
    """Durations in microseconds, and the calls that got no answer."""
    durations, missed = [], 0
    for _ in range(count):
        start = time.perf_counter_ns()
        try:
            assert link.askWord(5, 16) == 4660
        except riraro.ErrSignal:
            missed += 1
        durations.append((time.perf_counter_ns() - start) / 1000)
    return durations, missed


def main() -> int:
    parser = argparse.ArgumentParser(description="Delay that the proxy adds to an exchange.")
    parser.add_argument("--rounds", type=int, default=20, help="alternating rounds (default 20)")
    parser.add_argument("--exchanges", type=int, default=250, help="askWord calls per round and path (default 250)")
    args = parser.parse_args()

    bus = {"modules": [{"address": 5, "word": {"16": 4660}}]}
    with EmulatedBus(bus) as direct, EmulatedBus(bus) as behind, open(os.devnull, "w") as trace:
        proxy = subprocess.Popen([sys.executable, "-m", "riraro_emulator", "--proxy", behind.device],
                                 stdout=subprocess.PIPE, stderr=trace, text=True)
        try:
            assert proxy.stdout is not None
            paths = {"direct": riraro.RS485(direct.device, 115),
                     "through the proxy": riraro.RS485(proxy.stdout.readline().strip(), 115)}
            for link in paths.values():
                time_calls(link, 200)  # warm up every process
            times: dict[str, list[float]] = {name: [] for name in paths}
            missed = dict.fromkeys(paths, 0)
            for _ in range(args.rounds):
                for name, link in paths.items():
                    durations, lost = time_calls(link, args.exchanges)
                    times[name] += durations
                    missed[name] += lost
            del link, paths
        finally:
            proxy.terminate()
            proxy.wait(timeout=30)
            if proxy.stdout is not None:
                proxy.stdout.close()

    calls = args.rounds * args.exchanges
    print(f"askWord(5, 16), {calls} calls per path in {args.rounds} alternating rounds; "
          f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())} on {os.cpu_count()} cpus")
    figures = {}
    for name, values in times.items():
        figures[name] = (statistics.median(values), percentile(values, 99))
        print(f"  {name:<18} median {figures[name][0]:8.1f} us   99th percentile {figures[name][1]:8.1f} us   "
              f"max {max(values):8.1f} us   no answer {missed[name]}")
    (m0, p0), (m1, p1) = figures.values()
    print(f"  added by the proxy: median {m1 - m0:.1f} us ({(m1 - m0) / 100:.2f} % of the 10 ms wait), "
          f"99th percentile {p1 - p0:.1f} us ({(p1 - p0) / 100:.2f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

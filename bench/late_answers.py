#!/usr/bin/env python3
"""Answers that come after the host's 10 ms wait, against the emulator.

    .venv/bin/python bench/late_answers.py [timers|late|signals|commands|scan|chatter|trial|decay|all] [--rounds R]

timers
    riraro-emulator --latency-timer 25 and 40 (a USB adapter that holds
    small replies up to that long), one module with eight byte registers
    (id 1 to 8, value id * 10), 300 askByte calls cycling the ids. Counts
    the calls that got their own value, a DSC, another id's value (wrong:
    must be 0) and anything else.
late
    A module that answers one request 25, 35, 60 and 150 ms late and every
    later request promptly (0 ms), or 5 ms after it, or (in order) just
    after the late one. Every call asks another id and each answer carries
    its own value, so a wrong answer shows. R rounds of each.
signals
    The same with a command answered ACK late, then asks answered 5 ms
    after their requests, on a line that showed a late data answer before
    (what the quiet-line wait learned) and on a fresh one: an ask that
    gets the ACK got another request's answer.
commands
    --latency-timer 16: 20 sendWordCommand calls, each followed by a pause
    and by asking the value back: how many reported DSC, and how many of
    those wrote the value anyway; then 20 made back to back: how many
    reported DSC, and how many reached the module (each writes the value).
scan
    riraro-probe DEV 115 scan 1 on a bus with no module (256 silent
    addresses), and with one module at address 7 that answers 25 ms late:
    the time it takes and what it prints.
chatter
    How long a line that keeps sending bytes holds a call that follows a
    DSC: bytes trickling in, END bytes, streamed frames.
trial
    An unlucky user's run: riraro-emulator --latency-timer 1, 16, 25, 40,
    100 and 250, four modules (5 and 8 byte registers, 7 word registers,
    every value unique; 6 busy; commands answered DONE, BUSY or ACN), R
    times 15 mixed calls each (--rounds, default 20: 300 calls), on one
    object and on a new object per call. Counts the calls that got their
    own answer, a DSC, another request's data value (wrong value: must be
    0), another request's signal (wrong signal), and the ms per call.
decay
    What an unanswered request costs before, while and after the line has
    shown lateness: a silent address asked on a fresh line; after one
    answer 1 s late from address 5 (a slow module) and after one 40 ms late
    (the line); and once 10 s and 100 exchanges have passed without any.
costs
    What the safety costs against the plain 10 ms window, in one run: a
    polling loop with one empty address (asks and a command to modules 5
    and 7, an ask to address 9) and riraro-probe's scan of 256 addresses
    (modules at 5 and 7; the wire's limit: 256 waits of 10 ms and the
    requests), on a healthy line, right after one answer 40 ms late, and
    10 s after it. The plain window is each answered call as it took and
    each unanswered one 10 ms. Also a loop of commands and asks before and
    after one DSC from a module that answers (ms per call over the next 100
    exchanges and after them).
first
    A process's first object and its first call on a prompt line, in a
    new process each time (a shell loop of scripts): medians.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import riraro
from riraro_emulator import EmulatedBus, data_frame

PROBE = Path(sys.executable).with_name("riraro-probe")
REGISTERS = {"modules": [{"address": 5, "byte": {str(i): i * 10 for i in range(1, 9)}}]}


def load() -> str:
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def outcome(call: Any, *args: Any) -> Any:
    try:
        return call(*args)
    except riraro.ErrSignal as error:
        return str(error)


def percentile(values: list[float], p: int) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, (len(ordered) * p + 99) // 100 - 1)]


# ---- timers ----

def timers(_rounds: int) -> None:
    for timer in (25, 40):
        with EmulatedBus(REGISTERS, "--latency-timer", str(timer)) as bus:
            link = riraro.RS485(bus.device, 115)
            counts = {"right": 0, "DSC": 0, "wrong": 0, "other": 0}
            others: list[str] = []
            start = time.monotonic()
            for call in range(300):
                register = call % 8 + 1
                got = outcome(link.askByte, 5, register)
                if got == register * 10:
                    counts["right"] += 1
                elif got == "DSC":
                    counts["DSC"] += 1
                elif isinstance(got, int):
                    counts["wrong"] += 1
                    others.append(f"call {call} (id {register}) got {got}")
                else:
                    counts["other"] += 1
                    others.append(f"call {call}: {got}")
            elapsed = time.monotonic() - start
            del link
        print(f"--latency-timer {timer}: 300 calls in {elapsed:.2f} s: right {counts['right']}, "
              f"DSC {counts['DSC']}, wrong {counts['wrong']}, other {counts['other']}  (load {load()})")
        for line in others[:10]:
            print(f"    {line}")


# ---- late ----

def late_round(bus: EmulatedBus, link: Any, late_ms: int, follow: str) -> tuple[int, int, int, list[str]]:
    """One late answer, then enough calls to see it arrive. Returns right,
    DSC, wrong and notes."""
    if follow == "prompt":
        calls, delays = 400 + late_ms * 8, None
    else:
        calls, delays = late_ms // 4 + 20, 5
    steps: list[dict[str, Any]] = [{"data": "01", "delay_ms": late_ms}]
    for k in range(1, calls):
        step: dict[str, Any] = {"data": f"{(k % 200) + 1:02x}"}
        if follow == "5 ms":
            step["delay_ms"] = delays
        elif follow == "in order" and k == 1:
            # Request 2 reaches the module about 20 ms after request 1 (the
            # first call's wait and the second call's quiet-line wait); a
            # module that works through its requests in order answers it
            # right after the late answer.
            step["delay_ms"] = max(0, late_ms - 19)
        steps.append(step)
    bus.script(*steps)
    right = dsc = wrong = 0
    notes: list[str] = []
    for k in range(calls):
        command = k % 200 + 1
        got = outcome(link.askByte, 5, command)
        if got == command:
            right += 1
        elif got == "DSC":
            dsc += 1
        else:
            wrong += 1
            notes.append(f"call {k} (command {command}) got {got}")
    return right, dsc, wrong, notes


def late(rounds: int) -> None:
    for follow in ("prompt", "5 ms", "in order"):
        for late_ms in (25, 35, 60, 150):
            totals = [0, 0, 0]
            notes: list[str] = []
            for _ in range(rounds):
                # A new emulator and link each round: nothing learned before.
                with EmulatedBus() as bus:
                    link = riraro.RS485(bus.device, 115)
                    *counts, more = late_round(bus, link, late_ms, follow)
                    del link
                totals = [a + b for a, b in zip(totals, counts)]
                notes += more
            print(f"{late_ms:3d} ms late, then answers {follow:8s}: {rounds} rounds: right {totals[0]}, "
                  f"DSC {totals[1]}, wrong {totals[2]}  (load {load()})")
            for line in notes[:5]:
                print(f"    {line}")


# ---- signals ----

def signals(rounds: int) -> None:
    for late_ms in (25, 35, 60):
        for taught in (False, True):
            got_ack = dsc = right = wrong = 0
            for _ in range(rounds):
                with EmulatedBus() as bus:
                    link = riraro.RS485(bus.device, 115)
                    follow = [{"data": f"{k:02x}", "delay_ms": 5} for k in range(1, late_ms // 4 + 20)]
                    if taught:
                        # A late data answer first: the line shows how late it answers.
                        bus.script({"data": "01", "delay_ms": late_ms}, *follow)
                        for k in range(len(follow) + 1):
                            outcome(link.askByte, 5, k % 200 + 1)
                    bus.script({"signal": "ACK", "delay_ms": late_ms}, *follow)
                    outcome(link.sendSimpleCommand, 5, 32)
                    for k in range(1, len(follow) + 1):
                        got = outcome(link.askByte, 5, k)
                        if got == k:
                            right += 1
                        elif got == "ACK":
                            got_ack += 1
                        elif got == "DSC":
                            dsc += 1
                        else:
                            wrong += 1
                    del link
            print(f"ACK {late_ms} ms late, {'after a late data answer' if taught else 'fresh line':24s}: "
                  f"{rounds} rounds: asks that got the ACK {got_ack}, another ask's value {wrong}, DSC {dsc}, "
                  f"right {right}  (load {load()})")


# ---- commands ----

def commands(_rounds: int) -> None:
    config = {"modules": [{"address": 5, "word": {"32": 0}}]}
    with EmulatedBus(config, "--latency-timer", "16") as bus:
        link = riraro.RS485(bus.device, 115)
        dsc = written = 0
        for value in range(100, 2100, 100):
            result = outcome(link.sendWordCommand, 5, 32, value)
            time.sleep(0.02 + value % 7 / 100)
            back: Any = "DSC"
            for _ in range(10):
                back = outcome(link.askWord, 5, 32)
                if back != "DSC":
                    break
            if result == "DSC":
                dsc += 1
                written += back == value
        del link
    print(f"--latency-timer 16: sendWordCommand reported DSC {dsc} times of 20, "
          f"and the value was written {written} times of those  (load {load()})")
    with EmulatedBus(config, "--latency-timer", "16") as bus:
        link = riraro.RS485(bus.device, 115)
        results = [outcome(link.sendWordCommand, 5, 32, value) for value in range(100, 2100, 100)]
        time.sleep(0.05)
        reached = len(bus.frames(20))
        last: Any = "DSC"
        for _ in range(10):
            last = outcome(link.askWord, 5, 32)
            if last != "DSC":
                break
        del link
    print(f"--latency-timer 16, back to back: sendWordCommand reported DSC {results.count('DSC')} times of 20, "
          f"{reached} of the 20 reached the module, the last value read back {last}  (load {load()})")


# ---- scan ----

def scan(rounds: int) -> None:
    configs: list[tuple[str, dict[str, Any] | None]] = [
        ("no module", None),
        ("module 7 answering 25 ms late", {"modules": [{"address": 7, "byte": {"1": 42}, "delay_ms": 25}]}),
        ("module 7 answering 150 ms late", {"modules": [{"address": 7, "byte": {"1": 42}, "delay_ms": 150}]}),
    ]
    for name, config in configs:
        times = []
        output = ""
        for _ in range(max(1, rounds // 4)):
            with EmulatedBus(config) as bus:
                start = time.monotonic()
                result = subprocess.run([str(PROBE), bus.device, "115", "scan", "1"], capture_output=True,
                                        text=True, timeout=600)
                times.append(time.monotonic() - start)
                output = result.stdout
        print(f"scan of 256 addresses, {name}: {statistics.median(times):.2f} s "
              f"(median of {len(times)}; {min(times):.2f} to {max(times):.2f})  (load {load()})")
        for line in output.splitlines():
            print(f"    {line}")


# ---- chatter ----

def chatter_case(bus: EmulatedBus, link: Any, chunks: list[str], gap_ms: int) -> tuple[float, str]:
    """The first request goes unanswered; bytes start 12 ms after it and
    keep coming `gap_ms` apart. Returns the duration of the second call, its
    outcome."""
    bus.script({"raw": chunks, "delay_ms": 12, "gap_ms": gap_ms}, {"silent": True})
    first = outcome(link.askByte, 5, 1)
    if first != "DSC":
        return 0.0, f"first call {first}, not DSC: not counted"
    start = time.perf_counter()
    got = outcome(link.askByte, 5, 2)
    return time.perf_counter() - start, str(got)


def chatter(rounds: int) -> None:
    frame = data_frame(b"\x25\x00", bytes(16)).hex()
    cases = [
        ("one byte 01 every 1 ms", ["01"] * 2000, 1),
        ("one byte 01 every 5 ms", ["01"] * 400, 5),
        ("one byte 01 every 9 ms", ["01"] * 300, 9),
        ("one END every 9 ms", ["c0"] * 300, 9),
        ("127 END then bytes 01, one every 9 ms", ["c0"] * 137 + ["01"] * 300, 9),
        ("16 bytes 01 every 1 ms", ["01" * 16] * 2000, 1),
        ("a streamed frame every 2 ms", [frame] * 1000, 2),
    ]
    for name, chunks, gap in cases:
        durations = []
        results = set()
        for _ in range(max(1, rounds // 4)):
            with EmulatedBus() as bus:
                link = riraro.RS485(bus.device, 115)
                duration, result = chatter_case(bus, link, chunks, gap)
                results.add(result)
                if duration:
                    durations.append(duration)
                del link
        if not durations:
            print(f"chatter, {name}: no round counted: {results}")
            continue
        result = ", ".join(sorted(results))
        print(f"chatter, {name:38s}: call after the DSC took {statistics.median(durations) * 1000:7.1f} ms "
              f"(max {max(durations) * 1000:7.1f}), result {result}  (load {load()})")


# ---- trial ----

TRIAL_BUS = {"modules": [
    {"address": 5, "byte": {str(i): 50 + i for i in range(1, 9)}, "send": [32]},
    {"address": 6, "byte": {str(i): 60 + i for i in range(1, 9)}, "send": [33], "busy": True},
    {"address": 7, "word": {str(i): 7000 + i for i in range(1, 9)}},
    {"address": 8, "byte": {str(i): 80 + i for i in range(1, 9)}},
]}


def trial_calls(link: Any, i: int) -> list[tuple[str, Any, Any]]:
    """The i-th round of mixed calls: (name, call, expected)."""
    k = i % 8 + 1
    return [
        (f"askByte(5, {k})", lambda: link.askByte(5, k), 50 + k),
        ("sendSimpleCommand(6, 33)", lambda: link.sendSimpleCommand(6, 33), riraro.RS485.BUSY),
        (f"askWord(7, {k})", lambda: link.askWord(7, k), 7000 + k),
        ("sendSimpleCommand(5, 32)", lambda: link.sendSimpleCommand(5, 32), riraro.RS485.DONE),
        (f"askByte(8, {k})", lambda: link.askByte(8, k), 80 + k),
        ("sendSimpleCommand(8, 99)", lambda: link.sendSimpleCommand(8, 99), "ACN"),
        (f"askByte(6, {k})", lambda: link.askByte(6, k), 60 + k),
        (f"askByte(5, {k % 8 + 1})", lambda: link.askByte(5, k % 8 + 1), 50 + k % 8 + 1),
        ("askByte(9, 1)", lambda: link.askByte(9, 1), "DSC"),  # no module there
        (f"askWord(7, {(k + 3) % 8 + 1})", lambda: link.askWord(7, (k + 3) % 8 + 1), 7000 + (k + 3) % 8 + 1),
        ("sendSimpleCommand(7, 40)", lambda: link.sendSimpleCommand(7, 40), "ACN"),
        (f"askByte(8, {(k + 5) % 8 + 1})", lambda: link.askByte(8, (k + 5) % 8 + 1), 80 + (k + 5) % 8 + 1),
        ("sendSimpleCommand(5, 32)", lambda: link.sendSimpleCommand(5, 32), riraro.RS485.DONE),
        (f"askByte(6, {(k + 1) % 8 + 1})", lambda: link.askByte(6, (k + 1) % 8 + 1), 60 + (k + 1) % 8 + 1),
        ("sendSimpleCommand(6, 33)", lambda: link.sendSimpleCommand(6, 33), riraro.RS485.BUSY),
    ]


def classify(expected: Any, got: Any) -> str:
    if got == expected:
        return "right"
    if got == "DSC":
        return "DSC"
    asks = not isinstance(expected, str) and expected not in (0, 1)
    if isinstance(got, int) and asks:
        return "wrong value"  # another request's data
    return "wrong signal"  # a signal (or a send result) that answered another request


def trial(rounds: int) -> None:
    print("timer  object    calls  right  DSC  wrong values  wrong signals  ms/call")
    for timer in (1, 16, 25, 40, 100, 250):
        for per_call in (False, True):
            with EmulatedBus(TRIAL_BUS, "--latency-timer", str(timer)) as bus:
                counts = {"right": 0, "DSC": 0, "wrong value": 0, "wrong signal": 0}
                notes: list[str] = []
                link = None if per_call else riraro.RS485(bus.device, 115)
                calls = 0
                start = time.monotonic()
                for i in range(rounds):
                    for step in range(15):
                        current = riraro.RS485(bus.device, 115) if per_call else link
                        name, call, expected = trial_calls(current, i)[step]
                        kind = classify(expected, outcome(call))
                        counts[kind] += 1
                        calls += 1
                        if kind.startswith("wrong") and len(notes) < 5:
                            notes.append(f"call {calls} {name}: expected {expected}")
                        del current
                elapsed = time.monotonic() - start
                del link
            print(f"{timer:4d}   {'per call' if per_call else 'one':8s}  {calls:5d}  {counts['right']:5d}  "
                  f"{counts['DSC']:3d}  {counts['wrong value']:12d}  {counts['wrong signal']:13d}  "
                  f"{elapsed * 1000 / calls:7.1f}  (load {load()})")
            for note in notes:
                print(f"      {note}")


# ---- decay ----

def silent_cost(link: Any, address: int, times: int = 10) -> float:
    """Median ms of a call to a silent address made right after another."""
    durations = []
    outcome(link.askByte, address, 1)
    for _ in range(times):
        start = time.monotonic()
        outcome(link.askByte, address, 1)
        durations.append(time.monotonic() - start)
    return statistics.median(durations) * 1000


def decay(_rounds: int) -> None:
    for label, address, late_ms in (("slow module 5, 1000 ms", 5, 1000), ("late line, 40 ms", 5, 40)):
        with EmulatedBus() as bus:
            link = riraro.RS485(bus.device, 115)
            bus.script()  # every request unanswered
            before = (silent_cost(link, 5), silent_cost(link, 9))
            bus.script({"data": "2a", "delay_ms": late_ms},
                       [{"data": f"{k % 200 + 1:02x}", "delay_ms": 5} for k in range(400)])
            start = time.monotonic()
            outcome(link.askByte, address, 100)  # answered late
            k = 0
            while time.monotonic() - start < late_ms / 1000 + 0.05:
                outcome(link.askByte, 6, k % 200 + 1)  # the late answer is dropped in one of these
                k += 1
            bus.script()
            during = (silent_cost(link, 5), silent_cost(link, 9))
            started = time.monotonic()
            bus.script([{"data": f"{k % 200 + 1:02x}"} for k in range(100)])
            for k in range(100):
                outcome(link.askByte, 6, k % 200 + 1)
            time.sleep(max(0.0, 10.2 - (time.monotonic() - started)))
            bus.script()
            after = (silent_cost(link, 5), silent_cost(link, 9))
            del link
        print(f"decay, {label:24s}: ms per unanswered call to 5 / to 9: before {before[0]:.1f} / "
              f"{before[1]:.1f}, while learned {during[0]:.1f} / {during[1]:.1f}, after 10 s and 100 "
              f"exchanges {after[0]:.1f} / {after[1]:.1f}  (load {load()})")


# ---- costs ----

def poll_steps(rounds: int) -> list[dict[str, Any]]:
    """The answers a polling loop with one empty address gets, in the order
    it asks: a byte from 5, a word from 7, an ACK from 5, nothing from 9."""
    steps: list[dict[str, Any]] = []
    for k in range(rounds):
        word = 7000 + k % 8 + 1
        steps += [{"data": f"{50 + k % 8 + 1:02x}"}, {"data": f"{word & 0xFF:02x}{word >> 8:02x}"},
                  {"signal": "ACK"}, {"silent": True}]
    return steps


def poll_figures(link: Any, seconds: float, answered_ms: float | None = None) -> tuple[float, float, float]:
    """ms per call of the polling loop for `seconds`, the plain window's
    (answered calls as they took, or `answered_ms` each, and unanswered
    ones 10 ms), and the answered calls' own ms."""
    timings: list[tuple[float, bool]] = []
    ends = time.monotonic() + seconds
    k = 0
    while time.monotonic() < ends:
        for call in (lambda: link.askByte(5, k % 8 + 1), lambda: link.askWord(7, k % 8 + 1),
                     lambda: link.sendSimpleCommand(5, 32), lambda: link.askByte(9, 1)):
            start = time.perf_counter()
            answered = not isinstance(outcome(call), str)
            timings.append((time.perf_counter() - start, answered))
        k += 1
    spent = sum(t for t, _ in timings)
    answered = [t for t, ok in timings if ok]
    own_ms = sum(answered) * 1000 / max(1, len(answered))
    each = own_ms if answered_ms is None else answered_ms
    plain = len(answered) * each / 1000 + 0.010 * (len(timings) - len(answered))
    return spent * 1000 / len(timings), plain * 1000 / len(timings), own_ms


def teach_lateness(bus: EmulatedBus, link: Any) -> None:
    """One answer 40 ms late, which comes while the next calls (to an empty
    address) wait: the line has shown lateness."""
    bus.script({"data": "2a", "delay_ms": 40}, *([{"silent": True}] * 8))
    outcome(link.askByte, 5, 100)
    for _ in range(8):
        outcome(link.askByte, 9, 1)


def costs(_rounds: int) -> None:
    # The wire's limit for a scan: each address's request (4 bytes) and its 10 ms wait.
    wire = 256 * (0.010 + 4 * 10 / 115200)
    scan_script = [{"data": "2a"} if a in (5, 7) else {"silent": True} for a in range(256)]
    # The plain window's answered call: as long as on a healthy line.
    healthy_ms: float | None = None
    for moment in ("healthy line", "right after one 40 ms late answer", "10 s after it"):
        with EmulatedBus() as bus:
            link = riraro.RS485(bus.device, 115)
            if moment != "healthy line":
                teach_lateness(bus, link)
            if moment == "10 s after it":
                bus.script(*poll_steps(4000))
                poll_figures(link, 10.2)
            bus.script(*poll_steps(4000))
            poll_ms, plain_ms, answered_ms = poll_figures(link, 2.0, healthy_ms)
            healthy_ms = healthy_ms if healthy_ms is not None else answered_ms
            if moment == "right after one 40 ms late answer":
                teach_lateness(bus, link)  # the polling may have outlasted what was learned
            bus.script(*scan_script)
            scan = scan_seconds(bus.device)
            del link
        print(f"{moment:34s}: polling {poll_ms:5.2f} ms/call, plain window {plain_ms:5.2f} "
              f"({poll_ms / plain_ms:4.2f}x); scan {scan:5.2f} s, wire's limit {wire:4.2f} s "
              f"({scan / wire:4.2f}x)  (load {load()})")
    # A loop of commands and asks, before and after one DSC from a module
    # that answers on the line (its answer never comes).
    with EmulatedBus() as bus:
        link = riraro.RS485(bus.device, 115)
        steps = [{"signal": "ACK"}, {"data": "2a"}] * 300
        bus.script(*steps[:200], {"silent": True}, *steps)

        def loop(n: int) -> float:
            start = time.perf_counter()
            for i in range(n):
                outcome(link.sendSimpleCommand, 5, 32) if i % 2 == 0 else outcome(link.askByte, 5, 1)
            return (time.perf_counter() - start) * 1000 / n

        before = loop(200)
        outcome(link.askByte, 5, 2)  # the DSC
        first = loop(100)
        after = loop(200)
        del link
    print(f"commands and asks: {before:.2f} ms/call before one DSC, {first:.2f} over the 100 exchanges after it, "
          f"{after:.2f} after those  (load {load()})")


FIRST = """
import sys, time
started = time.perf_counter()
import riraro
imported = time.perf_counter()
bus = riraro.RS485(sys.argv[1], 115)
opened = time.perf_counter()
bus.askByte(5, 1)
asked = time.perf_counter()
print((opened - imported) * 1000, (asked - opened) * 1000)
"""


def first(rounds: int) -> None:
    """A process's first object and first call on a prompt line (module 5
    answers at once), as a shell loop of scripts makes them: the median of
    `rounds` processes, each new."""
    opening, asking = [], []
    with EmulatedBus(REGISTERS) as bus:
        for _ in range(max(rounds, 20)):
            result = subprocess.run([sys.executable, "-c", FIRST, bus.device], capture_output=True, text=True,
                                    timeout=60, check=True)
            made, call = map(float, result.stdout.split())
            opening.append(made)
            asking.append(call)
    print(f"a process's first object {statistics.median(opening):.3f} ms, its first call "
          f"{statistics.median(asking):.3f} ms (medians of {len(opening)} processes)  (load {load()})")


def scan_seconds(device: str) -> float:
    start = time.monotonic()
    subprocess.run([str(PROBE), device, "115", "scan", "1"], capture_output=True, text=True, timeout=600)
    return time.monotonic() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", nargs="?", default="all",
                        choices=["timers", "late", "signals", "commands", "scan", "chatter", "trial", "decay",
                                 "costs", "first", "all"])
    parser.add_argument("--rounds", type=int, default=20, help="rounds per case (default 20)")
    args = parser.parse_args()
    parts = {"timers": timers, "late": late, "signals": signals, "commands": commands, "scan": scan,
             "chatter": chatter, "trial": trial, "decay": decay, "costs": costs, "first": first}
    for name, run in parts.items():
        if args.what in (name, "all"):
            run(args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())

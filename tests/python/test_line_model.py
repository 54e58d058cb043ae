"""The emulator's line and adapter model: --baud paces the bytes both ways,
--latency-timer holds reply bytes as a USB serial adapter does. The module
meets the time-outs it will meet on such a line, and must never hand a late
reply to a later call."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any

import pytest
import riraro
from riraro_emulator import EmulatedBus, data_frame, request_frame
from riraro_emulator.adapter import HoldingBuffer, Pacer
from riraro_emulator.loop import Loop

CALLS = 40
# Every call asks for another word, so an answer shows which request it is for.
# Module 6 holds the longest data block askData takes.
WORDS = {"modules": [{"address": 5, "word": {str(i): 1000 + i for i in range(CALLS)}},
                     {"address": 6, "data": {"1": "3c" * 31}}]}


def outcome(link: Any, method: str, *args: Any) -> Any:
    try:
        return getattr(link, method)(*args)
    except riraro.ErrSignal as error:
        return str(error)


def test_latency_timer_gives_dscs_and_no_call_gets_an_earlier_answer(
        emulated_bus: Callable[..., EmulatedBus]) -> None:
    # With a 16 ms timer a small reply waits 0 to 16 ms in the adapter,
    # often past the 10 ms wait: a DSC. The reply then arrives during the
    # next call, which must not take it for its own.
    for _ in range(5):
        bus = emulated_bus(WORDS, "--latency-timer", "16")
        link = riraro.RS485(bus.device, 115)
        results = [outcome(link, "askWord", 5, i) for i in range(CALLS)]
        del link
        deadline = time.monotonic() + 5
        while len(held := bus.stats()["held_ms"]) < CALLS and time.monotonic() < deadline:
            time.sleep(0.02)  # the last reply may still be in the adapter
        assert len(held) == CALLS  # per reply, in request order
        timed_out = {i for i, r in enumerate(results) if r == "DSC"}
        answered = {i for i, r in enumerate(results) if r == 1000 + i}
        # A reply held well within the wait that missed it, or one held
        # well past it that made it, means that a process did not run in
        # time: such an attempt shows nothing either way.
        starved = {i for i, h in enumerate(held) if h < 8} & timed_out | \
            {i for i, h in enumerate(held) if h > 11} & answered
        if not starved:
            break
    else:
        pytest.fail(f"every attempt starved: {results}, held {held}")
    earlier = {i: r for i, r in enumerate(results) if i not in timed_out | answered}
    assert not earlier, "calls that returned another request's answer: " + ", ".join(
        f"call {i} got {r}" + (f", the answer to call {r - 1000}" if isinstance(r, int) else "")
        for i, r in earlier.items())
    # Some calls time out, and (the attempt being clean) they are those
    # whose reply the adapter held past the wait.
    assert 0 < len(timed_out) < CALLS, results


# Eight byte registers, value id * 10: a value shows which request it answers.
REGISTERS = {"modules": [{"address": 5, "byte": {str(i): i * 10 for i in range(1, 9)}}]}


@pytest.mark.parametrize("timer", [25, 40])
def test_a_timer_far_beyond_the_wait_gives_dscs_but_never_another_requests_value(
        emulated_bus: Callable[..., EmulatedBus], timer: int) -> None:
    # Most replies miss the wait and arrive during a later call, which must
    # drop them (their header is an earlier request's) rather than return them.
    bus = emulated_bus(REGISTERS, "--latency-timer", str(timer))
    link = riraro.RS485(bus.device, 115)
    results = [outcome(link, "askByte", 5, call % 8 + 1) for call in range(80)]
    del link
    wrong = {call: r for call, r in enumerate(results) if r not in ((call % 8 + 1) * 10, "DSC")}
    assert not wrong, f"calls that got another request's value or failed otherwise: {wrong}"
    assert "DSC" in results


def test_held_ms_has_one_figure_per_reply_with_baud_too(emulated_bus: Callable[..., EmulatedBus]) -> None:
    # Paced by the line, a reply reaches the adapter a byte at a time.
    bus = emulated_bus(WORDS, "--baud", "57600", "--latency-timer", "16")
    link = riraro.RS485(bus.device, 115)
    for i in range(10):
        outcome(link, "askWord", 5, i)
    del link
    deadline = time.monotonic() + 5
    while len(held := bus.stats()["held_ms"]) < 10 and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.1)
    assert len(bus.stats()["held_ms"]) == 10
    assert all(0 <= h <= 16.5 for h in held), held


@pytest.mark.parametrize("baud", [0, 9600], ids=["unpaced", "9600-baud"])
def test_the_adapter_model_keeps_to_its_computed_times_when_its_loop_runs_late(baud: int) -> None:
    # The loop is held up for 50 ms (a busy machine) while a reply waits in
    # an adapter whose timer ticks every 16 ms: the reply is handed on as
    # soon as the loop runs again, the timer keeps its schedule, and the
    # hold is the model's (at most one period), not the loop's lateness.
    loop = Loop()
    delivered: list[tuple[float, bytes]] = []
    reply = data_frame(b"\x05\x10", b"\x2a")
    try:
        holding = HoldingBuffer(loop, 0.016, lambda data: delivered.append((time.monotonic(), data)))
        start = time.monotonic()
        holding.reply_starts(0)
        if baud:
            Pacer(loop, baud, holding.push).push(reply, start)
        else:
            holding.push(reply, start)
        loop.call_at(start, lambda: time.sleep(0.05))
        loop.call_at(start + 0.08, loop.stop)
        loop.run()
    finally:
        loop.close()
    assert [data for _, data in delivered] == [reply]
    assert delivered[0][0] >= start + 0.05
    # The tick that handed it on is the timer's, within one period.
    assert start < holding.last <= start + 0.0161
    # One figure for the one reply: from the computed arrival of its first
    # byte (one byte time after it was handed to a paced line) to that tick.
    arrival = start + (10 / baud if baud else 0)
    assert holding.holds == [pytest.approx(holding.last - arrival, abs=1e-6)]


# (ms after the timer's last tick: when the first reply's first byte
# arrives, when the second's, and the ms between two bytes of a push;
# the holds that follow and the tick that hands on the second reply, with
# the timer ticking every 16 ms)
OVERDUE = [
    (1.0, 20.0, 0.0, [15.0, 12.0], 32),  # the second reply pushed on its own, after the tick
    (11.5, 16.5, 1.0, [4.5, 15.5], 32),  # both in one paced push across the tick
    (11.5, 32.5, 1.0, [4.5, 15.5], 48),  # paced, END bytes between them across a second tick
]


@pytest.mark.parametrize(("first_at", "second_at", "spacing", "holds", "last_tick"), OVERDUE,
                         ids=["unpaced", "paced", "paced-past-two-ticks"])
def test_bytes_that_arrive_after_an_overdue_tick_wait_for_the_next_one(
        first_at: float, second_at: float, spacing: float, holds: list[float], last_tick: int) -> None:
    # The loop is late for a tick, and bytes arrive after that tick's time
    # before the loop runs it: the tick hands on only what came by its time,
    # the rest wait for a tick of their own, and no hold is reckoned from
    # before a reply's arrival.
    loop = Loop()
    delivered: list[bytes] = []
    first, second = data_frame(b"\x05\x01", b"\x2a"), data_frame(b"\x05\x02", b"\x2b")
    try:
        holding = HoldingBuffer(loop, 0.016, delivered.append)
        start = holding.last
        holding.reply_starts(0)
        holding.reply_starts(len(first))
        gap = b"\xc0" * (round((second_at - first_at) / spacing) - len(first) if spacing else 0)
        if spacing:
            # Both replies in one push, END bytes between them.
            holding.push(first + gap + second, start + first_at / 1000, spacing / 1000)
        else:
            holding.push(first, start + first_at / 1000)
            holding.push(second, start + second_at / 1000)
        loop.call_at(start + 0.1, loop.stop)
        loop.run()
    finally:
        loop.close()
    # One tick for each: the first reply's, one for the END bytes when
    # they span a tick of their own, and the second reply's.
    assert delivered == [chunk for chunk in (first, gap, second) if chunk]
    assert holding.holds == [pytest.approx(h / 1000, abs=1e-6) for h in holds]
    assert holding.last == pytest.approx(start + last_tick / 1000, abs=1e-6)


def test_a_full_adapter_packet_goes_at_once(emulated_bus: Callable[..., EmulatedBus]) -> None:
    # A reply of 62 bytes (END bytes ahead of the frame, which the host
    # skips, fill it up) is a full packet: delivered at once, and the timer
    # starts over. The next reply, one byte shorter, waits for the 250 ms
    # timer and misses the wait.
    reply = data_frame(b"\x05\x01", b"\x2a")
    for _ in range(5):
        bus = emulated_bus(None, "--latency-timer", "250")
        bus.script({"raw": (b"\xc0" * (62 - len(reply)) + reply).hex()},
                   {"raw": (b"\xc0" * (61 - len(reply)) + reply).hex()})
        link = riraro.RS485(bus.device, 115)
        full = outcome(link, "askByte", 5, 1)
        short = outcome(link, "askByte", 5, 1)
        del link
        if full != "DSC":
            break
    assert (full, short) == (42, "DSC")
    assert bus.frames(2) == [request_frame(b"\x05\x01")] * 2


# (baud, call, result, wire bytes of request and reply that must have
# crossed the line before the call returned)
PACED: list[tuple[int, tuple[Any, ...], Any, int | None]] = [
    (9600, ("askWord", 5, 0), 1000, 4 + 6),
    (9600, ("askData", 6, 1), b"\x3c" * 31, 4 + 35),
    # The 4-byte request alone takes 33 ms at 1200 baud: the module gets
    # it, but only after the host gave up.
    (1200, ("askWord", 5, 0), "DSC", None),
]


@pytest.mark.parametrize(("baud", "call", "expected", "wire_bytes"), PACED,
                         ids=[f"{b}-{c[0]}" for b, c, _, _ in PACED])
def test_baud_paces_both_directions(emulated_bus: Callable[..., EmulatedBus], baud: int,
                                    call: tuple[Any, ...], expected: Any, wire_bytes: int | None) -> None:
    for _ in range(5):
        bus = emulated_bus(WORDS, "--baud", str(baud))
        link = riraro.RS485(bus.device, 115)
        start = time.monotonic()
        result = outcome(link, *call)
        elapsed = time.monotonic() - start
        del link
        if result == expected:
            break
    assert result == expected
    if wire_bytes is not None:
        assert elapsed >= wire_bytes * 10 / baud
    assert bus.frames(1) == [request_frame(bytes(call[1:]))]

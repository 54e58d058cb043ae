"""An answer is never returned for another request: modules that answer
twice, late, or to an object that is gone, against the emulator. Every call
asks its own question and every answer carries its own value, so a value
that reaches the wrong call shows."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any

import pytest
import riraro
from riraro_emulator import EmulatedBus, data_frame

# Among the checks that a wheel loads and talks on its platform.
pytestmark = pytest.mark.platform


def value(k: int) -> int:
    return k


def answer(k: int, delay_ms: int = 5) -> dict[str, Any]:
    return {"data": f"{value(k):02x}", "delay_ms": delay_ms}


def outcome(call: Callable[..., Any], *args: Any) -> Any:
    try:
        return call(*args)
    except riraro.ErrSignal as error:
        return str(error)


def doubled(bus: EmulatedBus) -> dict[int, Any]:
    # Every answer comes twice, 3 ms apart (two modules at one address).
    bus.script([{"raw": [data_frame(bytes([5, k]), bytes([value(k)])).hex()] * 2, "delay_ms": 5,
                 "gap_ms": 3} for k in range(1, 41)])
    link = riraro.RS485(bus.device, 115)
    return {k: outcome(link.askByte, 5, k) for k in range(1, 41)}


def an_object_per_call(bus: EmulatedBus) -> dict[int, Any]:
    # The first answer comes 40 ms late, to an object that is gone by then.
    bus.script(answer(1, 40), [answer(k) for k in range(2, 41)])
    results = {}
    for k in range(1, 41):
        link = riraro.RS485(bus.device, 115)
        results[k] = outcome(link.askByte, 5, k)
        del link
    return results


def late_past_many_commands(bus: EmulatedBus) -> dict[int, Any]:
    # One answer 600 ms late, then 16 commands acknowledged at once, then
    # asks until the late answer has come.
    bus.script(answer(1, 600), [{"signal": "ACK"}] * 16, [answer(k) for k in range(2, 60)])
    link = riraro.RS485(bus.device, 115)
    results = {1: outcome(link.askByte, 5, 1)}
    for command in range(16):
        outcome(link.sendSimpleCommand, 5, 100 + command)
    for k in range(2, 60):
        results[k] = outcome(link.askByte, 5, k)
        time.sleep(0.015)
    return results


def late_by_seconds(bus: EmulatedBus) -> dict[int, Any]:
    # One answer 2.5 s late, while asks go on back to back, each answered 8
    # ms after it: the late one comes while a call waits. Words, so that
    # every call carries its own value; another address after 250 calls, so
    # that no question is asked twice.
    def ask(k: int) -> tuple[int, int]:
        return (5, k) if k <= 250 else (6, k - 250)

    def word(k: int, delay_ms: int) -> dict[str, Any]:
        return {"data": f"{k & 0xFF:02x}{k >> 8:02x}", "delay_ms": delay_ms}

    bus.script(word(1, 2500), [word(k, 8) for k in range(2, 400)])
    link = riraro.RS485(bus.device, 115)
    results = {}
    start = time.monotonic()
    k = 1
    while k < 400 and time.monotonic() - start < 3.0:
        results[k] = outcome(link.askWord, *ask(k))
        k += 1
    return results


@pytest.mark.parametrize("scenario", [doubled, an_object_per_call, late_past_many_commands, late_by_seconds],
                         ids=lambda f: f.__name__)
def test_no_call_gets_another_requests_answer(scripted_emulator: EmulatedBus,
                                              scenario: Callable[[EmulatedBus], dict[int, Any]]) -> None:
    results = scenario(scripted_emulator)
    wrong = {k: got for k, got in results.items() if isinstance(got, int) and got != value(k)}
    assert wrong == {}, f"calls that got another request's value: {wrong}"
    assert any(got == value(k) for k, got in results.items() if k > 1), results

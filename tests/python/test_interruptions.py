"""Exchanges that end without their reply: a module that answers too late,
and signals that arrive while a call waits for the answer (a timer, Ctrl-C).
A late answer must never be taken for a later request's; a signal whose
handler raises ends the call with that handler's exception."""

from __future__ import annotations

import errno
import os
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable, Iterator
from typing import Any

import pytest
import riraro

# Among the checks that a wheel loads and talks on its platform.
pytestmark = pytest.mark.platform


class Stop(Exception):
    """Raised by the test's signal handler."""


@pytest.fixture
def alarm() -> Iterator[Callable[[Callable[[int, Any], None], float], None]]:
    """Arms SIGALRM once with a handler; restores everything afterwards."""
    previous = signal.getsignal(signal.SIGALRM)

    def arm(handler: Callable[[int, Any], None], seconds: float) -> None:
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def outcome(call: Callable[..., Any], *args: Any) -> Any:
    try:
        return call(*args)
    except riraro.ErrSignal as error:
        return str(error)


def test_a_late_reply_is_never_the_answer_to_a_later_request(scripted_emulator: Any,
                                                               scripted_link: Any) -> None:
    # Answered 12 ms after the request (beyond the 10 ms wait), then every
    # later request 5 ms after it: the late answer arrives while the next
    # request waits for its own. No call may return another request's
    # answer; a busy machine may make an answer miss its wait (a DSC), and
    # such an attempt shows nothing more.
    for _ in range(5):
        scripted_emulator.script({"data": "01", "delay_ms": 12},
                                 *({"data": f"{value:02x}", "delay_ms": 5} for value in range(2, 12)))
        # Answered after all: this call began its wait too late to miss it.
        first = outcome(scripted_link.askByte, 5, 1)
        assert first in ("DSC", 1)
        results = [outcome(scripted_link.askByte, 5, value) for value in range(2, 12)]
        assert all(r in (value, "DSC") for value, r in zip(range(2, 12), results)), results
        if first == "DSC" and "DSC" not in results:
            break
    else:
        pytest.fail(f"no attempt got every answer in time: {first}, {results}")


def test_another_object_on_the_device_never_gets_the_first_ones_late_answer(scripted_emulator: Any,
                                                                             scripted_link: Any) -> None:
    # A second object on the same device (a script that makes its object
    # again, a notebook cell run twice): the first object's request is
    # answered 15 ms late, the second's 8 ms after it. The second object
    # knows of the first one's unanswered request and lets its answer pass.
    second = riraro.RS485(scripted_emulator.device, 115)
    results = []
    for _ in range(5):
        scripted_emulator.script({"data": "01", "delay_ms": 15}, {"data": "02", "delay_ms": 8})
        first = outcome(scripted_link.askByte, 5, 1)
        assert first in ("DSC", 1)
        results.append((first, outcome(second.askByte, 5, 2)))
    del second
    assert all(r in (2, "DSC") for _, r in results), f"the second object got the first one's answer: {results}"
    # On a busy machine an attempt may show nothing (an answer in time after
    # all, or one that missed its wait); most attempts show it.
    assert ("DSC", 2) in results, results


@pytest.mark.parametrize("known", [True, False], ids=["a module that answers on the line", "a silent address"])
def test_a_call_after_an_unanswered_one_costs_at_most_one_more_wait(spawn_emulator: Any, known: bool) -> None:
    # After a request left unanswered by a module that has answered on the
    # line, the next call waits for a quiet line first (10 ms) and then for
    # its answer: twice, never more. After one to an address that has never
    # answered, on a line that has shown no lateness, only for its answer.
    bus = spawn_emulator()
    bus.script(*([{"data": "00"}] if known else []), {"silent": True}, {"silent": True}, {"data": "2a"})
    link = riraro.RS485(bus.device, 115)
    if known:
        assert link.askByte(5, 0) == 0
    timings = []
    for _ in range(2):
        started = time.perf_counter()
        with pytest.raises(riraro.ErrSignal, match="^DSC$"):
            link.askByte(5, 1)
        timings.append(time.perf_counter() - started)
    assert link.askByte(5, 1) == 42
    # Generous upper bounds, for a loaded machine.
    assert 0.010 <= timings[0] < 0.5
    if known:
        assert 0.020 <= timings[1] < 0.5
    else:
        assert 0.010 <= timings[1] < 0.5


def test_signal_handler_that_raises_ends_the_call_with_its_exception(
        scripted_emulator: Any, scripted_link: Any,
        alarm: Callable[[Callable[[int, Any], None], float], None]) -> None:
    def stop(_signum: int, _frame: Any) -> None:
        raise Stop

    # The module answers each request 8 ms late; the alarm comes after 3 ms,
    # while the call waits (for its answer, or for a late answer to the
    # previous request to pass). An answered exchange first: a request the
    # last test left unanswered would make every call wait longer than 3 ms
    # before it sends, and no request would go out.
    scripted_emulator.script({"data": "00"}, *({"data": "01", "delay_ms": 8} for _ in range(20)))
    assert scripted_link.askByte(5, 0) == 0
    for _ in range(20):
        alarm(stop, 0.003)
        with pytest.raises(Stop):
            scripted_link.askByte(5, 1)
    assert scripted_emulator.frames(1)
    # The answers still on their way are not taken for the next request's.
    scripted_emulator.script({"data": "2a"})
    assert scripted_link.askByte(5, 2) == 42


def test_harmless_signal_ends_the_call_with_err_fatal(
        scripted_emulator: Any, scripted_link: Any,
        alarm: Callable[[Callable[[int, Any], None], float], None]) -> None:
    caught: list[int] = []
    for _ in range(5):
        # The answer to the interrupted request arrives (after 8 ms) before
        # the next request's own answer would (6 ms after that request). An
        # answered exchange first: nothing is left to wait for before the
        # request the signal is meant for.
        scripted_emulator.script({"data": "00"}, {"data": "01", "delay_ms": 8}, {"data": "2a", "delay_ms": 6})
        assert scripted_link.askByte(5, 0) == 0
        caught.clear()
        alarm(lambda signum, _frame: caught.append(signum), 0.003)
        try:
            scripted_link.askByte(5, 1)
        except riraro.ErrFatal as error:
            assert type(error) is riraro.ErrFatal
            assert str(error) == os.strerror(errno.EINTR)
            break
        # A loaded machine delivered the signal before the wait began: the
        # call got its answer, and this attempt shows nothing.
    else:
        pytest.fail("the signal never arrived during the wait")
    assert caught == [signal.SIGALRM]
    # The interrupted request's answer comes during the next call, which
    # asks another question: it is dropped there.
    assert scripted_link.askByte(5, 2) == 42


SCRIPT = textwrap.dedent("""
    import sys, riraro
    bus = riraro.RS485(sys.argv[1], 115)
    for round in range(int(sys.argv[2])):
        try:
            print("polling", flush=True)
            while True:
                try:
                    bus.askByte(5, 1)
                except riraro.ErrSignal:
                    pass
        except KeyboardInterrupt:
            print("stopped", flush=True)
""")


def test_ctrl_c_in_a_polling_loop_raises_keyboard_interrupt(spawn_emulator: Any) -> None:
    # A script polls a silent module (every call waits 10 ms or more) and
    # stops on Ctrl-C: the interrupt reaches its `except KeyboardInterrupt`.
    emulator = spawn_emulator()
    emulator.script()
    rounds = 5
    script = subprocess.Popen([sys.executable, "-c", SCRIPT, emulator.device, str(rounds)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert script.stdout is not None
        for _ in range(rounds):
            assert script.stdout.readline() == "polling\n"
            time.sleep(0.05)
            script.send_signal(signal.SIGINT)
            line = script.stdout.readline()
            assert line == "stopped\n", line + script.communicate(timeout=30)[1]
        _, errors = script.communicate(timeout=30)
        assert script.returncode == 0, errors
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()

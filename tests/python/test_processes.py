"""Processes one after another on a device (a shell loop of the probe, a
script run again), and a parent with its forked child: none returns an
answer to a request that another one made, behind a USB adapter's latency
timer or with a module that answers late, against the emulator. Every
question has an answer of its own, so an answer that reaches the wrong
process shows."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Any

import pytest
import riraro
from riraro_emulator import EmulatedBus

PROBE = Path(sys.executable).with_name("riraro-probe")
ANSWERS = {(5, 16): 0x0505, (6, 17): 0x0606}
BUS = {"modules": [{"address": 5, "word": {"16": 0x0505}}, {"address": 6, "word": {"17": 0x0606}}]}

# A script that asks one word again and again for a while, and prints what
# each call returned.
POLL = textwrap.dedent("""
    import sys, time, riraro
    bus = riraro.RS485(sys.argv[1], 115)
    ends = time.monotonic() + float(sys.argv[4])
    while True:
        try:
            print(bus.askWord(int(sys.argv[2]), int(sys.argv[3])))
        except riraro.ErrSignal as error:
            print(error)
        if time.monotonic() >= ends:
            break
""")


def probe_asks(device: str, address: int, command: int) -> Any:
    """A word asked by riraro-probe: its value, or the signal's name."""
    result = subprocess.run([str(PROBE), device, "115", "ask-word", str(address), str(command)],
                            capture_output=True, text=True, timeout=60)
    first = result.stdout.split("\n", 1)[0]
    return first.split()[1].rstrip(":") if first.startswith("signal ") else int(first.split()[0])


def script_polls(device: str, address: int, command: int, seconds: float = 0.0) -> list[Any]:
    """What a script that asks a word for `seconds` (once, for 0) got."""
    result = subprocess.run([sys.executable, "-c", POLL, device, str(address), str(command), str(seconds)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return [int(line) if line.isdigit() else line for line in result.stdout.split()]


@pytest.mark.parametrize("timer", [16, 25])
def test_probe_runs_one_after_another_take_only_their_own_answers(timer: int) -> None:
    # Behind the adapter most answers come after the 10 ms wait: each is
    # late for its process and reaches the next one's, which asks another
    # module. That one knows the request was made, and drops it.
    outcomes = []
    with EmulatedBus(BUS, "--latency-timer", str(timer)) as bus:
        for _ in range(12):
            for (address, command), expected in ANSWERS.items():
                outcomes.append((address, expected, probe_asks(bus.device, address, command)))
    wrong = [(address, got) for address, expected, got in outcomes if got not in (expected, "DSC")]
    assert wrong == [], f"processes took another's answer: {wrong}"
    assert any(got == expected for _, expected, got in outcomes), "no process got its answer at all"


def test_a_script_run_again_never_takes_the_last_runs_answer() -> None:
    # Module 5 answers 300 ms late; the script that asked it has ended by
    # then, and the one run after it polls address 9, where no module
    # answers, while the answer comes: it is never 9's.
    config = {"modules": [{"address": 5, "word": {"16": 0x0505}, "delay_ms": 300}]}
    got = []
    with EmulatedBus(config) as bus:
        for _ in range(3):
            assert script_polls(bus.device, 5, 16) == ["DSC"]
            got += script_polls(bus.device, 9, 17, 0.5)
    assert set(got) == {"DSC"}, f"the script run again returned {sorted(set(got) - {'DSC'})}"


def test_a_module_answering_late_alternating_with_an_empty_address() -> None:
    # Module 5 answers 150 ms late, address 9 has no module: a process that
    # asks 9 while 5's answer to the one before arrives gets no answer.
    config = {"modules": [{"address": 5, "word": {"16": 0x0505}, "delay_ms": 150}]}
    got_for_9 = []
    with EmulatedBus(config) as bus:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            # Its own answer may be the earlier asking's: the same question.
            assert probe_asks(bus.device, 5, 16) in (0x0505, "DSC")
            for _ in range(3):
                got_for_9.append(probe_asks(bus.device, 9, 16))
    assert set(got_for_9) == {"DSC"}, f"address 9 returned {sorted(set(got_for_9) - {'DSC'})}"


def test_a_parent_never_takes_its_forked_childs_answer() -> None:
    config = {"modules": [{"address": 5, "word": {"16": 0x0505}, "delay_ms": 40}]}
    with EmulatedBus(config) as bus:
        link = riraro.RS485(bus.device, 115)
        wrong = 0
        for _ in range(5):
            child = os.fork()
            if child == 0:
                # The child's own object asks the late module, and ends.
                status = 1
                try:
                    riraro.RS485(bus.device, 115).askWord(5, 16)
                except riraro.ErrSignal as error:
                    status = 0 if str(error) == "DSC" else 2
                finally:
                    os._exit(status)
            _, status = os.waitpid(child, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            # The parent asks address 9, where no module answers, while the
            # child's answer comes.
            ends = time.monotonic() + 0.1
            while time.monotonic() < ends:
                try:
                    link.askWord(9, 17)
                    wrong += 1
                except riraro.ErrSignal as error:
                    assert str(error) == "DSC"
        assert wrong == 0, "the parent took its child's late answer"

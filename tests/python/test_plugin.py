"""The pytest plugin as a user meets it: a test file of theirs, run by a
pytest of its own in a fresh process under strict settings, with the
plugin found through its entry point, or turned off."""

from __future__ import annotations

import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import threading
from pathlib import Path
from typing import Any

import pytest
import riraro
from riraro_emulator import BusFactory, ConfigError, EmulatedBus, data_frame

STRICT = ("-p", "no:cacheprovider", "-W", "error", "--strict-markers", "--strict-config")

USER_TESTS = '''
    import json
    import sys

    import riraro_emulator

    BUS = {"modules": [{"address": 5, "word": {"16": 4660}, "send": [32]}]}


    def test_plugin_loads_without_the_module():
        assert "riraro" not in sys.modules


    def test_a_bus_from_a_dict(emulated_bus):
        import riraro
        bus = emulated_bus(BUS)
        link = riraro.RS485(bus.device, 115)
        assert link.askWord(5, 16) == 4660
        assert bus.frames() == [riraro_emulator.request_frame(b"\\x05\\x10")]
        assert bus.stats()["count"] == 1


    def test_a_bus_from_a_file_and_a_script(emulated_bus, tmp_path):
        import riraro
        config = tmp_path / "bus.json"
        config.write_text(json.dumps(BUS))
        bus = emulated_bus(config)
        link = riraro.RS485(bus.device, 115)
        assert link.sendSimpleCommand(5, 32) == riraro.RS485.DONE
        bus.script({"signal": "ACW"})
        assert link.sendSimpleCommand(5, 32) == riraro.RS485.BUSY
        assert len(bus.frames(1)) == 1
'''


def run_user_tests(pytester: pytest.Pytester, *args: str, env: dict[str, str] | None = None) -> pytest.RunResult:
    pytester.makepyfile(test_user=textwrap.dedent(USER_TESTS))
    if env:
        for name, value in env.items():
            pytester._monkeypatch.setenv(name, value)
    return pytester.runpytest_subprocess(*STRICT, *args)


def test_a_users_tests_use_the_fixture(pytester: pytest.Pytester) -> None:
    result = run_user_tests(pytester)
    result.assert_outcomes(passed=3)


@pytest.mark.parametrize(("args", "env", "loaded"), [
    (["-p", "no:riraro_emulator"], {}, False),
    ([], {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}, False),
    (["-p", "riraro_emulator"], {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}, True),
], ids=["turned-off", "autoload-off", "autoload-off-named"])
def test_the_plugin_follows_pytests_plugin_switches(pytester: pytest.Pytester, args: list[str],
                                                   env: dict[str, str], loaded: bool) -> None:
    result = run_user_tests(pytester, *args, env=env)
    if loaded:
        result.assert_outcomes(passed=3)
    else:
        result.assert_outcomes(passed=1, errors=2)
        result.stdout.fnmatch_lines(["*fixture 'emulated_bus' not found*"])


# A config or options the emulator refuses: its own message, at once, and
# no temporary config file left behind.
REFUSED = [
    ({"modules": [{"address": 5, "words": {"16": 4660}}]}, (), ConfigError, "module 5: unknown key(s) words"),
    ({"modules": [{"address": 5, "send": "32"}]}, (), ConfigError,
     "module 5 send: expected a list of command ids, such as [32, 33], got '32'"),
    ({"modules": 5}, (), ConfigError, 'config: expected {"modules": [...]}'),
    ({"modules": [{"address": 5, "data": {"4": b"\x01"}}]}, (), TypeError, "Object of type bytes is not JSON"),
    (None, ("--module", "256"), ConfigError, "module address: 256 is outside 0..255"),
    (None, ("--latency-timer", "x"), ConfigError, "argument --latency-timer: invalid int value: 'x'"),
    (None, ("--bogus",), ConfigError, "unrecognized arguments: --bogus"),
    ("FILE", (), ConfigError, "module 5: unknown key(s) words"),
]


@pytest.mark.parametrize(("config", "options", "kind", "message"), REFUSED,
                         ids=["unknown-key", "wrong-type", "no-module-list", "not-json", "option-value",
                              "option-type", "unknown-option", "file"])
def test_a_refused_config_raises_the_emulators_message(emulated_bus: BusFactory, tmp_path: Path,
                                                       monkeypatch: pytest.MonkeyPatch, config: Any,
                                                       options: tuple[str, ...], kind: type[Exception],
                                                       message: str) -> None:
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    if config == "FILE":
        config = tmp_path / "bus.json"
        config.write_text(json.dumps(REFUSED[0][0]))
    with pytest.raises(kind, match=re.escape(message)):
        emulated_bus(config, *options)
    assert [p.name for p in tmp_path.iterdir()] == (["bus.json"] if isinstance(config, Path) else [])


def test_a_stopped_or_ended_bus_says_so() -> None:
    bus = EmulatedBus({"modules": [{"address": 5, "byte": {"1": 42}}]})
    bus.stop()
    for call in (bus.frames, bus.stats, lambda: bus.script({"silent": True})):
        with pytest.raises(RuntimeError, match=r"^EmulatedBus\(/dev/pts/\d+, --config <dict>\) is stopped"):
            call()
    with EmulatedBus() as ended:
        ended.proc.kill()
        ended.proc.wait()
        with pytest.raises(AssertionError, match=r"ended \(status -9\)"):
            ended.frames()


def test_script_takes_lists_and_steps(emulated_bus: BusFactory) -> None:
    bus = emulated_bus()
    link = riraro.RS485(bus.device, 115)
    # A list as a --script file holds it, and separate steps, mixed.
    bus.script([{"data": "2a"}, {"signal": "ACW"}], {"data": "3412"})
    assert (link.askByte(5, 1), link.sendSimpleCommand(5, 2), link.askWord(5, 3)) == (42, riraro.RS485.BUSY, 4660)
    with pytest.raises(ConfigError, match="^step 1 data: 'zz' is not a hex string$"):
        bus.script([{"silent": True}, {"data": "zz"}])
    del link


def test_the_factory_refuses_to_start_a_bus_after_its_test(pytester: pytest.Pytester) -> None:
    # Nothing would ever stop a bus started after the test's teardown.
    pytester.makepyfile(test_kept=textwrap.dedent("""
        import pytest

        kept = []

        def test_keeps_the_factory(emulated_bus):
            kept.append(emulated_bus)

        def test_uses_it_later():
            with pytest.raises(RuntimeError, match="the test that requested it has ended"):
                kept[0]({"modules": []})
        """))
    pytester.runpytest_subprocess(*STRICT).assert_outcomes(passed=2)


def test_the_readme_example_passes(pytester: pytest.Pytester) -> None:
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme.split("## The emulator and the pytest fixture", 1)[1]
    example = section.split("```python\n", 1)[1].split("```", 1)[0]
    assert len(example.strip().splitlines()) <= 12
    pytester.makepyfile(test_readme=example)
    pytester.runpytest_subprocess(*STRICT).assert_outcomes(passed=1)


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed for this interpreter")
def test_the_package_passes_mypy_strict(tmp_path: Path) -> None:
    # A user's type checker sees the package's types (it carries py.typed).
    user = tmp_path / "user.py"
    user.write_text(textwrap.dedent("""\
        from riraro_emulator import BusFactory, BusStats, EmulatedBus, request_frame

        with EmulatedBus({"modules": []}, "--latency-timer", "16") as bus:
            frames: list[bytes] = bus.frames()
            held: list[float] = bus.stats()["held_ms"]
            wire: bytes = request_frame(b"\\x05\\x10")
            bad: str = bus.device + 1  # E: operator

        def test_typed(emulated_bus: BusFactory) -> None:
            bus = emulated_bus({"modules": []}, "--latency-timer", "16")
            stats: BusStats = bus.stats()
            count: int = stats["count"]
            median: float = stats["median_us"]
            bus.script([{"silent": True}], {"data": "2a"})
            stats["median"]  # E: typeddict-item
        """))
    def mypy(*args: str) -> list[str]:
        done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                               "--cache-dir", str(tmp_path / "cache"), *args],
                              cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert done.returncode in (0, 1), done.stderr
        return done.stdout.splitlines()[:-1]

    assert mypy("-p", "riraro_emulator") == []
    assert mypy(str(user)) == ['user.py:7: error: Unsupported operand types for + ("str" and "int")  [operator]',
                               'user.py:15: error: TypedDict "BusStats" has no key "median"  [typeddict-item]',
                               'user.py:15: note: Did you mean "median_us"?']


def test_a_fake_in_a_thread_never_answers_in_time() -> None:
    # Why the fixture runs the emulator in another process: the module keeps
    # the interpreter lock for the whole exchange, so a device served by a
    # thread of the script's own process reads a request only after its
    # call has given up. Its n-th answer carries n, so a late answer shows.
    master, slave = os.openpty()
    stop = threading.Event()

    def fake() -> None:
        answered = 0
        while not stop.is_set():
            try:
                if os.read(master, 64).endswith(b"\xc0"):
                    os.write(master, data_frame(b"\x05\x10", answered.to_bytes(2, "little")))
                    answered += 1
            except BlockingIOError:
                stop.wait(0.0005)

    os.set_blocking(master, False)
    worker = threading.Thread(target=fake)
    worker.start()
    try:
        link = riraro.RS485(os.ttyname(slave), 115)
        outcomes = []
        for _ in range(20):
            try:
                outcomes.append(link.askWord(5, 16))
            except riraro.ErrSignal as error:
                outcomes.append(str(error))
        del link
    finally:
        stop.set()
        worker.join()
        os.close(slave)
        os.close(master)
    # DSC, or now and then (the fake's write racing the next call's flush)
    # the answer to an earlier request; never the call's own answer.
    assert all(o == "DSC" or o < k for k, o in enumerate(outcomes)), outcomes
    assert outcomes.count("DSC") >= len(outcomes) // 2, outcomes

"""pytest plugin: emulated buses for tests, each in its own process.

    def test_ask(emulated_bus):
        bus = emulated_bus({"modules": [{"address": 5, "word": {"16": 4660}}]})
        link = riraro.RS485(bus.device, 115)
        assert link.askWord(5, 16) == 4660
        assert bus.frames() == [riraro_emulator.request_frame(b"\\x05\\x10")]

Loaded through the ``pytest11`` entry point ``riraro_emulator``; turn it off
with ``-p no:riraro_emulator``. It imports neither riraro nor anything
outside the standard library.
"""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from .process import BusFactory, Config, EmulatedBus


@pytest.fixture
def emulated_bus() -> Iterator[BusFactory]:
    """Start emulated buses for one test: ``emulated_bus(config, *options)``
    with a bus config dict ``{"modules": [...]}``, a config file path or
    None, and more ``riraro-emulator`` options (``"--latency-timer", "16"``).
    Returns an EmulatedBus: ``.device`` to open, ``.frames()``,
    ``.script(...)``, ``.stats()``. All are stopped when the test ends; a
    config the emulator refuses raises ConfigError with its message. Type
    it as ``riraro_emulator.BusFactory``."""
    started: list[EmulatedBus] = []
    ended = False

    def start(config: Config = None, *options: str) -> EmulatedBus:
        if ended:
            # Nothing would stop an emulator started now.
            raise RuntimeError("emulated_bus: the test that requested it has ended; "
                               "start buses during the test (or use EmulatedBus yourself)")
        bus = EmulatedBus(config, *options)
        started.append(bus)
        return bus

    yield start
    ended = True
    for bus in started:
        bus.stop()

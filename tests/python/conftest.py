"""Fixtures that put an emulated bus module on a real pseudo-terminal.

The emulator runs in another process, started by the riraro_emulator
package's pytest plugin (installed with the module): the binding keeps the
interpreter lock for a whole exchange, so a device in this process could
never answer. The fixtures here are the suite's own shortcuts on top of the
plugin: `script` sets the replies of the next requests, `frames` returns
the request frames the emulator received, exactly as they crossed the line.
"""

from __future__ import annotations

import os
import re
import termios
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from riraro_emulator import BusFactory, EmulatedBus

pytest_plugins = ["pytester"]

# A small bus for tests that need a register-mode module but no config of
# their own; a test module may override the `bus_config` fixture.
DEFAULT_BUS = {"modules": [{"address": 5, "byte": {"1": 42}, "word": {"16": 4660}, "send": [32]}]}


def pytest_configure(config: pytest.Config) -> None:
    if not config.pluginmanager.has_plugin("riraro_emulator"):
        raise pytest.UsageError("the riraro_emulator plugin is not loaded: run `make module`, "
                                "and do not turn plugin autoloading off for this suite")


def pty_keeps_speed(speed: int) -> bool:
    """Whether a line speed set on a new pseudo-terminal reads back unchanged.
    Under qemu-user 7.2 it does not for B500000 and above: the emulator's
    termios translation knows the speeds only up to B460800 and gives B0."""
    master, slave = os.openpty()
    try:
        attrs = termios.tcgetattr(slave)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        back = termios.tcgetattr(slave)
        return back[4] == back[5] == speed
    except termios.error:
        return False
    finally:
        os.close(slave)
        os.close(master)


@pytest.fixture
def require_pty_speed() -> Callable[[int], None]:
    """Skips the test, saying why, when this system's pseudo-terminals do
    not keep the line speed the test checks."""
    def require(speed: int) -> None:
        if not pty_keeps_speed(speed):
            name = next((n for n in dir(termios) if re.fullmatch(r"B\d+", n) and getattr(termios, n) == speed),
                        str(speed))
            pytest.skip(f"line speed {name} not checked: this system's pseudo-terminals do not keep it "
                        "(qemu-user 7.2 turns B500000 and above into B0)")
    return require


@pytest.fixture
def spawn_emulator(emulated_bus: BusFactory) -> Callable[..., EmulatedBus]:
    """Start emulator processes for one test, with any options and no
    config file; all of them are stopped when the test ends."""
    return lambda *options: emulated_bus(None, *options)


@pytest.fixture(scope="module")
def bus_config() -> dict[str, Any]:
    """The modules of the register-mode emulator, as in a --config file."""
    return DEFAULT_BUS


@pytest.fixture(scope="module")
def register_emulator(bus_config: dict[str, Any]) -> Iterator[EmulatedBus]:
    """An emulator in register mode holding the modules of `bus_config`,
    shared by the tests of a module."""
    bus = EmulatedBus(bus_config)
    yield bus
    assert bus.stop() == 0


@pytest.fixture(scope="module")
def scripted_emulator() -> Iterator[EmulatedBus]:
    """An emulator in scripted mode, shared by the tests of a module; use
    `scripted_link`, which gives every test an empty script to start from."""
    bus = EmulatedBus()
    bus.script()
    yield bus
    assert bus.stop() == 0


@pytest.fixture
def register_link(register_emulator: EmulatedBus) -> Iterator[Any]:
    """An RS485 object on the register-mode emulator."""
    import riraro

    register_emulator.frames(timeout=0)
    link = riraro.RS485(register_emulator.device, 115)
    yield link
    del link


@pytest.fixture
def scripted_link(scripted_emulator: EmulatedBus) -> Iterator[Any]:
    """An RS485 object on the scripted emulator, whose script is empty
    (every request unanswered) until the test sets one."""
    import riraro

    scripted_emulator.script()
    link = riraro.RS485(scripted_emulator.device, 115)
    yield link
    del link

"""Checking what a user gives: numbers, hex strings, config files."""

from __future__ import annotations

import json
import os
from typing import Any


class ConfigError(ValueError):
    """A module config, option or script step that cannot be used."""


def as_int(value: Any, what: str, low: int, high: int) -> int:
    """An integer (or a string of one, any base prefix) within low..high."""
    if isinstance(value, bool):
        raise ConfigError(f"{what}: {value!r} is not an integer")
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            raise ConfigError(f"{what}: {value!r} is not an integer") from None
    if not isinstance(value, int):
        raise ConfigError(f"{what}: {value!r} is not an integer")
    if not low <= value <= high:
        raise ConfigError(f"{what}: {value} is outside {low}..{high}")
    return value


def as_hex(value: Any, what: str) -> bytes:
    """Bytes given as a hex string; spaces between bytes are allowed."""
    if not isinstance(value, str):
        raise ConfigError(f"{what}: {value!r} is not a hex string")
    try:
        return bytes.fromhex(value)
    except ValueError:
        raise ConfigError(f"{what}: {value!r} is not a hex string") from None


def module_configs(config: Any, where: str) -> list[dict[str, Any]]:
    """The module list of a bus config {"modules": [...]}."""
    if not isinstance(config, dict) or not isinstance(config.get("modules"), list):
        raise ConfigError(f"{where}: expected {{\"modules\": [...]}}")
    modules: list[dict[str, Any]] = config["modules"]
    return modules


def read_config(path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The module list of a bus config file."""
    with open(path, encoding="utf-8") as file:
        return module_configs(json.load(file), os.fspath(path))

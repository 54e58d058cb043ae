"""Checking what a user gives: numbers, hex strings, config files."""

from __future__ import annotations

import json
import os
from typing import Any


class ConfigError(ValueError):
    """A module config, option or script step that cannot be used."""


def as_int(value: Any, what: str, low: int, high: int) -> int:
    """An integer (or a string of one: decimal, where a leading zero does
    not make it octal, or with a 0x, 0o or 0b prefix) within low..high."""
    if isinstance(value, bool):
        raise ConfigError(f"{what}: {value!r} is not an integer")
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            try:
                value = int(value, 10)  # "05" is five, "010" ten
            except ValueError:
                raise ConfigError(f"{what}: {value!r} is not an integer") from None
    if not isinstance(value, int):
        raise ConfigError(f"{what}: {value!r} is not an integer")
    if not low <= value <= high:
        raise ConfigError(f"{what}: {value} is outside {low}..{high}")
    return value


def as_bool(value: Any, what: str) -> bool:
    """true or false, and nothing that merely looks like one ("false")."""
    if not isinstance(value, bool):
        raise ConfigError(f"{what}: expected true or false, got {value!r}")
    return value


def as_list(value: Any, what: str) -> list[Any]:
    """A list, such as the command ids of "send": [32, 33]."""
    if not isinstance(value, list):
        raise ConfigError(f"{what}: expected a list of command ids, such as [32, 33], got {value!r}")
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
    unknown = set(config) - {"modules"}
    if unknown:
        raise ConfigError(f"{where}: unknown key(s) {', '.join(sorted(map(str, unknown)))}")
    modules: list[dict[str, Any]] = config["modules"]
    return modules


def read_json(path: str | os.PathLike[str], what: str) -> Any:
    """A JSON file's content; a file that cannot be read or parsed is a
    ConfigError naming the option (what) and the file."""
    where = f"{what} {os.fspath(path)}"
    try:
        with open(path, encoding="utf-8") as file:
            return json.load(file)
    except OSError as error:
        raise ConfigError(f"{where}: {error.strerror}") from None
    except ValueError as error:  # not JSON, or not UTF-8
        raise ConfigError(f"{where}: not a JSON file ({error})") from None


def read_config(path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The module list of a bus config file."""
    return module_configs(read_json(path, "--config"), os.fspath(path))

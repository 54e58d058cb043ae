"""Register mode: emulated modules that hold values per command id.

How a request is told apart: the protocol does not label requests, so a
module decides by the command id (second byte) and the length (the server
has already answered requests without a module, and NAK for a bad check
byte):

1. the module accepts data blocks (``accept_data``), the second byte equals
   the number of bytes that follow it, and the id is not declared or the
   request is longer than 4 bytes (which no declared kind takes): a data
   request (address, count, data), acknowledged;
2. the id is declared: answered by its kind; a request of another length
   for that id gets ACN;
3. anything else: ACN ("this command does not exist").
"""

from __future__ import annotations

from typing import Any

from .config import ConfigError, as_bool, as_hex, as_int, as_list
from .wire import ACK, ACN, ACW, MAX_PAYLOAD, NAK, NOD, data_frame, signal_frame

# Ask kinds and the width of their value in bytes (None: a data block).
ASK_KINDS: dict[str, int | None] = {"byte": 1, "word": 2, "long": 3, "data": None}
KINDS = (*ASK_KINDS, "send")
VALUE_RANGES = {"byte": (0, 0xFF), "word": (-0x8000, 0xFFFF), "long": (-0x800000, 0xFFFFFF)}
KEYS = {"address", "busy", "accept_data", "delay_ms", "not_ready", "send", *ASK_KINDS}


class Module:
    """One emulated bus module: a table of command ids with their kinds."""

    def __init__(self, config: dict[str, Any]):
        unknown = ", ".join(sorted(map(str, set(config) - KEYS)))
        if "address" not in config:
            raise ConfigError("module without an address" + (f" (unknown key(s) {unknown})" if unknown else ""))
        self.address = as_int(config["address"], "module address", 0, 255)
        where = f"module {self.address}"
        if unknown:
            raise ConfigError(f"{where}: unknown key(s) {unknown}")
        self.busy = as_bool(config.get("busy", False), f"{where} busy")
        self.accept_data = as_bool(config.get("accept_data", False), f"{where} accept_data")
        self.delay = as_int(config.get("delay_ms", 0), f"{where} delay_ms", 0, 60_000) / 1000
        self.kinds: dict[int, str] = {}
        self.values: dict[int, int | bytes] = {}
        for kind in ASK_KINDS:
            table = config.get(kind, {})
            if not isinstance(table, dict):
                raise ConfigError(f"{where} {kind}: expected an object of id: value, such as "
                                  f"{{\"1\": 42}}, got {table!r}")
            for key, value in table.items():
                cid = self._declare(key, kind, where)
                self.values[cid] = self._value(kind, value, f"{where} {kind} id {cid}")
        for key in as_list(config.get("send", []), f"{where} send"):
            self._declare(key, "send", where)
        self.not_ready: set[int] = set()
        for key in as_list(config.get("not_ready", []), f"{where} not_ready"):
            cid = as_int(key, f"{where} not_ready id", 0, 255)
            if cid not in self.kinds:
                self._declare(cid, "data", where)
                self.values[cid] = b""
            elif self.kinds[cid] == "send":
                raise ConfigError(f"{where} id {cid}: a send id cannot be not ready")
            self.not_ready.add(cid)
        self.blocks: list[bytes] = []  # data blocks received, newest last

    @staticmethod
    def _value(kind: str, value: Any, what: str) -> int | bytes:
        if kind == "data":
            block = as_hex(value, what)
            if len(block) > MAX_PAYLOAD:
                raise ConfigError(f"{what}: {len(block)} bytes, a reply holds at most {MAX_PAYLOAD}")
            return block
        low, high = VALUE_RANGES[kind]
        return as_int(value, what, low, high)

    def _declare(self, key: Any, kind: str, where: str) -> int:
        cid = as_int(key, f"{where} {kind} id", 0, 255)
        if cid in self.kinds:
            raise ConfigError(f"{where} id {cid} declared twice ({self.kinds[cid]} and {kind})")
        self.kinds[cid] = kind
        return cid

    def payload(self, cid: int) -> bytes:
        value, width = self.values[cid], ASK_KINDS[self.kinds[cid]]
        if isinstance(value, bytes):
            return value
        assert width is not None
        return (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little")

    def answer(self, request: bytes) -> tuple[bytes, str]:
        """The reply frame for a request (check byte removed) and a line
        that says what was done."""
        if len(request) < 2:
            return signal_frame(NAK), "request without a command id: NAK"
        cid, n = request[1], len(request)
        kind = self.kinds.get(cid)
        if self.accept_data and cid == n - 2 and (kind is None or n > 4):
            if not self.busy:
                self.blocks.append(request[2:])
            return self._acknowledge(f"data block of {cid} bytes: {request[2:].hex(' ') or '(empty)'}")
        if kind in ASK_KINDS and n == 2:
            if cid in self.not_ready:
                return signal_frame(NOD), f"ask {kind} id {cid}: not ready, NOD"
            payload = self.payload(cid)
            return data_frame(request, payload), f"ask {kind} id {cid}: {payload.hex(' ') or '(empty)'}"
        if (kind == "byte" and n == 3) or (kind == "word" and n == 4):
            value = int.from_bytes(request[2:], "little")
            if not self.busy:
                self.values[cid] = value
            return self._acknowledge(f"write {kind} id {cid} = {value}")
        if kind == "send" and n in (2, 3, 4):
            name = {2: "simple", 3: "byte", 4: "word"}[n]
            argument = f" argument {int.from_bytes(request[2:], 'little')}" if n > 2 else ""
            return self._acknowledge(f"{name} command id {cid}{argument}")
        if kind is None:
            return signal_frame(ACN), f"unknown command id {cid}: ACN"
        return signal_frame(ACN), f"{n}-byte request to {kind} id {cid}: ACN"

    def _acknowledge(self, what: str) -> tuple[bytes, str]:
        """ACK, or ACW while busy (a busy module applies nothing)."""
        if self.busy:
            return signal_frame(ACW), what + ": busy, ACW"
        return signal_frame(ACK), what + ": ACK"


def load_modules(configs: list[Any]) -> dict[int, Module]:
    modules: dict[int, Module] = {}
    for config in configs:
        if not isinstance(config, dict):
            raise ConfigError(f"module: expected an object, got {config!r}")
        module = Module(config)
        if module.address in modules:
            raise ConfigError(f"module {module.address} declared twice")
        modules[module.address] = module
    return modules

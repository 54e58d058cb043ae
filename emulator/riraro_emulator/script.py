"""Scripted mode: the k-th request frame is answered by the k-th step."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from .config import ConfigError, as_hex, as_int
from .wire import SIGNALS, data_frame, signal_frame, unescape

AFTER = ("close", "exit", "kill")
REPLIES = ("raw", "data", "signal", "silent")
STEP_KEYS = {*REPLIES, "header", "delay_ms", "gap_ms", "after"}


@dataclass(frozen=True)
class Step:
    """One checked script step. `chunks` are written `gap` seconds apart,
    the first `delay` seconds after the request; a data step (`data` not
    None) is framed per request, with `header` or the request's own first
    two bytes."""

    chunks: tuple[bytes, ...] = ()
    data: bytes | None = None
    header: bytes | None = None
    delay: float = 0.0
    gap: float = 0.0
    after: str | None = None

    def reply(self, frame: bytes) -> list[bytes]:
        """The chunks that answer this request frame."""
        if self.data is None:
            return list(self.chunks)
        header = self.header or (unescape(frame) + b"\0\0")[:2]
        return [data_frame(header, self.data)]


def parse_step(step: Any, index: int) -> Step:
    where = f"step {index}"
    if not isinstance(step, dict):
        raise ConfigError(f"{where}: expected an object, got {step!r}")
    if len([k for k in REPLIES if k in step]) != 1:
        raise ConfigError(f"{where}: give exactly one of raw, data, signal, silent")
    unknown = set(step) - STEP_KEYS
    if unknown:
        raise ConfigError(f"{where}: unknown key(s) {', '.join(sorted(unknown))}")
    after = step.get("after")
    if after not in (None, *AFTER):
        raise ConfigError(f"{where}: after must be one of {', '.join(AFTER)}")
    timing: dict[str, Any] = {
        "delay": as_int(step.get("delay_ms", 0), f"{where} delay_ms", 0, 60_000) / 1000,
        "gap": as_int(step.get("gap_ms", 0), f"{where} gap_ms", 0, 60_000) / 1000,
        "after": after,
    }
    if "raw" in step:
        raw = step["raw"]
        chunks = raw if isinstance(raw, list) else [raw]
        return Step(chunks=tuple(as_hex(c, f"{where} raw") for c in chunks), **timing)
    if "data" in step:
        header = None
        if "header" in step:
            header = as_hex(step["header"], f"{where} header")
            if len(header) != 2:
                raise ConfigError(f"{where}: header takes 2 bytes")
        return Step(data=as_hex(step["data"], f"{where} data"), header=header, **timing)
    if "signal" in step:
        code = step["signal"]
        if isinstance(code, str) and code.upper() in SIGNALS:
            code = SIGNALS[code.upper()]
        elif isinstance(code, str) and code.strip().isalpha():
            raise ConfigError(f"{where}: signal {code!r} is no signal name; use one of "
                              f"{', '.join(SIGNALS)} or a code 0..255")
        return Step(chunks=(signal_frame(as_int(code, f"{where} signal", 0, 255)),), **timing)
    if step["silent"] is not True:
        raise ConfigError(f"{where}: silent takes true")
    return Step(**timing)


def parse_script(script: Any) -> list[Step]:
    """A list of steps, or {"steps": [...]}."""
    if isinstance(script, dict) and set(script) == {"steps"}:
        script = script["steps"]
    if not isinstance(script, list):
        raise ConfigError("a script is a list of steps or {\"steps\": [...]}")
    return [parse_step(step, i) for i, step in enumerate(script)]

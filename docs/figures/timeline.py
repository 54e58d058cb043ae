"""Draws the timeline of a real run: calls made back to back against the
emulator behind an adapter with a 16 ms latency timer.

usage: python docs/figures/timeline.py OUT.svg

The emulator runs with `--latency-timer 16 -v` on the example bus; this
process asks module 5 for a byte a few times with the module, timing each
call and keeping its result. The emulator's account of each reply (how long
the adapter held it, and when it reached the host after its request) is
read from its stderr afterwards, one line per request, in order. From both:
when each request went out (an answered call ends when its reply arrives;
an unanswered one 10 ms after its request), the host's 10 ms window, the
adapter's hold, and where a late reply landed: in the next call's wait for
a quiet line, which drops it.
"""

from __future__ import annotations

import re
import subprocess
import sys
import time
from dataclasses import dataclass
from html import escape
from pathlib import Path

import riraro

ROOT = Path(__file__).resolve().parents[2]
CALLS = 6
WINDOW_MS = 10.0
REPLY = re.compile(r"^emulator: reply .* held ([\d.]+) ms by the adapter, at the host ([\d.]+) ms after its request")


@dataclass
class Call:
    start: float  # ms, host clock
    end: float
    result: str
    request: float = 0.0  # when the request went out
    arrival: float = 0.0  # when the reply reached the host
    held: float = 0.0  # how long the adapter held it

    @property
    def late(self) -> bool:
        return self.result == "DSC"


def record() -> list[Call]:
    emulator = subprocess.Popen(
        [sys.executable, "-m", "riraro_emulator", "--config", str(ROOT / "examples" / "emulator.json"),
         "--latency-timer", "16", "-v"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert emulator.stdout is not None and emulator.stderr is not None
        device = emulator.stdout.readline().strip()
        bus = riraro.RS485(device, 115)
        calls = []
        for _ in range(CALLS):
            start = time.monotonic() * 1000
            try:
                result = str(bus.askByte(5, 1))
            except riraro.ErrSignal as error:
                result = str(error)
            calls.append(Call(start, time.monotonic() * 1000, result))
        time.sleep(0.1)  # the last late reply reaches the host
        del bus
    finally:
        emulator.terminate()
        _, log = emulator.communicate(timeout=10)
    replies = [(float(m[1]), float(m[2])) for m in map(REPLY.match, log.splitlines()) if m]
    if len(replies) != CALLS:
        raise SystemExit(f"timeline: {len(replies)} replies in the emulator's log for {CALLS} calls:\n{log}")
    origin = calls[0].start
    for call, (held, after) in zip(calls, replies):
        call.start -= origin
        call.end -= origin
        call.request = call.end - (WINDOW_MS if call.late else after)
        call.arrival = call.request + after
        call.held = held
    if not any(call.late for call in calls):
        raise SystemExit("timeline: no call missed its window in this run; nothing to show")
    return calls


def draw(calls: list[Call]) -> str:
    span = max(max(c.end, c.arrival) for c in calls) + 2
    left, right, row, top = 150, 130, 46, 56
    width = 980
    scale = (width - left - right) / span
    height = top + row * len(calls) + 70

    def x(ms: float) -> float:
        return left + ms * scale

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="13">',
           '<rect width="100%" height="100%" fill="#ffffff"/>',
           f'<text x="{left}" y="22" font-size="15" font-weight="bold">askByte(5, 1) called {len(calls)} times '
           'back to back; the adapter\'s latency timer is 16 ms</text>']
    for tick in range(0, int(span) + 1, 10):
        out.append(f'<line x1="{x(tick):.1f}" y1="{top - 12}" x2="{x(tick):.1f}" y2="{top + row * len(calls)}" '
                   'stroke="#e0e0e0"/>')
        out.append(f'<text x="{x(tick):.1f}" y="{top - 16}" text-anchor="middle" fill="#666">{tick} ms</text>')
    for i, call in enumerate(calls):
        y = top + i * row + 8
        out.append(f'<text x="10" y="{y + 17}">call {i + 1}</text>')
        if call.request - call.start > 1:
            out.append(f'<rect x="{x(call.start):.1f}" y="{y + 4}" width="{(call.request - call.start) * scale:.1f}" '
                       f'height="16" fill="#d9d9d9"><title>waiting for a quiet line</title></rect>')
            out.append(f'<text x="{x(call.start) + 4:.1f}" y="{y + 16}" font-size="11">wait for a quiet line</text>')
        out.append(f'<rect x="{x(call.request):.1f}" y="{y}" width="{WINDOW_MS * scale:.1f}" height="24" '
                   'fill="#cfe3ff" stroke="#4a7fc1"><title>the 10 ms window</title></rect>')
        out.append(f'<line x1="{x(call.request):.1f}" y1="{y - 4}" x2="{x(call.request):.1f}" y2="{y + 28}" '
                   'stroke="#1f3d7a" stroke-width="3"><title>request on the wire</title></line>')
        hold_from = call.arrival - call.held
        out.append(f'<rect x="{x(hold_from):.1f}" y="{y + 26}" width="{call.held * scale:.1f}" height="7" '
                   'fill="#f0a030"><title>held by the adapter</title></rect>')
        colour = "#c0392b" if call.late else "#2e8b57"
        out.append(f'<circle cx="{x(call.arrival):.1f}" cy="{y + 12}" r="6" fill="{colour}"/>')
        if call.late:
            # Beside the dot, or before it where the text would reach the results.
            beside = x(call.arrival) + 230 < width - right
            at, anchor = (x(call.arrival) + 9, "start") if beside else (x(call.arrival) - 9, "end")
            out.append(f'<text x="{at:.1f}" y="{y + 8}" font-size="11" fill="#c0392b" text-anchor="{anchor}">'
                       'late answer, dropped by the next call</text>')
        label = "DSC" if call.late else f"returned {escape(call.result)}"
        out.append(f'<text x="{width - right + 10}" y="{y + 17}" fill="{colour}" font-weight="bold">{label}</text>')
    legend_y = top + row * len(calls) + 24
    items = [("#1f3d7a", "request on the wire"), ("#cfe3ff", "the host's 10 ms window"),
             ("#f0a030", "reply held by the adapter"), ("#2e8b57", "reply in time"),
             ("#c0392b", "reply too late"), ("#d9d9d9", "wait for a quiet line")]
    for k, (colour, text) in enumerate(items):
        lx = 10 + (k % 3) * 320
        ly = legend_y + (k // 3) * 22
        out.append(f'<rect x="{lx}" y="{ly - 11}" width="14" height="14" fill="{colour}" stroke="#999"/>')
        out.append(f'<text x="{lx + 20}" y="{ly}">{text}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main() -> None:
    Path(sys.argv[1]).write_text(draw(record()))


if __name__ == "__main__":
    main()

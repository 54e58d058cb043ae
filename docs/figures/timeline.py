"""The timeline of a recorded run: calls made back to back against the
emulator behind an adapter with a 16 ms latency timer.

usage: python docs/figures/timeline.py OUT.svg    draw the recorded run
       python docs/figures/timeline.py --record   record a new run

The site draws the figure from the run recorded in timeline-run.json beside
this script, so every build draws the same picture. `--record` (with the
module installed) runs the emulator with `--latency-timer 16 -v` on the
example bus and asks module 5 for a byte a few times with the module,
timing each call and keeping its result; the emulator's account of each
reply (how long the adapter held it, and when it reached the host after its
request) is read from its stderr afterwards, one line per request, in
order. From both: when each request went out (an answered call ends when
its reply arrives; an unanswered one 10 ms after its request), the host's
10 ms window, the adapter's hold, and where a late reply landed: in the
next call's wait for a quiet line, which drops it. A run in which no call
missed its window is refused: it would show nothing.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
import time
from dataclasses import asdict, dataclass
from html import escape
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
RUN = HERE / "timeline-run.json"
CALLS = 6
WINDOW_MS = 10.0
TIMER_MS = 16
REPLY = re.compile(r"^emulator: reply .* held ([\d.]+) ms by the adapter, at the host ([\d.]+) ms after its request")


@dataclass
class Call:
    start: float  # ms from the first call's start, host clock
    end: float
    result: str
    request: float = 0.0  # when the request went out
    arrival: float = 0.0  # when the reply reached the host
    held: float = 0.0  # how long the adapter held it

    @property
    def late(self) -> bool:
        return self.result == "DSC"


def record() -> list[Call]:
    import riraro

    emulator = subprocess.Popen(
        [sys.executable, "-m", "riraro_emulator", "--config", str(ROOT / "examples" / "emulator.json"),
         "--latency-timer", str(TIMER_MS), "-v"],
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
        call.start = round(call.start - origin, 2)
        call.end = round(call.end - origin, 2)
        call.request = round(call.end - (WINDOW_MS if call.late else after), 2)
        call.arrival = round(call.request + after, 2)
        call.held = held
    if not any(call.late for call in calls):
        raise SystemExit("timeline: no call missed its window in this run; nothing to show")
    return calls


def load() -> list[Call]:
    return [Call(**call) for call in json.loads(RUN.read_text())["calls"]]


# The figure is drawn for a page about 700 px wide: at that width its
# smallest text is 12 px.
WIDTH = 720
LEFT, AXIS_RIGHT, RESULTS = 64, 540, 556  # the time axis from LEFT to AXIS_RIGHT; results after
TOP, ROW = 62, 36
FONT, SMALL = 14, 12


def draw(calls: list[Call]) -> str:
    span = max(max(c.end, c.arrival, c.request + WINDOW_MS) for c in calls) + 2
    scale = (AXIS_RIGHT - LEFT) / span
    legend = [("#1f3d7a", "request on the wire"), ("#cfe3ff", "the host's 10 ms window"),
              ("#f0a030", "reply held by the adapter"), ("#d9d9d9", "wait for a quiet line"),
              ("#2e8b57", "reply in time"), ("#c0392b", "reply too late: the next call drops it")]
    legend_top = TOP + ROW * len(calls) + 26
    height = legend_top + 24 * ((len(legend) + 1) // 2) + 4

    def x(ms: float) -> float:
        return LEFT + ms * scale

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
           f'viewBox="0 0 {WIDTH} {height}" font-family="sans-serif" font-size="{FONT}">',
           '<rect width="100%" height="100%" fill="#ffffff"/>',
           f'<text x="10" y="22" font-weight="bold">askByte(5, 1), {len(calls)} calls back to back, '
           f'latency timer {TIMER_MS} ms</text>']
    for tick in range(0, int(span) + 1, 10):
        out.append(f'<line x1="{x(tick):.1f}" y1="{TOP - 8}" x2="{x(tick):.1f}" y2="{TOP + ROW * len(calls)}" '
                   'stroke="#e0e0e0"/>')
        if tick % 20 == 0:
            out.append(f'<text x="{x(tick):.1f}" y="{TOP - 14}" text-anchor="middle" fill="#555" '
                       f'font-size="{SMALL}">{tick} ms</text>')
    for i, call in enumerate(calls):
        y = TOP + i * ROW + 6
        out.append(f'<text x="10" y="{y + 15}">call {i + 1}</text>')
        if call.request - call.start > 1:
            out.append(f'<rect x="{x(call.start):.1f}" y="{y + 3}" width="{(call.request - call.start) * scale:.1f}" '
                       'height="14" fill="#d9d9d9"><title>waiting for a quiet line</title></rect>')
        out.append(f'<rect x="{x(call.request):.1f}" y="{y}" width="{WINDOW_MS * scale:.1f}" height="20" '
                   'fill="#cfe3ff" stroke="#4a7fc1"><title>the 10 ms window</title></rect>')
        out.append(f'<line x1="{x(call.request):.1f}" y1="{y - 3}" x2="{x(call.request):.1f}" y2="{y + 23}" '
                   'stroke="#1f3d7a" stroke-width="3"><title>request on the wire</title></line>')
        hold_from = call.arrival - call.held
        out.append(f'<rect x="{x(hold_from):.1f}" y="{y + 22}" width="{call.held * scale:.1f}" height="6" '
                   'fill="#f0a030"><title>held by the adapter</title></rect>')
        colour = "#c0392b" if call.late else "#2e8b57"
        out.append(f'<circle cx="{x(call.arrival):.1f}" cy="{y + 10}" r="5" fill="{colour}">'
                   f'<title>the reply at the host, {call.arrival - call.request:.1f} ms after its request</title>'
                   '</circle>')
        label = "got DSC" if call.late else f"returned {escape(call.result)}"
        out.append(f'<text x="{RESULTS}" y="{y + 15}" fill="{colour}" font-weight="bold">{label}</text>')
    for k, (colour, text) in enumerate(legend):
        lx = 10 + (k % 2) * 340
        ly = legend_top + (k // 2) * 24
        out.append(f'<rect x="{lx}" y="{ly - 12}" width="14" height="14" fill="{colour}" stroke="#999"/>')
        out.append(f'<text x="{lx + 20}" y="{ly}">{text}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main() -> None:
    if sys.argv[1:] == ["--record"]:
        calls = record()
        RUN.write_text(json.dumps({"emulator": f"--config examples/emulator.json --latency-timer {TIMER_MS}",
                                   "calls": [asdict(call) for call in calls]}, indent=1) + "\n")
        print(f"timeline: {RUN.relative_to(ROOT)}: " + ", ".join(call.result for call in calls))
        return
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        raise SystemExit(__doc__.split("\n\n")[1])
    Path(sys.argv[1]).write_text(draw(load()))


if __name__ == "__main__":
    main()

"""Draws the decision tree for a DSC (no answer in time) with Graphviz.

usage: python docs/figures/dsc_tree.py OUT.svg

The tree is the table below: questions, and for each answer the next
question or what to do. The troubleshooting page walks the same questions.
"""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap
from pathlib import Path

# node: (text, kind); kind "question" or "action"
NODES = {
    "doctor": ("Does riraro-probe DEVICE\ndoctor --bus name a FAULT?", "question"),
    "fix": ("Do what its fix says, then run the doctor again", "action"),
    "scan": ("Does any address answer?\n(riraro-probe DEVICE 115 scan 1)", "question"),
    "line": ("The line: rate (kbit/s, same on every module), A and B swapped, "
             "no power, no common ground, termination, an adapter that does not switch direction", "action"),
    "late": ("Does the scan say\n\"answered after the wait\"?", "question"),
    "timer": ("Too late: lower the adapter's latency timer to 1 ms; "
              "a network bridge or serial server adds its own delay", "action"),
    "addr": ("Does your module's address\nshow up in the scan?", "question"),
    "wrong": ("Check the address your script uses: a wrong address stays silent", "action"),
    "every": ("Does it fail about every\nother call made back to back?", "question"),
    "timer2": ("A latency timer of about 16 ms: lower it, or retry the call", "action"),
    "first": ("Does the first call after\nopening fail, the rest pass?", "question"),
    "holder": ("Something else holds the device: ModemManager, a terminal left open (the doctor's holders line)",
               "action"),
    "proxy": ("Watch the wire with riraro-emulator --proxy DEVICE and compare with riraro-probe's trace", "action"),
}
EDGES = [
    ("doctor", "yes", "fix"), ("doctor", "no", "scan"),
    ("scan", "no", "line"), ("scan", "yes", "late"),
    ("late", "yes", "timer"), ("late", "no", "addr"),
    ("addr", "no", "wrong"), ("addr", "yes", "every"),
    ("every", "yes", "timer2"), ("every", "no", "first"),
    ("first", "yes", "holder"), ("first", "no", "proxy"),
]


def dot_source() -> str:
    lines = ["digraph dsc {", '  graph [rankdir=TB, nodesep=0.35, ranksep=0.35, bgcolor="white"];',
             '  node [fontname="DejaVu Sans", fontsize=11, margin="0.15,0.06"];',
             '  edge [fontname="DejaVu Sans", fontsize=10];']
    for name, (text, kind) in NODES.items():
        # Commands and names are never split at their hyphens.
        label = text if kind == "question" else "\n".join(textwrap.wrap(text, 34, break_on_hyphens=False))
        label = label.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        style = ('shape=box, style="rounded,filled", fillcolor="#cfe3ff"' if kind == "question"
                 else 'shape=box, style=filled, fillcolor="#fdebd0"')
        lines.append(f'  {name} [label="{label}", {style}];')
    # The questions go down one column; each action stands beside the
    # question that leads to it, so the tree reads top to bottom.
    for source, answer, target in EDGES:
        chain = NODES[target][1] == "question"
        weight = ", weight=10" if chain else ""
        lines.append(f'  {source} -> {target} [label=" {answer}"{weight}];')
        if not chain and not any(s == source and NODES[t][1] == "action" for s, _, t in EDGES[:EDGES.index(
                (source, answer, target))]):
            lines.append(f"  {{rank=same; {source}; {target};}}")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main() -> None:
    svg = subprocess.run(["dot", "-Tsvg"], input=dot_source(), capture_output=True, text=True, check=True).stdout
    # Only the picture: no XML prolog or document type to fetch.
    svg = svg[svg.index("<svg"):]
    svg = re.sub(r"<!--.*?-->\n?", "", svg, flags=re.S)
    Path(sys.argv[1]).write_text(svg)


if __name__ == "__main__":
    main()

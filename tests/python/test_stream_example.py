"""The C++ example program reads the emulator's stream end to end: every
frame arrives in order with its samples, and frames the emulator leaves out
are reported as lost."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = Path(os.environ.get("RIRARO_EXAMPLES_DIR", ROOT / "build" / "dev" / "examples"))
STREAM_FRAMES = EXAMPLES / "stream_frames"


def run_stream(*emulator_args: str, frames: int) -> str:
    if not STREAM_FRAMES.exists():
        pytest.fail(f"{STREAM_FRAMES} is not built: run 'make build' first")
    result = subprocess.run(
        [sys.executable, "-m", "riraro_emulator", "--stream", *emulator_args,
         "--run", "--", str(STREAM_FRAMES), "{device}", "115", str(frames)],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def frame_lines(output: str) -> list[tuple[int, int, list[int]]]:
    lines = re.findall(r"^frame (\d+) tag (\d+):((?: \d+)*)$", output, re.M)
    return [(int(n), int(tag), [int(s) for s in samples.split()]) for n, tag, samples in lines]


def test_stream_arrives_whole_and_in_order() -> None:
    output = run_stream("--tag", "5", "--rate", "200", "--samples", "4", "--count", "40", frames=40)
    frames = frame_lines(output)
    assert [n for n, _, _ in frames] == list(range(40))
    assert all(tag == 5 for _, tag, _ in frames)
    # The emulator's samples count up from 0 across frames.
    assert [s for _, _, samples in frames for s in samples] == list(range(160))
    assert output.rstrip().endswith("40 frames, 0 lost, 0 check failures")


def test_frames_left_out_are_reported_lost() -> None:
    # Every 4th frame is left out: frames 0, 1, 2, 4, 5, 6, 8, ... arrive.
    output = run_stream("--tag", "9", "--rate", "200", "--samples", "2", "--count", "40",
                        "--drop-every", "4", frames=30)
    numbers = [n for n, _, _ in frame_lines(output)]
    assert len(numbers) == 30
    assert all(b > a for a, b in zip(numbers, numbers[1:]))
    lost = numbers[-1] - numbers[0] + 1 - len(numbers)
    assert lost > 0
    assert f"30 frames, {lost} lost, 0 check failures" in output

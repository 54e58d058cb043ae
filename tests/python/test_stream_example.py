"""The C++ example program reads the emulator's stream end to end: every
frame arrives in order with its samples, and frames the emulator leaves out
are reported as lost."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path

import pytest

# Among the checks that a wheel loads and talks on its platform.
pytestmark = pytest.mark.platform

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


# ---- a full buffer without a frame's end ----

PROBE = Path(sys.executable).with_name("riraro-probe")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("reader", ["probe", "example"])
def test_a_full_buffer_without_a_frame_end_is_dropped_and_reading_goes_on(reader: str) -> None:
    """128 bytes with no END fill the stream reader's buffer: the reader must
    drop them, say so and read the frames that follow, without spinning."""
    from riraro_emulator.wire import stream_frame

    if reader == "example" and not STREAM_FRAMES.exists():
        pytest.fail(f"{STREAM_FRAMES} is not built: run 'make build' first")
    command = ([str(PROBE), "{}", "115", "stream"] if reader == "probe"
               else [str(STREAM_FRAMES), "{}", "115", "3"])
    master, slave = os.openpty()
    tty.setraw(master)
    device = os.ttyname(slave)
    with subprocess.Popen([device if part == "{}" else part for part in command],
                          stdout=subprocess.PIPE, text=True) as process:
        watchdog = threading.Timer(10, process.kill)  # a reader stuck for good fails, not hangs
        watchdog.start()
        try:
            assert process.stdout is not None
            first = process.stdout.readline()  # the line is set up once it has printed
            assert first.startswith(("streamed frames", "reading")), first
            # A buffer's worth with no END among them, and frames right behind
            # it: a reader that waits for input while input is there spins.
            frames = b"".join(stream_frame(4, n % 4, [n, n + 1]) for n in range(3))
            started = cpu_seconds(process.pid)
            os.write(master, bytes(range(1, 129)) + frames)
            time.sleep(1.0)
            busy = cpu_seconds(process.pid) - started
            lines = [first]
            while len([line for line in lines if line.startswith("frame ")]) < 3:
                line = process.stdout.readline()
                assert line, "".join(lines)
                lines.append(line)
            if reader == "probe":
                process.send_signal(signal.SIGINT)
            process.wait(timeout=10)
            output = "".join(lines) + process.stdout.read()
        finally:
            watchdog.cancel()
            if process.poll() is None:
                process.kill()
            os.close(master)
            os.close(slave)
    assert process.returncode == 0, output
    assert "128 bytes without a frame end dropped" in output
    assert [f"tag 4: {n} {n + 1}" in output for n in range(3)] == [True] * 3
    assert busy < 0.5, f"the reader used {busy:.2f} s of processor time in 1 s waiting for input"

"""One poll loop: descriptors, timers, SIGTERM/SIGINT, and the --run child."""

from __future__ import annotations

import heapq
import itertools
import math
import os
import select
import signal
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any


class Timer:
    """A pending call of the loop; cancel() keeps it from running."""

    def __init__(self, when: float, action: Callable[[], None]):
        self.when = when
        self.action = action
        self.cancelled = False

    def cancel(self) -> None:
        self.cancelled = True


# How long a --run command may take to end after Ctrl-C before it is ended.
CHILD_GRACE = 5.0


class Loop:
    """Watches descriptors with poll and runs timers in the order they are
    due (timers due at the same moment in the order they were set).
    SIGTERM and SIGINT stop it; the signal is kept in `stop_signal`. While
    a --run command runs, SIGINT (Ctrl-C) is the command's first: the loop
    goes on serving until the command ends, for CHILD_GRACE seconds at most
    or until a second SIGINT."""

    def __init__(self) -> None:
        self.poller = select.poll()
        self.handlers: dict[int, Callable[[int], None]] = {}
        self.timers: list[tuple[float, int, Timer]] = []
        self.sequence = itertools.count()
        self.running = True
        self.exit_code = 0
        self.stop_signal = 0
        self.child: subprocess.Popen[bytes] | None = None
        self.child_fd = -1
        self.child_code: int | None = None  # the command's status once it ended by itself
        self.interrupted = False  # the command has had its Ctrl-C
        self.signals: list[int] = []  # caught, not yet acted on
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        os.set_blocking(self.wake_w, False)
        self.old_handlers = {s: signal.signal(s, self._on_signal) for s in (signal.SIGTERM, signal.SIGINT)}
        self.old_wakeup = signal.set_wakeup_fd(self.wake_w, warn_on_full_buffer=False)
        self.watch(self.wake_r, select.POLLIN, self._on_wake)

    def watch(self, fd: int, events: int, handler: Callable[[int], None]) -> None:
        self.poller.register(fd, events)
        self.handlers[fd] = handler

    def modify(self, fd: int, events: int) -> None:
        self.poller.modify(fd, events)

    def unwatch(self, fd: int) -> None:
        if fd in self.handlers:
            self.poller.unregister(fd)
            del self.handlers[fd]

    def call_at(self, when: float, action: Callable[[], None]) -> Timer:
        """Run action once time.monotonic() has reached `when`."""
        timer = Timer(when, action)
        heapq.heappush(self.timers, (when, next(self.sequence), timer))
        return timer

    def call_later(self, delay: float, action: Callable[[], None]) -> Timer:
        return self.call_at(time.monotonic() + delay, action)

    def _on_signal(self, signum: int, _frame: Any) -> None:
        # Acted on by the loop itself (the wake-up descriptor ends its poll),
        # never in the middle of its own work on the timers.
        self.signals.append(signum)

    def _act_on_signals(self) -> None:
        while self.signals:
            signum = self.signals.pop(0)
            self.stop_signal = signum
            if signum == signal.SIGINT and self.child_fd >= 0 and not self.interrupted:
                self.interrupted = True
                self._interrupt_child()
            else:
                self.running = False

    def _interrupt_child(self) -> None:
        """Ctrl-C: the command gets SIGINT and time to end, and the line
        stays served meanwhile (its clean-up may still use the bus)."""
        assert self.child is not None
        if not self._terminal_interrupted_us():
            os.kill(self.child.pid, signal.SIGINT)
        self.call_later(CHILD_GRACE, self._give_up_on_child)

    def _give_up_on_child(self) -> None:
        if self.child is not None and self.child.poll() is None:
            print(f"riraro-emulator: the command has not ended {CHILD_GRACE:.0f} s after Ctrl-C: "
                  "ending it with SIGTERM", file=sys.stderr, flush=True)
        self.running = False  # close_child ends it

    @staticmethod
    def _terminal_interrupted_us() -> bool:
        """Whether a SIGINT came from our terminal's Ctrl-C, which the
        command (in our process group) has had as well: we are in the
        foreground process group of a controlling terminal."""
        try:
            fd = os.open("/dev/tty", os.O_RDONLY | os.O_NOCTTY)
        except OSError:
            return False
        try:
            return os.tcgetpgrp(fd) == os.getpgrp()
        except OSError:
            return False
        finally:
            os.close(fd)

    def _on_wake(self, _events: int) -> None:
        try:
            while os.read(self.wake_r, 256):
                pass
        except BlockingIOError:
            pass

    def stop(self, code: int = 0) -> None:
        self.exit_code = code
        self.running = False

    @staticmethod
    def raise_priority() -> None:
        """A host waits 10 ms for the first byte of an answer. Where the
        system allows it, the process runs before ordinary work (the
        real-time class, else a higher priority) so that a busy machine
        does not make its loop miss that window; programs it starts get the
        ordinary class."""
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(1))
        except (OSError, AttributeError):
            try:
                os.setpriority(os.PRIO_PROCESS, 0, -10)
            except OSError:
                pass

    def run(self) -> int:
        while self.running:
            while self.timers and self.timers[0][2].cancelled:
                heapq.heappop(self.timers)
            timeout: int | None = None
            if self.timers:
                left = self.timers[0][0] - time.monotonic()
                # poll waits whole milliseconds and rounds up: wait the whole
                # ones there and sleep the fraction, to run a timer on time.
                timeout = max(0, math.floor(left * 1000))
                if timeout == 0 and left > 0:
                    time.sleep(left)
            ready = self.poller.poll(timeout)
            self._act_on_signals()
            for fd, events in ready:
                handler = self.handlers.get(fd)
                if handler is not None and self.running:
                    handler(events)
            now = time.monotonic()
            while self.running and self.timers and self.timers[0][0] <= now:
                _, _, timer = heapq.heappop(self.timers)
                if not timer.cancelled:
                    timer.action()
        return self.exit_code

    # -- the --run child --

    def start_child(self, command: list[str], device: str) -> None:
        """Run command with {device} in its arguments replaced by the path
        (and RIRARO_DEVICE set); its end stops the loop with its status."""
        argv = [part.replace("{device}", device) for part in command]
        self.child = subprocess.Popen(argv, env=dict(os.environ, RIRARO_DEVICE=device))
        self.child_fd = os.pidfd_open(self.child.pid)
        self.watch(self.child_fd, select.POLLIN, self._on_child)

    def _on_child(self, _events: int) -> None:
        assert self.child is not None
        code = self.child.wait()
        self.unwatch(self.child_fd)
        self.child_code = code if code >= 0 else 128 - code
        self.stop(self.child_code)

    def close_child(self) -> None:
        if self.child is not None:
            if self.child.poll() is None:
                self.child.terminate()
                try:
                    self.child.wait(5)
                except subprocess.TimeoutExpired:
                    self.child.kill()
                    self.child.wait()
            if self.child_fd >= 0:
                os.close(self.child_fd)
                self.child_fd = -1

    def close(self) -> None:
        self.close_child()
        signal.set_wakeup_fd(self.old_wakeup)
        for signum, handler in self.old_handlers.items():
            signal.signal(signum, handler)
        os.close(self.wake_r)
        os.close(self.wake_w)

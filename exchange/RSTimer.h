// One-shot interval timer on ITIMER_REAL: SIGALRM raises RSTimer::expired.
#pragma once

#include <sys/time.h>

#include <atomic>

class RSTimer {
public:
    // Arms the process's real-time timer for `seconds` (microsecond
    // resolution). Throws BaseRS485::ErrFatal when it cannot.
    explicit RSTimer(double seconds);
    // Disarms the timer and lowers the flag.
    ~RSTimer();
    RSTimer(const RSTimer&) = delete;
    RSTimer& operator=(const RSTimer&) = delete;

    // The SIGALRM handler: raises `expired`, nothing else.
    static void catch_alarm(int);

    // One flag per process, shared by all timers.
    static std::atomic<bool> expired;
    static_assert(std::atomic<bool>::is_always_lock_free, "the alarm flag must be lock-free");

    itimerval savedTimer;
    itimerval timer;
};

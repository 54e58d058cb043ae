#include "RSTimer.h"

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <limits>

#include "BaseRS485.h"

namespace {

// One past the largest whole number of seconds the system's timer takes: it
// keeps them in a long, so a 32-bit target stops at 2^31 - 1.
constexpr double systemSecondsLimit =
    std::min(static_cast<double>(std::numeric_limits<long>::max()) + 1.0,
             static_cast<double>(std::numeric_limits<time_t>::max()) + 1.0);

}  // namespace

std::atomic<bool> RSTimer::expired{false};

void RSTimer::catch_alarm(int) { expired.store(true); }

RSTimer::RSTimer(double seconds) {
    expired.store(false);
    // Outside what the timer's unsigned 32-bit seconds can hold.
    if (!(seconds >= 0.0 && seconds < 4294967296.0))
        throw BaseRS485::ErrFatal("RS timer wasn't set");
    const double whole = std::floor(seconds);
    timer.it_interval.tv_sec = 0;
    timer.it_interval.tv_usec = 0;
    // Beyond the system's limit the seconds do not fit; the timer is refused
    // below, once the handler is in place, like any duration setitimer refuses.
    const bool fits = whole < systemSecondsLimit;
    timer.it_value.tv_sec = fits ? static_cast<time_t>(whole) : 0;
    // Not carried into the seconds: 0.9999996 gives 1000000 microseconds,
    // which setitimer refuses.
    timer.it_value.tv_usec =
        static_cast<suseconds_t>(static_cast<std::uint32_t>(std::rint((seconds - whole) * 1000000.0)));
    if (std::signal(SIGALRM, catch_alarm) == SIG_ERR)
        throw BaseRS485::ErrFatal("Handler wasn't set");
    if (!fits || ::setitimer(ITIMER_REAL, &timer, &savedTimer) < 0)
        throw BaseRS485::ErrFatal("RS timer wasn't set");
}

RSTimer::~RSTimer() {
    timer.it_interval.tv_sec = 0;
    timer.it_interval.tv_usec = 0;
    timer.it_value.tv_sec = 0;
    timer.it_value.tv_usec = 0;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    expired.store(false);
}

// The one-shot interval timer: ITIMER_REAL, SIGALRM and the expired flag.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "BaseRS485.h"
#include "RSTimer.h"

namespace {

using namespace std::chrono_literals;

itimerval current() {
    itimerval now{};
    EXPECT_EQ(::getitimer(ITIMER_REAL, &now), 0);
    return now;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

bool disarmed() {
    const itimerval now = current();
    return now.it_value.tv_sec == 0 && now.it_value.tv_usec == 0;
}

// Waits, within a generous bound, for the alarm to be caught.
bool waitForExpiry() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!RSTimer::expired.load()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

sighandler_t alarmDisposition() {
    struct sigaction action {};
    EXPECT_EQ(::sigaction(SIGALRM, nullptr, &action), 0);
    return action.sa_handler;
}

TEST(IntervalTimer, ShortDurationsExpire) {
    for (double duration : {0.02, 0.000001}) {
        SCOPED_TRACE(duration);
        auto timer = std::make_unique<RSTimer>(duration);
        EXPECT_TRUE(waitForExpiry()) << "no alarm within 5 s";
        EXPECT_EQ(alarmDisposition(), &RSTimer::catch_alarm);
        timer.reset();
        EXPECT_FALSE(RSTimer::expired.load());
        EXPECT_TRUE(disarmed());
    }
}

TEST(IntervalTimer, DestructionDisarms) {
    // Long enough that no alarm can come while it is looked at.
    RSTimer::expired = true;
    auto timer = std::make_unique<RSTimer>(3.0);
    EXPECT_FALSE(RSTimer::expired.load()) << "construction lowers the flag";
    EXPECT_FALSE(disarmed());
    timer.reset();
    EXPECT_TRUE(disarmed());
    EXPECT_FALSE(RSTimer::expired.load());

    // Destroyed before it is due: no alarm may come after it.
    timer = std::make_unique<RSTimer>(0.05);
    timer.reset();
    EXPECT_TRUE(disarmed());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(RSTimer::expired.load());
}

TEST(IntervalTimer, ZeroArmsNothing) {
    RSTimer timer(0.0);
    EXPECT_TRUE(disarmed());
    EXPECT_EQ(timer.timer.it_value.tv_sec, 0);
    EXPECT_EQ(timer.timer.it_value.tv_usec, 0);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(RSTimer::expired.load());
}

// Whole seconds and rounded microseconds, no carry; checked right after
// arming and disarmed at once.
TEST(IntervalTimer, ArmedValue) {
    struct Case {
        double duration;
        long sec;
        long usec;
    };
    for (const Case& c : {Case{1.5, 1, 500000}, Case{2.0000004, 2, 0}, Case{3.0000006, 3, 1}}) {
        SCOPED_TRACE(c.duration);
        auto timer = std::make_unique<RSTimer>(c.duration);
        const itimerval now = current();
        EXPECT_EQ(timer->timer.it_value.tv_sec, c.sec);
        EXPECT_EQ(timer->timer.it_value.tv_usec, c.usec);
        EXPECT_EQ(timer->timer.it_interval.tv_sec, 0);
        EXPECT_EQ(timer->timer.it_interval.tv_usec, 0);
        // One-shot, and running down from the armed value.
        EXPECT_EQ(now.it_interval.tv_sec, 0);
        EXPECT_EQ(now.it_interval.tv_usec, 0);
        const double armed = static_cast<double>(c.sec) + c.usec / 1e6;
        EXPECT_LE(seconds(now.it_value), armed);
        EXPECT_GT(seconds(now.it_value), armed - 1.0);
        timer.reset();
        EXPECT_TRUE(disarmed());
    }
}

// 0.9999996 s rounds to 0 s and 1000000 us, which setitimer refuses.
TEST(IntervalTimer, MicrosecondsRoundedToAWholeSecondAreRefused) {
    try {
        RSTimer timer(0.9999996);
        ADD_FAILURE() << "armed";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "RS timer wasn't set");
    }
    EXPECT_TRUE(disarmed());
    EXPECT_FALSE(RSTimer::expired.load());
    // The handler was installed before the timer was tried.
    EXPECT_EQ(alarmDisposition(), &RSTimer::catch_alarm);
}

// Durations outside what the timer can hold are refused before anything is
// installed: the earlier SIGALRM disposition stays.
TEST(IntervalTimer, OutOfRangeDurations) {
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGALRM, &ignore, &saved), 0);
    const std::vector<double> refused = {-1.0, -1e-9, std::nan(""), 4294967296.0, 1e300,
                                         std::numeric_limits<double>::infinity()};
    for (double duration : refused) {
        SCOPED_TRACE(duration);
        RSTimer::expired = true;
        try {
            RSTimer timer(duration);
            ADD_FAILURE() << "armed";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "RS timer wasn't set");
        }
        EXPECT_FALSE(RSTimer::expired.load());
        EXPECT_TRUE(disarmed());
        EXPECT_EQ(alarmDisposition(), SIG_IGN);
    }
    // The system's timer keeps whole seconds in a long: a 32-bit target
    // cannot hold 2^31 seconds or more and refuses them like setitimer
    // refuses a duration, with the handler already in place.
    if (sizeof(long) < 8) {
        for (double duration : {2147483648.0, 4294967295.0}) {
            SCOPED_TRACE(duration);
            try {
                RSTimer timer(duration);
                ADD_FAILURE() << "armed";
            } catch (const BaseRS485::ErrFatal& e) {
                EXPECT_STREQ(e.what(), "RS timer wasn't set");
            }
            EXPECT_TRUE(disarmed());
            EXPECT_EQ(alarmDisposition(), &RSTimer::catch_alarm);
            ::sigaction(SIGALRM, &ignore, nullptr);
        }
    }
    ::sigaction(SIGALRM, &saved, nullptr);

    // The largest whole number of seconds that fits is accepted.
    const double largest = sizeof(long) < 8 ? 2147483647.0 : 4294967295.0;
    auto timer = std::make_unique<RSTimer>(largest);
    EXPECT_EQ(static_cast<double>(timer->timer.it_value.tv_sec), largest);
    timer.reset();
    EXPECT_TRUE(disarmed());
}

// One process timer: a second RSTimer replaces the first one's setting and
// receives it in savedTimer; destroying either disarms the process's timer.
TEST(IntervalTimer, SecondTimerReplacesTheFirst) {
    auto first = std::make_unique<RSTimer>(3.0);
    auto second = std::make_unique<RSTimer>(0.1);
    EXPECT_LE(seconds(current().it_value), 0.1);
    EXPECT_LE(seconds(second->savedTimer.it_value), 3.0);
    EXPECT_GT(seconds(second->savedTimer.it_value), 1.0);
    second.reset();
    EXPECT_TRUE(disarmed());
    first.reset();
    EXPECT_TRUE(disarmed());
}

}  // namespace

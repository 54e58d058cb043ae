// A terminal's settings as the tests read and compare them.
#pragma once

#include <gtest/gtest.h>

#include <termios.h>

#include <cerrno>
#include <cstring>
#include <string>

inline termios settingsOf(int fd) {
    // Zeroed so that a failed tcgetattr still returns defined values; EXPECT_EQ records the
    // failure and lets the function return.
    termios t{};
    EXPECT_EQ(0, ::tcgetattr(fd, &t)) << std::strerror(errno);
    return t;
}

// Field by field: the structure has padding that tcgetattr need not fill.
inline ::testing::AssertionResult sameSettings(const termios& want, const termios& got) {
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // Stays true until the first difference, which turns the result into a failure. Later
    // differences are appended to that same result, so one message lists every field that differs.
    bool same = true;
    auto field = [&](const char* name, unsigned long a, unsigned long b) {
        if (a != b) {
            if (same)
                result = ::testing::AssertionFailure();
            same = false;
            // Values are printed in octal with a leading 0: 17 against 19 reads "want 021, got
            // 023".
            result << name << ": want 0" << std::oct << a << ", got 0" << b << std::dec << "; ";
        }
    };
    field("c_iflag", want.c_iflag, got.c_iflag);
    field("c_oflag", want.c_oflag, got.c_oflag);
    field("c_cflag", want.c_cflag, got.c_cflag);
    field("c_lflag", want.c_lflag, got.c_lflag);
    field("c_line", want.c_line, got.c_line);
    for (int i = 0; i < NCCS; ++i)
        field(("c_cc[" + std::to_string(i) + "]").c_str(), want.c_cc[i], got.c_cc[i]);
    field("ospeed", ::cfgetospeed(&want), ::cfgetospeed(&got));
    field("ispeed", ::cfgetispeed(&want), ::cfgetispeed(&got));
    return result;
}

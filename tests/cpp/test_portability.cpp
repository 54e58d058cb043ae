// What must come out the same on every processor the library is built for:
// bytes of 0x80 and above (a plain char is signed on some targets and
// unsigned on others), counters that wrap at 2^32, lengths held in a 32-bit
// size_t, and timer seconds held in a 32-bit long. The same tests run
// natively and in the 32-bit ARM cross build (scripts/test-armhf).
#include <gtest/gtest.h>

#include <sys/time.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "BaseRS485.h"
#include "RS485TTYImpl.h"
#include "RSTimer.h"
#include "WireFrame.h"
#include "pty_device.h"

namespace {

using ptytest::Bytes;
using ptytest::cat;
using ptytest::frame;

std::unique_ptr<BaseRS485> linkOn(const PtyDevice& device) {
    return std::unique_ptr<BaseRS485>(new RS485TTYImpl(device.openSlave(), 115));
}

// The result of one transaction; Starved when the scripted reply missed the
// link's wait on an overloaded machine.
int exchangeOnce(BaseRS485& link, const Bytes& request) {
    const int result = link.transaction(request.data(), static_cast<unsigned int>(request.size()),
                                        link.reply, BaseRS485::bufferSize);
    if (result == 132)
        throw ptytest::Starved{};
    return result;
}

// Request and payload bytes with the top bit set travel and print unchanged:
// no sign extension in the frame, the returned payload or the trace.
TEST(HighBytes, RequestPayloadAndTraceAreUnsigned) {
    const Bytes request = {0x80, 0xC0, 0xFF, 0xDB, 0x7F};
    const Bytes payload = {0xFF, 0x80, 0xC0, 0xDB, 0x7F, 0x00};
    EXPECT_TRUE(ptytest::retryWhileStarved([&] {
        PtyDevice device;
        auto link = linkOn(device);
        device.queue(PtyDevice::whole(frame(cat({{0x05, 0x10}, payload}))));
        ASSERT_EQ(exchangeOnce(*link, request), static_cast<int>(payload.size()));
        EXPECT_EQ(ptytest::hex(Bytes(link->reply, link->reply + payload.size())),
                  ptytest::hex(payload));
        ASSERT_TRUE(device.waitForRequests(1));
        EXPECT_EQ(ptytest::hex(device.requests()[0]), ptytest::hex(frame(request)));
        EXPECT_EQ(link->logstr, "-> 80 c0 ff db 7f <- ff 80 c0 db 7f 00 ");
    })) << "the module's reply never arrived within the link's wait";
}

// A one-byte reply above 0x80 is a signal code: the result is its unsigned
// value, 129 to 255, never a negative number.
TEST(HighBytes, SignalCodesAreUnsignedResults) {
    struct Case {
        unsigned char code;
        int result;
        const char* trace;
    };
    const Case cases[] = {
        {0x81, 129, "-> 05 10 <- EER "},
        {0x87, 135, "-> 05 10 <- ACK "},
        {0xC0, 192, "-> 05 10 <- EER "},  // escaped on the wire
        {0xD2, 210, "-> 05 10 <- ACW "},
        {0xFF, 255, "-> 05 10 <- EER "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        EXPECT_TRUE(ptytest::retryWhileStarved([&] {
            PtyDevice device;
            auto link = linkOn(device);
            device.queue(PtyDevice::whole(ptytest::signal(c.code)));
            EXPECT_EQ(exchangeOnce(*link, {0x05, 0x10}), c.result);
            EXPECT_EQ(link->logstr, c.trace);
            EXPECT_EQ(link->failures, 0u);
        })) << "the module's reply never arrived within the link's wait";
    }
}

// Samples of 0x8000 and above and a header with bit 7 set; the frame
// numbering wraps like any unsigned 32-bit counter.
TEST(HighBytes, StreamSamplesHeaderAndFrameCount) {
    PtyDevice device;
    auto link = linkOn(device);
    unsigned int tag = 99;
    unsigned int number = 99;
    unsigned short samples[3] = {};

    // Header 0xFF: tag 31, sequence number 3.
    ASSERT_TRUE(device.inject(frame({0xFF, 0x99, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F})));
    EXPECT_EQ(link->readData(tag, number, samples, sizeof samples), 3);
    EXPECT_EQ(tag, 31u);
    EXPECT_EQ(number, 3u);
    EXPECT_EQ(samples[0], 0xFFFF);
    EXPECT_EQ(samples[1], 0x8000);
    EXPECT_EQ(samples[2], 0x7FFF);

    // Header 0xA1: tag 1, sequence number 1, two frames after 3.
    link->frameCount = 0xFFFFFFFFu;
    ASSERT_TRUE(device.inject(frame({0xA1, 0x00, 0x34, 0x12})));
    EXPECT_EQ(link->readData(tag, number, samples, sizeof samples), 1);
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(link->frameCount, 1u);
    EXPECT_EQ(link->lastSequence, 1u);
    EXPECT_EQ(samples[0], 0x1234);
}

// The exchange counters are 32 bits wide on every target.
TEST(Counters, TransactionsAndFailuresWrapAt2To32) {
    PtyDevice device;
    auto link = linkOn(device);
    link->transactions = std::numeric_limits<std::uint32_t>::max();
    link->failures = std::numeric_limits<std::uint32_t>::max();
    const unsigned char request[] = {0x05, 0x10};
    // No reply queued: the module stays silent.
    EXPECT_EQ(link->transaction(request, sizeof request, link->reply, BaseRS485::bufferSize), 132);
    EXPECT_EQ(link->transactions, 0u);
    EXPECT_EQ(link->failures, 0u);
    EXPECT_EQ(link->logstr, "-> 05 10 <- DSC ");
}

// A request length beyond the frame buffer is refused before a byte is read
// or written, also where 2 * length wraps round a 32- or 64-bit size_t.
TEST(FrameLength, HugeLengthsAreRefusedWithoutTouchingTheBuffers) {
    const unsigned char request[2] = {0x05, 0x10};
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const std::size_t lengths[] = {
        wire::MAX_FRAME + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, most / 2 + 1, most,
    };
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        Bytes out(wire::MAX_FRAME + 16, 0xEE);
        EXPECT_EQ(wire::encodeRequest(request, length, out.data(), wire::MAX_FRAME), 0u);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written";
    }
}

// Timer seconds up to 2^31 - 1 arm on every target. The system's interval
// timer keeps whole seconds in a long, so a 32-bit target refuses 2^31
// seconds like any other duration it cannot hold, while a 64-bit one arms it.
TEST(TimerRange, SecondsAroundTheLimitOfA32BitLong) {
    {
        RSTimer timer(2147483647.5);
        EXPECT_EQ(timer.timer.it_value.tv_sec, 2147483647);
        EXPECT_EQ(timer.timer.it_value.tv_usec, 500000);
        itimerval armed{};
        ASSERT_EQ(::getitimer(ITIMER_REAL, &armed), 0);
        EXPECT_GT(armed.it_value.tv_sec, 2147483000);
    }
    if constexpr (sizeof(long) >= 8) {
        RSTimer timer(2147483648.0);
        EXPECT_EQ(static_cast<long long>(timer.timer.it_value.tv_sec), 2147483648LL);
        EXPECT_EQ(timer.timer.it_value.tv_usec, 0);
    } else {
        struct sigaction ignore {}, saved {}, now {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGALRM, &ignore, &saved), 0);
        for (const double seconds : {2147483648.0, 3e9, 4294967295.0}) {
            SCOPED_TRACE(seconds);
            try {
                RSTimer timer(seconds);
                ADD_FAILURE() << "armed " << static_cast<long long>(timer.timer.it_value.tv_sec)
                              << " seconds";
            } catch (const BaseRS485::ErrFatal& error) {
                EXPECT_STREQ(error.what(), "RS timer wasn't set");
            }
            // Refused like any duration the system refuses: the handler is
            // in place, the timer is not armed.
            ASSERT_EQ(::sigaction(SIGALRM, nullptr, &now), 0);
            EXPECT_EQ(now.sa_handler, &RSTimer::catch_alarm);
            itimerval armed{};
            ASSERT_EQ(::getitimer(ITIMER_REAL, &armed), 0);
            EXPECT_EQ(armed.it_value.tv_sec, 0);
            ASSERT_EQ(::sigaction(SIGALRM, &ignore, nullptr), 0);
        }
        ::sigaction(SIGALRM, &saved, nullptr);
    }
    itimerval after{};
    ASSERT_EQ(::getitimer(ITIMER_REAL, &after), 0);
    EXPECT_EQ(after.it_value.tv_sec, 0);
    EXPECT_EQ(after.it_value.tv_usec, 0);
    EXPECT_FALSE(RSTimer::expired);
}

}  // namespace

// One exchange over a real pseudo-terminal with a scripted module: the
// result of every kind of reply, the counters, the reply buffer, the request
// bytes on the wire, the trace in logstr, the frame limit and a line that
// goes away in the middle of an exchange.
#include <signal.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BaseRS485.h"
#include "RS485ImplFactory.h"
#include "RS485TTYImpl.h"
#include "pty_device.h"

using ptytest::Bytes;
using ptytest::cat;
using ptytest::frame;
using ptytest::hex;
using ptytest::signal;

namespace {

constexpr unsigned char untouched = 0xEE;

Bytes repeat(std::size_t count, unsigned char value) { return Bytes(count, value); }

// A request body whose wire frame is exactly its length + 2 bytes: no byte
// and no check byte that needs escaping.
Bytes plainRequest(std::size_t length) {
    for (unsigned char value = 1;; ++value) {
        Bytes body = repeat(length, value);
        const unsigned char check = ptytest::crc8(body);
        if (check != 0xC0 && check != 0xDB)
            return body;
    }
}

// Header 05 10 and `length` payload bytes 0x01, 0x02, ... none of which,
// nor the check byte, needs escaping.
Bytes bodyWithPayload(std::size_t length) {
    Bytes body = {0x05, 0x10};
    for (std::size_t i = 0; i < length; ++i)
        body.push_back(static_cast<unsigned char>(1 + i % 0x70));
    if (ptytest::crc8(body) == 0xC0 || ptytest::crc8(body) == 0xDB)
        body.back() = 0x7F;
    return body;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

Bytes payloadOf(const Bytes& body) { return slice(body, 2, body.size()); }

// A pty with its device and a link on it. run() is one transaction; if the
// link timed out (132 with failures + 1) where the caller expects another
// outcome, the scripted reply missed the link's wait (see ptytest::Starved).
struct Line {
    PtyDevice dev;
    std::unique_ptr<BaseRS485> link{RS485ImplFactory(dev.path(), 115).create()};

    // `moduleSaysDsc`: the script answers with the signal 132 itself.
    int run(const Bytes& request, unsigned char* reply, int expected, unsigned int capacity = 128,
            bool moduleSaysDsc = false) {
        const auto failuresBefore = link->failures;
        const int result = link->transaction(request.data(), static_cast<unsigned int>(request.size()),
                                             reply, capacity);
        const bool timedOut = result == 132 && link->failures != failuresBefore;
        if (timedOut && (expected != 132 || moduleSaysDsc))
            throw ptytest::Starved{};
        return result;
    }
};

// Runs the body on a fresh line, again on a new one if a reply came late.
void onFreshLines(const std::function<void(Line&)>& body) {
    EXPECT_TRUE(ptytest::retryWhileStarved([&] {
        Line line;
        body(line);
    })) << "the link reported silence on every attempt although the device answered";
}

// ---- one table: reply script -> result, reply buffer, counters, trace ----

struct ReplyCase {
    const char* name;
    PtyDevice::Reply script;
    int result;
    Bytes payload;           // the payload of a data reply (also what the trace shows)
    unsigned failures;
    std::string outcome;     // the trace after "-> 05 10 <- "
    unsigned capacity = 128;
};

std::string itemsOf(const Bytes& bytes) { return hex(bytes); }

const Bytes maxBody = bodyWithPayload(124);
const Bytes tooLongBody = bodyWithPayload(125);
const Bytes escapedReply = {0x05, 0x10, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0x2D, 0xC0};
const Bytes example = {0x05, 0x10, 0x2A, 0x41, 0xC0};

using P = PtyDevice;

const ReplyCase replyCases[] = {
    // data replies
    {"OnePayloadByte", P::whole(example), 1, {0x2A}, 0, "2a "},
    {"TwoPayloadBytes", P::whole(frame({0x05, 0x10, 0x12, 0x34})), 2, {0x12, 0x34}, 0, "12 34 "},
    {"EmptyPayload", P::whole({0x05, 0x10, 0x31, 0xC0}), 0, {}, 0, ""},
    {"EscapedPayload", P::whole(escapedReply), 3, {0xC0, 0xDB, 0x01}, 0, "c0 db 01 "},
    {"HighPayloadBytesPrintUnsigned", P::whole(frame({0x05, 0x10, 0xFF, 0x80, 0x0A})), 3,
     {0xFF, 0x80, 0x0A}, 0, "ff 80 0a "},
    {"LargestFrame128WireBytes", P::whole(frame(maxBody)), 124, payloadOf(maxBody), 0,
     itemsOf(payloadOf(maxBody))},
    {"HeaderDiffersFromRequest", P::whole(frame({0x07, 0x11, 0x2A})), 1, {0x2A}, 0, "2a "},
    {"CapacitySmallerThanPayload", P::whole(frame({0x05, 0x10, 0x12, 0x34, 0x56})), 3,
     {0x12, 0x34, 0x56}, 0, "12 34 56 ", 1},
    {"CapacityZero", P::whole(frame({0x05, 0x10, 0x12, 0x34})), 2, {0x12, 0x34}, 0, "12 34 ", 0},
    // signal codes
    {"Ack", P::whole({0x87, 0xC0}), 135, {}, 0, "ACK "},
    {"UnlistedSignal", P::whole({0x81, 0xC0}), 129, {}, 0, "EER "},
    {"EscapedSignalC0", P::whole({0xDB, 0xDC, 0xC0}), 192, {}, 0, "EER "},
    {"ModuleSaysDsc", P::whole({0x84, 0xC0}), 132, {}, 0, "DSC "},
    {"ModuleSaysEer", P::whole({0x83, 0xC0}), 131, {}, 0, "EER "},
    // frames too short for a payload
    {"TwoBytesValid", P::whole({0x00, 0x00, 0xC0}), -1, {}, 0, ""},
    {"OneByteValid", P::whole({0x00, 0xC0}), -2, {}, 0, ""},
    {"OnlyEscapeValid", P::whole({0xDB, 0xC0}), -3, {}, 0, ""},
    // bad frames and silence
    {"Byte80IsNoSignal", P::whole({0x80, 0xC0}), 131, {}, 1, "EER "},
    {"BadCheck", P::whole({0x05, 0x10, 0x2A, 0x00, 0xC0}), 131, {}, 1, "EER "},
    {"Silence", P::silent(), 132, {}, 1, "DSC "},
    {"PartialFrameThenSilence", P::whole({0x05, 0x10, 0x2A}), 132, {}, 1, "DSC "},
    {"ReplyLaterThanTheWait", P::delayed(300, example), 132, {}, 1, "DSC "},
    {"ByteThenSignalAreOneBadFrame", P::split({{0x05}, {0x87, 0xC0}}), 131, {}, 1, "EER "},
    {"FrameOf125PayloadBytes", P::whole(frame(tooLongBody)), 131, {}, 1, "EER "},
    {"NoEndIn128BytesOneWrite", P::whole(repeat(128, 0x01)), 131, {}, 1, "EER "},
    {"NoEndIn128BytesFourWrites",
     P::split({repeat(32, 0x01), repeat(32, 0x02), repeat(32, 0x03), repeat(32, 0x04)}), 131, {}, 1,
     "EER "},
    // END bytes ahead of the reply
    {"EndsAheadInSameRead", P::whole(cat({{0xC0, 0xC0, 0xC0}, example})), 1, {0x2A}, 0, "2a "},
    {"EndsAheadInEarlierReads", P::split({{0xC0}, {0xC0, 0xC0}, example}), 1, {0x2A}, 0, "2a "},
    {"EndsAheadOfLargestFrame", P::whole(cat({repeat(5, 0xC0), frame(maxBody)})), 124,
     payloadOf(maxBody), 0, itemsOf(payloadOf(maxBody))},
    {"127EndsThenFrame", P::whole(cat({repeat(127, 0xC0), example})), 1, {0x2A}, 0, "2a "},
    {"127EndsThenSilence", P::whole(repeat(127, 0xC0)), 132, {}, 1, "DSC "},
    {"128EndsOneWrite", P::whole(repeat(128, 0xC0)), 131, {}, 1, "EER "},
    {"128EndsFourWrites",
     P::split({repeat(32, 0xC0), repeat(32, 0xC0), repeat(32, 0xC0), repeat(32, 0xC0)}), 131, {}, 1,
     "EER "},
    {"EndlessEnds", P::whole(repeat(400, 0xC0)), 131, {}, 1, "EER "},
    // replies in pieces
    {"SplitAfterHeader", P::split({{0x05, 0x10}, {0x2A, 0x41, 0xC0}}), 1, {0x2A}, 0, "2a "},
    {"SplitInsideEscapePairs", P::split({{0x05, 0x10, 0xDB}, {0xDC, 0xDB}, {0xDD, 0x01, 0x2D, 0xC0}}),
     3, {0xC0, 0xDB, 0x01}, 0, "c0 db 01 "},
    {"LargestFrameInPieces",
     P::split({slice(frame(maxBody), 0, 100), slice(frame(maxBody), 100, 128)}),
     124, payloadOf(maxBody), 0, itemsOf(payloadOf(maxBody))},
    {"DelayedWithinTheWait", P::delayed(2, example), 1, {0x2A}, 0, "2a "},
    {"TwoFramesFirstCounts", P::whole(cat({example, frame({0x05, 0x10, 0x12, 0x34})})), 1, {0x2A}, 0,
     "2a "},
};

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, ResultBufferCountersAndTrace) {
    const ReplyCase& c = GetParam();
    onFreshLines([&](Line& line) {
        line.dev.queue(c.script);
        unsigned char reply[128];
        std::fill(std::begin(reply), std::end(reply), untouched);
        EXPECT_EQ(c.result, line.run({0x05, 0x10}, reply, c.result, c.capacity,
                                    c.result == 132 && c.failures == 0));

        EXPECT_EQ(1u, line.link->transactions);
        EXPECT_EQ(c.failures, line.link->failures);
        EXPECT_EQ("-> 05 10 <- " + c.outcome, line.link->logstr);

        Bytes expected(128, untouched);
        if (c.result >= 0 && c.result <= 124) {
            ASSERT_EQ(static_cast<std::size_t>(c.result), c.payload.size());
            std::copy_n(c.payload.begin(), std::min<std::size_t>(c.capacity, c.payload.size()),
                        expected.begin());
        }
        EXPECT_EQ(hex(expected), hex(Bytes(std::begin(reply), std::end(reply))));

        ASSERT_TRUE(line.dev.waitForRequests(1));
        EXPECT_EQ(hex({0x05, 0x10, 0x31, 0xC0}), hex(line.dev.received()));
    });
}

INSTANTIATE_TEST_SUITE_P(Transaction, ReplyTable, ::testing::ValuesIn(replyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ReplyFrames, LargestScriptedFramesHaveTheSizesTheTableAssumes) {
    EXPECT_EQ(128u, frame(maxBody).size());
    EXPECT_EQ(129u, frame(tooLongBody).size());
    EXPECT_EQ(hex({0x05, 0x10, 0x31, 0xC0}), hex(frame({0x05, 0x10})));
    EXPECT_EQ(hex(example), hex(frame({0x05, 0x10, 0x2A})));
}

// ---- the request on the wire ----

TEST(Exchange, RequestBytesOnTheWireAndInTheTrace) {
    const struct {
        Bytes request;
        Bytes wire;
        PtyDevice::Reply reply;
        int result;
        std::string trace;
    } table[] = {
        {{0x05, 0x10}, {0x05, 0x10, 0x31, 0xC0}, PtyDevice::whole({0x87, 0xC0}), 135, "-> 05 10 <- ACK "},
        {{0x00, 0x41}, {0x00, 0x41, 0xDB, 0xDC, 0xC0}, PtyDevice::whole({0x87, 0xC0}), 135,
         "-> 00 41 <- ACK "},
        {{0x00, 0x44}, {0x00, 0x44, 0xDB, 0xDD, 0xC0}, PtyDevice::whole({0x87, 0xC0}), 135,
         "-> 00 44 <- ACK "},
        {{0xC0, 0xDB}, {0xDB, 0xDC, 0xDB, 0xDD, 0xE2, 0xC0}, PtyDevice::whole({0x87, 0xC0}), 135,
         "-> c0 db <- ACK "},
        {{}, {0x00, 0xC0}, PtyDevice::silent(), 132, "-> <- DSC "},
        {{0xFF, 0x80, 0x0A, 0xDD, 0xDC}, frame({0xFF, 0x80, 0x0A, 0xDD, 0xDC}),
         PtyDevice::whole(frame({0xFF, 0x80, 0x2A})), 1, "-> ff 80 0a dd dc <- 2a "},
    };
    onFreshLines([&](Line& line) {
        unsigned char reply[128];
        std::size_t sent = 0;
        for (const auto& row : table) {
            SCOPED_TRACE("request " + hex(row.request));
            line.dev.queue(row.reply);
            EXPECT_EQ(row.result, line.run(row.request, reply, row.result));
            EXPECT_EQ(row.trace, line.link->logstr);
            ASSERT_TRUE(line.dev.waitForRequests(++sent));
            EXPECT_EQ(hex(row.wire), hex(line.dev.requests().back()));
        }
        EXPECT_EQ(sent, line.link->transactions);
    });
}

// Input that arrived before the request is not taken for its reply.
TEST(Exchange, StaleInputIsDiscardedBeforeTheRequest) {
    const Bytes stale[] = {
        frame({0x05, 0x10, 0x99}),  // a whole frame that would answer 1, 0x99
        {0x87, 0xC0},               // a signal
        {0x05, 0x10, 0x77},         // the start of a frame the reply would continue
    };
    onFreshLines([&](Line& line) {
        unsigned char reply[128];
        for (const Bytes& bytes : stale) {
            SCOPED_TRACE("stale " + hex(bytes));
            ASSERT_TRUE(line.dev.inject(bytes));
            line.dev.queue(PtyDevice::whole(example));
            EXPECT_EQ(1, line.run({0x05, 0x10}, reply, 1));
            EXPECT_EQ(0x2A, reply[0]);
            EXPECT_EQ("-> 05 10 <- 2a ", line.link->logstr);
        }
        EXPECT_EQ(0u, line.link->failures);
    });
}

// A reply that comes after the wait ended stays in the input queue and is
// dropped by the next exchange instead of answering it.
TEST(Exchange, LateReplyDoesNotAnswerTheNextRequest) {
    onFreshLines([](Line& line) {
        unsigned char reply[128];
        line.dev.queue(PtyDevice::delayed(50, frame({0x05, 0x10, 0x99})));
        EXPECT_EQ(132, line.run({0x05, 0x10}, reply, 132));
        ASSERT_TRUE(line.dev.waitIdle());

        line.dev.queue(PtyDevice::whole({0x87, 0xC0}));
        EXPECT_EQ(135, line.run({0x05, 0x11}, reply, 135));
        EXPECT_EQ("-> 05 11 <- ACK ", line.link->logstr);
        EXPECT_EQ(2u, line.link->transactions);
        EXPECT_EQ(1u, line.link->failures);
    });
}

// A module that answers one request too late (after the wait) and the next
// ones at once: the late reply arrives while the next request is already out
// and must not be taken for its answer. Each later request gets its own.
TEST(Exchange, ReplyArrivingAfterTheNextRequestIsNotItsAnswer) {
    onFreshLines([](Line& line) {
        unsigned char reply[128];
        line.dev.queue(PtyDevice::delayed(15, frame({0x05, 0x10, 0x99})));
        // On a busy machine the link may start its wait so late that the
        // reply is already there: such an attempt shows nothing.
        if (line.run({0x05, 0x10}, reply, 132) != 132)
            throw ptytest::Starved{};
        for (unsigned char command = 0x11; command < 0x15; ++command) {
            SCOPED_TRACE("request 05 " + hex({command}));
            line.dev.queue(PtyDevice::whole(frame({0x05, command, command})));
            EXPECT_EQ(1, line.run({0x05, command}, reply, 1));
            EXPECT_EQ(command, reply[0]);
        }
        EXPECT_EQ(5u, line.link->transactions);
        EXPECT_EQ(1u, line.link->failures);
    });
}

// A signal ends the wait with ErrInterrupted, an ErrFatal with the system's
// text; the reply to the interrupted request arrives later and is not taken
// for the next request's answer.
TEST(Exchange, SignalDuringTheWaitIsInterruptedAndItsLateReplyIsDropped) {
    static volatile sig_atomic_t caught = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { caught = 1; };
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(0, ::sigaction(SIGALRM, &action, &previous));  // no SA_RESTART
    onFreshLines([](Line& line) {
        unsigned char reply[128];
        caught = 0;
        line.dev.queue(PtyDevice::delayed(8, frame({0x05, 0x10, 0x99})));
        itimerval alarm{};
        alarm.it_value.tv_usec = 3000;
        ASSERT_EQ(0, ::setitimer(ITIMER_REAL, &alarm, nullptr));
        std::string kind;
        try {
            line.run({0x05, 0x10}, reply, -1000);
        } catch (const BaseRS485::ErrInterrupted& e) {
            kind = "ErrInterrupted";
            EXPECT_STREQ(std::strerror(EINTR), e.what());
            EXPECT_NE(nullptr, dynamic_cast<const BaseRS485::ErrFatal*>(&e));
        }
        if (kind.empty())
            throw ptytest::Starved{};  // the signal came before the wait began
        EXPECT_EQ(1, caught);
        EXPECT_EQ("-> 05 10 <- ", line.link->logstr);

        line.dev.queue(PtyDevice::whole(frame({0x05, 0x11, 0x2A})));
        EXPECT_EQ(1, line.run({0x05, 0x11}, reply, 1));
        EXPECT_EQ(0x2A, reply[0]);
        // The late reply passes in the wait for a quiet line; on a busy
        // machine it may come only while 05 11 waits, and is dropped there.
        EXPECT_TRUE(line.link->logstr == "-> 05 11 <- 2a " ||
                    line.link->logstr == "-> 05 11 <- (late answer to 05 10 dropped) 2a ")
            << line.link->logstr;
    });
    ::sigaction(SIGALRM, &previous, nullptr);
}

TEST(Exchange, EachTraceReplacesThePreviousOne) {
    onFreshLines([](Line& line) {
        unsigned char reply[128];
        line.dev.queue(PtyDevice::whole(frame({0x05, 0x10, 0x12, 0x34})));
        EXPECT_EQ(2, line.run({0x05, 0x10}, reply, 2));
        EXPECT_EQ("-> 05 10 <- 12 34 ", line.link->logstr);

        EXPECT_EQ(132, line.run({0x06, 0x20, 0x01}, reply, 132));  // no reply queued
        EXPECT_EQ("-> 06 20 01 <- DSC ", line.link->logstr);

        line.dev.queue(PtyDevice::whole({0x05, 0x10, 0x31, 0xC0}));
        EXPECT_EQ(0, line.run({0x05, 0x10}, reply, 0));
        EXPECT_EQ("-> 05 10 <- ", line.link->logstr);

        EXPECT_EQ(3u, line.link->transactions);
        EXPECT_EQ(1u, line.link->failures);
    });
}

// ---- the frame limit ----

TEST(Exchange, RequestFramesOver128BytesAreRefusedBeforeAnythingIsWritten) {
    const Bytes tooLong[] = {
        plainRequest(127),  // 129 wire bytes
        repeat(64, 0xC0),   // every byte escaped
        repeat(128, 0xDB),  // a full request buffer, 258 wire bytes
    };
    onFreshLines([&](Line& line) {
        unsigned char reply[128];
        line.dev.queue(PtyDevice::whole({0x87, 0xC0}));
        ASSERT_EQ(135, line.run({0x05, 0x10}, reply, 135));

        for (const Bytes& request : tooLong) {
            const std::size_t wire = frame(request).size();
            SCOPED_TRACE(std::to_string(request.size()) + " bytes, " + std::to_string(wire) +
                         " on the wire");
            ASSERT_GT(wire, 128u);
            try {
                line.run(request, reply, 135);
                ADD_FAILURE() << "nothing was thrown";
            } catch (const std::length_error& e) {
                EXPECT_EQ("request frame of " + std::to_string(wire) +
                              " bytes exceeds the 128-byte frame limit",
                          std::string(e.what()));
            }
            EXPECT_EQ("-> 05 10 <- ACK ", line.link->logstr);
            EXPECT_EQ(1u, line.link->transactions);
            EXPECT_EQ(0u, line.link->failures);
        }
        // The same limit through a device command.
        EXPECT_THROW(line.link->askRaw(repeat(64, 0xC0)), std::length_error);
        EXPECT_EQ(1u, line.link->transactions);

        // The longest frame that fits goes out whole, and is the first thing
        // the device sees after the first request: nothing was written before.
        const Bytes longest = plainRequest(126);
        ASSERT_EQ(128u, frame(longest).size());
        line.dev.queue(PtyDevice::whole({0x87, 0xC0}));
        EXPECT_EQ(135, line.run(longest, reply, 135));
        ASSERT_TRUE(line.dev.waitForRequests(2));
        const auto requests = line.dev.requests();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(hex(frame(longest)), hex(requests[1]));
        EXPECT_EQ(4u + 128u, line.dev.received().size());
        EXPECT_EQ(2u, line.link->transactions);
    });
}

// A length beyond the frame buffer is refused from the length alone: the
// request is not read past the frame buffer's size.
TEST(Exchange, OverlongRequestLengthIsRefusedWithoutReadingTheRequest) {
    onFreshLines([&](Line& line) {
        std::vector<unsigned char> request(130, 0x01);
        unsigned char reply[128];
        try {
            line.link->transaction(request.data(), 100000, reply, sizeof reply);
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::length_error& e) {
            EXPECT_STREQ("request frame of 100002 bytes exceeds the 128-byte frame limit", e.what());
        }
        EXPECT_EQ(0u, line.link->transactions);
        EXPECT_TRUE(line.dev.received().empty());
    });
}

// ---- the line going away ----

// The device closes its side after the request, with part of a reply sent.
// Wherever the hang-up meets the link (waiting for the reply, or still
// draining its request, before the transaction is counted), and on every
// call after it, the text is the same.
TEST(Exchange, MasterClosedDuringTheExchangeIsFatal) {
    onFreshLines([](Line& line) {
        unsigned char reply[128];
        std::fill(std::begin(reply), std::end(reply), untouched);
        line.dev.queue(PtyDevice::whole({0x87, 0xC0}));
        ASSERT_EQ(135, line.run({0x05, 0x10}, reply, 135));

        line.dev.queue(PtyDevice::hangUp(2, {0x05, 0x10}));
        std::string message;
        try {
            const int result = line.run({0x06, 0x11}, reply, -1000);
            ADD_FAILURE() << "returned " << result << " instead of throwing";
        } catch (const BaseRS485::ErrFatal& e) {
            message = e.what();
        }
        EXPECT_TRUE(line.dev.hungUp());
        EXPECT_EQ("Unexpected end of file", message);
        EXPECT_GE(line.link->transactions, 1u);
        EXPECT_LE(line.link->transactions, 2u);
        EXPECT_EQ(0u, line.link->failures);
        EXPECT_EQ("-> 06 11 <- ", line.link->logstr);
        EXPECT_EQ(untouched, reply[0]);

        // On the hung-up line nothing can be written: fatal before counting.
        const unsigned int counted = line.link->transactions;
        try {
            line.run({0x07, 0x12}, reply, -1000);
            ADD_FAILURE() << "nothing was thrown";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ("Unexpected end of file", e.what());
        }
        EXPECT_EQ(counted, line.link->transactions);
        EXPECT_EQ(0u, line.link->failures);
        EXPECT_EQ("-> 07 12 <- ", line.link->logstr);
    });
}

// The line hangs up after a request went unanswered: the next call meets it
// in the wait for a quiet line, and says the same as any other call does.
TEST(Exchange, HangUpMetInTheWaitForAQuietLineReadsTheSame) {
    onFreshLines([](Line& line) {
        unsigned char reply[128];
        line.dev.queue(PtyDevice::hangUp(15));
        ASSERT_EQ(132, line.run({0x05, 0x10}, reply, 132));
        for (int call = 0; call < 2; ++call) {
            try {
                line.run({0x06, 0x11}, reply, -1000);
                ADD_FAILURE() << "nothing was thrown";
            } catch (const BaseRS485::ErrFatal& e) {
                EXPECT_STREQ("Unexpected end of file", e.what()) << "call " << call;
            }
        }
        EXPECT_TRUE(line.dev.hungUp());
    });
}

// ---- device commands end to end ----

TEST(Exchange, DeviceCommandsPutTheirRequestLayoutOnTheWire) {
    const struct {
        const char* name;
        std::function<std::string(BaseRS485&)> call;
        Bytes wire;
        Bytes reply;
        std::string result;
    } table[] = {
        {"askWord(5, 16)", [](BaseRS485& l) { return std::to_string(l.askWord(5, AWord(16))); },
         {0x05, 0x10, 0x31, 0xC0}, frame({0x05, 0x10, 0x34, 0x12}), "4660"},
        {"askLong(0x1FF, 0xC0)",
         [](BaseRS485& l) { return std::to_string(l.askLong(0x1FF, ALong(0xC0))); },
         frame({0xFF, 0xC0}), frame({0xFF, 0xC0, 0xFF, 0xFF, 0xFF}), "-1"},
        {"sendWordCommand(5, 0x20, -2)",
         [](BaseRS485& l) { return std::to_string(l.sendWordCommand(5, SWord(0x20), -2)); },
         frame({0x05, 0x20, 0xFE, 0xFF}), {0x87, 0xC0}, "0"},
        {"sendByteCommand(0x1FF, 3, 0xC0)",
         [](BaseRS485& l) {
             return std::to_string(l.sendByteCommand(0x1FF, SByte(3), static_cast<char>(0xC0)));
         },
         frame({0xFF, 0x03, 0xC0}), {0xD2, 0xC0}, "1"},
        {"sendData(7, 3, 01 02 03)",
         [](BaseRS485& l) { return std::to_string(l.sendData(7, SData(3), {0x01, 0x02, 0x03})); },
         frame({0x07, 0x03, 0x01, 0x02, 0x03}), {0xC3, 0xC0}, "0"},
        {"askData(5, 0x30)", [](BaseRS485& l) { return hex(l.askData(5, AData(0x30))); },
         frame({0x05, 0x30}), {0xA5, 0xC0}, ""},
        {"askRaw(c0 db)", [](BaseRS485& l) { return hex(l.askRaw({0xC0, 0xDB})); },
         {0xDB, 0xDC, 0xDB, 0xDD, 0xE2, 0xC0}, frame({0x01, 0x02, 0xAA, 0xBB}), "aa bb "},
    };
    onFreshLines([&](Line& line) {
        std::size_t sent = 0;
        for (const auto& row : table) {
            SCOPED_TRACE(row.name);
            line.dev.queue(PtyDevice::whole(row.reply));
            std::string result;
            try {
                result = row.call(*line.link);
            } catch (const BaseRS485::ErrSignal& e) {
                if (std::string(e.what()) == "DSC")
                    throw ptytest::Starved{};
                throw;
            }
            EXPECT_EQ(row.result, result);
            ASSERT_TRUE(line.dev.waitForRequests(++sent));
            EXPECT_EQ(hex(row.wire), hex(line.dev.requests().back()));
        }
        EXPECT_EQ(sent, line.link->transactions);
        EXPECT_EQ(0u, line.link->failures);
    });
}

// ---- the fixture itself ----

TEST(PtyDeviceFixture, ReleasesEveryDescriptorItOpened) {
    const int before = ptytest::openDescriptorCount();
    onFreshLines([&](Line& line) {
        EXPECT_EQ(before + 4, ptytest::openDescriptorCount());  // master, slave, wake-up, link
        unsigned char reply[128];
        line.dev.queue(PtyDevice::split({{0x05, 0x10}, {0x2A, 0x41, 0xC0}}));
        EXPECT_EQ(1, line.run({0x05, 0x10}, reply, 1));
        line.dev.queue(PtyDevice::hangUp());
        try {
            line.run({0x05, 0x10}, reply, -1000);
            ADD_FAILURE() << "nothing was thrown";
        } catch (const BaseRS485::ErrFatal&) {
        }
        EXPECT_EQ(before + 3, ptytest::openDescriptorCount());  // the master is closed
    });
    EXPECT_EQ(before, ptytest::openDescriptorCount());
    {
        PtyDevice idle;  // started and stopped without any exchange
        EXPECT_EQ(before + 3, ptytest::openDescriptorCount());
    }
    EXPECT_EQ(before, ptytest::openDescriptorCount());
}

}  // namespace

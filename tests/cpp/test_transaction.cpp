// One exchange over a real pseudo-terminal with a scripted module: the
// result of every kind of reply, the counters, the reply buffer, the request
// bytes on the wire, the trace in logstr, the frame limit and a line that
// goes away in the middle of an exchange.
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

struct Exchange : ::testing::Test {
    PtyDevice dev;
    std::unique_ptr<BaseRS485> link{RS485ImplFactory(dev.path(), 115).create()};

    int run(const Bytes& request, unsigned char* reply, unsigned int capacity = 128) {
        return link->transaction(request.data(), static_cast<unsigned int>(request.size()), reply,
                                 capacity);
    }
};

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
    PtyDevice dev;
    std::unique_ptr<BaseRS485> link(RS485ImplFactory(dev.path(), 115).create());
    dev.queue(c.script);

    unsigned char reply[128];
    std::fill(std::begin(reply), std::end(reply), untouched);
    const unsigned char request[] = {0x05, 0x10};
    EXPECT_EQ(c.result, link->transaction(request, 2, reply, c.capacity));

    EXPECT_EQ(1u, link->transactions);
    EXPECT_EQ(c.failures, link->failures);
    EXPECT_EQ("-> 05 10 <- " + c.outcome, link->logstr);

    Bytes expected(128, untouched);
    if (c.result >= 0 && c.result <= 124) {
        ASSERT_EQ(static_cast<std::size_t>(c.result), c.payload.size());
        std::copy_n(c.payload.begin(), std::min<std::size_t>(c.capacity, c.payload.size()),
                    expected.begin());
    }
    EXPECT_EQ(hex(expected), hex(Bytes(std::begin(reply), std::end(reply))));

    ASSERT_TRUE(dev.waitForRequests(1));
    EXPECT_EQ(hex({0x05, 0x10, 0x31, 0xC0}), hex(dev.received()));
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

TEST_F(Exchange, RequestBytesOnTheWireAndInTheTrace) {
    const struct {
        Bytes request;
        Bytes wire;
        PtyDevice::Reply reply;
        std::string trace;
    } table[] = {
        {{0x05, 0x10}, {0x05, 0x10, 0x31, 0xC0}, PtyDevice::whole({0x87, 0xC0}), "-> 05 10 <- ACK "},
        {{0x00, 0x41}, {0x00, 0x41, 0xDB, 0xDC, 0xC0}, PtyDevice::whole({0x87, 0xC0}), "-> 00 41 <- ACK "},
        {{0x00, 0x44}, {0x00, 0x44, 0xDB, 0xDD, 0xC0}, PtyDevice::whole({0x87, 0xC0}), "-> 00 44 <- ACK "},
        {{0xC0, 0xDB}, {0xDB, 0xDC, 0xDB, 0xDD, 0xE2, 0xC0}, PtyDevice::whole({0x87, 0xC0}),
         "-> c0 db <- ACK "},
        {{}, {0x00, 0xC0}, PtyDevice::silent(), "-> <- DSC "},
        {{0xFF, 0x80, 0x0A, 0xDD, 0xDC}, frame({0xFF, 0x80, 0x0A, 0xDD, 0xDC}),
         PtyDevice::whole(example), "-> ff 80 0a dd dc <- 2a "},
    };
    unsigned char reply[128];
    std::size_t sent = 0;
    for (const auto& row : table) {
        SCOPED_TRACE("request " + hex(row.request));
        dev.queue(row.reply);
        run(row.request, reply);
        EXPECT_EQ(row.trace, link->logstr);
        ASSERT_TRUE(dev.waitForRequests(++sent));
        EXPECT_EQ(hex(row.wire), hex(dev.requests().back()));
    }
    EXPECT_EQ(sent, link->transactions);
}

// Input that arrived before the request is not taken for its reply.
TEST_F(Exchange, StaleInputIsDiscardedBeforeTheRequest) {
    const Bytes stale[] = {
        frame({0x05, 0x10, 0x99}),  // a whole frame that would answer 1, 0x99
        {0x87, 0xC0},               // a signal
        {0x05, 0x10, 0x77},         // the start of a frame the reply would continue
    };
    unsigned char reply[128];
    for (const Bytes& bytes : stale) {
        SCOPED_TRACE("stale " + hex(bytes));
        ASSERT_TRUE(dev.inject(bytes));
        dev.queue(PtyDevice::whole(example));
        EXPECT_EQ(1, run({0x05, 0x10}, reply));
        EXPECT_EQ(0x2A, reply[0]);
        EXPECT_EQ("-> 05 10 <- 2a ", link->logstr);
    }
    EXPECT_EQ(0u, link->failures);
}

// A reply that comes after the wait ended stays in the input queue and is
// dropped by the next exchange instead of answering it.
TEST_F(Exchange, LateReplyDoesNotAnswerTheNextRequest) {
    unsigned char reply[128];
    dev.queue(PtyDevice::delayed(50, frame({0x05, 0x10, 0x99})));
    EXPECT_EQ(132, run({0x05, 0x10}, reply));
    ASSERT_TRUE(dev.waitIdle());

    dev.queue(PtyDevice::whole({0x87, 0xC0}));
    EXPECT_EQ(135, run({0x05, 0x11}, reply));
    EXPECT_EQ("-> 05 11 <- ACK ", link->logstr);
    EXPECT_EQ(2u, link->transactions);
    EXPECT_EQ(1u, link->failures);
}

TEST_F(Exchange, EachTraceReplacesThePreviousOne) {
    unsigned char reply[128];
    dev.queue(PtyDevice::whole(frame({0x05, 0x10, 0x12, 0x34})));
    EXPECT_EQ(2, run({0x05, 0x10}, reply));
    EXPECT_EQ("-> 05 10 <- 12 34 ", link->logstr);

    EXPECT_EQ(132, run({0x06, 0x20, 0x01}, reply));  // no reply queued
    EXPECT_EQ("-> 06 20 01 <- DSC ", link->logstr);

    dev.queue(PtyDevice::whole({0x05, 0x10, 0x31, 0xC0}));
    EXPECT_EQ(0, run({0x05, 0x10}, reply));
    EXPECT_EQ("-> 05 10 <- ", link->logstr);

    EXPECT_EQ(3u, link->transactions);
    EXPECT_EQ(1u, link->failures);
}

// ---- the frame limit ----

TEST_F(Exchange, RequestFramesOver128BytesAreRefusedBeforeAnythingIsWritten) {
    unsigned char reply[128];
    dev.queue(PtyDevice::whole({0x87, 0xC0}));
    ASSERT_EQ(135, run({0x05, 0x10}, reply));

    const Bytes tooLong[] = {
        plainRequest(127),     // 129 wire bytes
        repeat(64, 0xC0),      // every byte escaped
        repeat(128, 0xDB),     // a full request buffer, 258 wire bytes
    };
    for (const Bytes& request : tooLong) {
        const std::size_t wire = frame(request).size();
        SCOPED_TRACE(std::to_string(request.size()) + " bytes, " + std::to_string(wire) + " on the wire");
        ASSERT_GT(wire, 128u);
        try {
            run(request, reply);
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::length_error& e) {
            EXPECT_EQ("request frame of " + std::to_string(wire) +
                          " bytes exceeds the 128-byte frame limit",
                      std::string(e.what()));
        }
        EXPECT_EQ("-> 05 10 <- ACK ", link->logstr);
        EXPECT_EQ(1u, link->transactions);
        EXPECT_EQ(0u, link->failures);
    }
    // The same limit through a device command.
    EXPECT_THROW(link->askRaw(repeat(64, 0xC0)), std::length_error);
    EXPECT_EQ(1u, link->transactions);

    // The longest frame that fits goes out whole, and is the first thing the
    // device sees after the first request: nothing was written before it.
    const Bytes longest = plainRequest(126);
    ASSERT_EQ(128u, frame(longest).size());
    dev.queue(PtyDevice::whole({0x87, 0xC0}));
    EXPECT_EQ(135, run(longest, reply));
    ASSERT_TRUE(dev.waitForRequests(2));
    const auto requests = dev.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(hex(frame(longest)), hex(requests[1]));
    EXPECT_EQ(4u + 128u, dev.received().size());
    EXPECT_EQ(2u, link->transactions);
}

// ---- the line going away ----

// The device closes its side after the request, with part of a reply sent.
// Where the hang-up meets the link decides the text: normally the link is
// already waiting and reads the end of the file; if it is still draining
// its request, the drain fails with EIO before the transaction is counted.
TEST_F(Exchange, MasterClosedDuringTheExchangeIsFatal) {
    unsigned char reply[128];
    std::fill(std::begin(reply), std::end(reply), untouched);
    dev.queue(PtyDevice::whole({0x87, 0xC0}));
    ASSERT_EQ(135, run({0x05, 0x10}, reply));

    dev.queue(PtyDevice::hangUp(2, {0x05, 0x10}));
    std::string message;
    try {
        run({0x06, 0x11}, reply);
        ADD_FAILURE() << "nothing was thrown";
    } catch (const BaseRS485::ErrFatal& e) {
        message = e.what();
    }
    EXPECT_TRUE(dev.hungUp());
    if (message == std::strerror(EIO))
        EXPECT_EQ(1u, link->transactions);
    else {
        EXPECT_EQ("Unexpected end of file", message);
        EXPECT_EQ(2u, link->transactions);
    }
    EXPECT_EQ(0u, link->failures);
    EXPECT_EQ("-> 06 11 <- ", link->logstr);
    EXPECT_EQ(untouched, reply[0]);

    // On the hung-up line nothing can be written: fatal before counting.
    const unsigned int counted = link->transactions;
    EXPECT_THROW(run({0x07, 0x12}, reply), BaseRS485::ErrFatal);
    EXPECT_EQ(counted, link->transactions);
    EXPECT_EQ(0u, link->failures);
    EXPECT_EQ("-> 07 12 <- ", link->logstr);
}

// ---- device commands end to end ----

TEST_F(Exchange, DeviceCommandsPutTheirRequestLayoutOnTheWire) {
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
    std::size_t sent = 0;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        dev.queue(PtyDevice::whole(row.reply));
        EXPECT_EQ(row.result, row.call(*link));
        ASSERT_TRUE(dev.waitForRequests(++sent));
        EXPECT_EQ(hex(row.wire), hex(dev.requests().back()));
    }
    EXPECT_EQ(sent, link->transactions);
    EXPECT_EQ(0u, link->failures);
}

// ---- the fixture itself ----

TEST(PtyDeviceFixture, ReleasesEveryDescriptorItOpened) {
    const int before = ptytest::openDescriptorCount();
    {
        PtyDevice dev;
        EXPECT_EQ(before + 3, ptytest::openDescriptorCount());  // master, slave, wake-up
        std::unique_ptr<BaseRS485> link(RS485ImplFactory(dev.path(), 115).create());
        const unsigned char request[] = {0x05, 0x10};
        dev.queue(PtyDevice::split({{0x05, 0x10}, {0x2A, 0x41, 0xC0}}));
        EXPECT_EQ(1, link->transaction(request, 2, link->reply, 128));
        dev.queue(PtyDevice::hangUp());
        EXPECT_THROW(link->transaction(request, 2, link->reply, 128), BaseRS485::ErrFatal);
        EXPECT_EQ(before + 3, ptytest::openDescriptorCount());  // master closed, link's open
    }
    EXPECT_EQ(before, ptytest::openDescriptorCount());
    {
        PtyDevice idle;  // started and stopped without any exchange
    }
    EXPECT_EQ(before, ptytest::openDescriptorCount());
}

}  // namespace

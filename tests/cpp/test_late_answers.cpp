// Answers that come after their request's wait has ended, on a real
// pseudo-terminal with a scripted module: a data reply is never returned for
// a request other than the one it answers, whichever link of the process on
// the device sent that request; the wait for a quiet line before a request
// learns how late answers come.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "BaseRS485.h"
#include "RS485ImplFactory.h"
#include "RS485TTYImpl.h"
#include "pty_device.h"

using ptytest::Bytes;
using ptytest::cat;
using ptytest::frame;
using ptytest::hex;

namespace {

using Clock = std::chrono::steady_clock;
using Link = std::unique_ptr<BaseRS485>;

constexpr int noAnswer = 132;

Link makeLink(const std::string& path) { return Link(RS485ImplFactory(path, 115).create()); }

// One transaction. A request the script answers in time must not time out:
// if it does, the machine was too busy for the device thread, and the
// attempt shows nothing (ptytest::Starved).
int run(BaseRS485& link, const Bytes& request, bool answered = true) {
    const auto failures = link.failures;
    const int result = link.transaction(request.data(), static_cast<unsigned int>(request.size()),
                                        link.reply, BaseRS485::bufferSize);
    if (answered && result == noAnswer && link.failures != failures)
        throw ptytest::Starved{};
    return result;
}

// Requests that go unanswered, each ending in "DSC". One that is answered
// after all (a reply meant to come after the wait, on a machine too busy to
// start the wait in time) spoils the attempt: a link that wrongly takes a
// late reply does so every time.
void leaveUnanswered(BaseRS485& link, const std::vector<Bytes>& requests) {
    for (const Bytes& request : requests)
        if (run(link, request, false) != noAnswer)
            throw ptytest::Starved{};
}

// ---- a table: unanswered requests, then one request and what the module sends ----

struct LateCase {
    const char* name;
    std::vector<Bytes> unanswered;  // sent first; the module stays silent
    Bytes request;                  // then this one
    PtyDevice::Reply reply;         // and the module sends this after it
    int result;
    std::string outcome;            // the trace after "-> <request> <- "
    Bytes payload;                  // the reply buffer's start, for a data result
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

const Bytes late0501 = frame({0x05, 0x01, 0x2A});
const Bytes own0502 = frame({0x05, 0x02, 0x2B});

std::vector<Bytes> sixteenRequests() {
    std::vector<Bytes> requests;
    for (unsigned char command = 0x00; command < 0x10; ++command)
        requests.push_back({0x05, command});
    return requests;
}

Bytes lateAnswersFillingAFrame() {
    Bytes bytes;
    for (int i = 0; i < 30; ++i)
        bytes = cat({bytes, late0501});
    return bytes;
}

const std::string noted = "(late answer to 05 01 dropped) ";

const LateCase lateCases[] = {
    {"LateAnswerThenOwnInOneRead", {{0x05, 0x01}}, {0x05, 0x02}, PtyDevice::whole(cat({late0501, own0502})), 1,
     noted + "2b ", {0x2B}},
    {"LateAnswerThenOwnInTwoReads", {{0x05, 0x01}}, {0x05, 0x02}, PtyDevice::split({late0501, own0502}), 1,
     noted + "2b ", {0x2B}},
    {"LateAnswerThenSilence", {{0x05, 0x01}}, {0x05, 0x02}, PtyDevice::whole(late0501), noAnswer,
     noted + "DSC ", {}},
    {"EndsAheadOfTheLateAnswer", {{0x05, 0x01}}, {0x05, 0x02},
     PtyDevice::whole(cat({{0xC0, 0xC0}, late0501, {0xC0}, own0502})), 1, noted + "2b ", {0x2B}},
    // The same question asked again: the earlier asking's answer is its answer.
    {"SameRequestAgainTakesTheAnswer", {{0x05, 0x01}}, {0x05, 0x01}, PtyDevice::whole(late0501), 1, "2a ",
     {0x2A}},
    // A header that no unanswered request had is accepted, as always.
    {"OtherHeaderIsAccepted", {{0x05, 0x01}}, {0x05, 0x10}, PtyDevice::whole(frame({0x07, 0x11, 0x2A})), 1,
     "2a ", {0x2A}},
    {"OldestOfSixteenUnansweredIsKnown", sixteenRequests(), {0x05, 0x20},
     PtyDevice::whole(cat({frame({0x05, 0x00, 0x2A}), frame({0x05, 0x20, 0x2B})})), 1,
     "(late answer to 05 00 dropped) 2b ", {0x2B}},
    // One byte names no request: a signal cannot be told apart.
    {"LateSignalIsTakenAsItComes", {{0x05, 0x01}}, {0x05, 0x02}, PtyDevice::whole({0x87, 0xC0}), 135, "ACK ",
     {}},
    // Late answers count with the END bytes ahead of a reply: a frame's
    // worth of them ends the wait (the trace notes the first four).
    {"AFrameOfLateAnswersEndsTheWait", {{0x05, 0x01}}, {0x05, 0x02}, PtyDevice::whole(lateAnswersFillingAFrame()),
     131, noted + noted + noted + noted + "EER ", {}},
};

class LateAnswerTable : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateAnswerTable, IsDroppedAndTheWaitGoesOn) {
    const LateCase& c = GetParam();
    EXPECT_TRUE(ptytest::retryWhileStarved([&] {
        PtyDevice dev;
        for (std::size_t i = 0; i < c.unanswered.size(); ++i)
            dev.queue(PtyDevice::silent());
        dev.queue(c.reply);
        Link link = makeLink(dev.path());
        leaveUnanswered(*link, c.unanswered);

        const int result = run(*link, c.request, c.result != noAnswer);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ("-> " + hex(c.request) + "<- " + c.outcome, link->logstr);
        EXPECT_EQ(hex(c.payload), hex(Bytes(link->reply, link->reply + c.payload.size())));
        EXPECT_EQ(c.unanswered.size() + 1, link->transactions);
    }));
}

INSTANTIATE_TEST_SUITE_P(LateAnswers, LateAnswerTable, ::testing::ValuesIn(lateCases),
                         [](const ::testing::TestParamInfo<LateCase>& info) {
                             return std::string(info.param.name);
                         });

// While an earlier request's answer may still come, a reply that is not a
// data reply with the request's own header may be that earlier answer (a
// late ACK names no request): the request stays remembered, and its own
// answer, when it comes during the next call, is dropped there. Without a
// request that went unanswered, a reply is taken as it is.
TEST(LateAnswers, ARequestAnsweredByWhatMayBeAnotherOnesReplyStaysRemembered) {
    const Bytes late0502 = frame({0x05, 0x02, 0x2B});
    const Bytes own0503 = frame({0x05, 0x03, 0x2C});
    for (const bool earlierUnanswered : {true, false}) {
        SCOPED_TRACE(earlierUnanswered ? "after an unanswered request" : "on a line without one");
        EXPECT_TRUE(ptytest::retryWhileStarved([&] {
            PtyDevice dev;
            if (earlierUnanswered)
                dev.queue(PtyDevice::silent());
            dev.queue(PtyDevice::whole({0x87, 0xC0}));
            dev.queue(PtyDevice::whole(cat({late0502, own0503})));
            Link link = makeLink(dev.path());
            if (earlierUnanswered)
                leaveUnanswered(*link, {{0x05, 0x01}});
            EXPECT_EQ(135, run(*link, {0x05, 0x02}));
            EXPECT_EQ(1, run(*link, {0x05, 0x03}));
            if (earlierUnanswered) {
                EXPECT_EQ(0x2C, link->reply[0]);
                EXPECT_EQ("-> 05 03 <- (late answer to 05 02 dropped) 2c ", link->logstr);
            } else {
                EXPECT_EQ(0x2B, link->reply[0]);
                EXPECT_EQ("-> 05 03 <- 2b ", link->logstr);
            }
        }));
    }
}

// A late answer is known for what it is a second after its request, too.
TEST(LateAnswers, KnownASecondLater) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(cat({late0501, own0502})));
        Link link = makeLink(dev.path());
        leaveUnanswered(*link, {{0x05, 0x01}});
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
        EXPECT_EQ(1, run(*link, {0x05, 0x02}));
        EXPECT_EQ("-> 05 02 <- " + noted + "2b ", link->logstr);
    }));
}

// What one link knows of its unanswered requests, every link of the process
// on the device knows: a second link (opened through the same path, as a
// script that makes its object again does) drops the first one's late
// answer. When the last link goes, so does what they knew.
TEST(LateAnswers, EveryLinkOnTheDeviceKnowsAndTheLastTakesItAlong) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(cat({late0501, own0502})));
        Link first = makeLink(dev.path());
        Link second = makeLink(dev.path());
        leaveUnanswered(*first, {{0x05, 0x01}});
        EXPECT_EQ(1, run(*second, {0x05, 0x02}));
        EXPECT_EQ(0x2B, second->reply[0]);
        EXPECT_EQ("-> 05 02 <- " + noted + "2b ", second->logstr);

        first.reset();
        second.reset();
        // A new link on the device starts from nothing.
        dev.queue(PtyDevice::whole(late0501));
        Link third = makeLink(dev.path());
        EXPECT_EQ(1, run(*third, {0x05, 0x02}));
        EXPECT_EQ("-> 05 02 <- 2a ", third->logstr);
    }));
}

// A late answer that arrives while the next call waits for a quiet line is
// recognised there and reported in lateAnswers (the trace of the call is
// about its own exchange and does not mention it).
TEST(LateAnswers, RecognisedInTheWaitForAQuietLine) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::delayed(15, late0501));
        dev.queue(PtyDevice::whole(own0502));
        Link link = makeLink(dev.path());
        auto& tty = dynamic_cast<RS485TTYImpl&>(*link);
        leaveUnanswered(*link, {{0x05, 0x01}});
        EXPECT_EQ(0u, tty.lateAnswerCount);

        EXPECT_EQ(1, run(*link, {0x05, 0x02}));
        if (link->logstr != "-> 05 02 <- 2b ")
            throw ptytest::Starved{};  // the device sent it only after the wait had passed
        ASSERT_EQ(1u, tty.lateAnswerCount);
        EXPECT_EQ(hex({0x05, 0x01}), hex(Bytes(tty.lateAnswers[0].request, tty.lateAnswers[0].request + 2)));
        EXPECT_GE(tty.lateAnswers[0].milliseconds, 10u);  // after the request's own wait
        EXPECT_LT(tty.lateAnswers[0].milliseconds, 1000u);

        // Each transaction reports its own.
        dev.queue(PtyDevice::whole(own0502));
        EXPECT_EQ(1, run(*link, {0x05, 0x02}));
        EXPECT_EQ(0u, tty.lateAnswerCount);
    }));
}

// Once the line has shown how late answers from an address come, the wait
// for a quiet line after an unanswered request to that address lasts at
// least that long after the request, so that a late signal reply (which
// names no request) passes there too. Other addresses keep the usual wait.
TEST(QuietLineWait, LearnsHowLateAnAddressAnswers) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(cat({late0501, own0502})));
        Link link = makeLink(dev.path());
        const auto first = Clock::now();
        leaveUnanswered(*link, {{0x05, 0x01}});
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_EQ(1, run(*link, {0x05, 0x02}));
        // The late answer came at least 50 ms after its request (the sleep,
        // the request's own wait): the wait after an unanswered request to
        // address 5 now lasts at least that long.
        const auto late = Clock::now() - first;
        ASSERT_GE(late, std::chrono::milliseconds(50));

        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(frame({0x05, 0x04, 0x2C})));
        const auto start = Clock::now();
        leaveUnanswered(*link, {{0x05, 0x03}});
        EXPECT_EQ(1, run(*link, {0x05, 0x04}));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50))
            << "the call after the unanswered request did not wait as long as answers come late";

        // Address 6 has shown nothing: one reply wait of quiet.
        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(frame({0x06, 0x04, 0x2C})));
        const auto other = Clock::now();
        leaveUnanswered(*link, {{0x06, 0x03}});
        EXPECT_EQ(1, run(*link, {0x06, 0x04}));
        EXPECT_LT(Clock::now() - other, std::chrono::milliseconds(60)) << "address 6 waited as long as 5";
    }));
}

// What the wait learns: the lateness, a quarter more, at most 250 ms.
TEST(QuietLineWait, LearnedWaitIsCapped) {
    LineMemory memory;
    EXPECT_EQ(LineMemory::Clock::duration::zero(), memory.learnedWait(5));
    memory.learn(5, std::chrono::milliseconds(40));
    EXPECT_EQ(std::chrono::milliseconds(50), memory.learnedWait(5));
    EXPECT_EQ(LineMemory::Clock::duration::zero(), memory.learnedWait(6));
    memory.learn(5, std::chrono::milliseconds(20));  // the longest seen counts
    EXPECT_EQ(std::chrono::milliseconds(50), memory.learnedWait(5));
    memory.learn(6, std::chrono::seconds(5));
    EXPECT_EQ(std::chrono::milliseconds(250), memory.learnedWait(6));
    EXPECT_EQ(std::chrono::milliseconds(250), memory.learnedWait(-1));  // any address
}

}  // namespace

// Answers that come after their request's wait has ended, on a real
// pseudo-terminal with a scripted module: a data reply is never returned for
// a request other than the one it answers, whichever link of the process on
// the device sent that request; the wait for a quiet line before a request
// learns how late answers come.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Every recent request is remembered, answered or not: an answer with its
// header that comes during a later call is never that call's. While an
// earlier request's answer may still come (a module that answers on the
// line left one unanswered), a reply other than a data reply
// with the request's own header may be that earlier answer (a late ACK
// names no request), and the request counts as unanswered: its own answer,
// when it comes, is a late one. Otherwise it is a repeated answer.
TEST(LateAnswers, AnAnswerToAnyRecentRequestIsNotTheCurrentOnes) {
    const Bytes late0502 = frame({0x05, 0x02, 0x2B});
    const Bytes own0503 = frame({0x05, 0x03, 0x2C});
    for (const bool earlierUnanswered : {true, false}) {
        SCOPED_TRACE(earlierUnanswered ? "after an unanswered request" : "on a line without one");
        EXPECT_TRUE(ptytest::retryWhileStarved([&] {
            PtyDevice dev;
            // Module 5 answers on this line.
            dev.queue(PtyDevice::whole(frame({0x05, 0x00, 0x29})));
            if (earlierUnanswered)
                dev.queue(PtyDevice::silent());
            dev.queue(PtyDevice::whole({0x87, 0xC0}));
            dev.queue(PtyDevice::whole(cat({late0502, own0503})));
            Link link = makeLink(dev.path());
            ASSERT_EQ(1, run(*link, {0x05, 0x00}));
            if (earlierUnanswered)
                leaveUnanswered(*link, {{0x05, 0x01}});
            EXPECT_EQ(135, run(*link, {0x05, 0x02}));
            EXPECT_EQ(1, run(*link, {0x05, 0x03}));
            EXPECT_EQ(0x2C, link->reply[0]);
            if (earlierUnanswered)
                EXPECT_EQ("-> 05 03 <- (late answer to 05 02 dropped) 2c ", link->logstr);
            else
                EXPECT_EQ("-> 05 03 <- (repeated answer to 05 02 dropped) 2c ", link->logstr);
        }));
    }
}

// The one departure from taking whatever header a data reply carries: a
// module that answers a request with the header of another request made
// within the memory's reach gets a DSC there, although it answered. A
// header that no recent request had is taken as before.
TEST(LateAnswers, AReplyWithAnotherRecentRequestsHeaderIsRefused) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::whole(frame({0x05, 0x01, 0x2A})));
        dev.queue(PtyDevice::whole(frame({0x05, 0x01, 0x2B})));  // answers 05 02 as 05 01
        dev.queue(PtyDevice::whole(frame({0x09, 0x09, 0x2C})));  // answers 05 03 as 09 09
        Link link = makeLink(dev.path());
        EXPECT_EQ(1, run(*link, {0x05, 0x01}));
        EXPECT_EQ(noAnswer, run(*link, {0x05, 0x02}, false));
        EXPECT_EQ("-> 05 02 <- (repeated answer to 05 01 dropped) DSC ", link->logstr);
        EXPECT_EQ(1, run(*link, {0x05, 0x03}));
        EXPECT_EQ(0x2C, link->reply[0]);
    }));
}

// A module that answers twice (two modules at one address, a repeater) never
// shifts the calls after it: each call gets its own answer, and the second
// copy of each, arriving during the next call, is dropped there.
TEST(LateAnswers, DoubledAnswersNeverShiftTheCalls) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        constexpr unsigned char calls = 12;
        for (unsigned char id = 1; id <= calls; ++id) {
            const Bytes answer = frame({0x05, id, static_cast<unsigned char>(0x40 + id)});
            dev.queue({PtyDevice::Step{0, answer, false}, PtyDevice::Step{3, answer, false}});
        }
        Link link = makeLink(dev.path());
        for (unsigned char id = 1; id <= calls; ++id) {
            SCOPED_TRACE("call " + std::to_string(id));
            ASSERT_EQ(1, run(*link, {0x05, id}));
            EXPECT_EQ(0x40 + id, link->reply[0]) << link->logstr;
        }
    }));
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

// What one link knows of the device's requests, every link of the process
// on the device knows: a second link (opened through the same path, as a
// script that makes its object again does) drops the first one's late
// answer. What they knew outlives the last of them, so that a link made
// again soon after knows it too; a new pseudo-terminal that takes the
// number of one that went is another line and knows nothing.
TEST(LateAnswers, EveryLinkOnTheDeviceKnowsAndTheNextOneToo) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        std::string path;
        {
            PtyDevice dev;
            path = dev.path();
            dev.queue(PtyDevice::silent());
            dev.queue(PtyDevice::whole(cat({late0501, own0502})));
            Link first = makeLink(dev.path());
            Link second = makeLink(dev.path());
            leaveUnanswered(*first, {{0x05, 0x01}});
            EXPECT_EQ(1, run(*second, {0x05, 0x02}));
            EXPECT_EQ(0x2B, second->reply[0]);
            EXPECT_EQ("-> 05 02 <- " + noted + "2b ", second->logstr);

            // Both gone, and a new link made: 05 01 was asked moments ago.
            dev.queue(PtyDevice::silent());
            leaveUnanswered(*second, {{0x05, 0x01}});
            first.reset();
            second.reset();
            dev.queue(PtyDevice::whole(cat({late0501, own0502})));
            Link third = makeLink(dev.path());
            EXPECT_EQ(1, run(*third, {0x05, 0x02}));
            EXPECT_EQ("-> 05 02 <- " + noted + "2b ", third->logstr);
        }
        // A device node is told apart by when it was made (to the clock's tick).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PtyDevice next;
        if (next.path() != path)
            std::fprintf(stderr, "note: the new pseudo-terminal is %s, not %s\n", next.path().c_str(), path.c_str());
        next.queue(PtyDevice::whole(late0501));
        Link fresh = makeLink(next.path());
        EXPECT_EQ(1, run(*fresh, {0x05, 0x02}));
        EXPECT_EQ("-> 05 02 <- 2a ", fresh->logstr);
    }));
}

// A forked child starts from what its parent knew, with a link of its own.
TEST(LateAnswers, AForkedChildKnowsWhatItsParentKnew) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(cat({late0501, own0502})));
        Link link = makeLink(dev.path());
        leaveUnanswered(*link, {{0x05, 0x01}});
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 3;
            try {
                Link own = makeLink(dev.path());
                unsigned char request[] = {0x05, 0x02};
                const int result = own->transaction(request, 2, own->reply, BaseRS485::bufferSize);
                status = result == 1 && own->reply[0] == 0x2B ? 0 : result == noAnswer ? 2 : 1;
            } catch (...) {
            }
            std::_Exit(status);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2)
            throw ptytest::Starved{};
        EXPECT_EQ(0, WEXITSTATUS(status)) << "the child took the parent's late answer (1) or failed (3)";
    }));
}

// A late answer that arrives while the next call waits for a quiet line
// (after an unanswered request to a module that answers on the line) is
// recognised there and reported in lateAnswers (the trace of the call is
// about its own exchange and does not mention it).
TEST(LateAnswers, RecognisedInTheWaitForAQuietLine) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::whole(frame({0x05, 0x00, 0x29})));  // module 5 answers on this line
        dev.queue(PtyDevice::delayed(15, late0501));
        dev.queue(PtyDevice::whole(own0502));
        Link link = makeLink(dev.path());
        auto& tty = dynamic_cast<RS485TTYImpl&>(*link);
        ASSERT_EQ(1, run(*link, {0x05, 0x00}));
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

// Once the line has shown how late answers come, the wait for a quiet line
// after an unanswered request lasts long enough for a late signal reply
// (which names no request) to pass there too, for every address: an
// adapter's latency timer holds the replies of all of them. A module that
// has answered before is waited for up to the longest hold, unless its
// answer comes first; another address twice the lateness seen.
TEST(QuietLineWait, TheLineLearnsHowLateAnswersCome) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(cat({late0501, own0502})));
        Link link = makeLink(dev.path());
        const auto first = Clock::now();
        leaveUnanswered(*link, {{0x05, 0x01}});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(1, run(*link, {0x05, 0x02}));
        // The late answer came at least 40 ms after its request (the sleep,
        // the request's own wait).
        ASSERT_GE(Clock::now() - first, std::chrono::milliseconds(40));
        const auto& memory = dynamic_cast<RS485TTYImpl&>(*link).lineMemory();
        EXPECT_GE(memory.learnedWait(6), std::chrono::milliseconds(80));
        EXPECT_EQ(LineMemory::longestWait, memory.learnedWait(5));

        // Address 6 has never answered: twice the lateness seen, and a late
        // ACK within it is dropped in the wait instead of taken.
        dev.queue(PtyDevice::delayed(35, {0x87, 0xC0}));
        dev.queue(PtyDevice::whole(frame({0x06, 0x04, 0x2C})));
        leaveUnanswered(*link, {{0x06, 0x03}});
        EXPECT_EQ(1, run(*link, {0x06, 0x04}));
        EXPECT_EQ("-> 06 04 <- 2c ", link->logstr);

        // Address 5 answers: its late answer ends the wait when it comes.
        dev.queue(PtyDevice::delayed(20, frame({0x05, 0x03, 0x2D})));
        dev.queue(PtyDevice::whole(frame({0x05, 0x04, 0x2E})));
        leaveUnanswered(*link, {{0x05, 0x03}});
        const auto start = Clock::now();
        EXPECT_EQ(1, run(*link, {0x05, 0x04}));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(150))
            << "the wait went on after the awaited answer had come";
        EXPECT_EQ(1u, dynamic_cast<RS485TTYImpl&>(*link).lateAnswerCount);
    }));
}

// A late signal from an address that has not answered yet, on a line that
// has shown no lateness, is not waited for: the next call goes out at once.
// When it comes after that call's own data reply, it is found before the
// request after, where nothing was awaited, and taken for the late answer
// it is: the line has shown its lateness, and from then on the wait after
// an unanswered request lets such a signal pass before the next request.
TEST(QuietLineWait, ALateSignalIsLearnedAndThenWaitedFor) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        Link link = makeLink(dev.path());
        const auto& memory = dynamic_cast<RS485TTYImpl&>(*link).lineMemory();

        // The command's ACK comes 25 ms after it, behind the next call's own
        // answer (the module answers in order).
        dev.queue(PtyDevice::silent());
        dev.queue({PtyDevice::Step{0, frame({0x05, 0x01, 0x2A}), false}, PtyDevice::Step{15, {0x87, 0xC0}, false}});
        dev.queue(PtyDevice::whole(frame({0x05, 0x02, 0x2B})));
        ASSERT_EQ(noAnswer, run(*link, {0x05, 0x20}, false));
        EXPECT_EQ(1, run(*link, {0x05, 0x01}));
        EXPECT_EQ(0x2A, link->reply[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the ACK has come
        EXPECT_EQ(1, run(*link, {0x05, 0x02}));
        EXPECT_EQ(0x2B, link->reply[0]) << "the late ACK was taken";
        EXPECT_GE(memory.learnedWait(5), std::chrono::milliseconds(25)) << "its lateness was not learned";
        ASSERT_TRUE(dev.waitIdle());

        // Now the next call waits for it.
        dev.queue(PtyDevice::delayed(25, {0x87, 0xC0}));
        dev.queue(PtyDevice::whole(frame({0x05, 0x01, 0x2A})));
        ASSERT_EQ(noAnswer, run(*link, {0x05, 0x20}, false));
        EXPECT_EQ(1, run(*link, {0x05, 0x01}));
        EXPECT_EQ(0x2A, link->reply[0]) << "the late ACK was taken";
        EXPECT_EQ(1u, dynamic_cast<RS485TTYImpl&>(*link).lateSignalCount);
    }));
}

// One DSC from a module that answers costs the calls after it a wait for
// a quiet line only while its answer may still come (250 ms): a loop of
// commands and asks is back to its speed after that, and no call made later
// leaves a wait behind for the next one.
TEST(QuietLineWait, OneDscCostsTheCallsAfterItOnlyWhileItsAnswerMayCome) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        Link link = makeLink(dev.path());
        const auto& memory = dynamic_cast<RS485TTYImpl&>(*link).lineMemory();
        dev.queue(PtyDevice::whole(frame({0x05, 0x00, 0x29})));
        ASSERT_EQ(1, run(*link, {0x05, 0x00}));
        dev.queue(PtyDevice::silent());
        ASSERT_EQ(noAnswer, run(*link, {0x05, 0x01}, false));
        const auto dsc = Clock::now();
        // Commands (answered ACK) and asks, for 600 ms.
        unsigned int late = 0, afterwards = 0;
        for (int i = 0; Clock::now() - dsc < std::chrono::milliseconds(600); ++i) {
            const bool command = i % 2 == 0;
            dev.queue(PtyDevice::whole(command ? Bytes{0x87, 0xC0} : frame({0x05, 0x02, 0x2B})));
            ASSERT_EQ(command ? 135 : 1, run(*link, {0x05, static_cast<unsigned char>(command ? 0x20 : 0x02)}));
            if (Clock::now() - dsc > std::chrono::milliseconds(300)) {
                ++afterwards;
                late += memory.outstanding();
            }
        }
        EXPECT_GT(afterwards, 20u);
        EXPECT_EQ(0u, late) << "calls long after the DSC still leave a wait for a quiet line behind";
    }));
}

// An address with no module is never taken for one because another
// module's late answer arrived in the wait after it: the wait after it stays
// the one for an address that never answered.
TEST(QuietLineWait, AnEmptyAddressIsNeverLearnedAsAModule) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        Link link = makeLink(dev.path());
        const auto& memory = dynamic_cast<RS485TTYImpl&>(*link).lineMemory();
        // The line shows 15 ms of lateness: 05 01's answer comes during 05 02's call.
        dev.queue(PtyDevice::delayed(15, frame({0x05, 0x01, 0x2A})));
        dev.queue(PtyDevice::whole(frame({0x05, 0x02, 0x2B})));
        ASSERT_EQ(noAnswer, run(*link, {0x05, 0x01}, false));
        ASSERT_EQ(1, run(*link, {0x05, 0x02}));
        ASSERT_GE(memory.learnedWait(9), std::chrono::milliseconds(30)) << "no lateness was learned";
        // Module 7 answers late, in the wait after address 9, which has no
        // module. An address not known to answer is waited on for W (twice
        // the line's lateness, more on a slow machine, where more was seen):
        // 9 is asked about W after 7, its reply wait ends 10 ms later, and the
        // wait after it W after it was asked. 7's answer comes halfway between.
        const auto w = std::chrono::duration_cast<std::chrono::milliseconds>(memory.learnedWait(9)).count();
        dev.queue(PtyDevice::delayed(static_cast<int>(w + w / 2 + 5), frame({0x07, 0x01, 0x2C})));
        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(frame({0x06, 0x01, 0x2D})));
        ASSERT_EQ(noAnswer, run(*link, {0x07, 0x01}, false));
        ASSERT_EQ(noAnswer, run(*link, {0x09, 0x01}, false));
        ASSERT_EQ(1, run(*link, {0x06, 0x01}));
        // Where the machine was too slow for 7's answer to come in the wait
        // after 9 (it came during 9's call, or before 9 was asked), the
        // attempt shows nothing.
        if (dynamic_cast<RS485TTYImpl&>(*link).lateAnswerCount != 1)
            throw ptytest::Starved{};
        EXPECT_LT(memory.learnedWait(9), LineMemory::longestWait) << "address 9 was taken for a module";
    }));
}

// A module that answers every request twice, the copy 1 ms after (two
// modules at one address, a repeater): the first copy of a signal can be
// taken by the next call (nothing has shown the line doubles its answers
// yet), but once the line has shown it, no call takes a copy.
TEST(Copies, ASignalCopyIsTakenAtMostOncePerLine) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        Link link = makeLink(dev.path());
        const auto twice = [](const Bytes& answer) {
            return PtyDevice::Reply{PtyDevice::Step{0, answer, false}, PtyDevice::Step{1, answer, false}};
        };
        std::vector<std::string> wrong;
        for (unsigned char round = 1; round <= 20; ++round) {
            dev.queue(twice({0x87, 0xC0}));
            dev.queue(twice(frame({0x05, round, round})));
            const int command = run(*link, {0x05, 0x20}, false);
            const int ask = run(*link, {0x05, round}, false);
            if (command == noAnswer || ask == noAnswer)
                throw ptytest::Starved{};
            if (command != 135)
                wrong.push_back("round " + std::to_string(round) + ": the command got " + std::to_string(command));
            if (ask != 1 || link->reply[0] != round)
                wrong.push_back("round " + std::to_string(round) + ": the ask got " + std::to_string(ask));
            ASSERT_TRUE(dev.waitIdle());
        }
        EXPECT_LE(wrong.size(), 1u) << ::testing::PrintToString(wrong);
    }));
}

// What the wait learns: for the line, what an adapter can hold (twice it
// for an address that never answered, the longest hold for one that has);
// for a slow address, its lateness and a quarter more. All of it capped.
TEST(QuietLineWait, LearnedWaits) {
    using std::chrono::milliseconds;
    LineMemory memory;
    EXPECT_EQ(LineMemory::Clock::duration::zero(), memory.learnedWait(5));
    memory.learn(5, milliseconds(40));
    EXPECT_EQ(LineMemory::longestWait, memory.learnedWait(5));  // it answers (late)
    EXPECT_EQ(milliseconds(80), memory.learnedWait(6));
    EXPECT_EQ(milliseconds(80), memory.learnedWait(-1));
    memory.learn(7, milliseconds(20));  // the longest seen counts
    EXPECT_EQ(milliseconds(80), memory.learnedWait(6));
    memory.learn(7, milliseconds(200));
    EXPECT_EQ(LineMemory::longestWait, memory.learnedWait(6));

    // Later than any adapter holds: a slow module, not the line.
    LineMemory slow;
    slow.learn(9, std::chrono::seconds(1));
    EXPECT_EQ(LineMemory::longestWait, slow.learnedWait(9));
    EXPECT_EQ(LineMemory::Clock::duration::zero(), slow.learnedWait(6));
}

// The learned wait comes down once the line has shown no lateness for
// lateFor and lateForExchanges exchanges, and not before both.
TEST(QuietLineWait, TheLearnedWaitIsForgotten) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const unsigned char request[] = {0x06, 0x01};
    const struct {
        const char* name;
        LineMemory::Clock::duration after;
        unsigned int exchanges;
        bool forgotten;
    } cases[] = {
        {"enough exchanges, too soon", seconds(5), 200, false},
        {"long enough, too few exchanges", seconds(11), 99, false},
        {"both", seconds(11), 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineMemory memory;
        memory.learn(5, milliseconds(1000));
        memory.learn(5, milliseconds(30));
        const auto now = LineMemory::Clock::now();
        for (unsigned int i = 0; i < c.exchanges; ++i)
            memory.finished(request, 2, now + c.after * (i + 1) / c.exchanges, LineMemory::Outcome::Answered,
                            false);
        EXPECT_EQ(c.forgotten, memory.learnedWait(5) == LineMemory::Clock::duration::zero());
        EXPECT_EQ(c.forgotten, memory.learnedWait(6) == LineMemory::Clock::duration::zero());
    }
}

// Every request of the last ten seconds is remembered, however many came
// since: at the fastest rate a line allows (a request and its reply every
// few tens of microseconds), far more than a ring of them would hold.
TEST(LateAnswers, TheMemoryReachesTenSecondsWhateverTheRate) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    LineMemory memory;
    const auto start = LineMemory::Clock::now();
    const unsigned char first[] = {0x00, 0x01}, other[] = {0x09, 0x09};
    memory.finished(first, 2, start, LineMemory::Outcome::Unanswered, false);
    // 200 000 answered requests in the next 9 s, over every other header.
    for (unsigned int i = 0; i < 200000; ++i) {
        const unsigned char request[] = {static_cast<unsigned char>(1 + i % 255), static_cast<unsigned char>(i / 255)};
        memory.finished(request, 2, start + microseconds(45 * (i + 1)), LineMemory::Outcome::Answered, false);
    }
    bool late = false;
    LineMemory::Clock::time_point sent;
    EXPECT_TRUE(memory.otherRequest(first, other, start + milliseconds(9900), false, late, sent));
    EXPECT_TRUE(late);
    EXPECT_LT(std::chrono::abs(sent - start), microseconds(2));
    EXPECT_FALSE(memory.otherRequest(first, first, start + milliseconds(100), false, late, sent))
        << "the current request's own header is its answer";
    EXPECT_FALSE(memory.otherRequest(first, other, start + milliseconds(10100), false, late, sent));
    const unsigned char never[] = {0x00, 0x09};
    EXPECT_FALSE(memory.otherRequest(never, other, start + milliseconds(100), false, late, sent));
    // A request answered in that loop is known as answered: a second answer.
    const unsigned char answered[] = {0x07, 0x10};
    EXPECT_TRUE(memory.otherRequest(answered, other, start + milliseconds(9000), false, late, sent));
    EXPECT_FALSE(late);
}

}  // namespace

// A signal names no request: one that comes in the wait for a quiet line is
// reported with the request that was left unanswered, and when it came; a
// caller that sends nothing further waits for it with awaitLateAnswers.
TEST(LateAnswers, ASignalInTheWaitForAQuietLineIsReportedWithItsRequest) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        // Modules 6 and 7 answer on this line: a late answer is waited for.
        dev.queue(PtyDevice::whole(frame({0x06, 0x00, 0x29})));
        dev.queue(PtyDevice::whole(frame({0x07, 0x00, 0x29})));
        dev.queue(PtyDevice::delayed(15, ptytest::signal(0xB4)));
        dev.queue(PtyDevice::whole(own0502));
        Link link = makeLink(dev.path());
        auto& tty = dynamic_cast<RS485TTYImpl&>(*link);
        ASSERT_EQ(1, run(*link, {0x06, 0x00}));
        ASSERT_EQ(1, run(*link, {0x07, 0x00}));
        leaveUnanswered(*link, {{0x06, 0x01}});
        EXPECT_EQ(0u, tty.lateSignalCount);
        if (run(*link, {0x05, 0x02}) != 1)
            throw ptytest::Starved{};  // the signal came only in this call's own wait
        ASSERT_EQ(1u, tty.lateSignalCount);
        EXPECT_EQ(hex({0x06, 0x01}), hex(Bytes(tty.lateSignals[0].request, tty.lateSignals[0].request + 2)));
        EXPECT_EQ(0xB4, tty.lateSignals[0].code);
        EXPECT_GE(tty.lateSignals[0].milliseconds, 10u);
        EXPECT_LT(tty.lateSignals[0].milliseconds, 1000u);
        EXPECT_EQ(0u, tty.lateAnswerCount);

        // With no further request: waited for on demand, and only then.
        ASSERT_TRUE(dev.waitIdle());
        dev.queue(PtyDevice::delayed(15, ptytest::signal(0x96)));
        leaveUnanswered(*link, {{0x07, 0x01}});
        tty.awaitLateAnswers();
        ASSERT_EQ(1u, tty.lateSignalCount);
        EXPECT_EQ(hex({0x07, 0x01}), hex(Bytes(tty.lateSignals[0].request, tty.lateSignals[0].request + 2)));
        EXPECT_EQ(0x96, tty.lateSignals[0].code);
        tty.awaitLateAnswers();
        EXPECT_EQ(0u, tty.lateSignalCount);

        dev.queue(PtyDevice::whole(own0502));
        EXPECT_EQ(1, run(*link, {0x05, 0x02}));
        EXPECT_EQ(0u, tty.lateSignalCount);
    }));
}

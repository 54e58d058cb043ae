// Failures of the operating system at every call the exchange library
// makes: each gives its exception and message, keeps the counters as the
// transaction's failure table says, leaves no descriptor open, and leaves
// the link usable (or cleanly destroyed). Also a real signal interrupting
// the wait, a hung-up line, and descriptors and heap under repetition.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "BaseRS485.h"
#include "RS485ImplFactory.h"
#include "RS485TTYImpl.h"
#include "RSTimer.h"
#include "inject.h"
#include "line.h"

#if defined(__SANITIZE_ADDRESS__)
#define RIRARO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RIRARO_ASAN 1
#endif
#endif

namespace {

using faults::Call;
using faults::Rule;

const Bytes reply2a = {0x05, 0x10, 0x2A, 0x41, 0xC0};  // payload 2a
const unsigned char request0510[] = {0x05, 0x10};

std::unique_ptr<BaseRS485> makeLink(const std::string& path, int rate = 115) {
    return std::unique_ptr<BaseRS485>(RS485ImplFactory(path, rate).create());
}

int linkFd(BaseRS485& link) { return dynamic_cast<RS485TTYImpl&>(link).fd; }

termios settingsOf(int fd) {
    termios t{};
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    return t;
}

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// What an exception was: its kind among the library's types, and its text.
struct Thrown {
    std::string kind = "nothing";
    std::string message;
};

template <typename F>
Thrown thrownBy(F&& action) {
    try {
        action();
    } catch (const BaseRS485::ErrInterrupted& e) {
        return {"ErrInterrupted", e.what()};
    } catch (const BaseRS485::ErrFatal& e) {
        return {"ErrFatal", e.what()};
    } catch (const BaseRS485::ErrSignal& e) {
        return {"ErrSignal", e.what()};
    } catch (const BaseRS485::ErrDriver& e) {
        return {"ErrDriver", e.what()};
    } catch (const std::runtime_error& e) {
        return {"runtime_error", e.what()};
    } catch (const std::exception& e) {
        return {typeid(e).name(), e.what()};
    }
    return {};
}

// One exchange that must work: payload 2a, one more transaction, no failure.
void expectWorkingExchange(BaseRS485& link) {
    faults::stretchPoll(linkFd(link), 5000);
    const std::uint32_t transactions = link.transactions;
    const std::uint32_t failures = link.failures;
    unsigned char reply[128] = {};
    EXPECT_EQ(link.transaction(request0510, 2, reply, sizeof reply), 1);
    EXPECT_EQ(reply[0], 0x2A);
    EXPECT_EQ(link.transactions, transactions + 1);
    EXPECT_EQ(link.failures, failures);
    EXPECT_EQ(link.logstr, "-> 05 10 <- 2a ");
}

class Faults : public ::testing::Test {
protected:
    faults::Guard guard;
    PtyPair pty;
};

// ---- line set-up ----

struct SetUpCase {
    const char* what;
    Call call;
    Rule rule;
    const char* kind;
    std::string message;
    bool closeFails = false;  // the clean-up close fails too
};

TEST_F(Faults, EverySetUpFailureThrowsItsErrorAndLeavesNothingOpen) {
    const SetUpCase cases[] = {
        {"open refused", Call::Open, {EACCES}, "ErrFatal", std::strerror(EACCES)},
        {"open out of descriptors", Call::Open, {EMFILE}, "ErrFatal", std::strerror(EMFILE)},
        {"open interrupted", Call::Open, {EINTR}, "ErrInterrupted", std::strerror(EINTR)},
        {"terminal test fails", Call::Tcgetattr, {ENOTTY}, "runtime_error",
         "Device file is neither tty nor legacy rs485 device"},
        {"terminal test fails, close fails", Call::Tcgetattr, {ENOTTY}, "runtime_error",
         "Device file is neither tty nor legacy rs485 device", true},
        {"fcntl fails", Call::Fcntl, {EBADF}, "ErrFatal", std::strerror(EBADF)},
        {"fcntl fails, close fails", Call::Fcntl, {EBADF}, "ErrFatal", std::strerror(EBADF), true},
        {"tcgetattr of the link fails", Call::Tcgetattr, {EIO, 1}, "ErrFatal", std::strerror(EIO)},
        {"cfsetspeed refuses", Call::Cfsetspeed, {EINVAL}, "ErrFatal", "Unsupported exchange rate"},
        {"tcsetattr fails", Call::Tcsetattr, {EPERM}, "ErrFatal", std::strerror(EPERM)},
        {"tcsetattr fails, close fails", Call::Tcsetattr, {EPERM}, "ErrFatal",
         std::strerror(EPERM), true},
    };
    const termios before = settingsOf(pty.slave);
    const int descriptors = openDescriptors();
    for (const SetUpCase& c : cases) {
        SCOPED_TRACE(c.what);
        faults::reset();
        faults::arm(c.call, c.rule);
        if (c.closeFails)
            faults::arm(Call::Close, Rule{EIO});
        const Thrown thrown = thrownBy([&] { makeLink(pty.path); });
        EXPECT_EQ(faults::injected(c.call), 1) << faults::name(c.call);
        if (c.closeFails) {
            EXPECT_EQ(faults::injected(Call::Close), 1);
        }
        faults::reset();
        EXPECT_EQ(thrown.kind, c.kind);
        EXPECT_EQ(thrown.message, c.message);
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));

        // Nothing is left in a state that stops the next link.
        {
            Responder module(pty.master, reply2a);
            auto link = makeLink(pty.path);
            expectWorkingExchange(*link);
        }
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));
    }
}

TEST_F(Faults, DestructorIgnoresFailingRestoreAndClose) {
    const int descriptors = openDescriptors();
    auto link = makeLink(pty.path);
    faults::arm(Call::Tcsetattr, Rule{EIO});
    faults::arm(Call::Close, Rule{EIO});
    link.reset();  // a throwing destructor would end the program here
    EXPECT_EQ(faults::injected(Call::Tcsetattr), 1);
    EXPECT_EQ(faults::injected(Call::Close), 1);
    faults::reset();
    EXPECT_EQ(openDescriptors(), descriptors);

    Responder module(pty.master, reply2a);
    auto again = makeLink(pty.path);
    expectWorkingExchange(*again);
}

// ---- the port's serial flags ----

// A pseudo-terminal has no serial flags (TIOCGSERIAL: ENOTTY), and other
// drivers may refuse them: the link asks once as it opens, then changes
// nothing, reports nothing, works, and has nothing to put back when it goes.
// (A port that takes the flag: port_tests, on the test-usb board.)
TEST_F(Faults, APortWithoutSerialFlagsIsUsedAsItIs) {
    serial_struct probe{};
    ASSERT_EQ(::ioctl(pty.slave, TIOCGSERIAL, &probe), -1) << "this pseudo-terminal has serial flags";
    const struct {
        const char* what;
        unsigned long counted;  // the request whose calls are counted
        int error;              // injected into it; 0: the pseudo-terminal's own refusal
        int asked;              // calls of `counted` while the link is made
    } cases[] = {
        {"the pseudo-terminal's own refusal", TIOCGSERIAL, 0, 1},
        {"and no flags set or put back", TIOCSSERIAL, 0, 0},
        {"EINVAL", TIOCGSERIAL, EINVAL, 1},
        {"EPERM", TIOCGSERIAL, EPERM, 1},
        {"ENOSYS", TIOCGSERIAL, ENOSYS, 1},
    };
    const termios before = settingsOf(pty.slave);
    const int descriptors = openDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        faults::reset();
        faults::arm(Call::Ioctl, faults::ioctlRule(c.counted, c.error, c.error != 0 ? -1 : 0));
        {
            Responder module(pty.master, reply2a);
            auto link = makeLink(pty.path);
            EXPECT_EQ(faults::seen(Call::Ioctl), c.asked);
            expectWorkingExchange(*link);
        }
        EXPECT_EQ(faults::seen(Call::Ioctl), c.asked) << "asked again on the exchange or when the link went";
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));
    }
}

// ---- transaction ----

struct TransactionCase {
    const char* what;
    Call call;
    Rule rule;
    std::string message;
    bool counted;  // transactions grows by one: the request went out
};

TEST_F(Faults, EveryTransactionFailureThrowsErrFatalAndKeepsTheLinkUsable) {
    const TransactionCase cases[] = {
        {"the read of what is waiting fails", Call::Read, {EIO}, std::strerror(EIO), false},
        {"write fails", Call::Write, {ENOSPC}, std::strerror(ENOSPC), false},
        {"write interrupted", Call::Write, {EINTR}, std::strerror(EINTR), false},
        {"tcdrain interrupted", Call::Tcdrain, {EINTR}, std::strerror(EINTR), false},
        {"tcdrain fails", Call::Tcdrain, {EIO}, std::strerror(EIO), false},
        {"poll interrupted", Call::Poll, {EINTR}, std::strerror(EINTR), true},
        {"poll fails", Call::Poll, {ENOMEM}, std::strerror(ENOMEM), true},
        {"the reply's read fails", Call::Read, {EIO, 1}, std::strerror(EIO), true},
    };
    const int descriptors = openDescriptors();
    Responder module(pty.master, reply2a);
    auto link = makeLink(pty.path);
    const int fd = linkFd(*link);
    const int linkDescriptors = openDescriptors();
    std::uint64_t requests = 0;
    for (const TransactionCase& c : cases) {
        SCOPED_TRACE(c.what);
        faults::reset();
        faults::stretchPoll(fd, 5000);
        Rule rule = c.rule;
        rule.fd = fd;
        faults::arm(c.call, rule);
        const std::uint32_t transactions = link->transactions;
        const std::uint32_t failures = link->failures;
        unsigned char reply[128];
        std::memset(reply, 0x77, sizeof reply);
        const Thrown thrown = thrownBy([&] { link->transaction(request0510, 2, reply, sizeof reply); });
        EXPECT_EQ(faults::injected(c.call), 1);
        faults::reset();
        // A signal interrupting a call is told apart from other failures.
        EXPECT_EQ(thrown.kind, c.rule.error == EINTR ? "ErrInterrupted" : "ErrFatal");
        EXPECT_EQ(thrown.message, c.message);
        EXPECT_EQ(link->transactions, transactions + (c.counted ? 1 : 0));
        EXPECT_EQ(link->failures, failures);
        EXPECT_EQ(link->logstr, "-> 05 10 <- ");
        EXPECT_EQ(reply[0], 0x77);
        EXPECT_EQ(openDescriptors(), linkDescriptors);

        // A request that went out gets its answer; the next transaction
        // drops it with the pending input or reads the same bytes.
        if (c.call != Call::Write && !(c.call == Call::Read && c.rule.skip == 0)) {
            EXPECT_TRUE(module.waitAnswered(++requests));
        }
        expectWorkingExchange(*link);
        ++requests;
        EXPECT_TRUE(module.waitAnswered(requests));
    }
    link.reset();
    EXPECT_EQ(openDescriptors(), descriptors);
}

// A read that finds nothing after the wait said the line was ready (another
// reader took the bytes) does not end the exchange: the wait goes on, and
// the reply that comes is read.
TEST_F(Faults, AReadThatWouldBlockAfterTheWaitIsNoFailure) {
    Responder module(pty.master, reply2a);
    auto link = makeLink(pty.path);
    const int fd = linkFd(*link);
    faults::stretchPoll(fd, 5000);
    faults::arm(Call::Read, Rule{EAGAIN, 1, 1, fd});
    unsigned char reply[128] = {};
    EXPECT_EQ(link->transaction(request0510, 2, reply, sizeof reply), 1);
    EXPECT_EQ(faults::injected(Call::Read), 1);
    EXPECT_EQ(reply[0], 0x2A);
}

// The system calls of one exchange: after an answered exchange exactly a
// read of what is waiting, write, drain, one wait and one read. After an
// unanswered request to a module that answers on the line, the wait for a
// quiet line adds one wait (a late reply would be read and dropped there);
// after one to an address that never answered, on a line that has shown no
// lateness, nothing is waited for.
TEST_F(Faults, ExchangeAfterAnUnansweredOneWaitsOnceMoreForAQuietLine) {
    const Call counted[] = {Call::Tcflush, Call::Write, Call::Tcdrain, Call::Poll, Call::Read};
    auto link = makeLink(pty.path);
    const int fd = linkFd(*link);
    unsigned char reply[128];
    const auto countCalls = [&] {
        faults::reset();
        for (const Call call : counted)
            faults::arm(call, Rule{EIO, 1 << 30, 1, fd});  // never fails, only counts
    };
    const auto seen = [&] {
        std::string calls;
        for (const Call call : counted)
            calls += std::string(faults::name(call)) + " " + std::to_string(faults::seen(call)) + "; ";
        return calls;
    };
    const auto unanswered = [&] {
        EXPECT_EQ(link->transaction(request0510, 2, reply, sizeof reply), 132);
        Bytes request(16);
        const ssize_t got = ::read(pty.master, request.data(), request.size());
        ASSERT_EQ(got, 4) << "the module side should hold the one request frame";
    };

    // No module yet: address 5 has never answered.
    unanswered();
    {
        Responder module(pty.master, reply2a);
        countCalls();
        faults::stretchPoll(fd, 5000);
        EXPECT_EQ(link->transaction(request0510, 2, reply, sizeof reply), 1);
        EXPECT_EQ(seen(), "tcflush 0; write 1; tcdrain 1; poll 1; read 2; ");
    }

    // Now it has: after it leaves a request unanswered, the line is waited on.
    faults::reset();
    unanswered();
    Responder module(pty.master, reply2a);
    countCalls();
    // Only the reply's wait is stretched; the quiet-line wait keeps its 10 ms.
    faults::stretchPoll(fd, 5000);
    EXPECT_EQ(link->transaction(request0510, 2, reply, sizeof reply), 1);
    EXPECT_EQ(seen(), "tcflush 0; write 1; tcdrain 1; poll 2; read 2; ");

    countCalls();
    faults::stretchPoll(fd, 5000);
    EXPECT_EQ(link->transaction(request0510, 2, reply, sizeof reply), 1);
    EXPECT_EQ(seen(), "tcflush 0; write 1; tcdrain 1; poll 1; read 2; ");
    EXPECT_EQ(link->failures, 2u);
}

TEST_F(Faults, RealSignalDuringTheWaitEndsTheTransactionWithInterruptedSystemCall) {
    static volatile sig_atomic_t caught = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { caught = 1; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);

    auto link = makeLink(pty.path);
    // A silent line: without the signal the wait would last 5 s.
    faults::stretchPoll(linkFd(*link), 5000);
    itimerval alarm{};
    alarm.it_value.tv_usec = 50000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &alarm, nullptr), 0);
    unsigned char reply[128];
    const Thrown thrown = thrownBy([&] { link->transaction(request0510, 2, reply, sizeof reply); });
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);

    EXPECT_EQ(caught, 1);
    EXPECT_EQ(thrown.kind, "ErrInterrupted");
    EXPECT_EQ(thrown.message, std::strerror(EINTR));
    EXPECT_EQ(link->transactions, 1u);
    EXPECT_EQ(link->failures, 0u);
    EXPECT_EQ(link->logstr, "-> 05 10 <- ");

    Responder module(pty.master, reply2a);
    expectWorkingExchange(*link);
}

TEST_F(Faults, IntervalTimerExpiringDuringTheWaitInterruptsIt) {
    auto link = makeLink(pty.path);
    faults::stretchPoll(linkFd(*link), 5000);
    Thrown thrown;
    {
        RSTimer timer(0.05);
        unsigned char reply[128];
        thrown = thrownBy([&] { link->transaction(request0510, 2, reply, sizeof reply); });
        EXPECT_TRUE(RSTimer::expired.load());
    }
    EXPECT_FALSE(RSTimer::expired.load());
    EXPECT_EQ(thrown.kind, "ErrInterrupted");
    EXPECT_EQ(thrown.message, std::strerror(EINTR));
    EXPECT_EQ(link->transactions, 1u);
    EXPECT_EQ(link->failures, 0u);
}

// A read of nothing after the wait reported input is no end of file while
// the line is up: another reader of the device (a second process) took the
// bytes. The wait goes on and the reply that follows is taken.
TEST_F(Faults, ReadOfNothingOnALiveLineIsNoEndOfFile) {
    Responder module(pty.master, reply2a);
    auto link = makeLink(pty.path);
    const int fd = linkFd(*link);
    faults::stretchPoll(fd, 5000);
    faults::arm(Call::Read, Rule{0, 0, 1, fd, true, 0});
    unsigned char reply[128] = {};
    Thrown thrown = thrownBy([&] { EXPECT_EQ(link->transaction(request0510, 2, reply, sizeof reply), 1); });
    EXPECT_EQ(faults::injected(Call::Read), 1);
    EXPECT_EQ(thrown.kind, "nothing");
    EXPECT_EQ(reply[0], 0x2A);
    EXPECT_EQ(link->logstr, "-> 05 10 <- 2a ");
}

TEST_F(Faults, HungUpLineGivesErrFatalNotAHang) {
    auto link = makeLink(pty.path);
    const int descriptors = openDescriptors();
    ::close(pty.master);
    pty.master = -1;
    faults::stretchPoll(linkFd(*link), 5000);
    unsigned char reply[128];
    const Thrown thrown = thrownBy([&] { link->transaction(request0510, 2, reply, sizeof reply); });
    EXPECT_EQ(thrown.kind, "ErrFatal");
    EXPECT_EQ(thrown.message, "Unexpected end of file");
    EXPECT_EQ(link->failures, 0u);
    EXPECT_EQ(link->logstr, "-> 05 10 <- ");
    link.reset();
    EXPECT_EQ(openDescriptors(), descriptors - 2);
}

// The adapter goes away while the link waits for the reply (the pty's
// master closes, as a USB adapter's line hangs up when it is pulled): the
// wait reports the hang-up, read returns 0, and the transaction ends with
// "Unexpected end of file" instead of waiting on.
TEST_F(Faults, LineHangingUpDuringTheWaitIsAnUnexpectedEndOfFile) {
    auto link = makeLink(pty.path);
    const int descriptors = openDescriptors();
    const int fd = linkFd(*link);
    faults::stretchPoll(fd, 5000);
    faults::beforeNextPoll(fd, [this] {
        ::close(pty.master);
        pty.master = -1;
    });
    unsigned char reply[128];
    const Thrown thrown = thrownBy([&] { link->transaction(request0510, 2, reply, sizeof reply); });
    EXPECT_EQ(thrown.kind, "ErrFatal");
    EXPECT_EQ(thrown.message, "Unexpected end of file");
    EXPECT_EQ(link->transactions, 1u);
    EXPECT_EQ(link->failures, 0u);
    EXPECT_EQ(link->logstr, "-> 05 10 <- ");
    link.reset();  // restoring the settings of a hung-up line fails, quietly
    EXPECT_EQ(openDescriptors(), descriptors - 2);
}

// ---- stream reader ----

// A read that would block or was interrupted is a line with nothing
// waiting; any other failure (an adapter unplugged: EIO) is reported, so a
// stream reader does not poll a dead line forever. What was gathered stays.
TEST_F(Faults, FailingReadsInTheStream) {
    const Bytes frame = {0x25, 0x99, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x67, 0xC0};
    auto link = makeLink(pty.path);
    const int fd = linkFd(*link);
    const struct {
        int error;
        bool reported;
    } cases[] = {{EINTR, false}, {EAGAIN, false}, {EIO, true}, {ENXIO, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        link->resetData();
        unsigned int tag = 99;
        unsigned int frameNumber = 99;
        unsigned short samples[8] = {};
        const auto readData = [&] { return link->readData(tag, frameNumber, samples, sizeof samples); };
        const std::string expected = c.reported ? "ErrFatal" : "nothing";

        // Nothing held.
        faults::arm(Call::Read, Rule{c.error, 0, -1, fd});
        int result = -1;
        Thrown thrown = thrownBy([&] { result = readData(); });
        EXPECT_EQ(thrown.kind, expected);
        EXPECT_EQ(thrown.message, c.reported ? std::strerror(c.error) : "");
        if (!c.reported) {
            EXPECT_EQ(result, 0);
        }
        EXPECT_GE(faults::injected(Call::Read), 1);
        faults::reset();

        // Half a frame held, the rest waiting but every read failing.
        deliver(pty, Bytes(frame.begin(), frame.begin() + 5));
        EXPECT_EQ(readData(), 0);
        EXPECT_EQ(link->streamFill, 5u);
        deliver(pty, Bytes(frame.begin() + 5, frame.end()));
        faults::arm(Call::Read, Rule{c.error, 0, -1, fd});
        result = -1;
        thrown = thrownBy([&] { result = readData(); });
        EXPECT_EQ(thrown.kind, expected);
        if (!c.reported) {
            EXPECT_EQ(result, 0);
        }
        EXPECT_EQ(link->streamFill, 5u);
        EXPECT_EQ(tag, 99u);
        EXPECT_EQ(frameNumber, 99u);
        faults::reset();

        // The line comes back: the frame is whole.
        EXPECT_EQ(readData(), 3);
        EXPECT_EQ(tag, 5u);
        EXPECT_EQ(frameNumber, 1u);
        EXPECT_EQ(samples[0], 1);
        EXPECT_EQ(samples[1], 2);
        EXPECT_EQ(samples[2], 3);
        EXPECT_EQ(link->streamFill, 0u);
    }
}

// ---- callers with no room ----

// A caller that wants only the result may pass no buffer with capacity 0:
// nothing is copied, and no null pointer reaches memcpy (the sanitized run
// of this program reports that as undefined behaviour).
TEST_F(Faults, NoBufferWithCapacityZeroIsNeverWritten) {
    Responder module(pty.master, reply2a);
    auto link = makeLink(pty.path);
    faults::stretchPoll(linkFd(*link), 5000);
    EXPECT_EQ(link->transaction(request0510, 2, nullptr, 0), 1);
    EXPECT_EQ(link->logstr, "-> 05 10 <- 2a ");
    EXPECT_TRUE(module.waitAnswered(1));

    deliver(pty, {0x25, 0x99, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x67, 0xC0});
    unsigned int tag = 0;
    unsigned int frameNumber = 0;
    EXPECT_EQ(link->readData(tag, frameNumber, nullptr, 0), 3);
    EXPECT_EQ(tag, 5u);
    EXPECT_EQ(frameNumber, 1u);
}

// ---- interval timer ----

void sentinel(int) {}

sighandler_t currentAlarmHandler() {
    struct sigaction now {};
    ::sigaction(SIGALRM, nullptr, &now);
    return now.sa_handler;
}

bool timerArmed() {
    itimerval now{};
    ::getitimer(ITIMER_REAL, &now);
    return now.it_value.tv_sec != 0 || now.it_value.tv_usec != 0;
}

TEST_F(Faults, TimerWhoseHandlerCannotBeInstalledThrowsAndArmsNothing) {
    ::signal(SIGALRM, sentinel);
    RSTimer::catch_alarm(SIGALRM);  // the flag is up beforehand
    faults::arm(Call::Signal, Rule{EINVAL});
    const Thrown thrown = thrownBy([] { RSTimer timer(1.0); });
    EXPECT_EQ(faults::injected(Call::Signal), 1);
    EXPECT_EQ(faults::seen(Call::Setitimer), 0);
    faults::reset();
    EXPECT_EQ(thrown.kind, "ErrFatal");
    EXPECT_EQ(thrown.message, "Handler wasn't set");
    EXPECT_FALSE(RSTimer::expired.load());
    EXPECT_FALSE(timerArmed());
    EXPECT_EQ(currentAlarmHandler(), &sentinel);
    ::signal(SIGALRM, SIG_DFL);
}

TEST_F(Faults, TimerThatCannotBeArmedThrowsAndKeepsItsHandler) {
    ::signal(SIGALRM, sentinel);
    RSTimer::catch_alarm(SIGALRM);
    faults::arm(Call::Setitimer, Rule{EINVAL});
    const Thrown thrown = thrownBy([] { RSTimer timer(1.0); });
    EXPECT_EQ(faults::injected(Call::Setitimer), 1);
    faults::reset();
    EXPECT_EQ(thrown.kind, "ErrFatal");
    EXPECT_EQ(thrown.message, "RS timer wasn't set");
    EXPECT_FALSE(RSTimer::expired.load());
    EXPECT_FALSE(timerArmed());
    EXPECT_EQ(currentAlarmHandler(), &RSTimer::catch_alarm);
    ::signal(SIGALRM, SIG_DFL);
}

TEST_F(Faults, TimerDestructorIgnoresAFailingDisarm) {
    {
        RSTimer timer(100.0);
        EXPECT_TRUE(timerArmed());
        faults::arm(Call::Setitimer, Rule{EINVAL});
    }
    EXPECT_EQ(faults::injected(Call::Setitimer), 1);
    faults::reset();
    EXPECT_FALSE(RSTimer::expired.load());
    EXPECT_TRUE(timerArmed());  // the refused disarm left it running
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::signal(SIGALRM, SIG_DFL);
}

// ---- descriptors and heap under repetition ----

// Heap figures are only meaningful with the C library's allocator; under
// AddressSanitizer the leak checker at exit covers the same ground.
void expectHeapFlat(std::size_t before, std::size_t after) {
#ifndef RIRARO_ASAN
    EXPECT_LE(after, before + 16 * 1024) << "heap grew from " << before << " to " << after;
#else
    (void)before;
    (void)after;
#endif
}

// The heap figure must see what a leaking library would leave behind: links
// that are made and never destroyed fail the flatness check, and the figure
// comes back once they are gone.
TEST_F(Faults, HeapFigureSeesLeakedLinks) {
#ifdef RIRARO_ASAN
    GTEST_SKIP() << "heap figures are not kept under AddressSanitizer; its leak checker covers leaks";
#endif
    constexpr int count = 64;
    std::vector<BaseRS485*> leaked;
    leaked.reserve(count);
    makeLink(pty.path);  // anything a first link sets up once is in place
    const std::size_t heap = heapBytes();
    for (int i = 0; i < count; ++i)
        leaked.push_back(makeLink(pty.path).release());
    const std::size_t grown = heapBytes();
    // Every leaked link is seen, less the odd small block the first ones
    // free of what the first link left (the device's memory outlives it).
    EXPECT_GE(grown + 1024, heap + count * sizeof(RS485TTYImpl));
    EXPECT_NONFATAL_FAILURE(expectHeapFlat(heap, grown), "heap grew");
    for (BaseRS485* link : leaked)
        delete link;
    expectHeapFlat(heap, heapBytes());
}

TEST_F(Faults, ManyLinksAndManyFailedConstructionsLeaveDescriptorsAndHeapFlat) {
    char regular[] = "/tmp/riraro-faults-XXXXXX";
    const int tmp = ::mkstemp(regular);
    ASSERT_GE(tmp, 0);
    ::close(tmp);

    auto round = [&] {
        makeLink(pty.path);
        makeLink(pty.path, 921);
        EXPECT_EQ(thrownBy([&] { makeLink("/nonexistent/riraro"); }).kind, "ErrFatal");
        EXPECT_EQ(thrownBy([&] { makeLink(regular); }).kind, "runtime_error");
        EXPECT_EQ(thrownBy([&] { makeLink("/dev/null"); }).kind, "runtime_error");
        EXPECT_EQ(thrownBy([&] { makeLink(pty.path, 1000); }).message, "Unsupported exchange rate");
        faults::arm(Call::Tcsetattr, Rule{EIO});
        EXPECT_EQ(thrownBy([&] { makeLink(pty.path); }).message, std::strerror(EIO));
        faults::reset();
    };
    for (int i = 0; i < 20; ++i)
        round();
    const int descriptors = openDescriptors();
    const std::size_t heap = heapBytes();
    for (int i = 0; i < 500; ++i)
        round();
    EXPECT_EQ(openDescriptors(), descriptors);
    expectHeapFlat(heap, heapBytes());
    ::unlink(regular);
}

TEST_F(Faults, ManyExchangesLeaveHeapFlat) {
    Responder module(pty.master, reply2a);
    auto link = makeLink(pty.path);
    faults::stretchPoll(linkFd(*link), 5000);
    unsigned char reply[128];
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(link->transaction(request0510, 2, reply, sizeof reply), 1);
    const int descriptors = openDescriptors();
    const std::size_t heap = heapBytes();
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(link->transaction(request0510, 2, reply, sizeof reply), 1);
    EXPECT_EQ(link->failures, 0u);
    EXPECT_EQ(openDescriptors(), descriptors);
    expectHeapFlat(heap, heapBytes());
}

}  // namespace

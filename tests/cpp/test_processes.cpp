// Processes that use one device: one after another (a shell loop of the
// probe, a script run again), a parent and its forked child, a daemon that
// forks and lets its parent go, a worker with a link of its own, a script
// started again while the old one still ends. None takes an answer to a
// request another one made, and none leaves the line unusable for another:
// the line keeps the raw settings while any of them holds it, and gets its
// own back when the last one goes. On a real pseudo-terminal whose line
// starts cooked, as a real adapter's does.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaseRS485.h"
#include "RS485ImplFactory.h"
#include "RS485TTYImpl.h"
#include "line_settings.h"
#include "pty_device.h"

using ptytest::Bytes;
using ptytest::cat;
using ptytest::frame;

namespace {

using Link = std::unique_ptr<BaseRS485>;

constexpr int noAnswer = 132;

Link makeLink(const std::string& path) { return Link(RS485ImplFactory(path, 115).create()); }

int ask(BaseRS485& link, unsigned char address, unsigned char command) {
    const unsigned char request[] = {address, command};
    return link.transaction(request, 2, link.reply, BaseRS485::bufferSize);
}

// Runs `body` in a forked child and returns its exit status (its return
// value), or -1 when it did not end within `limit` (it is killed then: a
// call that blocks for ever). A child that throws exits 99.
int inChild(const std::function<int()>& body, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const pid_t child = ::fork();
    if (child < 0)
        return -2;
    if (child == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        std::_Exit(status);
    }
    const auto ends = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > ends) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// A new terminal's settings, as a real adapter's line has them before any
// program changes them: canonical input with echo, flow control, output
// processing.
termios cookLine(int fd) {
    termios t = settingsOf(fd);
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    EXPECT_EQ(0, ::tcsetattr(fd, TCSANOW, &t));
    return settingsOf(fd);
}

bool cooked(const termios& t) { return (t.c_lflag & ICANON) != 0; }

// ---- no process takes another's answer ----

// Who asked first and left its request unanswered (module 5, command 1),
// before a forked process asks module 6.
struct Earlier {
    const char* name;
    bool parentHasLink;  // the test process holds a link on the device (its children inherit it)
    bool parentAsks;     // the test process asks first itself, else another forked process does
};

const Earlier earlier[] = {
    {"a process that has ended, and knew nothing of the next", false, false},
    {"a sibling forked from the same parent", true, false},
    {"the parent, before it forks", true, true},
};

// The late answer (05 01 2a) comes during the other process's call, just
// ahead of that call's own (06 11 34): the other process knows the request
// was made, and drops it.
TEST(ProcessesOnOneDevice, NoneTakesAnAnswerToAnothersRequest) {
    for (const Earlier& first : earlier) {
        SCOPED_TRACE(first.name);
        EXPECT_TRUE(ptytest::retryWhileStarved([&] {
            PtyDevice dev;
            dev.queue(PtyDevice::silent());
            dev.queue(PtyDevice::whole(cat({frame({0x05, 0x01, 0x2A}), frame({0x06, 0x11, 0x34})})));
            Link parent = first.parentHasLink ? makeLink(dev.path()) : nullptr;
            const auto leaveUnanswered = [&] {
                Link own = makeLink(dev.path());
                return ask(*own, 0x05, 0x01) == noAnswer ? 0 : 1;
            };
            ASSERT_EQ(0, first.parentAsks ? leaveUnanswered() : inChild(leaveUnanswered))
                << "the first request was answered";
            const int status = inChild([&] {
                Link own = makeLink(dev.path());
                const int result = ask(*own, 0x06, 0x11);
                if (result == noAnswer)
                    return 2;
                return result == 1 && own->reply[0] == 0x34 ? 0 : 1;
            });
            if (status == 2)
                throw ptytest::Starved{};
            EXPECT_EQ(0, status) << "the second process took the first one's answer (1) or failed";
        }));
    }
}

// A parent that asks after its forked child: the child's request is known
// to it as well.
TEST(ProcessesOnOneDevice, AParentKnowsItsChildsRequests) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(cat({frame({0x05, 0x01, 0x2A}), frame({0x06, 0x11, 0x34})})));
        Link link = makeLink(dev.path());
        ASSERT_EQ(0, inChild([&] { return ask(*link, 0x05, 0x01) == noAnswer ? 0 : 1; }));
        const int result = ask(*link, 0x06, 0x11);
        if (result == noAnswer)
            throw ptytest::Starved{};
        EXPECT_EQ(1, result);
        EXPECT_EQ(0x34, link->reply[0]) << "the parent took its child's late answer";
    }));
}

// What one process learned of the line's lateness, the next one starts
// from: it waits for a late signal that a fresh line would let through.
TEST(ProcessesOnOneDevice, TheNextProcessStartsFromTheLatenessShown) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        dev.queue(PtyDevice::silent());
        dev.queue(PtyDevice::whole(cat({frame({0x05, 0x01, 0x2A}), frame({0x05, 0x02, 0x2B})})));
        const int learned = inChild([&] {
            Link own = makeLink(dev.path());
            if (ask(*own, 0x05, 0x01) != noAnswer)
                return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const int result = ask(*own, 0x05, 0x02);
            return result == noAnswer ? 2 : result == 1 ? 0 : 1;
        });
        if (learned == 2 || learned == 3)
            throw ptytest::Starved{};
        ASSERT_EQ(0, learned);
        Link next = makeLink(dev.path());
        EXPECT_GE(dynamic_cast<RS485TTYImpl&>(*next).lineMemory().learnedWait(6), std::chrono::milliseconds(60))
            << "the next process starts from a line that showed no lateness";
    }));
}

// ---- a line let go by one process keeps working for another ----

struct LettingGo {
    const char* name;
    // Leaves the test with `keeper` (a forked process that still uses the
    // line through its link) and the process that let go gone or without a
    // link. Runs `keeper` in the process that keeps the line.
    std::function<int(const std::string& path, const std::function<int(BaseRS485&)>& keeper)> run;
};

// The keeper, once the other has let go: the line must still be raw, and an
// exchange works; then it drops its link.
int keepOn(BaseRS485& link, int fd) {
    if (cooked(settingsOf(fd)))
        return 11;
    const int result = ask(link, 0x05, 0x10);
    return result == noAnswer ? 12 : result == 1 && link.reply[0] == 0x2A ? 0 : 13;
}

// Tells one process that another has done something, through a pipe.
struct Cue {
    int ends[2] = {-1, -1};
    Cue() { EXPECT_EQ(0, ::pipe(ends)); }
    ~Cue() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    void give() const {
        const char done = 1;
        EXPECT_EQ(1, ::write(ends[1], &done, 1));
    }
    bool awaited() const {
        pollfd in{ends[0], POLLIN, 0};
        char done = 0;
        return ::poll(&in, 1, 3000) == 1 && ::read(ends[0], &done, 1) == 1;
    }
};

const LettingGo lettingGo[] = {
    // Open, fork, and the parent drops its object and goes on without it
    // (a daemon's start): the child uses the link it inherited.
    {"a daemon's start", [](const std::string& path, const std::function<int(BaseRS485&)>& keeper) {
         Cue dropped;
         return inChild([&] {
             Link link = makeLink(path);
             const pid_t daemon = ::fork();
             if (daemon < 0)
                 return 20;
             if (daemon == 0) {
                 const int status = dropped.awaited() ? keeper(*link) : 21;
                 link.reset();
                 std::_Exit(status);
             }
             link.reset();
             dropped.give();
             int status = 0;
             ::waitpid(daemon, &status, 0);
             return WIFEXITED(status) ? WEXITSTATUS(status) : 22;
         });
     }},
    // A worker forked from a process with a link makes its own, while the
    // parent drops its one.
    {"a worker with a link of its own", [](const std::string& path, const std::function<int(BaseRS485&)>& keeper) {
         Cue made, dropped;
         return inChild([&] {
             Link link = makeLink(path);
             const pid_t worker = ::fork();
             if (worker < 0)
                 return 20;
             if (worker == 0) {
                 Link own = makeLink(path);
                 link.reset();  // the parent's object, which the worker does not use
                 made.give();
                 const int status = dropped.awaited() ? keeper(*own) : 21;
                 own.reset();
                 std::_Exit(status);
             }
             if (!made.awaited())
                 return 23;
             link.reset();
             dropped.give();
             int status = 0;
             ::waitpid(worker, &status, 0);
             return WIFEXITED(status) ? WEXITSTATUS(status) : 22;
         });
     }},
    // A script started again while the old one still runs: the new one opens
    // the line, then the old one ends.
    {"a restart that overlaps the old process", [](const std::string& path,
                                                   const std::function<int(BaseRS485&)>& keeper) {
         Cue opened, ended;
         const pid_t old = ::fork();
         if (old < 0)
             return 20;
         if (old == 0) {
             int status = 24;
             try {
                 Link link = makeLink(path);
                 opened.give();
                 status = ended.awaited() ? 0 : 25;
             } catch (...) {
             }
             std::_Exit(status);
         }
         if (!opened.awaited())
             return 26;
         const int status = inChild([&] {
             Link link = makeLink(path);
             ended.give();
             int old_status = 0;
             ::waitpid(old, &old_status, 0);  // not a child of this one: returns at once
             std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the old one has gone
             return keeper(*link);
         });
         int old_status = 0;
         ::waitpid(old, &old_status, 0);
         return status;
     }},
};

TEST(ProcessesOnOneDevice, ALineLetGoByOneProcessKeepsWorkingForAnother) {
    for (const LettingGo& pattern : lettingGo) {
        SCOPED_TRACE(pattern.name);
        EXPECT_TRUE(ptytest::retryWhileStarved([&] {
            PtyDevice dev;
            const termios before = cookLine(dev.slave());
            ASSERT_TRUE(cooked(before));
            dev.queue(PtyDevice::whole(frame({0x05, 0x10, 0x2A})));
            const int slave = dev.slave();
            const int status = pattern.run(dev.path(), [&](BaseRS485& link) { return keepOn(link, slave); });
            if (status == 12)
                throw ptytest::Starved{};
            EXPECT_EQ(0, status) << "11: the line was put back under the other process; 13: a wrong reply; "
                                    "-1: a call hung; 2x: the test's own steps";
            EXPECT_TRUE(sameSettings(before, settingsOf(dev.slave())))
                << "the last process did not put the line back as it found it";
        }));
    }
}

// Another program puts the line back to cooked settings, with flow control,
// while a link uses it, and a stop byte (XOFF) comes: the link's next calls
// neither block nor fail for good. It puts its own settings back (at a
// failed exchange, or when the line takes nothing) and goes on.
TEST(ProcessesOnOneDevice, ALinkPutsItsSettingsBackWhenTheyWereChangedUnderIt) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "with an XOFF byte received" : "cooked only");
        EXPECT_TRUE(ptytest::retryWhileStarved([&] {
            PtyDevice dev;
            Link link = makeLink(dev.path());
            cookLine(dev.slave());
            if (stopped) {
                dev.send({0x13});  // taken by the line: output stops
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (int i = 0; i < 3; ++i)
                dev.queue(PtyDevice::whole(frame({0x05, 0x10, 0x2A})));
            // In a child: a call that blocks for ever is killed, not waited on.
            const int status = inChild([&] {
                for (int i = 0; i < 3; ++i)
                    ask(*link, 0x05, 0x10);
                return static_cast<int>(dynamic_cast<RS485TTYImpl&>(*link).settingsRestored);
            });
            ASSERT_NE(-1, status) << "a call blocked";
            EXPECT_EQ(1, status) << "the link's settings were not put back once";
            EXPECT_FALSE(cooked(settingsOf(dev.slave())));
            // The line works for the link again.
            ASSERT_TRUE(dev.waitIdle());
            dev.queue(PtyDevice::whole(frame({0x05, 0x11, 0x2B})));
            const int result = ask(*link, 0x05, 0x11);
            if (result == noAnswer)
                throw ptytest::Starved{};
            EXPECT_EQ(1, result);
            EXPECT_EQ(0x2B, link->reply[0]);
        }));
    }
}

}  // namespace

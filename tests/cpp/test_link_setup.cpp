// Opening and configuring the link on a real pseudo-terminal: line speed,
// raw mode, what is kept and restored, the set-up failures and their
// descriptors, and the state of a new link.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "BaseRS485.h"
#include "RS485ImplFactory.h"
#include "RS485TTYImpl.h"
#include "line_settings.h"
#include "pty_device.h"

using ptytest::openDescriptorCount;

namespace {

using Link = std::unique_ptr<BaseRS485>;

Link makeLink(const std::string& path, int rate) { return Link(RS485ImplFactory(path, rate).create()); }


// Runs `f`, which must throw E; returns what() ("" and a failure otherwise).
template <class E>
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return "";
}

}  // namespace

// Whether a speed set on a pseudo-terminal reads back unchanged. Under
// qemu-user 7.2 (the armhf test run) it does not for B500000 and above: the
// emulator's termios translation knows the speeds only up to B460800.
bool ptyKeepsSpeed(speed_t speed) {
    PtyDevice probe;
    termios t = settingsOf(probe.slave());
    if (::cfsetspeed(&t, speed) < 0 || ::tcsetattr(probe.slave(), TCSANOW, &t) < 0)
        return false;
    const termios back = settingsOf(probe.slave());
    return ::cfgetospeed(&back) == speed && ::cfgetispeed(&back) == speed;
}

TEST(LinkSetup, AcceptedRatesSetTheirSpeedAndDestructionRestoresTheLine) {
    const struct {
        int rate;
        speed_t speed;
    } table[] = {
        {115, B115200}, {230, B230400}, {460, B460800}, {921, B921600}, {58, B115200},
        {172, B115200}, {173, B230400}, {288, B230400}, {404, B460800}, {518, B460800},
        {864, B921600}, {922, B921600}, {979, B921600},
    };
    PtyDevice dev;
    const termios before = settingsOf(dev.slave());
    const int descriptors = openDescriptorCount();
    std::string unchecked;
    for (const auto& row : table) {
        SCOPED_TRACE("rate " + std::to_string(row.rate));
        Link link = makeLink(dev.path(), row.rate);
        EXPECT_EQ(descriptors + 1, openDescriptorCount());
        const termios now = settingsOf(dev.slave());
        if (ptyKeepsSpeed(row.speed)) {
            EXPECT_EQ(row.speed, ::cfgetospeed(&now));
            EXPECT_EQ(row.speed, ::cfgetispeed(&now));
        } else {
            unchecked += " " + std::to_string(row.rate);
        }
        link.reset();
        EXPECT_EQ(descriptors, openDescriptorCount());
        EXPECT_TRUE(sameSettings(before, settingsOf(dev.slave())));
    }
    if (!unchecked.empty())
        GTEST_SKIP() << "line speed not checked for the rates" << unchecked
                     << ": this system's pseudo-terminals do not keep that speed (qemu-user 7.2 "
                        "turns B500000 and above into B0); everything else was checked";
}

TEST(LinkSetup, UnsupportedRatesThrowAndLeaveNothingOpenOrChanged) {
    const int table[] = {57, 289, 403, 519, 863, 980, 0, -115, 1000, INT_MAX, INT_MIN};
    PtyDevice dev;
    const termios before = settingsOf(dev.slave());
    const int descriptors = openDescriptorCount();
    for (int rate : table) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        EXPECT_EQ("Unsupported exchange rate",
                  messageOf<BaseRS485::ErrFatal>([&] { makeLink(dev.path(), rate); }));
        EXPECT_EQ(descriptors, openDescriptorCount());

        // Handed a descriptor directly, the link closes it before throwing.
        const int fd = dev.openSlave();
        ASSERT_GE(fd, 0);
        EXPECT_EQ("Unsupported exchange rate",
                  messageOf<BaseRS485::ErrFatal>([&] { RS485TTYImpl link(fd, rate); }));
        EXPECT_EQ(descriptors, openDescriptorCount());
        EXPECT_TRUE(sameSettings(before, settingsOf(dev.slave())));
    }
}

// The line is raw, and only what raw mode, CLOCAL/CREAD, VMIN/VTIME and the
// speed touch has changed: stop bits, hardware flow control, IXOFF and the
// rest stay as they were, set or clear.
TEST(LinkSetup, RawModeChangesOnlyWhatItOwns) {
    for (bool keptBitsSet : {true, false}) {
        SCOPED_TRACE(keptBitsSet ? "CSTOPB, CRTSCTS, IXOFF set" : "CSTOPB, CRTSCTS, IXOFF clear");
        PtyDevice dev;
        termios start = settingsOf(dev.slave());
        // Bits that raw mode must clear, so that clearing them shows.
        start.c_iflag |= IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
        start.c_cflag = (start.c_cflag & ~CSIZE) | CS7 | PARENB;
        start.c_lflag |= ECHONL | IEXTEN;
        start.c_cc[VMIN] = 4;
        start.c_cc[VTIME] = 3;
        start.c_cflag &= ~CLOCAL;
        // Bits the link must keep as it finds them.
        const tcflag_t keptC = CSTOPB | CRTSCTS | HUPCL;
        const tcflag_t keptI = IXOFF | IUTF8 | IMAXBEL;
        if (keptBitsSet) {
            start.c_cflag |= keptC;
            start.c_iflag |= keptI;
        } else {
            start.c_cflag &= ~keptC;
            start.c_iflag &= ~keptI;
        }
        ::cfsetspeed(&start, B9600);
        ASSERT_EQ(0, ::tcsetattr(dev.slave(), TCSANOW, &start));
        start = settingsOf(dev.slave());
        ASSERT_EQ(keptBitsSet ? keptC : 0u, start.c_cflag & keptC) << "the pty did not take the bits";

        Link link = makeLink(dev.path(), 460);
        const termios now = settingsOf(dev.slave());

        EXPECT_EQ(0u, now.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
        EXPECT_EQ(0u, now.c_oflag & OPOST);
        EXPECT_EQ(0u, now.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN));
        EXPECT_EQ(static_cast<tcflag_t>(CS8), now.c_cflag & (CSIZE | PARENB));
        EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), now.c_cflag & (CLOCAL | CREAD));
        EXPECT_EQ(0, now.c_cc[VMIN]);
        EXPECT_EQ(0, now.c_cc[VTIME]);
        EXPECT_EQ(start.c_cflag & keptC, now.c_cflag & keptC);
        EXPECT_EQ(start.c_iflag & keptI, now.c_iflag & keptI);
        EXPECT_EQ(B460800, ::cfgetospeed(&now));

        termios expected = start;
        ::cfmakeraw(&expected);
        ::cfsetspeed(&expected, B460800);
        expected.c_cflag |= CLOCAL | CREAD;
        expected.c_cc[VMIN] = 0;
        expected.c_cc[VTIME] = 0;
        EXPECT_TRUE(sameSettings(expected, now));

        link.reset();
        EXPECT_TRUE(sameSettings(start, settingsOf(dev.slave())));
    }
}

// Every wait of the link is a poll: its descriptor is non-blocking however
// it was opened, so that no read or write can hang a call on a line whose
// settings were changed under it. Other status flags are cleared.
TEST(LinkSetup, DescriptorEndsNonBlockingHoweverItWasOpened) {
    for (const int opened : {O_RDWR | O_NOCTTY, O_RDWR | O_NOCTTY | O_NONBLOCK | O_APPEND}) {
        PtyDevice dev;
        const int fd = dev.openSlave(opened);
        ASSERT_GE(fd, 0);
        RS485TTYImpl link(fd, 115);
        EXPECT_EQ(fd, link.fd);
        const int flags = ::fcntl(fd, F_GETFL);
        ASSERT_NE(-1, flags);
        EXPECT_EQ(O_NONBLOCK, flags & (O_NONBLOCK | O_APPEND));
        EXPECT_EQ(O_RDWR, flags & O_ACCMODE);
    }
}

TEST(LinkSetup, ProtocolAndFreshState) {
    PtyDevice dev;
    Link link = makeLink(dev.path(), 921);
    EXPECT_EQ("SLIP/TTY", link->protocol());
    EXPECT_EQ(8u, link->protocol().size());
    EXPECT_EQ(0u, link->transactions);
    EXPECT_EQ(0u, link->failures);
    EXPECT_EQ(0u, link->frameCount);
    EXPECT_EQ(0u, link->lastSequence);
    EXPECT_EQ(0u, link->streamFill);
    EXPECT_EQ("", link->logstr);
}

TEST(LinkSetup, ResetDataClearsOnlyTheStreamState) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        Link link = makeLink(dev.path(), 115);
        dev.queue(PtyDevice::whole({0x05, 0x10, 0x2A, 0x41, 0xC0}));
        try {
            ASSERT_EQ(0x2A, link->askByte(5, AByte(0x10)));
        } catch (const BaseRS485::ErrSignal& e) {
            if (std::string(e.what()) == "DSC")
                throw ptytest::Starved{};
            throw;
        }
        link->frameCount = 9;
        link->lastSequence = 3;
        link->streamFill = 40;
        link->streamBuffer[0] = 0x77;

        link->resetData();

        EXPECT_EQ(0u, link->frameCount);
        EXPECT_EQ(0u, link->lastSequence);
        EXPECT_EQ(0u, link->streamFill);
        EXPECT_EQ(1u, link->transactions);
        EXPECT_EQ(0u, link->failures);
        EXPECT_EQ("-> 05 10 <- 2a ", link->logstr);
        EXPECT_EQ(0x2A, link->reply[0]);
        EXPECT_EQ(0x05, link->request[0]);
        EXPECT_EQ(0x10, link->request[1]);
        EXPECT_EQ(0x77, link->streamBuffer[0]);
    }));
}

TEST(LinkSetup, PathsThatCannotBeOpenedThrowTheSystemsText) {
    const struct {
        const char* path;
        int error;
    } table[] = {
        {"/nonexistent-riraro-dir/ttyUSB0", ENOENT},
        {"/tmp", EISDIR},
    };
    const int descriptors = openDescriptorCount();
    for (const auto& row : table) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(std::strerror(row.error),
                  messageOf<BaseRS485::ErrFatal>([&] { makeLink(row.path, 115); }));
        EXPECT_EQ(descriptors, openDescriptorCount());
    }
}

TEST(LinkSetup, FilesThatAreNoTerminalArePlainRuntimeErrors) {
    char regular[] = "/tmp/riraro-link-setup-XXXXXX";
    const int made = ::mkstemp(regular);
    ASSERT_GE(made, 0);
    ::close(made);

    const int descriptors = openDescriptorCount();
    for (const char* path : {"/dev/null", static_cast<const char*>(regular)}) {
        SCOPED_TRACE(path);
        try {
            makeLink(path, 115);
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Device file is neither tty nor legacy rs485 device", e.what());
            EXPECT_EQ(nullptr, dynamic_cast<const BaseRS485::ErrFatal*>(&e));
            EXPECT_EQ(nullptr, dynamic_cast<const BaseRS485::ErrDriver*>(&e));
            EXPECT_EQ(nullptr, dynamic_cast<const BaseRS485::ErrSignal*>(&e));
        }
        EXPECT_EQ(descriptors, openDescriptorCount());
    }
    ::unlink(regular);
}

// Descriptors handed straight to the link: it closes them when it throws.
TEST(LinkSetup, DescriptorsTheLinkCannotConfigureAreClosed) {
    const int descriptors = openDescriptorCount();
    EXPECT_EQ(std::strerror(EBADF),
              messageOf<BaseRS485::ErrFatal>([] { RS485TTYImpl link(-1, 115); }));
    const int null = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    EXPECT_EQ(std::strerror(ENOTTY),
              messageOf<BaseRS485::ErrFatal>([&] { RS485TTYImpl link(null, 115); }));
    EXPECT_EQ(descriptors, openDescriptorCount());
}

TEST(LinkSetup, EachCreateOpensTheDeviceAnew) {
    EXPECT_TRUE(ptytest::retryWhileStarved([] {
        PtyDevice dev;
        const RS485ImplFactory factory(dev.path(), 230);
        const int descriptors = openDescriptorCount();
        Link first(factory.create());
        Link second(factory.create());
        EXPECT_EQ(descriptors + 2, openDescriptorCount());
        auto* a = dynamic_cast<RS485TTYImpl*>(first.get());
        auto* b = dynamic_cast<RS485TTYImpl*>(second.get());
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        EXPECT_NE(a->fd, b->fd);

        dev.queue(PtyDevice::whole({0x87, 0xC0}));
        const unsigned char request[] = {0x05, 0x10};
        const int result = first->transaction(request, 2, first->reply, 128);
        if (result == 132)
            throw ptytest::Starved{};
        EXPECT_EQ(135, result);
        EXPECT_EQ(1u, first->transactions);
        EXPECT_EQ(0u, second->transactions);
        EXPECT_EQ("", second->logstr);

        first.reset();
        EXPECT_EQ(descriptors + 1, openDescriptorCount());
        EXPECT_NE(-1, ::fcntl(b->fd, F_GETFD)) << "closing one link closed the other's descriptor";
        second.reset();
        EXPECT_EQ(descriptors, openDescriptorCount());
    }));
}

// Links of one process on one device: the line stays raw while any of them
// is open, whichever goes first, and the settings from before the first come
// back with the last. The device is known by its number: the second link
// opens it through another path.
TEST(SharedLine, SettingsComeBackWhenTheLastLinkGoes) {
    for (const bool firstGoesFirst : {true, false}) {
        SCOPED_TRACE(firstGoesFirst ? "first link closed first" : "second link closed first");
        PtyDevice dev;
        const std::string alias = ::testing::TempDir() + "riraro-alias-" + std::to_string(::getpid());
        ::unlink(alias.c_str());
        ASSERT_EQ(0, ::symlink(dev.path().c_str(), alias.c_str())) << std::strerror(errno);
        const termios before = settingsOf(dev.slave());

        Link first = makeLink(dev.path(), 115);
        const termios raw = settingsOf(dev.slave());
        Link second = makeLink(alias, 230);
        const termios shared = settingsOf(dev.slave());

        (firstGoesFirst ? first : second).reset();
        EXPECT_TRUE(sameSettings(shared, settingsOf(dev.slave())))
            << "a link restored the line while another link had it open";
        Link& left = firstGoesFirst ? second : first;
        EXPECT_TRUE(ptytest::retryWhileStarved([&] {
            dev.queue(PtyDevice::whole({0x87, 0xC0}));
            const unsigned char request[] = {0x05, 0x10};
            const int result = left->transaction(request, 2, left->reply, 128);
            if (result == 132)
                throw ptytest::Starved{};
            EXPECT_EQ(135, result);
        }));

        left.reset();
        EXPECT_TRUE(sameSettings(before, settingsOf(dev.slave())));
        EXPECT_FALSE(sameSettings(before, raw)) << "the test line started raw";
        ::unlink(alias.c_str());
    }
}

// /dev/tty is the controlling terminal by another name: a link opened
// through it shares the line with a link opened through the terminal's own
// path, and the line stays raw until both have gone. (In a child that makes
// the pseudo-terminal its controlling terminal.)
TEST(SharedLine, TheControllingTerminalIsKnownBehindDevTty) {
    PtyDevice dev;
    unsigned int real = 0;
    if (::ioctl(dev.slave(), TIOCGDEV, &real) != 0)
        GTEST_SKIP() << "this system does not tell which terminal a descriptor reaches (TIOCGDEV: "
                     << std::strerror(errno) << "; qemu-user 7.2 does not pass it on)";
    const termios before = settingsOf(dev.slave());
    const pid_t child = ::fork();
    ASSERT_NE(-1, child) << std::strerror(errno);
    if (child == 0) {
        int status = 0;
        if (::setsid() < 0 || ::ioctl(dev.slave(), TIOCSCTTY, 0) < 0)
            ::_exit(10);
        try {
            Link own = makeLink(dev.path(), 115);
            const termios raw = settingsOf(dev.slave());
            Link other = makeLink("/dev/tty", 115);
            own.reset();
            if (!sameSettings(raw, settingsOf(dev.slave())))
                status |= 1;  // the line went back while /dev/tty's link had it
            other.reset();
            if (!sameSettings(before, settingsOf(dev.slave())))
                status |= 2;  // the line was not put back by the last link
        } catch (const std::exception&) {
            status |= 4;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(10, WEXITSTATUS(status)) << "the child could not take the terminal as its own";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: restored under the other link, 2: not restored, 4: threw";
}

// Two threads making and dropping links on one device at once: reading the
// settings, counting the link in and setting raw mode are one step for the
// other thread, and so are counting it out and restoring. Otherwise a link
// made while the last other one goes can read the raw settings as the ones
// to restore, and the line stays raw when both are done.
TEST(SharedLine, LinksMadeAndDroppedByTwoThreadsLeaveTheLineAsItWas) {
    PtyDevice dev;
    const termios before = settingsOf(dev.slave());
    std::atomic<int> failures{0};
    const auto churn = [&] {
        for (int i = 0; i < 20000; ++i) {
            try {
                makeLink(dev.path(), 115);
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    std::thread one(churn);
    std::thread two(churn);
    one.join();
    two.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(sameSettings(before, settingsOf(dev.slave()))) << "the line was left changed";
}

// After fork, the child's copy of a link closes its descriptor without
// touching the line the parent is still using.
TEST(SharedLine, ForkedChildLeavesTheLineToItsParent) {
    PtyDevice dev;
    const termios before = settingsOf(dev.slave());
    Link link = makeLink(dev.path(), 115);
    const termios raw = settingsOf(dev.slave());

    const pid_t child = ::fork();
    ASSERT_NE(-1, child) << std::strerror(errno);
    if (child == 0) {
        link.reset();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(sameSettings(raw, settingsOf(dev.slave()))) << "the child restored the line";

    link.reset();
    EXPECT_TRUE(sameSettings(before, settingsOf(dev.slave())));
}

// Programs the caller starts do not inherit the line.
TEST(LinkSetup, DeviceIsOpenedCloseOnExec) {
    PtyDevice dev;
    Link link = makeLink(dev.path(), 115);
    const int flags = ::fcntl(dynamic_cast<RS485TTYImpl&>(*link).fd, F_GETFD);
    ASSERT_NE(-1, flags);
    EXPECT_NE(0, flags & FD_CLOEXEC);
}

// A path with a NUL in it would open the file named by its first part.
TEST(LinkSetup, PathWithANulIsRefusedBeforeAnythingIsOpened) {
    PtyDevice dev;
    const std::string path = dev.path() + std::string(1, '\0') + "junk";
    const int descriptors = openDescriptorCount();
    const termios before = settingsOf(dev.slave());
    EXPECT_EQ("embedded null byte", messageOf<std::invalid_argument>([&] { makeLink(path, 115); }));
    EXPECT_EQ(descriptors, openDescriptorCount());
    EXPECT_TRUE(sameSettings(before, settingsOf(dev.slave())));
}

// A new link's buffers read as zeros, whatever its memory held before.
TEST(LinkSetup, BuffersStartZeroed) {
    PtyDevice dev;
    for (int round = 0; round < 3; ++round) {
        // Leave a pattern in freed memory of the link's size for the next
        // allocation to pick up.
        void* dirty = ::operator new(sizeof(RS485TTYImpl));
        std::memset(dirty, 0xA5, sizeof(RS485TTYImpl));
        ::operator delete(dirty);
        Link link = makeLink(dev.path(), 115);
        const BaseRS485& fresh = *link;
        for (const auto* buffer : {fresh.request, fresh.reply, fresh.streamBuffer})
            EXPECT_TRUE(std::all_of(buffer, buffer + BaseRS485::bufferSize,
                                    [](unsigned char b) { return b == 0; }));
    }
}

TEST(LinkErrors, RuntimeErrorCatchesEveryKindAndErrSignalDoesNotCatchErrFatal) {
    PtyDevice dev;  // never answers
    const std::function<void()> throwers[] = {
        [] { makeLink("/nonexistent-riraro-dir/ttyUSB0", 115); },                         // ErrFatal
        [] { makeLink("/dev/null", 115); },                                                 // plain
        [&] { makeLink(dev.path(), 115)->askByte(5, AByte(16)); },                          // ErrSignal
        [] { throw BaseRS485::ErrDriver("driver"); },
    };
    for (const auto& thrower : throwers) {
        bool caught = false;
        try {
            thrower();
        } catch (const std::runtime_error&) {
            caught = true;
        }
        EXPECT_TRUE(caught);
    }
    EXPECT_EQ("DSC", messageOf<BaseRS485::ErrSignal>(throwers[2]));

    bool reachedErrFatal = false;
    try {
        try {
            throwers[0]();
        } catch (const BaseRS485::ErrSignal&) {
            ADD_FAILURE() << "an ErrSignal handler caught ErrFatal";
        }
    } catch (const BaseRS485::ErrFatal& e) {
        reachedErrFatal = true;
        EXPECT_STREQ(std::strerror(ENOENT), e.what());
    }
    EXPECT_TRUE(reachedErrFatal);
}

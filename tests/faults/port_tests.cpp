// The port's low-latency flag on a real serial port whose driver takes
// TIOCGSERIAL and TIOCSSERIAL (a USB adapter served by ftdi_sio): set while
// a link lives, put back as found when the last link of the process goes,
// also when an exception unwinds the link, never changed by a constructor
// that fails, left alone by a forked child's copy, and quietly left as it is
// where the driver refuses.
//
// These need the port: RIRARO_PORT names it. make test-usb runs them on an
// emulated board's USB adapter, as root and as an ordinary user; against a
// real adapter: RIRARO_PORT=/dev/ttyUSB0 build/.../tests/faults/port_tests.
// The flag is read through a descriptor of the test's own, opened for each
// reading, and the adapter's timer as its driver shows it in
// /sys/class/tty/NAME/device/latency_timer (1 while the flag is set).
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "BaseRS485.h"
#include "RS485ImplFactory.h"
#include "inject.h"
#include "line.h"

namespace {

using faults::Call;
using Link = std::unique_ptr<BaseRS485>;

Link makeLink(const std::string& path, int rate = 115) { return Link(RS485ImplFactory(path, rate).create()); }

class Port : public ::testing::Test {
protected:
    void SetUp() override {
        const char* named = std::getenv("RIRARO_PORT");
        ASSERT_NE(named, nullptr) << "RIRARO_PORT names the serial port these tests need, such as /dev/ttyUSB0";
        path = named;
        const std::string name = path.substr(path.rfind('/') + 1);
        timerFile = "/sys/class/tty/" + name + "/device/latency_timer";
        ASSERT_NE(flag(), -1) << path << ": its driver does not tell its serial flags";
        ASSERT_NE(timer(), "") << timerFile << " cannot be read: not an adapter with a latency timer";
        setFlag(false);
        found = timer();
        descriptors = openDescriptors();
    }
    void TearDown() override {
        faults::reset();
        if (flag() == 1)
            setFlag(false);
    }

    // 1 while the port's low-latency flag is set, 0 while not, -1 when it
    // cannot be read.
    int flag() const {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        serial_struct port{};
        const int result = fd < 0 || ::ioctl(fd, TIOCGSERIAL, &port) < 0 ? -1 : (port.flags & ASYNC_LOW_LATENCY) != 0;
        if (fd >= 0)
            ::close(fd);
        return result;
    }
    void setFlag(bool on) const {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        serial_struct port{};
        const bool done = ::ioctl(fd, TIOCGSERIAL, &port) == 0 &&
                          (port.flags = on ? port.flags | ASYNC_LOW_LATENCY : port.flags & ~ASYNC_LOW_LATENCY,
                           ::ioctl(fd, TIOCSSERIAL, &port) == 0);
        const int error = errno;
        ::close(fd);
        ASSERT_TRUE(done) << "the test cannot set the flag: " << std::strerror(error);
    }
    // The timer as the driver shows it.
    std::string timer() const {
        std::ifstream file(timerFile);
        std::string value;
        std::getline(file, value);
        return value;
    }
    // While a link lives.
    void expectLowered(const char* when) const {
        EXPECT_EQ(flag(), 1) << when;
        EXPECT_EQ(timer(), "1") << when;
    }
    // As found before the test's links.
    void expectAsFound(const char* when) const {
        EXPECT_EQ(flag(), 0) << when;
        EXPECT_EQ(timer(), found) << when;
        EXPECT_EQ(openDescriptors(), descriptors) << when;
    }

    faults::Guard guard;
    std::string path;
    std::string timerFile;
    std::string found;  // the timer with the flag clear
    int descriptors = 0;
};

}  // namespace

// Found clear, the flag is set while the link lives and cleared when it
// goes; found set (by another program, or setserial), it stays set.
TEST_F(Port, LowLatencyWhileALinkLivesAndAsFoundAfter) {
    if (found == "1")
        GTEST_SKIP() << "the adapter's timer is 1 ms already: set it higher first (the flag would not show)";
    for (const bool setBefore : {false, true}) {
        SCOPED_TRACE(setBefore ? "the flag found set" : "the flag found clear");
        setFlag(setBefore);
        Link link = makeLink(path);
        expectLowered("while the link lives");
        link.reset();
        EXPECT_EQ(flag(), setBefore ? 1 : 0);
        EXPECT_EQ(timer(), setBefore ? "1" : found);
    }
}

// Links of one process on the port: the flag stays set until the last of
// them goes, whichever goes first, and each link made while another lives
// finds it set and leaves it to the first.
TEST_F(Port, TheLastLinkOfTheProcessPutsTheFlagBack) {
    for (const bool firstGoesFirst : {true, false}) {
        SCOPED_TRACE(firstGoesFirst ? "first link closed first" : "second link closed first");
        Link first = makeLink(path, 115);
        Link second = makeLink(path, 230);
        (firstGoesFirst ? first : second).reset();
        expectLowered("after one of two links went");
        (firstGoesFirst ? second : first).reset();
        expectAsFound("after both went");
    }
}

// An exception thrown by the library while a link lives (the line failing
// under a transaction) unwinds the link: the flag goes back with it.
TEST_F(Port, AnExceptionThatUnwindsTheLinkPutsTheFlagBack) {
    bool caught = false;
    try {
        Link link = makeLink(path);
        expectLowered("before the failing call");
        faults::arm(Call::Write, faults::Rule{EIO});
        link->askByte(5, static_cast<AByte>(1));
    } catch (const BaseRS485::ErrFatal& e) {
        caught = true;
        EXPECT_STREQ(e.what(), std::strerror(EIO));
    }
    faults::reset();
    EXPECT_TRUE(caught);
    expectAsFound("after the exception");
}

// A constructor that throws has changed nothing on the port: it sets the
// flag only once nothing can fail. With another link alive, the flag stays
// set for that one.
TEST_F(Port, AFailedConstructorLeavesTheFlagAsItWas) {
    struct Case {
        const char* what;
        Call call;
        faults::Rule rule;
        int rate;
    };
    const Case cases[] = {
        {"tcsetattr fails", Call::Tcsetattr, {EIO}, 115},
        {"tcgetattr fails", Call::Tcgetattr, {EIO, 1}, 115},
        {"fcntl fails", Call::Fcntl, {EBADF}, 115},
        {"cfsetspeed refuses", Call::Cfsetspeed, {EINVAL}, 115},
        {"the rate is unsupported (nothing injected)", Call::Cfsetspeed, {EINVAL, 0, 0}, 1000},
    };
    for (const bool another : {false, true}) {
        Link other = another ? makeLink(path) : nullptr;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (another ? ", another link alive" : ""));
            faults::arm(c.call, c.rule);
            EXPECT_THROW(makeLink(path, c.rate), std::runtime_error);
            faults::reset();
            if (another) {
                expectLowered("after the failed constructor");
            } else {
                EXPECT_EQ(flag(), 0);
                EXPECT_EQ(timer(), found);
            }
        }
        other.reset();
        expectAsFound("after every link went");
    }
}

// A forked child's copy of the link, whether it is destroyed or the child
// ends without destroying it, and a link the child makes and drops on its
// own, leave the flag to the parent's link: nothing is put back early.
TEST_F(Port, AForkedChildThatEndsFirstLeavesTheFlagToItsParent) {
    enum class Child { DropsItsCopy, EndsWithout, MakesItsOwn };
    const struct {
        const char* what;
        Child child;
    } cases[] = {
        {"the child destroys its copy", Child::DropsItsCopy},
        {"the child ends without destroying it", Child::EndsWithout},
        {"the child makes and drops a link of its own", Child::MakesItsOwn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Link link = makeLink(path);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1) << std::strerror(errno);
        if (child == 0) {
            try {
                if (c.child == Child::DropsItsCopy)
                    link.reset();
                else if (c.child == Child::MakesItsOwn)
                    makeLink(path).reset();
            } catch (const std::exception&) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's link threw";
        expectLowered("after the child ended");
        link.reset();
        expectAsFound("after the parent's link went");
    }
}

// A driver that refuses the requests (an ordinary user where the driver
// wants more, an emulator that does not pass them on) leaves the port as it
// is; the link works as ever and reports nothing.
TEST_F(Port, ARefusedFlagChangesNothingAndIsNoError) {
    const struct {
        const char* what;
        unsigned long request;
        int error;
    } cases[] = {
        {"TIOCSSERIAL refused with EPERM", TIOCSSERIAL, EPERM},
        {"TIOCSSERIAL refused with EINVAL", TIOCSSERIAL, EINVAL},
        {"TIOCSSERIAL refused with ENOTTY", TIOCSSERIAL, ENOTTY},
        {"TIOCGSERIAL refused with ENOTTY", TIOCGSERIAL, ENOTTY},
        {"TIOCGSERIAL refused with ENOSYS", TIOCGSERIAL, ENOSYS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        faults::arm(Call::Ioctl, faults::ioctlRule(c.request, c.error, -1));
        Link link = makeLink(path);
        EXPECT_EQ(faults::injected(Call::Ioctl), 1) << "the link did not ask";
        EXPECT_EQ(link->logstr, "");
        faults::reset();
        EXPECT_EQ(flag(), 0);
        EXPECT_EQ(timer(), found);
        link.reset();
        expectAsFound("after the link went");
    }
}

// What riraro-probe's doctor reads about a serial device in /dev, /sys,
// /proc and /etc, against a tree each test makes (a root of its own) around
// a real pseudo-terminal; and the kernel's RS-485 mode, which a
// pseudo-terminal does not have.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "made_tree.h"
#include "pty_device.h"
#include "readings.h"
#include "rs485mode.h"

namespace fs = std::filesystem;

namespace {

// One kind of port: where its tty's device sits in /sys and what is there.
struct PortCase {
    const char* name;
    const char* portDir;  // the tty's `device`, under /sys/devices ("" for none)
    std::vector<std::pair<std::string, std::string>> drivers;  // dir under /sys/devices, driver@subsystem
    const char* latency;  // the port's latency_timer file, or null
    bool byId;
    std::string driver;
    bool usb;
    int latencyTimer;
    std::string kernelName = "";  // DEVNAME in the number's uevent ("" for none)
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortTable : public testing::TestWithParam<PortCase> {};

TEST_P(PortTable, DriverLatencyTimerAndStableName) {
    const PortCase& c = GetParam();
    PtyDevice dev;
    const dev_t device = deviceOf(dev.path());
    MadeTree tree;
    tree.dir("/sys/devices");
    if (c.portDir[0] != '\0') {
        tree.dir(std::string("/sys/devices/") + c.portDir);
        tree.link(charLink(device) + "/device", std::string("@/sys/devices/") + c.portDir);
    }
    for (const auto& [dir, driverAt] : c.drivers) {
        const std::string driver = driverAt.substr(0, driverAt.find('@'));
        const std::string bus = driverAt.substr(driverAt.find('@') + 1);
        tree.dir("/sys/bus/" + bus + "/drivers/" + driver);
        tree.link("/sys/devices/" + dir + "/driver", "@/sys/bus/" + bus + "/drivers/" + driver);
        tree.link("/sys/devices/" + dir + "/subsystem", "@/sys/bus/" + bus);
    }
    if (c.latency != nullptr)
        tree.file(std::string("/sys/devices/") + c.portDir + "/latency_timer", c.latency);
    if (!c.kernelName.empty())
        tree.file(charLink(device) + "/uevent", "MAJOR=188\nMINOR=0\nDEVNAME=" + c.kernelName + "\n");
    tree.dir("/dev/serial/by-id");
    tree.link("/dev/serial/by-id/usb-Maker_Adapter_A1-if00-port0", "/dev/null");
    if (c.byId)
        tree.link("/dev/serial/by-id/usb-Maker_Adapter_B2-if00-port0", dev.path());

    const probe::DeviceFacts facts = probe::readDevice(tree.root, device);
    EXPECT_EQ(c.driver, facts.driver);
    EXPECT_EQ(c.usb, facts.usb);
    EXPECT_EQ(c.latencyTimer, facts.latencyTimer);
    EXPECT_EQ(c.byId ? "/dev/serial/by-id/usb-Maker_Adapter_B2-if00-port0" : "", facts.byId);
    EXPECT_EQ(c.portDir[0] == '\0' ? "" : fs::path(c.portDir).filename().string(), facts.port);
    EXPECT_EQ(c.kernelName, facts.name);
}

const char* const usbPort = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0";
const char* const acmPort = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0";
const char* const boardPort = "platform/9000000.pl011/9000000.pl011:0/9000000.pl011:0.0";

INSTANTIATE_TEST_SUITE_P(
    Ports, PortTable,
    testing::Values(
        PortCase{"usb_adapter", usbPort, {{usbPort, "ftdi_sio@usb-serial"}, {"pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "ftdi_sio@usb"}},
                 "16\n", true, "ftdi_sio", true, 16, "ttyUSB0"},
        PortCase{"usb_adapter_timer_set", usbPort, {{usbPort, "cp210x@usb-serial"}}, "1\n", false, "cp210x", true, 1},
        // A modem-class adapter's tty sits under its USB interface, whose driver it is.
        PortCase{"modem_class", acmPort, {{"pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "cdc_acm@usb"}}, nullptr,
                 false, "cdc_acm", true, -1},
        // The serial core's port device has a driver of its own; the UART's
        // is a parent's.
        PortCase{"board_uart", boardPort,
                 {{boardPort, "port@serial-base"}, {"platform/9000000.pl011/9000000.pl011:0", "ctrl@serial-base"},
                  {"platform/9000000.pl011", "uart-pl011@amba"}},
                 nullptr, false, "uart-pl011", false, -1, "ttyAMA0"},
        PortCase{"pseudo_terminal", "", {}, nullptr, false, "", false, -1}),
    [](const testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

// Processes with the device open, by name; the far side of a
// pseudo-terminal (it holds the master of that pty number, with or without
// the device) marked; this process and processes that hold other files
// left out; a process that ended between the listing and the look (its
// directory listed, its descriptors gone) neither a holder nor left out.
TEST(ProbeReadings, HoldersOfTheDevice) {
    PtyDevice dev;
    const dev_t device = deviceOf(dev.path());
    MadeTree tree;
    tree.file("/proc/100/comm", "ModemManager\n");
    tree.link("/proc/100/fd/7", dev.path());
    tree.file("/proc/200/comm", "python3\n");
    tree.link("/proc/200/fd/3", dev.path());
    tree.link("/proc/200/fd/4", "/dev/ptmx");
    tree.file("/proc/200/fdinfo/4", "pos:\t0\nflags:\t02\ntty-index:\t42\n");
    tree.file("/proc/250/comm", "screen\n");
    tree.link("/proc/250/fd/5", dev.path());
    tree.link("/proc/250/fd/6", "/dev/ptmx");
    tree.file("/proc/250/fdinfo/6", "pos:\t0\ntty-index:\t41\n");  // another pty's master
    tree.file("/proc/260/comm", "riraro-emulator\n");  // the master alone
    tree.link("/proc/260/fd/3", "/dev/ptmx");
    tree.file("/proc/260/fdinfo/3", "pos:\t0\ntty-index:\t42\n");
    tree.file("/proc/270/comm", "tmux\n");  // another pty's master alone
    tree.link("/proc/270/fd/3", "/dev/ptmx");
    tree.file("/proc/270/fdinfo/3", "pos:\t0\ntty-index:\t40\n");
    tree.file("/proc/300/comm", "bash\n");
    tree.link("/proc/300/fd/0", "/dev/null");
    tree.dir("/proc/400");  // ended: no fd directory any more
    tree.file("/proc/500/comm", "riraro-probe\n");
    tree.link("/proc/500/fd/3", dev.path());
    tree.file("/proc/self/comm", "x\n");

    const probe::Holders holders = probe::readHolders(tree.root, device, 42, 500);
    ASSERT_EQ(4u, holders.found.size());
    EXPECT_EQ(100, holders.found[0].pid);
    EXPECT_EQ("ModemManager", holders.found[0].name);
    EXPECT_FALSE(holders.found[0].farSide);
    EXPECT_EQ(200, holders.found[1].pid);
    EXPECT_TRUE(holders.found[1].farSide);
    EXPECT_EQ("screen", holders.found[2].name);
    EXPECT_FALSE(holders.found[2].farSide);
    EXPECT_EQ("riraro-emulator", holders.found[3].name);
    EXPECT_TRUE(holders.found[3].farSide);
    EXPECT_EQ(0, holders.unreadable);
}

// Another user's process, whose descriptors this user may not list, is
// counted as left out; one that ended is not. Looked at as a user who is
// not root: as root, in a child process that has given root up.
TEST(ProbeReadings, ProcessesOfOtherUsersAreCountedAndEndedOnesAreNot) {
    const dev_t device = deviceOf("/dev/null");
    MadeTree tree;
    ::chmod(tree.root.c_str(), 0755);
    tree.file("/proc/100/comm", "cat\n");
    tree.link("/proc/100/fd/3", "/dev/null");
    tree.file("/proc/200/comm", "sshd\n");
    tree.dir("/proc/200/fd");
    ::chmod(tree.path("/proc/200/fd").c_str(), 0);  // another user's
    tree.dir("/proc/300");                         // ended
    tree.dir("/proc/400");                         // ended
    tree.file("/proc/400/comm", "sleep\n");

    int pipeEnds[2];
    ASSERT_EQ(0, ::pipe(pipeEnds));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        int seen[2] = {-1, -1};  // holders, left out; -1: root could not be given up
        if (::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)) {
            const probe::Holders holders = probe::readHolders(tree.root, device, -1, ::getpid());
            seen[0] = static_cast<int>(holders.found.size());
            seen[1] = holders.unreadable;
        }
        const bool written = ::write(pipeEnds[1], seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    int seen[2] = {-1, -1};
    const ssize_t got = ::read(pipeEnds[0], seen, sizeof seen);
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_EQ(static_cast<ssize_t>(sizeof seen), got);
    if (seen[0] < 0)
        GTEST_SKIP() << "this system does not let the test give root up (setuid to 65534 refused)";
    EXPECT_EQ(1, seen[0]);
    EXPECT_EQ(1, seen[1]);
}

// The kernel's console: listed in /proc/consoles by its device number, or
// named on the kernel command line.
struct ConsoleCase {
    const char* name;
    std::string consoles;  // /proc/consoles, "@" standing for the device's number
    std::string commandLine;
    std::string kernelName;
    bool now, commandLineNames;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleTable : public testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleTable, TheKernelsConsole) {
    const ConsoleCase& c = GetParam();
    const dev_t device = deviceOf("/dev/null");
    MadeTree tree;
    std::string consoles = c.consoles;
    if (const std::size_t at = consoles.find('@'); at != std::string::npos)
        consoles.replace(at, 1, numberOf(device));
    tree.file("/proc/consoles", consoles);
    tree.file("/proc/cmdline", c.commandLine + "\n");
    const probe::ConsoleFacts facts = probe::readConsole(tree.root, device, c.kernelName);
    EXPECT_EQ(c.now, facts.now);
    EXPECT_EQ(c.commandLineNames, facts.commandLine);
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, ConsoleTable,
    testing::Values(
        ConsoleCase{"listed_now", "tty0                 -WU (EC p  )    4:0\nttyS0                -W- (EC p a)    @\n",
                    "root=/dev/mmcblk0p2 quiet", "ttyS0", true, false},
        ConsoleCase{"on_the_command_line", "tty0                 -WU (EC p  )    4:0\n",
                    "console=tty1 console=ttyS0,115200n8 root=/dev/sda1", "ttyS0", false, true},
        ConsoleCase{"command_line_with_dev", "", "console=/dev/ttyAMA0", "ttyAMA0", false, true},
        ConsoleCase{"another_port", "ttyS10               -W- (EC p a)    4:74\n", "console=ttyS10,115200",
                    "ttyS1", false, false},
        // A pseudo-terminal has no kernel name: no console= names it.
        ConsoleCase{"no_name", "", "console=ttyS0", "", false, false},
        ConsoleCase{"no_console_at_all", "", "", "ttyS0", false, false}),
    [](const testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

struct GroupCase {
    const char* name;
    gid_t group;
    uid_t user;
    std::vector<gid_t> active;
    std::string groupName, userName;
    bool member, isActive;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class GroupTable : public testing::TestWithParam<GroupCase> {};

TEST_P(GroupTable, TheDevicesGroupAndTheUser) {
    const GroupCase& c = GetParam();
    MadeTree tree;
    tree.file("/etc/group", "root:x:0:\ndialout:x:20:alice,bob\nuucp:x:14:\n");
    tree.file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n"
                             "carol:x:1001:20::/home/carol:/bin/sh\n");
    const probe::GroupFacts facts = probe::readGroup(tree.root, c.group, c.user, c.active);
    EXPECT_EQ(c.groupName, facts.group);
    EXPECT_EQ(c.userName, facts.user);
    EXPECT_EQ(c.member, facts.member);
    EXPECT_EQ(c.isActive, facts.active);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, GroupTable,
    testing::Values(GroupCase{"member_logged_in", 20, 1000, {1000, 20}, "dialout", "alice", true, true},
                    GroupCase{"member_not_yet_in_this_login", 20, 1000, {1000}, "dialout", "alice", true, false},
                    GroupCase{"primary_group", 20, 1001, {20}, "dialout", "carol", true, true},
                    GroupCase{"not_a_member", 14, 1000, {1000, 20}, "uucp", "alice", false, false},
                    GroupCase{"unknown_user_and_group", 99, 1002, {1002}, "99", "1002", false, false}),
    [](const testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

// A pseudo-terminal has no RS-485 mode: reading or setting it says so
// instead of failing.
TEST(ProbeRS485Mode, APseudoTerminalIsNotCapable) {
    PtyDevice dev;
    probe::RS485Mode mode;
    EXPECT_EQ(probe::ModeResult::NotCapable, probe::readMode(dev.slave(), mode));
    mode.enabled = mode.rtsOnSend = true;
    EXPECT_EQ(probe::ModeResult::NotCapable, probe::setMode(dev.slave(), mode));
}

// The mode in words, and what of it is a fault for the exchange.
TEST(ProbeRS485Mode, InWords) {
    struct Case {
        probe::RS485Mode mode;
        std::string words;
        bool fault;
    };
    const Case cases[] = {
        {{false, false, false, false, 0, 0}, "off", false},
        {{true, true, false, false, 1, 2},
         "on: RTS high while sending, low after; 1 ms before and 2 ms after sending; the receiver off while sending",
         false},
        {{true, false, true, true, 0, 0},
         "on: RTS low while sending, high after; 0 ms before and 0 ms after sending; the receiver on while sending",
         false},
        {{true, true, true, false, 0, 0},
         "on: RTS high while sending, high after; 0 ms before and 0 ms after sending; the receiver off while sending",
         true},
        {{true, true, false, false, 0, 12},
         "on: RTS high while sending, low after; 0 ms before and 12 ms after sending; the receiver off while sending",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(c.words, probe::describe(c.mode));
        bool fault = !c.fault;
        probe::consequence(c.mode, fault);
        EXPECT_EQ(c.fault, fault);
    }
}

}  // namespace

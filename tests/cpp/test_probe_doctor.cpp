// riraro-probe's doctor on a real pseudo-terminal, reading /dev, /sys,
// /proc and /etc from a tree each case makes: what it says of the kernel's
// console, of other processes on the device, and of the bus it did not
// check.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "doctor.h"
#include "made_tree.h"
#include "pty_device.h"

namespace {

struct DoctorCase {
    const char* name;
    // What the tree holds: /proc/consoles ("@" for the device's number),
    // /proc/cmdline, the device's kernel name, and processes holding it
    // (pid and command name; an empty name: a process that ended).
    std::string consoles, commandLine, kernelName;
    std::vector<std::pair<int, std::string>> holders;
    // Each check's line, as a pattern of the whole line, and the last line.
    std::vector<std::string> lines;
    std::string last;
    int status;
};

void PrintTo(const DoctorCase& c, std::ostream* os) { *os << c.name; }

class DoctorTable : public testing::TestWithParam<DoctorCase> {};

TEST_P(DoctorTable, WhatItSays) {
    const DoctorCase& c = GetParam();
    PtyDevice dev;
    const dev_t device = deviceOf(dev.path());
    MadeTree tree;
    tree.dir("/sys/devices");
    tree.dir("/dev/serial/by-id");
    std::string consoles = c.consoles;
    if (const std::size_t at = consoles.find('@'); at != std::string::npos)
        consoles.replace(at, 1, numberOf(device));
    tree.file("/proc/consoles", consoles);
    tree.file("/proc/cmdline", c.commandLine + "\n");
    if (!c.kernelName.empty())
        tree.file(charLink(device) + "/uevent", "DEVNAME=" + c.kernelName + "\n");
    for (const auto& [pid, name] : c.holders) {
        const std::string process = "/proc/" + std::to_string(pid);
        tree.dir(process);
        if (name.empty())
            continue;
        tree.file(process + "/comm", name + "\n");
        tree.link(process + "/fd/3", dev.path());
    }

    testing::internal::CaptureStdout();
    const int status = probe::doctor(tree.root, dev.path(), {});
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.status, status) << output;
    for (const std::string& line : c.lines)
        EXPECT_TRUE(std::regex_search(output, std::regex("(^|\n)" + line + "\n"))) << line << "\n" << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("\n" + c.last + "\n$"))) << c.last << "\n" << output;
}

const std::string notChecked = "bus: +note +not checked: riraro-probe /dev/pts/\\d+ doctor --bus asks every address "
                               "command 1 at 115 kbit/s \\(about 5 s\\), and names a wrong rate, late answers and "
                               "an echo";

INSTANTIATE_TEST_SUITE_P(
    Trees, DoctorTable,
    testing::Values(
        DoctorCase{"nothing_wrong", "tty0                 -WU (EC p  )    4:0\n", "console=tty0", "", {},
                   {"holders: +ok +no other process has it open", "console: +ok +not the kernel's console", notChecked},
                   "nothing wrong found with the port; the bus was not checked", 0},
        DoctorCase{"console_now", "ttyS0                -W- (EC p a)    @\n", "", "ttyS0", {},
                   {"console: +FAULT ttyS0 is the kernel's console \\(/proc/consoles lists it\\): the kernel writes "
                    "its messages onto the bus.*; fix: take console=ttyS0 off the kernel command line.*"
                    "serial-getty@ttyS0, and reboot"},
                   "1 thing wrong", 1},
        DoctorCase{"console_on_the_command_line", "", "console=ttyS0,115200 quiet", "ttyS0", {},
                   {"console: +FAULT ttyS0 is named the kernel's console by its command line \\(console=ttyS0 in "
                    "/proc/cmdline\\).*"},
                   "1 thing wrong", 1},
        // A process that ended while the doctor looked is no process of
        // another user.
        DoctorCase{"a_process_ended", "", "", "", {{400, ""}},
                   {"holders: +ok +no other process has it open"}, "nothing wrong found with the port; the bus was not checked", 0},
        DoctorCase{"another_holder", "", "", "", {{4711, "cat"}},
                   {"holders: +FAULT also open in cat \\(pid 4711\\); fix: cat: end it, or close the port in it",
                    notChecked},
                   "1 thing wrong", 1}),
    [](const testing::TestParamInfo<DoctorCase>& info) { return std::string(info.param.name); });

}  // namespace

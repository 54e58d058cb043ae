#include "doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "RS485ImplFactory.h"
#include "RS485TTYImpl.h"
#include "SerialFlags.h"
#include "Signal.h"
#include "arguments.h"
#include "readings.h"
#include "rs485mode.h"
#include "scan.h"
#include "stop.h"

namespace probe {
namespace {

enum class Verdict { Ok, Fault, Note };

struct Options {
    bool bus = false;
    long rate = 115;
    int command = 1;
};

// What the checks share: the device as found so far.
struct Context {
    std::string device;
    Options options;
    struct stat info {};
    bool exists = false;
    int fd = -1;  // open for reading and writing, or -1
    bool pty = false;
    int ptyIndex = -1;
    DeviceFacts facts;
    bool othersHold = false;   // processes other than the line's far side have it open
    bool lowLatency = false;   // replies pass within about 1 ms while a link lives
    int faults = 0;
    bool unopenable = false;  // the device's status (3) once all is said
};

// A descriptor closed when it goes.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

void report(Context& c, const char* check, Verdict verdict, const std::string& found, const std::string& fix = "") {
    static const char* const words[] = {"ok", "FAULT", "note"};
    if (verdict == Verdict::Fault)
        ++c.faults;
    std::printf("%-11s %-6s%s%s%s\n", (std::string(check) + ":").c_str(), words[static_cast<int>(verdict)],
                found.c_str(), fix.empty() ? "" : "; fix: ", fix.c_str());
    std::fflush(stdout);
}

// ---- the path ----

struct DriverKind {
    const char* driver;
    const char* what;
};
const DriverKind driverKinds[] = {
    {"ftdi_sio", "a USB serial adapter"}, {"cp210x", "a USB serial adapter"},
    {"ch341", "a USB serial adapter"},    {"pl2303", "a USB serial adapter"},
    {"cdc_acm", "a USB modem-class adapter"},
};

std::string servedBy(const Context& c) {
    if (c.pty)
        return "a pseudo-terminal (no kernel driver: an emulator's or a program's line, not a port)";
    if (c.facts.driver.empty())
        return "no driver found in /sys for it";
    std::string what = c.facts.usb ? "a USB serial adapter" : "the board's own UART";
    for (const DriverKind& kind : driverKinds)
        if (c.facts.driver == kind.driver)
            what = kind.what;
    return "served by " + c.facts.driver + " (" + what + ")";
}

void checkPath(Context& c) {
    if (::stat(c.device.c_str(), &c.info) != 0) {
        c.unopenable = true;
        report(c, "path", Verdict::Fault, c.device + ": " + std::strerror(errno),
               "plug the adapter in and look for its name with ls -l /dev/serial/by-id /dev/ttyUSB* /dev/ttyACM*");
        return;
    }
    c.exists = true;
    if (!S_ISCHR(c.info.st_mode)) {
        c.unopenable = true;
        report(c, "path", Verdict::Fault, c.device + " is not a character device, so not a serial port",
               "give the serial device, e.g. /dev/ttyUSB0 or its /dev/serial/by-id name");
        return;
    }
    const unsigned int deviceMajor = major(c.info.st_rdev);
    c.pty = deviceMajor >= 136 && deviceMajor <= 143;
    if (c.pty)
        c.ptyIndex = static_cast<int>((deviceMajor - 136) * 256 + minor(c.info.st_rdev));
    c.facts = readDevice("", c.info.st_rdev);
    std::string found = c.device + ": " + servedBy(c);
    if (!c.facts.byId.empty() && c.facts.byId != c.device)
        found += "; its stable name is " + c.facts.byId + " (the same adapter whatever it is plugged into)";
    else if (c.facts.byId.empty() && c.facts.usb)
        found += "; no /dev/serial/by-id name for it";
    report(c, "path", Verdict::Ok, found);
}

// ---- permission ----

void checkPermission(Context& c) {
    if (!c.exists || c.unopenable)
        return;
    c.fd = ::open(c.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (c.fd >= 0) {
        if (::isatty(c.fd) != 1) {
            c.unopenable = true;
            report(c, "permission", Verdict::Fault, "opened, but it is not a terminal, so not a serial port",
                   "give the serial device, e.g. /dev/ttyUSB0");
            return;
        }
        report(c, "permission", Verdict::Ok, "opened for reading and writing, a terminal");
        return;
    }
    const int error = errno;
    c.unopenable = true;
    if (error != EACCES && error != EPERM) {
        report(c, "permission", Verdict::Fault, std::string("cannot open it: ") + std::strerror(error),
               error == EBUSY ? "another program holds it for itself: see the holders below" : "");
        return;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))) + 1);
    const int count = ::getgroups(static_cast<int>(groups.size() - 1), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(0, count)));
    groups.push_back(::getegid());
    const GroupFacts g = readGroup("", c.info.st_gid, ::getuid(), groups);
    const std::string found = "permission denied: the device belongs to group " + g.group + ", and " + g.user +
                              (g.member ? " is in it" : " is not in it");
    if (g.member && !g.active)
        report(c, "permission", Verdict::Fault, found + ", but not yet in this login",
               "newgrp " + g.group + " (this shell), or log out and in again");
    else if (!g.member)
        report(c, "permission", Verdict::Fault, found,
               "sudo usermod -aG " + g.group + " " + g.user + ", then log out and in again (or newgrp " + g.group +
                   ")");
    else
        report(c, "permission", Verdict::Fault, found + " and has it: the device's mode refuses the group",
               "ls -l " + c.device + "; a udev rule with MODE=\"0660\" in /etc/udev/rules.d/99-riraro.rules");
}

// ---- other holders ----

struct Keeper {
    const char* name;
    const char* how;
};
const Keeper keepers[] = {
    {"ModemManager", "it probes new serial ports for modems: keep it off with a udev rule "
                     "ENV{ID_MM_DEVICE_IGNORE}=\"1\" for the adapter in /etc/udev/rules.d/99-riraro.rules, "
                     "or sudo systemctl stop ModemManager"},
    {"brltty", "it takes USB serial adapters for braille displays: sudo systemctl mask brltty, or remove it"},
    {"screen", "a terminal session on the port: end it (Ctrl-A k)"},
    {"minicom", "a terminal session on the port: end it (Ctrl-A x)"},
    {"picocom", "a terminal session on the port: end it (Ctrl-A Ctrl-X)"},
};

void checkHolders(Context& c) {
    if (!c.exists)
        return;
    const Holders h = readHolders("", c.info.st_rdev, c.ptyIndex, ::getpid());
    std::string farSide, others, fixes;
    for (const Holder& holder : h.found) {
        std::string& list = holder.farSide ? farSide : others;
        list += (list.empty() ? "" : ", ") + holder.name + " (pid " + std::to_string(holder.pid) + ")";
        if (holder.farSide)
            continue;
        std::string how = "end it, or close the port in it";
        for (const Keeper& keeper : keepers)
            if (holder.name == keeper.name)
                how = keeper.how;
        fixes += (fixes.empty() ? "" : "; ") + holder.name + ": " + how;
    }
    const std::string unseen =
        h.unreadable == 0 ? ""
                          : " (" + std::to_string(h.unreadable) +
                                " processes of other users not looked at: as root the doctor sees them all)";
    const std::string far = farSide.empty() ? "" : "; the line's far side: " + farSide;
    c.othersHold = !others.empty();
    if (others.empty())
        report(c, "holders", Verdict::Ok, "no other process has it open" + far + unseen);
    else
        report(c, "holders", Verdict::Fault, "also open in " + others + far + unseen, fixes);
}

// ---- the latency timer ----

// What a link does about the timer: it sets the port's low-latency flag
// while it lives (SerialFlags), and the driver then hands on what it
// receives within about 1 ms. The doctor sets and clears the flag once to
// see whether the driver takes it, unless another program has the port
// open (it would clear the flag under that program's link).
void checkLatency(Context& c) {
    if (!c.exists)
        return;
    const int timer = c.facts.latencyTimer;
    if (timer < 0) {
        report(c, "latency", Verdict::Ok, "no latency timer (the driver hands on what it receives)");
        return;
    }
    const std::string latency = "the adapter's latency timer is " + std::to_string(timer) + " ms";
    const std::string fix = "echo 1 | sudo tee /sys/bus/usb-serial/devices/" + c.facts.port +
                            "/latency_timer; for good, the udev rule ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
                            "DRIVER==\"" + c.facts.driver +
                            "\", ATTR{latency_timer}=\"1\" in /etc/udev/rules.d/99-riraro.rules";
    const std::string inTime = ": replies reach the host well within the 10 ms wait";
    const std::string holds =
        ": it can hold a reply that long, and a module's reply has 10 ms in all, so some come late";
    const SerialFlags found = c.fd >= 0 ? SerialFlags::read(c.fd) : SerialFlags();
    if (!found.known()) {
        const std::string flag =
            c.fd >= 0 ? ", and the driver has no low-latency flag that riraro could set" : "";
        if (timer <= 2)
            report(c, "latency", Verdict::Ok, latency + inTime);
        else
            report(c, "latency", Verdict::Fault, latency + flag + holds, fix);
        return;
    }
    if (found.lowLatency()) {
        c.lowLatency = true;
        report(c, "latency", Verdict::Ok,
               "the port's low-latency flag is set (by a program that has it open, or by setserial): the driver "
               "hands on replies within about 1 ms (latency_timer reads " + std::to_string(timer) + ")");
        return;
    }
    const std::string does = "; riraro sets the port's low-latency flag while an RS485 object lives";
    if (c.othersHold) {
        report(c, "latency", timer <= 2 ? Verdict::Ok : Verdict::Note,
               latency + does + ", and the driver then hands on replies within about 1 ms "
                                "(not tried here: another program has the port open)");
        return;
    }
    found.lower(c.fd);
    const bool taken = SerialFlags::read(c.fd).lowLatency();
    const int meanwhile = readDevice("", c.info.st_rdev).latencyTimer;
    found.restore(c.fd);
    if (taken) {
        c.lowLatency = true;
        report(c, "latency", Verdict::Ok,
               latency + does + ", and the driver then hands on replies within about 1 ms (tried: latency_timer "
                                "read " + std::to_string(meanwhile) + " with the flag set)");
    } else if (timer <= 2) {
        report(c, "latency", Verdict::Ok, latency + inTime + " (the driver refuses the low-latency flag)");
    } else {
        report(c, "latency", Verdict::Fault,
               latency + holds + "; the driver refuses the low-latency flag that riraro sets", fix);
    }
}

// ---- the kernel's RS-485 mode ----

void checkMode(Context& c) {
    if (c.fd < 0)
        return;
    RS485Mode mode;
    switch (readMode(c.fd, mode)) {
    case ModeResult::NotCapable:
        report(c, "rs485", Verdict::Ok,
               std::string(notCapable) + ": the kernel does not switch the direction here; the adapter or "
                                         "transceiver does it itself");
        return;
    case ModeResult::Failed:
        report(c, "rs485", Verdict::Note, std::string("the mode could not be read: ") + std::strerror(errno));
        return;
    case ModeResult::Done: break;
    }
    bool fault = false;
    const std::string meaning = consequence(mode, fault);
    report(c, "rs485", fault ? Verdict::Fault : Verdict::Ok, describe(mode) + ": " + meaning);
}

// ---- the live check ----

void checkBus(Context& c) {
    if (!c.options.bus || c.unopenable)
        return;
    std::unique_ptr<BaseRS485> link;
    try {
        link.reset(RS485ImplFactory(c.device, static_cast<int>(c.options.rate)).create());
    } catch (const std::exception& e) {
        report(c, "bus", Verdict::Fault, std::string("cannot open it for the scan: ") + e.what());
        return;
    }
    std::vector<Answer> answers;
    int empty = 0, naks = 0, late = 0;
    unsigned int latest = 0;
    const ScanSummary summary =
        scanBus(*link, c.options.command, ::isatty(STDERR_FILENO) == 1, [&](const Answer& a) {
            answers.push_back(a);
            empty += a.kind == Answer::Data && a.bytes.empty();
            naks += (a.kind == Answer::Signal || a.kind == Answer::LateSignal) && a.code == 0x96;
            if (a.kind == Answer::LateData || a.kind == Answer::LateSignal) {
                ++late;
                latest = std::max(latest, a.milliseconds);
            }
        });
    const std::string asked = "command " + std::to_string(c.options.command) + " at " +
                              std::to_string(c.options.rate) + " kbit/s";
    if (summary.asked <= 255) {
        report(c, "bus", Verdict::Note, "interrupted: addresses 0 to " + std::to_string(summary.asked) + " asked");
        return;
    }
    // Every address "answering" with its own request's bytes is no bus of
    // modules: the request came back.
    if (empty > 128) {
        report(c, "bus", Verdict::Fault,
               "each request came back as an echo (" + std::to_string(empty) +
                   " addresses answered with their own request): the adapter or transceiver echoes what it sends",
               "turn the adapter's echo off (a jumper or switch on some), or with the kernel's RS-485 mode leave "
               "out --rx-during-tx");
        return;
    }
    for (const Answer& a : answers)
        std::printf("  %s\n", describe(a, "").c_str());
    const std::string found = std::to_string(summary.found) + " address" + (summary.found == 1 ? "" : "es") +
                              " answered " + asked;
    bool anyFault = false;
    if (summary.found == 0) {
        anyFault = true;
        report(c, "bus", Verdict::Fault, "no address answered " + asked,
               "check the direction switching (rs485 above), the A and B wires, power, and the rate: try "
               "--rate 230, 460 or 921");
    }
    if (naks > 0) {
        anyFault = true;
        report(c, "bus", Verdict::Fault,
               std::to_string(naks) + " address" + (naks == 1 ? "" : "es") +
                   " answered NAK (a broken request): a wrong rate, noise, or a bus without termination",
               "the modules' rate (try --rate 230, 460 or 921), twisted-pair wiring, and 120 ohm at both ends");
    }
    if (late > 0) {
        anyFault = true;
        report(c, "bus", Verdict::Fault,
               std::to_string(late) + " answer" + (late == 1 ? "" : "s") + " came after the 10 ms wait, up to " +
                   std::to_string(latest) + " ms after the request",
               c.facts.latencyTimer > 1 && !c.lowLatency
                   ? "set the adapter's latency timer to 1 (see latency above)"
                   : "set the adapter's latency timer to 1 where it has one (udev rule ATTR{latency_timer}=\"1\"), "
                     "or look at what delays the modules' replies");
    }
    if (!anyFault)
        report(c, "bus", Verdict::Ok, found + ", all in time");
}

Options parseOptions(const std::vector<std::string>& words) {
    Options o;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool valued = word == "--rate" || word == "--command";
        if (valued && i + 1 == words.size())
            throw UsageError(word + " needs a value");
        if (word == "--bus")
            o.bus = true;
        else if (word == "--rate") {
            const std::string& text = words[++i];
            if (!parseNumber(text, o.rate) || o.rate < INT_MIN || o.rate > INT_MAX ||
                RS485TTYImpl::speedFor(static_cast<int>(o.rate)) == 0)
                throw UsageError("--rate is in kbit/s: 115, 230, 460 or 921, not " + text);
        } else if (word == "--command")
            o.command = static_cast<int>(number(words[++i], "--command", 0, 255));
        else
            throw UsageError("doctor takes --bus, --rate RATE and --command ID, not \"" + word + "\"");
    }
    return o;
}

}  // namespace

int doctor(const std::string& device, const std::vector<std::string>& words) {
    Context c;
    c.device = device;
    c.options = parseOptions(words);
    OwnedFd owned;
    checkPath(c);
    checkPermission(c);
    owned.fd = c.fd;
    checkHolders(c);
    checkLatency(c);
    checkMode(c);
    if (c.fd >= 0) {
        ::close(c.fd);  // the scan opens the line on its own
        owned.fd = c.fd = -1;
    }
    stopOnSignals();
    checkBus(c);
    if (c.faults == 0)
        std::printf("nothing wrong found\n");
    else
        std::printf("%d thing%s wrong\n", c.faults, c.faults == 1 ? "" : "s");
    return c.unopenable ? exitDevice : c.faults == 0 ? exitValue : exitSignal;
}

}  // namespace probe

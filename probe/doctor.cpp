/*
 * Examines one serial device step by step, prints a line for each finding and turns the result
 * into an exit status. doctor() parses the options, then passes a single Context through the
 * checks, and each check builds on what earlier ones stored there: the stat result, the open
 * descriptor, the facts from /sys, the other holders and whether low latency works. The order
 * therefore matters, and the descriptor is closed before the bus scan opens the line again.
 * report() does the printing and counts the faults, while flags in the Context make later checks
 * return early when they cannot apply.
 */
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
#include <set>

#include "RS485ImplFactory.h"
#include "RS485TTYImpl.h"
#include "SerialFlags.h"
#include "Signal.h"
#include "arguments.h"
#include "readings.h"
#include "rs485mode.h"
#include "scan.h"
#include "stop.h"
#include "words.h"

namespace probe {
namespace {

// The values index the words table in report(), so both must keep the same order.
enum class Verdict { Ok, Fault, Note };

struct Options {
    bool bus = false;
    long rate = 115;
    int command = 1;
};

// What the checks share: the device as found so far.
struct Context {
    std::string root;  // where /dev, /sys, /proc and /etc are read: "" the running system
    std::string device;
    Options options;
    struct stat info {};
    // Set once stat succeeded. Checks that use info test it first, because a device can exist and
    // still be unopenable.
    bool exists = false;
    int fd = -1;  // open for reading and writing, or -1
    bool pty = false;
    int ptyIndex = -1;
    DeviceFacts facts;
    bool lowLatency = false;   // replies pass within about 1 ms while a link lives
    int faults = 0;
    bool unopenable = false;  // the device's status (3) once all is said
    bool notSerial = false;   // no serial port at all: the checks of a port do not apply
    std::string holders;      // other processes holding the device, "cat (pid 4711)", for the bus check
    std::size_t holderCount = 0;
    bool busChecked = false;  // the scan ran to its end
    bool interrupted = false;  // Ctrl-C ended the scan
};

// A descriptor closed when it goes.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Each Fault adds one to the total, so a check that reports two separate faults counts twice in
// the closing line. The first column is 11 wide because "permission:" is the longest label. The
// flush brings each line out before the next check starts, which matters ahead of a scan lasting
// seconds.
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

// The driver table refines the general USB or on-board wording. A driver that is not in the table
// keeps that wording, so an unlisted USB driver still reads as a USB serial adapter.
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
    // Unlike a failed stat, this leaves exists true, so notSerial is what makes the holder,
    // console and latency checks return.
    if (!S_ISCHR(c.info.st_mode)) {
        c.unopenable = c.notSerial = true;
        report(c, "path", Verdict::Fault, c.device + " is not a character device, so not a serial port",
               "give the serial device, e.g. /dev/ttyUSB0 or its /dev/serial/by-id name");
        return;
    }
    const unsigned int deviceMajor = major(c.info.st_rdev);
    // Linux gives the slave side of pseudo-terminals the majors 136 to 143, with the index running
    // on across them: major 137, minor 4 is index 260, that is /dev/pts/260.
    c.pty = deviceMajor >= 136 && deviceMajor <= 143;
    if (c.pty)
        c.ptyIndex = static_cast<int>((deviceMajor - 136) * 256 + minor(c.info.st_rdev));
    c.facts = readDevice(c.root, c.info.st_rdev);
    std::string found = c.device + ": " + servedBy(c);
    // The stable name is mentioned only when the user gave another one. A missing name is worth a
    // remark only for a USB device.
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
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming the probe's controlling terminal. The descriptor stays in the Context for the
    // latency and mode checks; doctor() closes it.
    c.fd = ::open(c.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (c.fd >= 0) {
        // The descriptor is left open on this path. notSerial keeps later checks from using it,
        // and doctor() still closes it.
        if (::isatty(c.fd) != 1) {
            c.unopenable = c.notSerial = true;
            report(c, "permission", Verdict::Fault, "opened, but it is not a terminal, so not a serial port",
                   "give the serial device, e.g. /dev/ttyUSB0");
            return;
        }
        report(c, "permission", Verdict::Ok, "opened for reading and writing, a terminal");
        return;
    }
    // Saved at once, because later library calls may change errno.
    const int error = errno;
    c.unopenable = true;
    if (error != EACCES && error != EPERM) {
        // For EBUSY the text points at the holders line. This works because checkHolders() runs
        // after a failed open too: it looks at exists and notSerial, not at unopenable.
        report(c, "permission", Verdict::Fault, std::string("cannot open it: ") + std::strerror(error),
               error == EBUSY ? "another program holds it for itself: see the holders below" : "");
        return;
    }
    // The first getgroups call only asks for the count. The extra element keeps the vector from
    // being empty, and it is left out of the size given to the second call. A failure of either
    // call counts as no groups.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))) + 1);
    const int count = ::getgroups(static_cast<int>(groups.size() - 1), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(0, count)));
    // POSIX leaves open whether getgroups includes the effective group, so it is added by hand; a
    // duplicate does no harm to a membership test.
    groups.push_back(::getegid());
    const GroupFacts g = readGroup(c.root, c.info.st_gid, ::getuid(), groups);
    const std::string found = "permission denied: the device belongs to group " + g.group + ", and " + g.user +
                              (g.member ? " is in it" : " is not in it");
    // Three causes need three different remedies: the user is in the group but this login does not
    // have it yet, the user is not in the group, or the group is in force and the device's mode
    // still refuses it.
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
// Looked up by exact process name in checkHolders(). A program not listed here gets the general
// advice to end it or close the port.
const Keeper keepers[] = {
    {"ModemManager", "it probes new serial ports for modems: keep it off with a udev rule "
                     "ENV{ID_MM_DEVICE_IGNORE}=\"1\" for the adapter in /etc/udev/rules.d/99-riraro.rules, "
                     "or sudo systemctl stop ModemManager"},
    {"brltty", "it takes USB serial adapters for braille displays: sudo systemctl mask brltty, or remove it"},
    {"screen", "a terminal session on the port: end it (Ctrl-A k)"},
    {"minicom", "a terminal session on the port: end it (Ctrl-A x)"},
    {"picocom", "a terminal session on the port: end it (Ctrl-A Ctrl-X)"},
};

// Sorts the processes that have the device open into two lists. Those on the far side of a
// pseudo-terminal belong to the line itself and are only mentioned; the others compete for replies
// and make the fault. holders and holderCount cover the second group alone. checkLatency() and
// checkBus() read them, so this has to run before both.
void checkHolders(Context& c) {
    if (!c.exists || c.notSerial)
        return;
    const Holders h = readHolders(c.root, c.info.st_rdev, c.ptyIndex, ::getpid());
    std::string farSide, others, fixes;
    for (const Holder& holder : h.found) {
        std::string& list = holder.farSide ? farSide : others;
        list += (list.empty() ? "" : ", ") + holder.name + " (pid " + std::to_string(holder.pid) + ")";
        if (holder.farSide)
            continue;
        ++c.holderCount;
        std::string how = "end it, or close the port in it";
        for (const Keeper& keeper : keepers)
            if (holder.name == keeper.name)
                how = keeper.how;
        fixes += (fixes.empty() ? "" : "; ") + holder.name + ": " + how;
    }
    c.holders = others;
    // Processes that could not be looked at do not change the verdict. The remark after the text
    // tells the user how complete the answer is.
    const std::string unseen =
        h.unreadable == 0 ? ""
        : h.unreadable == 1
            ? " (1 process of another user not looked at: as root the doctor sees them all)"
            : " (" + std::to_string(h.unreadable) +
                  " processes of other users not looked at: as root the doctor sees them all)";
    const std::string far = farSide.empty() ? "" : "; the line's far side: " + farSide;
    if (others.empty())
        report(c, "holders", Verdict::Ok, "no other process has it open" + far + unseen);
    else
        report(c, "holders", Verdict::Fault, "also open in " + others + far + unseen, fixes);
}

// ---- the kernel's console ----

void checkConsole(Context& c) {
    if (!c.exists || c.notSerial)
        return;
    // Without a name from /sys the last part of the path serves: "/dev/ttyS0" gives "ttyS0". For a
    // path with no slash rfind returns npos, npos + 1 wraps to 0, and the whole text is kept.
    const std::string name = c.facts.name.empty() ? c.device.substr(c.device.rfind('/') + 1) : c.facts.name;
    const ConsoleFacts console = readConsole(c.root, c.info.st_rdev, name);
    if (!console.now && !console.commandLine) {
        report(c, "console", Verdict::Ok, "not the kernel's console");
        return;
    }
    // Being listed now takes precedence in the wording when both signs are present. Either one
    // alone is already a fault.
    const std::string which = console.now ? "the kernel's console (/proc/consoles lists it)"
                                          : "named the kernel's console by its command line (console=" + name +
                                                " in /proc/cmdline)";
    report(c, "console", Verdict::Fault,
           name + " is " + which +
               ": the kernel writes its messages onto the bus, and a login prompt on it (serial-getty) would read "
               "the requests and answer them",
           "take console=" + name +
               " off the kernel command line (cmdline.txt in a Raspberry Pi's boot partition, GRUB_CMDLINE_LINUX "
               "in /etc/default/grub, then sudo update-grub), sudo systemctl disable --now serial-getty@" + name +
               ", and reboot");
}

// ---- the latency timer ----

// What a link does about the timer: it sets the port's low-latency flag
// while it lives (SerialFlags), and the driver then hands on what it
// receives within about 1 ms. The doctor sets and clears the flag once to
// see whether the driver takes it, unless another program has the port
// open (it would clear the flag under that program's link).
void checkLatency(Context& c) {
    // The cases run from the least to the most intrusive: no timer, flag unreadable, flag already
    // set, port shared with another program, and last the trial that changes the flag for a
    // moment. Only the flag found set and a successful trial set c.lowLatency, which checkBus()
    // uses to decide whether late answers can be blamed on the timer.
    if (!c.exists || c.notSerial)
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
        // This branch is also meant for a port that was not opened. The driver is said to lack the
        // flag only when there was a descriptor to ask through.
        const std::string flag =
            c.fd >= 0 ? ", and the driver has no low-latency flag that riraro could set" : "";
        // The timer has to be small against the 10 ms a reply may take: with 2 ms most of the wait
        // is left, while 16 ms can outlast it altogether.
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
    // The flag belongs to the port, not to one descriptor, so a trial would disturb the other
    // program. c.lowLatency stays false because nothing was proved, and a larger timer gives a
    // note rather than a fault.
    if (c.holderCount != 0) {
        report(c, "latency", timer <= 2 ? Verdict::Ok : Verdict::Note,
               latency + does + ", and the driver then hands on replies within about 1 ms "
                                "(not tried here: another program has the port open)");
        return;
    }
    // The order is fixed: set the flag, read it back to see whether the driver kept it, read the
    // timer again while the flag is in force, then restore what was found. Reading the timer after
    // restore() would show the old state, and every path below comes after the restore.
    found.lower(c.fd);
    const bool taken = SerialFlags::read(c.fd).lowLatency();
    const int meanwhile = readDevice(c.root, c.info.st_rdev).latencyTimer;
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
    if (c.fd < 0 || c.notSerial)
        return;
    RS485Mode mode;
    switch (readMode(c.fd, mode)) {
    case ModeResult::NotCapable:
        report(c, "rs485", Verdict::Ok, std::string(notCapable) + ": " + notCapableMeaning);
        return;
    case ModeResult::Failed:
        // errno still has to be the one left by readMode(), so nothing may be called between the
        // two.
        report(c, "rs485", Verdict::Note, std::string("the mode could not be read: ") + std::strerror(errno));
        return;
    case ModeResult::Done: break;
    }
    bool fault = false;
    // consequence() fills in fault as well as returning the text. It needs its own statement,
    // because the order in which a call's arguments are evaluated is not fixed and report() might
    // otherwise be given the old value.
    const std::string meaning = consequence(mode, fault);
    report(c, "rs485", fault ? Verdict::Fault : Verdict::Ok, describe(mode) + ": " + meaning);
}

// ---- the live check ----

const long rates[] = {115, 230, 460, 921};

// "115, 460 or 921" (`last` " or "), "5, 6 and 9" (" and ").
std::string listed(const std::vector<long>& list, const char* last = " or ") {
    std::string text;
    // The last separator applies only from the second item on: one item is printed alone, two are
    // joined by `last`, and commas appear from three.
    for (std::size_t i = 0; i < list.size(); ++i)
        text += (i == 0 ? "" : i + 1 == list.size() ? last : ", ") + std::to_string(list[i]);
    return text;
}

// The rates the line could run at but this one: 115 for --rate 230.
std::vector<long> otherRates(long rate) {
    std::vector<long> others;
    // Compared by resulting line speed rather than by number, so a rate that maps to the current
    // speed is left out however it was written.
    for (long other : rates)
        if (RS485TTYImpl::speedFor(static_cast<int>(other)) != RS485TTYImpl::speedFor(static_cast<int>(rate)))
            others.push_back(other);
    return others;
}

// The first other rate at which one of `addresses` answers `command`
// with anything but NAK, or 0 when none does.
long rateThatAnswers(const Context& c, const std::vector<unsigned int>& addresses) {
    // Each round opens its own link and destroys it before the next rate is opened, so the caller
    // must have closed its link too. At most three addresses are tried per rate, which bounds the
    // time even when the whole bus answered NAK.
    for (long rate : otherRates(c.options.rate)) {
        std::unique_ptr<BaseRS485> link;
        try {
            link.reset(RS485ImplFactory(c.device, static_cast<int>(rate)).create());
        } catch (const std::exception&) {
            return 0;
        }
        for (std::size_t i = 0; i < addresses.size() && i < 3 && !stopRequested; ++i) {
            const unsigned char request[] = {static_cast<unsigned char>(addresses[i]),
                                             static_cast<unsigned char>(c.options.command)};
            // The failure counter is noted first because the result value alone does not settle
            // it: noAnswer counts as silence only when the counter moved during this transaction.
            const std::uint32_t failures = link->failures;
            int result = 0;
            try {
                result = link->transaction(request, 2, link->reply, BaseRS485::bufferSize);
            } catch (const BaseRS485::ErrInterrupted&) {
                return 0;
            }
            const bool silent = result == noAnswer && link->failures != failures;
            const Answer::Kind kind = replyKind(result);
            // A NAK here means the request arrived broken at this rate as well. Data or another
            // signal code shows that the module understood it, so one such answer settles the
            // rate.
            if (!silent && (kind == Answer::Data || (kind == Answer::Signal && result != nakCode)))
                return rate;
        }
    }
    return 0;
}

// "address 6", "addresses 6, 7 and 9", or beyond five "12 addresses".
std::string addressList(const std::set<unsigned int>& addresses) {
    // The set is already sorted and free of duplicates, so the addresses come out ascending.
    // Callers pass at least one address; an empty set would leave a dangling "addresses ".
    const std::vector<long> list(addresses.begin(), addresses.end());
    if (list.size() > 5)
        return std::to_string(list.size()) + " addresses";
    return (list.size() == 1 ? "address " : "addresses ") + listed(list, " and ");
}

// Scans all 256 addresses once, collects the answers and then draws conclusions. An unfinished
// scan or an echoing line ends the check early, since the counts would mislead. After that NAKs,
// double answers and late answers are judged independently, so one scan can report several faults.
// The plain good result is printed only when none of them applied.
void checkBus(Context& c) {
    if (c.unopenable)
        return;
    if (!c.options.bus) {
        report(c, "bus", Verdict::Note,
               "not checked: riraro-probe " + c.device +
                   " doctor --bus asks every address command 1 at 115 kbit/s (about 5 s), and names a wrong "
                   "rate, late answers and an echo");
        return;
    }
    std::unique_ptr<BaseRS485> link;
    try {
        link.reset(RS485ImplFactory(c.device, static_cast<int>(c.options.rate)).create());
    } catch (const std::exception& e) {
        // This counts as a fault but leaves unopenable alone, so the exit status is 1 and not the
        // device status 3: the earlier checks did open the device.
        report(c, "bus", Verdict::Fault, std::string("cannot open it for the scan: ") + e.what());
        return;
    }
    std::vector<Answer> answers;
    int empty = 0, late = 0, twice = 0;
    std::vector<unsigned int> nakked;
    std::set<unsigned int> inTime, lateAddresses;
    unsigned int latest = 0;
    const ScanSummary summary =
        scanBus(*link, c.options.command, ::isatty(STDERR_FILENO) == 1, [&](const Answer& a) {
            answers.push_back(a);
            twice += a.kind == Answer::Twice;
            // An answer that carries data of no length is what the echo test below counts. One
            // module may well answer like that; more than half of all addresses will not.
            empty += a.kind == Answer::Data && a.bytes.empty();
            // Late NAKs are included: the answer says the same about the rate whenever it arrives.
            if ((a.kind == Answer::Signal || a.kind == Answer::LateSignal) && a.code == nakCode)
                nakked.push_back(a.address);
            if (a.kind == Answer::LateData || a.kind == Answer::LateSignal) {
                ++late;
                lateAddresses.insert(a.address);
                latest = std::max(latest, a.milliseconds);
            } else {
                // Takes every kind that is not late, Twice among them. An address can end up in
                // both sets, which is sorted out before the late answers are judged.
                inTime.insert(a.address);
            }
        });
    // The line is closed here because rateThatAnswers() opens the same device again at other
    // rates.
    link.reset();
    const std::string asked = "command " + std::to_string(c.options.command) + " at " +
                              std::to_string(c.options.rate) + " kbit/s";
    // Another process on the device reads what it can of the replies: a
    // module whose reply it took is missing from the scan.
    const std::string taken =
        c.holders.empty()
            ? ""
            : "; " + c.holders + (c.holderCount == 1 ? " also has" : " also have") +
                  " the device open (see holders) and may have taken replies, so a module can be missing here: end " +
                  (c.holderCount == 1 ? "it" : "them") + " and run the doctor again";
    // A full scan asks 256 addresses, 0 to 255, so a smaller count means it was stopped. With
    // asked at 10 the text reads "addresses 0 to 9 asked". What was heard is still listed, but no
    // fault is derived from part of a bus.
    if (summary.asked <= 255) {
        c.interrupted = true;
        for (const Answer& a : answers)
            std::printf("  %s\n", describe(a, "").c_str());
        report(c, "bus", Verdict::Note,
               (summary.asked == 0 ? std::string("interrupted before any address was asked")
                                   : "interrupted: addresses 0 to " + std::to_string(summary.asked - 1) +
                                         " asked, " + std::to_string(summary.found) + " answered " + asked) +
                   taken);
        return;
    }
    c.busChecked = true;
    // Every address "answering" with its own request's bytes is no bus of
    // modules: the request came back.
    if (empty > 128) {
        // More than 128 is over half of the 256 addresses. The list of answers is skipped in this
        // case, as it would only repeat the requests.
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
    // Kept apart from c.faults, which may already hold faults from earlier checks and so cannot
    // tell whether the bus itself did well.
    bool anyFault = false;
    if (summary.found == 0) {
        anyFault = true;
        report(c, "bus", Verdict::Fault, "no address answered " + asked + taken,
               "check the direction switching (rs485 above), the A and B wires, power, and the rate: try --rate " +
                   listed(otherRates(c.options.rate)));
    }
    if (!nakked.empty()) {
        anyFault = true;
        const std::size_t naks = nakked.size();
        const std::string nak = std::to_string(naks) + " address" + (naks == 1 ? "" : "es") +
                                " answered NAK (a broken request) at " + std::to_string(c.options.rate) + " kbit/s";
        const long right = rateThatAnswers(c, nakked);
        // Tested before the result, because an interrupted search returns 0 as well, and that must
        // not be read as "no other rate works".
        if (stopRequested)
            report(c, "bus", Verdict::Fault, nak + " (interrupted before the other rates were tried)" + taken,
                   "the modules' rate: try --rate " + listed(otherRates(c.options.rate)));
        else if (right != 0)
            report(c, "bus", Verdict::Fault,
                   nak + ", and at " + std::to_string(right) + " kbit/s " + (naks == 1 ? "it answers" : "they answer") +
                       ": the modules run at " + std::to_string(right) + taken,
                   "open the line at " + std::to_string(right) + " (RS485(device, " + std::to_string(right) +
                       "), riraro-probe DEVICE " + std::to_string(right) + " ...), or set the modules to " +
                       std::to_string(c.options.rate));
        else
            report(c, "bus", Verdict::Fault,
                   nak + ", and at the other rates too: noise, or a bus without termination" + taken,
                   "twisted-pair wiring, 120 ohm at both ends of the bus, and a common ground");
    }
    if (twice > 0) {
        anyFault = true;
        report(c, "bus", Verdict::Fault,
               std::to_string(twice) + " address" + (twice == 1 ? "" : "es") +
                   " answered twice: two modules at one address, or a module that answers twice (a repeater, "
                   "a second segment that echoes)",
               "give each module an address of its own, or find what repeats its answers");
    }
    if (late > 0) {
        anyFault = true;
        const std::string came = std::to_string(late) + " answer" + (late == 1 ? "" : "s") +
                                 " came after the 10 ms wait, up to " + lateness(latest);
        // Addresses that answered only in time: with 5, 6 and 7 in time and 6 also late, 5 and 7
        // remain. They serve as the comparison that tells a slow module from a slow line.
        std::set<unsigned int> ontime;
        for (unsigned int address : inTime)
            if (lateAddresses.count(address) == 0)
                ontime.insert(address);
        // The adapter is blamed first, but only if its timer exceeds 1 ms and checkLatency() did
        // not find the low-latency flag working. With a 16 ms timer and the flag accepted, the
        // search moves on to the modules and then to whatever lies between them and the host.
        if (c.facts.latencyTimer > 1 && !c.lowLatency)
            report(c, "bus", Verdict::Fault, came + taken, "set the adapter's latency timer to 1 (see latency above)");
        else if (!ontime.empty())
            // The line hands every module's replies on alike: one module
            // late beside others in time is slow itself.
            report(c, "bus", Verdict::Fault,
                   addressList(lateAddresses) + " answered after the 10 ms wait, up to " + lateness(latest) +
                       ", while " + addressList(ontime) + " answered in time: " +
                       (lateAddresses.size() == 1 ? "that module is" : "those modules are") +
                       " slow to answer, not the line or the adapter" + taken,
                   lateAddresses.size() == 1
                       ? "look at what delays that module's answer (its own work before it replies, a repeater or "
                         "gateway in front of it); until then its calls end in DSC: retry them"
                       : "look at what delays those modules' answers (their own work before they reply, a repeater or "
                         "gateway in front of them); until then their calls end in DSC: retry them");
        else
            report(c, "bus", Verdict::Fault, came + taken,
                   "set the adapter's latency timer to 1 where it has one (udev rule ATTR{latency_timer}=\"1\"), "
                   "or look at what delays the modules' replies (a network bridge or serial server)");
    }
    // With another process on the device even a good scan is only a note, since that process may
    // have taken replies.
    if (!anyFault)
        report(c, "bus", c.holders.empty() ? Verdict::Ok : Verdict::Note, found + ", all in time" + taken);
}

Options parseOptions(const std::vector<std::string>& words) {
    Options o;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool valued = word == "--rate" || word == "--command";
        // This test is what makes the ++i in the branches below stay inside the vector. The word
        // after such an option is taken as its value whatever it looks like: "--rate --bus" fails
        // because "--bus" is no number. An option given twice keeps its last value.
        if (valued && i + 1 == words.size())
            throw UsageError(word + " needs a value");
        if (word == "--bus")
            o.bus = true;
        else if (word == "--rate") {
            const std::string& text = words[++i];
            // The range is tested before the casts, so a long that does not fit an int never
            // reaches speedFor(). A speed of 0 marks a rate that is not supported.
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

int doctor(const std::string& root, const std::string& device, const std::vector<std::string>& words) {
    Context c;
    c.root = root;
    c.device = device;
    // Comes before the first check, so a usage error is thrown while the device is still
    // untouched.
    c.options = parseOptions(words);
    OwnedFd owned;
    checkPath(c);
    checkPermission(c);
    // From here on the descriptor is closed even if one of the next checks throws.
    owned.fd = c.fd;
    checkHolders(c);
    checkConsole(c);
    checkLatency(c);
    checkMode(c);
    if (c.fd >= 0) {
        ::close(c.fd);  // the scan opens the line on its own
        // Both copies are reset together; otherwise the destructor would close the number a second
        // time, when it may already belong to another open file.
        owned.fd = c.fd = -1;
    }
    // Has to precede the scan, because stopRequested is what ends the search over the other rates
    // after Ctrl-C.
    stopOnSignals();
    checkBus(c);
    const std::string wrong = std::to_string(c.faults) + " thing" + (c.faults == 1 ? "" : "s") + " wrong";
    // Interruption is handled first, so that a run without faults does not claim a clean result
    // for a bus it only partly asked. The same holds for the status below: an interrupted run ends
    // with 1 even when no fault was counted.
    if (c.interrupted)
        std::printf("%s before the bus check was interrupted\n", c.faults == 0 ? "nothing wrong found" : wrong.c_str());
    else if (c.faults > 0)
        std::printf("%s\n", wrong.c_str());
    else if (!c.busChecked)
        std::printf("nothing wrong found with the port; the bus was not checked\n");
    else
        std::printf("nothing wrong found\n");
    // Takes precedence over the fault count, which is above zero here too: a script can tell a
    // device that cannot be used (3) from a usable one with faults (1). Notes do not affect the
    // status.
    if (c.unopenable)
        return exitDevice;
    return c.faults == 0 && !c.interrupted ? exitValue : exitSignal;
}

// The empty root makes the checks read the running system; another root lets them read a prepared
// tree instead.
int doctor(const std::string& device, const std::vector<std::string>& words) { return doctor("", device, words); }

}  // namespace probe

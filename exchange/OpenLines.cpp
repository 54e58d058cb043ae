#include "OpenLines.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#ifndef TIOCGDEV
#define TIOCGDEV _IOR('T', 0x32, unsigned int)
#endif

namespace {

using Clock = LineMemory::Clock;

struct Entry {
    pid_t owner;  // the process that counted these links
    unsigned int links;
    termios original;
    SerialFlags flags;  // found beside `original`
    timespec made;
    Clock::time_point released;  // when the last link went (links == 0)
    std::shared_ptr<LineMemory> memory;
};

// Never destroyed: a link that outlives static destruction (a global in a
// C++ program) can still count itself out.
std::mutex& guard() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::map<dev_t, Entry>& entries() {
    static auto* lines = new std::map<dev_t, Entry>;
    return *lines;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Pseudo-terminal slaves: majors 136 to 143, /dev/pts/<index>.
constexpr unsigned int ptsMajorFirst = 136, ptsMajorLast = 143;

}  // namespace

OpenLines::Hold::Hold() : lock(guard()) {}

OpenLines::Identity OpenLines::identify(int fd) {
    Identity line;
    struct stat status;
    if (::fstat(fd, &status) < 0)
        return line;
    line.device = status.st_rdev;
    line.made = status.st_ctim;
    // /dev/tty and /dev/console stand for another terminal: the kernel names
    // it, in its own encoding of device numbers.
    unsigned int real = 0;
    if (::ioctl(fd, TIOCGDEV, &real) == 0) {
        const dev_t device = makedev((real & 0xfff00u) >> 8, (real & 0xffu) | ((real >> 12) & 0xfff00u));
        if (device != line.device) {
            line.device = device;
            line.made = {};
            const unsigned int kind = major(device);
            if (kind >= ptsMajorFirst && kind <= ptsMajorLast) {
                const unsigned int index = (kind - ptsMajorFirst) * 256 + minor(device);
                const std::string node = "/dev/pts/" + std::to_string(index);
                struct stat pts;
                if (::stat(node.c_str(), &pts) == 0 && pts.st_rdev == device)
                    line.made = pts.st_ctim;
            }
        }
    }
    return line;
}

std::shared_ptr<LineMemory> OpenLines::attach(const Hold&, const Identity& line, const termios& found,
                                              const SerialFlags& flags) {
    const pid_t self = ::getpid();
    const auto now = Clock::now();
    // Memories of devices whose last link went long ago are of no more use.
    for (auto it = entries().begin(); it != entries().end();) {
        const Entry& e = it->second;
        if (e.owner == self && e.links == 0 && now - e.released > LineMemory::rememberedFor)
            it = entries().erase(it);
        else
            ++it;
    }

    const auto at = entries().find(line.device);
    if (at != entries().end() && at->second.owner == self && at->second.links > 0) {
        ++at->second.links;
        return at->second.memory;
    }
    Entry entry{self, 1, found, flags, line.made, now, nullptr};
    const bool known = at != entries().end() && sameTime(at->second.made, line.made) &&
                       (at->second.links > 0 || now - at->second.released <= LineMemory::rememberedFor);
    if (known) {
        Entry& old = at->second;
        if (old.owner == self) {
            // The last link went a moment ago: the same memory goes on.
            entry.memory = old.memory;
        } else {
            // Inherited from the parent process (whose links may still use
            // their copy here): this process goes on from a copy.
            entry.memory = std::make_shared<LineMemory>();
            entry.memory->copyFrom(*old.memory);
        }
    } else {
        entry.memory = std::make_shared<LineMemory>();
    }
    if (at != entries().end())
        at->second = entry;
    else
        entries().emplace(line.device, entry);
    return entry.memory;
}

bool OpenLines::detach(const Hold&, dev_t device, termios& restore, SerialFlags& flags) {
    const auto at = entries().find(device);
    if (at == entries().end() || at->second.owner != ::getpid() || at->second.links == 0)
        return false;
    if (--at->second.links > 0)
        return false;
    restore = at->second.original;
    flags = at->second.flags;
    at->second.released = Clock::now();
    return true;
}

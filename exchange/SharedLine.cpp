#include "SharedLine.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef TIOCGDEV
#define TIOCGDEV _IOR('T', 0x32, unsigned int)
#endif

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Pseudo-terminal slaves: majors 136 to 143, /dev/pts/<index>.
constexpr unsigned int ptsMajorFirst = 136, ptsMajorLast = 143;

// Line settings as the block keeps them: the same fields for every C
// library and processor.
struct Settings {
    std::uint32_t iflag, oflag, cflag, lflag;
    std::uint32_t ispeed, ospeed;
    std::uint8_t line;
    std::uint8_t cc[32];
    // The port's low-latency flag as found: whether its driver answered,
    // and whether it was set (SerialFlags).
    std::uint8_t flagsKnown, lowLatency;
    std::uint8_t unused;
    std::uint32_t check;  // of the fields above; 0 when none are kept
};

static_assert(NCCS <= 32, "the block keeps at most 32 control characters");

std::uint32_t checkOf(const Settings& s) {
    // FNV-1a over the fields before `check`, never 0.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < offsetof(Settings, check); ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash == 0 ? 1 : hash;
}

// Whether the block holds settings, whole: none were kept, or a process
// that ended while writing them left them torn.
bool kept(const Settings& s) { return s.check != 0 && s.check == checkOf(s); }

Settings keep(const termios& t, const SerialFlags& flags) {
    Settings s{};
    s.flagsKnown = flags.known();
    s.lowLatency = flags.lowLatency();
    s.iflag = t.c_iflag;
    s.oflag = t.c_oflag;
    s.cflag = t.c_cflag;
    s.lflag = t.c_lflag;
    s.ispeed = static_cast<std::uint32_t>(cfgetispeed(&t));
    s.ospeed = static_cast<std::uint32_t>(cfgetospeed(&t));
    s.line = static_cast<std::uint8_t>(t.c_line);
    std::memcpy(s.cc, t.c_cc, NCCS);
    s.check = checkOf(s);
    return s;
}

termios settingsOf(const Settings& s) {
    termios t{};
    t.c_iflag = s.iflag;
    t.c_oflag = s.oflag;
    t.c_cflag = s.cflag;
    t.c_lflag = s.lflag;
    t.c_line = static_cast<decltype(t.c_line)>(s.line);
    std::memcpy(t.c_cc, s.cc, NCCS);
    cfsetispeed(&t, static_cast<speed_t>(s.ispeed));
    cfsetospeed(&t, static_cast<speed_t>(s.ospeed));
    return t;
}

constexpr std::uint32_t magic = 0x72697231;  // "rir1"
constexpr unsigned int layoutVersion = 1;
constexpr unsigned int holderSlots = 64;
// How long a slot kept for a forked child waits for it.
constexpr std::uint32_t forkPatienceMs = 2000;

std::uint32_t millisecondNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec) * 1000u + static_cast<std::uint32_t>(now.tv_nsec / 1000000);
}

std::int64_t madeNanoseconds(const SharedLine::Identity& line) {
    return static_cast<std::int64_t>(line.made.tv_sec) * 1000000000 + line.made.tv_nsec;
}

}  // namespace

struct SharedLine::Block {
    // Set once the rest is laid out for the device below; any other value
    // lays it out again.
    std::uint32_t magic;
    std::uint32_t size;
    std::uint64_t device;
    std::int64_t made;  // nanoseconds
    // The links that hold the line: process and descriptor, pid 0 free. A
    // negative pid is a slot kept for a child its process is forking, with
    // the millisecond it was kept (`since`) and which fork of that process
    // it is for (`ticket`), until the child takes it.
    struct Holder {
        std::atomic<std::int32_t> pid;
        std::atomic<std::int32_t> fd;
        std::atomic<std::uint32_t> since;
        std::atomic<std::uint32_t> ticket;
    } holders[holderSlots];
    // The settings from before the first of them (check 0: none).
    Settings original;
    std::uint32_t reserved;
    LineMemory::State memory;
};

// Processes of different builds (a 32-bit ARM one under emulation beside a
// native one) map the same block: its layout is the same everywhere.
static_assert(sizeof(SharedLine::Block) == 263872, "the shared block's layout differs on this platform");

namespace {

// The block's name: its layout (a version and its size: builds with another
// layout use blocks of their own), the user, the device.
std::string blockName(const SharedLine::Identity& line) {
    char name[80];
    std::snprintf(name, sizeof name, "riraro-%u.%zu-u%lu-d%u.%u", layoutVersion, sizeof(SharedLine::Block),
                  static_cast<unsigned long>(::geteuid()), static_cast<unsigned int>(major(line.device)),
                  static_cast<unsigned int>(minor(line.device)));
    return name;
}

}  // namespace

SharedLine::Identity SharedLine::identify(int fd) {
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

SharedLine::SharedLine(const Identity& line)
    : identity(line),
      block(blockName(line).c_str(), sizeof(Block)),
      data(*static_cast<Block*>(block.data())),
      lineMemory(data.memory) {
    const SharedBlock::Lock lock(block);
    const auto device = static_cast<std::uint64_t>(line.device);
    if (data.magic == magic && data.size == sizeof(Block) && data.device == device &&
        data.made == madeNanoseconds(line))
        return;
    // New, damaged, or made for a device node that is gone (a pseudo-terminal
    // that reuses a number is another line): laid out afresh.
    data.magic = 0;
    for (auto& holder : data.holders) {
        holder.pid.store(0, relaxed);
        holder.fd.store(0, relaxed);
    }
    data.original = Settings{};
    LineMemory::clear(data.memory);
    data.size = sizeof(Block);
    data.device = device;
    data.made = madeNanoseconds(line);
    std::atomic_thread_fence(std::memory_order_release);
    data.magic = magic;
}

bool SharedLine::sameNode(const Identity& line) const {
    return line.device == identity.device && madeNanoseconds(line) == madeNanoseconds(identity);
}

bool SharedLine::holds(pid_t pid, int fd) const {
    if (pid <= 0 || fd < 0)
        return false;
    if (pid == ::getpid())
        return identify(fd).device == identity.device;
    if (::kill(pid, 0) < 0 && errno == ESRCH)
        return false;
    // The process lives: its descriptor must still reach the device (after
    // an exec it is closed; a process that took the number over has its own).
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
    struct stat status;
    if (::stat(path, &status) == 0)
        return S_ISCHR(status.st_mode) &&
               (status.st_rdev == identity.device || status.st_rdev == makedev(5, 0) || status.st_rdev == makedev(5, 1));
    // Without /proc nothing more can be told: a live process holds.
    return errno != ENOENT || ::access("/proc/self/fd", F_OK) != 0;
}

void SharedLine::prune() {
    const std::uint32_t now = millisecondNow();
    for (auto& holder : data.holders) {
        const std::int32_t pid = holder.pid.load(relaxed);
        if (pid == 0)
            continue;
        // A slot kept for a child counts while its parent lives, for as long
        // as a child takes to start; a fork that failed leaves it behind.
        const bool kept = pid < 0 ? now - holder.since.load(relaxed) < forkPatienceMs && ::kill(-pid, 0) == 0
                                  : holds(pid, holder.fd.load(relaxed));
        if (!kept)
            holder.pid.store(0, relaxed);
    }
}

void SharedLine::hold(pid_t pid, int fd, const termios& found, const SerialFlags& flags) {
    const SharedBlock::Lock lock(block);
    prune();
    if (!anyHolder() || !kept(data.original))
        data.original = keep(found, flags);
    // Every slot taken (64 links at once): this one is not counted, and the
    // line's settings may go back while it still uses it.
    claim(pid, fd, 0, 0);
}

bool SharedLine::release(pid_t pid, int fd, const termios& own, termios& restore, SerialFlags& flags) {
    const SharedBlock::Lock lock(block);
    for (auto& holder : data.holders) {
        if (holder.pid.load(relaxed) == pid && holder.fd.load(relaxed) == fd) {
            holder.pid.store(0, relaxed);
            break;
        }
    }
    prune();
    if (anyHolder())
        return false;
    const bool trusted = kept(data.original);
    restore = trusted ? settingsOf(data.original) : own;
    flags = trusted ? SerialFlags::found(data.original.flagsKnown != 0, data.original.lowLatency != 0) : SerialFlags();
    data.original = Settings{};
    return true;
}

void SharedLine::forking(pid_t parent, std::uint32_t ticket) {
    const SharedBlock::Lock lock(block);
    const std::uint32_t now = millisecondNow();
    for (auto& from : data.holders)
        if (from.pid.load(relaxed) == parent)
            claim(-parent, from.fd.load(relaxed), now, ticket);
}

void SharedLine::inherit(pid_t parent, std::uint32_t ticket, pid_t child) {
    const SharedBlock::Lock lock(block);
    for (auto& kept : data.holders) {
        std::int32_t marked = -parent;
        if (kept.ticket.load(relaxed) == ticket)
            kept.pid.compare_exchange_strong(marked, child, relaxed);
    }
}

bool SharedLine::anyHolder() const {
    for (const auto& holder : data.holders)
        if (holder.pid.load(relaxed) != 0)
            return true;
    return false;
}

bool SharedLine::claim(pid_t pid, int fd, std::uint32_t since, std::uint32_t ticket) {
    for (auto& holder : data.holders) {
        if (holder.pid.load(relaxed) != 0)
            continue;
        holder.fd.store(fd, relaxed);
        holder.since.store(since, relaxed);
        holder.ticket.store(ticket, relaxed);
        holder.pid.store(pid, std::memory_order_release);
        return true;
    }
    return false;
}


/*
 * Plays a scripted serial device on the master side of a pseudo-terminal. The free functions build
 * the bytes of frames and signals; a test queues replies, and the device thread cuts the master's
 * input into frames at 0xC0, takes the next reply for each frame and plays its steps when they
 * fall due. One mutex guards the scripts, the records and the master descriptor, and `changed`
 * wakes tests that wait for requests or for the end of playback.
 */
#include "pty_device.h"

#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ptytest {

// Bitwise CRC with polynomial 0x07, high bit first, starting from 0. For the single byte 0x01,
// seven shifts give 0x80 and the eighth carries out and leaves 0x07; no bytes give 0.
unsigned char crc8(const Bytes& bytes) {
    unsigned crc = 0;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
    }
    return static_cast<unsigned char>(crc);
}

// Keeps 0xC0 free to mark the end of a frame: C0 becomes DB DC, and DB, which starts an escape,
// becomes DB DD.
Bytes escape(const Bytes& bytes) {
    Bytes out;
    for (unsigned char b : bytes) {
        if (b == 0xC0) {
            out.push_back(0xDB);
            out.push_back(0xDC);
        } else if (b == 0xDB) {
            out.push_back(0xDB);
            out.push_back(0xDD);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// The check byte is computed over the plain body and escaped with it, since it can itself be C0 or
// DB. The closing C0 goes on last, unescaped. A body of 01 gives 01 07 C0.
Bytes frame(const Bytes& body) {
    Bytes withCheck = body;
    withCheck.push_back(crc8(body));
    Bytes out = escape(withCheck);
    out.push_back(0xC0);
    return out;
}

// A signal is the code alone, with no check byte.
Bytes signal(unsigned char code) {
    Bytes out = escape({code});
    out.push_back(0xC0);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char item[4];
    for (unsigned char b : bytes) {
        std::snprintf(item, sizeof item, "%02x ", b);
        out += item;
    }
    return out;
}

// Only Starved leads to another attempt; any other exception passes to the caller. False means
// every attempt starved.
bool retryWhileStarved(const std::function<void()>& attempt, int attempts) {
    for (int i = 1; i <= attempts; ++i) {
        try {
            attempt();
            return true;
        } catch (const Starved&) {
            std::fprintf(stderr, "note: the scripted reply missed the link's wait (attempt %d of %d)\n",
                         i, attempts);
        }
    }
    return false;
}

}  // namespace ptytest

// A step's delay runs from the step before it, so with a gap of 3 ms the third part goes out about
// 6 ms after the first.
PtyDevice::Reply PtyDevice::split(std::vector<Bytes> parts, int gapMs) {
    Reply reply;
    for (std::size_t i = 0; i < parts.size(); ++i)
        reply.push_back(Step{i == 0 ? 0 : gapMs, std::move(parts[i]), false});
    return reply;
}

// `before` goes out at once, and the delay to the hang-up counts from then.
PtyDevice::Reply PtyDevice::hangUp(int delayMs, Bytes before) {
    Reply reply;
    if (!before.empty())
        reply.push_back(Step{0, std::move(before), false});
    reply.push_back(Step{delayMs, {}, true});
    return reply;
}

PtyDevice::PtyDevice() {
    if (::openpty(&masterFd, &slaveFd, nullptr, nullptr, nullptr) < 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    char name[128];
    // On Linux, termios calls on the master act on the slave's line, so raw mode there stops echo
    // and byte translation.
    termios raw;
    wakeFd = ::eventfd(0, EFD_CLOEXEC);
    // Close-on-exec keeps a child program from holding the master open, which would hide a hang-up
    // from the slave.
    if (wakeFd < 0 || ::ptsname_r(masterFd, name, sizeof name) != 0 ||
        ::fcntl(masterFd, F_SETFD, FD_CLOEXEC) < 0 || ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC) < 0 ||
        ::tcgetattr(masterFd, &raw) < 0) {
        // Taken before the close calls, which may change errno.
        const std::string reason = std::strerror(errno);
        if (wakeFd >= 0)
            ::close(wakeFd);
        ::close(masterFd);
        ::close(slaveFd);
        throw std::runtime_error("pty set-up: " + reason);
    }
    slavePath = name;
    ::cfmakeraw(&raw);
    ::tcsetattr(masterFd, TCSANOW, &raw);

    // Started only once the descriptors are ready, because run() uses them from its first pass.
    device = std::thread(&PtyDevice::run, this);
    // A module answers within a fraction of the link's 10 ms wait; on a busy
    // machine the device thread gets the real-time class where that is
    // allowed, so it is not queued behind other work. Nothing depends on it.
    sched_param priority{};
    priority.sched_priority = 1;
    ::pthread_setschedparam(device.native_handle(), SCHED_FIFO, &priority);
}

PtyDevice::~PtyDevice() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    const std::uint64_t one = 1;
    // The thread may be in a poll without a time limit, so the flag alone would not end it. The
    // descriptors are closed after the join, when nothing polls them.
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    device.join();
    std::this_thread::sleep_until(made + ptytest::ptyLifetime);
    // A hang-up step may have closed the master already.
    if (masterFd >= 0)
        ::close(masterFd);
    ::close(slaveFd);
    ::close(wakeFd);
}

int PtyDevice::openSlave(int flags) const { return ::open(slavePath.c_str(), flags); }

// Each request frame uses up one reply, in order. An empty reply leaves its request unanswered, as
// does an empty queue.
void PtyDevice::queue(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex);
    replies.push_back(std::move(reply));
}

// Returns true once the slave has at least that many bytes waiting. The count covers all unread
// input, so it tells of these bytes only if the queue was empty and nobody reads meanwhile. False
// after a hang-up or one second.
bool PtyDevice::inject(const Bytes& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (masterFd < 0)
            return false;
        writeAll(bytes);
    }
    // The bytes reach the slave's input queue a little after the write.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        int waiting = 0;
        if (::ioctl(slaveFd, FIONREAD, &waiting) == 0 &&
            waiting >= static_cast<int>(bytes.size()))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PtyDevice::send(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    if (masterFd >= 0)
        writeAll(bytes);
}

PtyDevice::Bytes PtyDevice::received() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

std::vector<PtyDevice::Bytes> PtyDevice::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
}

// Counts frames since construction, not since this call.
bool PtyDevice::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return frames.size() >= count; });
}

// True at once when nothing is playing. Call it after waitForRequests: a frame and its reply's
// steps are recorded under one lock, so that reply cannot be missed.
bool PtyDevice::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return playing.empty(); });
}

bool PtyDevice::hungUp() const {
    std::lock_guard<std::mutex> lock(mutex);
    return masterClosed;
}

// The device thread: sleeps in poll until the master has input, a step is
// due, or the destructor wakes it.
void PtyDevice::run() {
    // Held except during poll, so tests can queue and read while the thread sleeps.
    std::unique_lock<std::mutex> lock(mutex);
    bool watching = true;  // false once the master reports an error
    for (;;) {
        int timeout = -1;
        if (!playing.empty()) {
            // Rounded up: 2.3 ms left becomes 3. Rounding down would make the last fraction a
            // timeout of 0 and spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        // poll skips a negative descriptor. The master is closed only by this thread or after its
        // join, so it stays valid during the wait.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {watching ? masterFd : -1, POLLIN, 0}};
        lock.unlock();
        const int ready = ::poll(fds, 2, timeout);
        lock.lock();
        if (stopping || (ready < 0 && errno != EINTR))
            break;
        // Input is taken before an error counts, so bytes that arrive along with one are still
        // read.
        if (fds[1].revents & POLLIN) {
            takeInput();
        } else if (fds[1].revents != 0) {
            // An error state persists, and polling it again would return at once each time.
            watching = false;
        }
        if (masterFd < 0)
            watching = false;
        playDueSteps();
    }
}

// Called with the mutex held, when the master has input.
void PtyDevice::takeInput() {
    unsigned char buffer[4096];
    const ssize_t got = ::read(masterFd, buffer, sizeof buffer);
    if (got <= 0)
        return;
    for (ssize_t i = 0; i < got; ++i) {
        log.push_back(buffer[i]);
        // A frame may span several reads; `partial` keeps its start until the 0xC0 comes.
        partial.push_back(buffer[i]);
        if (buffer[i] != 0xC0)
            continue;
        frames.push_back(std::move(partial));
        partial.clear();
        Reply reply;
        if (!replies.empty()) {
            reply = std::move(replies.front());
            replies.pop_front();
        }
        for (Step& step : reply) {
            // Only a step that finds nothing playing sets the clock here. Others wait behind it,
            // and playDueSteps times each when its turn comes.
            if (playing.empty())
                due = Clock::now() + std::chrono::milliseconds(step.delayMs);
            playing.push_back(std::move(step));
        }
    }
    changed.notify_all();
}

// Called with the mutex held: runs every step whose time has come.
void PtyDevice::playDueSteps() {
    bool ran = false;
    while (!playing.empty() && Clock::now() >= due) {
        const Step step = std::move(playing.front());
        playing.pop_front();
        ran = true;
        if (step.hangUp) {
            if (masterFd >= 0)
                ::close(masterFd);
            // Marks the master as closed, which makes send do nothing and inject return false.
            masterFd = -1;
            masterClosed = true;
            // Steps still waiting can no longer be sent, and leaving them would keep waitIdle from
            // returning true.
            playing.clear();
            break;
        }
        writeAll(step.bytes);
        if (!playing.empty())
            due = Clock::now() + std::chrono::milliseconds(playing.front().delayMs);
    }
    if (ran)
        changed.notify_all();
}

// Needs the mutex held. Goes on after a short write or EINTR; any other error drops the rest
// without a report.
void PtyDevice::writeAll(const Bytes& bytes) {
    std::size_t done = 0;
    while (masterFd >= 0 && done < bytes.size()) {
        const ssize_t put = ::write(masterFd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        done += static_cast<std::size_t>(put);
    }
}

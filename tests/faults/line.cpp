/*
 * Sets up a pseudo-terminal whose slave side stands in for a serial port, answers requests on its
 * master from a background thread, and reads process figures from the system. A PtyPair has to
 * outlive any Responder built on it, since the thread polls and reads the pair's master descriptor
 * until it is joined. Failed system calls mostly surface as a runtime_error carrying the errno
 * text.
 */
#include "line.h"

#include "open_descriptors.h"

#include <fcntl.h>
#ifdef RIRARO_HAVE_MALLINFO2
#include <malloc.h>
#endif
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

PtyPair::PtyPair() {
    check(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
    // ptsname returns static storage, so the name is copied into path at once.
    path = ::ptsname(master);
}

PtyPair::~PtyPair() {
    std::this_thread::sleep_until(made + std::chrono::milliseconds(20));
    ::close(slave);
    if (master >= 0)  // a test may have hung the line up
        ::close(master);
}

// The thread member is declared last, so reply, stop and answered_ are initialised before run()
// can touch them.
Responder::Responder(int master, Bytes reply)
    : master(master), reply(std::move(reply)), thread([this] { run(); }) {}

Responder::~Responder() {
    stop = true;
    thread.join();
}

bool Responder::waitAnswered(std::uint64_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered_.load() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void Responder::run() {
    std::uint8_t buffer[256];
    while (!stop) {
        pollfd waiting{master, POLLIN, 0};
        // The 20 ms timeout bounds how long the destructor's join waits on a silent line.
        const int ready = ::poll(&waiting, 1, 20);
        if (ready <= 0)
            continue;
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) {
            // With no slave open, poll returns at once and read fails; the pause prevents a busy
            // loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Counting END bytes handles any split: a frame spread over two reads gets one reply, two
        // frames in one read get two.
        const long frames = std::count(buffer, buffer + got, 0xC0);
        for (long i = 0; i < frames; ++i) {
            if (!reply.empty() && ::write(master, reply.data(), reply.size()) < 0)
                std::perror("responder write");
            ++answered_;
        }
    }
}

void deliver(const PtyPair& pty, const Bytes& data) {
    int before = 0;
    check(::ioctl(pty.slave, FIONREAD, &before) == 0, "FIONREAD");
    check(::write(pty.master, data.data(), data.size()) == static_cast<ssize_t>(data.size()),
          "write master");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int now = 0;
        check(::ioctl(pty.slave, FIONREAD, &now) == 0, "FIONREAD");
        // Unread input counts too: with 3 bytes waiting and 10 delivered, this waits for 13, so
        // nothing may read the slave meanwhile.
        if (now >= before + static_cast<int>(data.size()))
            return;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("bytes written to the master did not arrive");
        std::this_thread::yield();
    }
}

int openDescriptors() {
    const int count = openDescriptorCount();
    check(count >= 0, "opendir /proc/self/fd");
    return count;
}

long residentKiB() {
    long size = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    check(statm != nullptr, "fopen /proc/self/statm");
    const int fields = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    if (fields != 2)
        throw std::runtime_error("unreadable /proc/self/statm");
    // statm counts pages: 500 pages of 4096 bytes give 500 * 4 = 2000 KiB.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Without mallinfo2, live_heap.cpp counts the bytes instead.
#ifdef RIRARO_HAVE_MALLINFO2
std::size_t heapBytes() {
    const struct mallinfo2 info = ::mallinfo2();
    // Blocks that malloc maps separately are missing from uordblks, so hblkhd is added.
    return info.uordblks + info.hblkhd;
}
#endif

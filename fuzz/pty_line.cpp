/*
 * Gives the fuzz targets a link on the slave side of a pseudo-terminal and plays the device from
 * the master side. Bytes written to the master become the link's input, and clear empties both
 * directions between runs.
 */
#include "pty_line.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

}  // namespace

PtyLine::PtyLine() {
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
        die("openpty");
    // Lets the read loop in clear end with an error once nothing is left, where a blocking read
    // would hang.
    if (::fcntl(master, F_SETFL, O_NONBLOCK) < 0)
        die("fcntl master");
    link_ = std::make_unique<RS485TTYImpl>(slave, 921);
}

PtyLine::~PtyLine() {
    // Destroys the link while the master, the other end of its line, is still open.
    link_.reset();
    ::close(master);
}

std::size_t PtyLine::pending() const {
    int count = 0;
    while (::ioctl(slaveFd(), FIONREAD, &count) < 0)
        if (errno != EINTR)
            die("FIONREAD");
    return static_cast<std::size_t>(count);
}

void PtyLine::deliver(const std::uint8_t* data, std::size_t size) {
    // Counts unread bytes too: 3 waiting plus 5 new gives 8. Nothing may read the slave during the
    // wait, or the target is missed and the run aborts.
    const std::size_t target = pending() + size;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(master, data + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;  // libFuzzer's alarm (its time limit per input)
        if (n < 0)
            die("write master");
        written += static_cast<std::size_t>(n);
    }
    // The pseudo-terminal hands the bytes over asynchronously.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pending() < target) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "pty: %zu of %zu bytes arrived\n", pending(), target);
            std::abort();
        }
        std::this_thread::yield();
    }
}

void PtyLine::clear() {
    std::uint8_t sink[512];
    for (;;) {
        const ssize_t n = ::read(master, sink, sizeof sink);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        break;
    }
    while (::tcflush(slaveFd(), TCIFLUSH) < 0)
        if (errno != EINTR)
            die("tcflush");
}

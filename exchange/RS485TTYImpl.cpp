#include "RS485TTYImpl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Descriptor.h"
#include "OpenLines.h"
#include "Signal.h"
#include "WireFrame.h"

namespace {

constexpr int DSC = 132;
constexpr int pollTimeoutMs = 10;
// A line that never goes quiet (a module streaming, noise) is waited on no
// longer than this before a request after an unanswered one.
constexpr auto quietLineLimit = std::chrono::milliseconds(100);
constexpr unsigned int frameBuffer = wire::MAX_FRAME;
// The stream reader stops gathering once it holds more than this.
constexpr std::uint32_t streamGather = 32;

struct Rate {
    int product;
    speed_t speed;
};

constexpr Rate rates[] = {
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {921600, B921600},
};

[[noreturn]] void fatal() { BaseRS485::throwSystemError(); }

}  // namespace

speed_t RS485TTYImpl::speedFor(int baudrate) {
    // Nearest multiple of 115.2 kbit/s; rint rounds ties to even.
    const double product = std::rint(baudrate / 115.2) * 115200.0;
    if (!(product >= INT_MIN && product <= INT_MAX))
        return 0;
    const int bps = static_cast<int>(product);
    for (const Rate& rate : rates)
        if (rate.product == bps)
            return rate.speed;
    return 0;
}

RS485TTYImpl::RS485TTYImpl(int fd, int baudrate) : fd(fd), opener(::getpid()) {
    // Closes fd on every failure below; the error text is taken before.
    Descriptor owned(fd);
    if (::fcntl(fd, F_SETFL, 0) < 0)
        fatal();
    if (::tcgetattr(fd, &savedTermios) < 0)
        fatal();
    struct stat status;
    if (::fstat(fd, &status) < 0)
        fatal();
    device = status.st_rdev;
    termios raw = savedTermios;
    ::cfmakeraw(&raw);
    const speed_t speed = speedFor(baudrate);
    if (speed == 0 || ::cfsetspeed(&raw, speed) < 0)
        throw ErrFatal("Unsupported exchange rate");
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    OpenLines::attach(device, savedTermios);
    if (::tcsetattr(fd, TCSANOW, &raw) < 0) {
        const int error = errno;
        termios unused;
        OpenLines::detach(device, unused);
        errno = error;
        fatal();
    }
    owned.release();
}

RS485TTYImpl::~RS485TTYImpl() {
    // The line goes back to the settings from before the first link of this
    // process on the device, once the last of them is gone; a forked
    // child's copy leaves it alone.
    termios original;
    if (::getpid() == opener && OpenLines::detach(device, original))
        ::tcsetattr(fd, TCSANOW, &original);
    ::close(fd);
}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

int RS485TTYImpl::transaction(const unsigned char* request, unsigned int length,
                              unsigned char* reply, unsigned int capacity) {
    // One buffer serves for the outgoing frame and then for the reply.
    unsigned char buffer[frameBuffer];
    const std::size_t frameLength = wire::encodeRequest(request, length, buffer, sizeof buffer);
    if (frameLength == 0) {
        // A request longer than the frame buffer is not read: its length plus
        // check byte and END is already too much.
        const unsigned long long frameSize =
            length <= frameBuffer ? wire::encodedLength(request, length)
                                  : static_cast<unsigned long long>(length) + 2;
        throw std::length_error("request frame of " + std::to_string(frameSize) +
                                " bytes exceeds the " + std::to_string(frameBuffer) +
                                "-byte frame limit");
    }

    RS485log log(request, static_cast<int>(length), this);

    // A reply to an earlier request may still arrive: let it pass first, so
    // that it is not taken for this request's answer.
    if (replyOutstanding)
        awaitQuietLine();
    if (::tcflush(fd, TCIFLUSH) < 0)
        fatal();
    replyOutstanding = true;
    if (::write(fd, buffer, frameLength) < 0)
        fatal();
    if (::tcdrain(fd) < 0)
        fatal();
    ++transactions;

    // Collect one frame: skip END bytes ahead of it, stop at its END.
    pollfd waiting{fd, POLLIN, 0};
    unsigned int received = 0;
    unsigned int skipped = 0;
    std::size_t frameEnd = 0;
    bool complete = false;
    for (;;) {
        const int ready = ::poll(&waiting, 1, pollTimeoutMs);
        if (ready == 0) {
            log.log(Signal::abbrev(DSC));
            ++failures;
            return DSC;
        }
        if (ready < 0)
            fatal();
        const ssize_t got = ::read(fd, buffer + received, frameBuffer - received);
        if (got < 0)
            fatal();
        if (got == 0)
            throw ErrFatal("Unexpected end of file");

        unsigned char* chunk = buffer + received;
        std::size_t count = static_cast<std::size_t>(got);
        if (received == 0) {
            std::size_t lead = 0;
            while (lead < count && chunk[lead] == wire::END)
                ++lead;
            count -= lead;
            skipped += static_cast<unsigned int>(lead);
            if (count == 0) {
                // A line that sends nothing but END bytes is no reply: give
                // up after a frame's worth of them instead of waiting forever.
                if (skipped >= frameBuffer)
                    break;
                continue;
            }
            if (lead > 0)
                std::memmove(chunk, chunk + lead, count);
        }
        if (const void* end = std::memchr(chunk, wire::END, count)) {
            frameEnd = received + static_cast<std::size_t>(static_cast<const unsigned char*>(end) - chunk);
            complete = true;
            break;
        }
        received += static_cast<unsigned int>(count);
        if (received >= frameBuffer)
            break;
    }
    if (!complete) {
        // 128 bytes without an END (or nothing but END bytes): too long. The
        // rest of it may still be coming.
        log.log(Signal::abbrev(EER));
        ++failures;
        return EER;
    }

    replyOutstanding = false;
    const std::size_t decoded = wire::decode(buffer, frameEnd, buffer);
    switch (wire::classify(buffer, decoded, true)) {
    case wire::FrameKind::SignalCode:
        log.log(Signal::abbrev(buffer[0]));
        return buffer[0];
    case wire::FrameKind::Bad:
        log.log(Signal::abbrev(EER));
        ++failures;
        return EER;
    case wire::FrameKind::Valid:
        break;
    }
    const int payload = static_cast<int>(decoded) - 3;
    if (payload > 0) {
        // A caller with no room may pass no buffer at all.
        if (capacity > 0)
            std::memcpy(reply, buffer + 2, std::min<std::size_t>(capacity, payload));
        log.log(buffer + 2, payload);
    }
    return payload;
}

void RS485TTYImpl::awaitQuietLine() {
    unsigned char discarded[frameBuffer];
    pollfd waiting{fd, POLLIN, 0};
    const auto giveUp = std::chrono::steady_clock::now() + quietLineLimit;
    for (;;) {
        const int ready = ::poll(&waiting, 1, pollTimeoutMs);
        if (ready == 0)
            break;
        if (ready < 0)
            fatal();
        // A hang-up or a failing line: the flush and write that follow
        // report it.
        if (::read(fd, discarded, sizeof discarded) <= 0)
            break;
        if (std::chrono::steady_clock::now() >= giveUp)
            break;
    }
    replyOutstanding = false;
}

int RS485TTYImpl::readData(unsigned int& tag, unsigned int& frameNumber,
                           unsigned short* samples, unsigned int capacity) {
    // Gather what is waiting, without waiting, until more than 32 bytes are held.
    for (;;) {
        const ssize_t got = ::read(fd, streamBuffer + streamFill, bufferSize - streamFill);
        if (got > 0) {
            streamFill += static_cast<std::uint32_t>(got);
            if (streamFill > streamGather)
                break;
        } else {
            // Nothing waiting (0, or a read that would block or was
            // interrupted) ends the gathering; a failing line is reported.
            if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                fatal();
            if (streamFill == 0)
                return 0;
            break;
        }
    }

    // The first frame ends at an END after position 0.
    if (streamFill < 2)
        return 0;
    const void* end = std::memchr(streamBuffer + 1, wire::END, streamFill - 1);
    if (end == nullptr)
        return 0;
    const std::size_t k = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - streamBuffer);
    const std::size_t decoded = wire::decode(streamBuffer, k + 1, reply);

    // The frame is consumed whether or not it passes the check.
    streamFill -= static_cast<std::uint32_t>(k + 1);
    if (streamFill > 0)
        std::memmove(streamBuffer, streamBuffer + k + 1, streamFill);

    if (wire::classify(reply, decoded, false) == wire::FrameKind::Bad)
        return EER;

    const unsigned int header = reply[0];
    const std::uint32_t sequence = (header >> 5) & 0x3;
    tag = header & 0x1F;
    frameCount += (sequence - lastSequence) & 0x3;
    lastSequence = sequence;
    frameNumber = frameCount;

    const int sampleBytes = static_cast<int>(decoded) - 3;
    if (sampleBytes > 0 && capacity > 0)
        std::memcpy(samples, reply + 2, std::min<std::size_t>(capacity, sampleBytes));
    return sampleBytes / 2;
}

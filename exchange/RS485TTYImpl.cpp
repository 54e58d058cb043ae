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

using Clock = LineMemory::Clock;

constexpr int DSC = 132;
constexpr int pollTimeoutMs = 10;
// A line that never goes quiet (a module streaming, noise) is waited on no
// longer than this before a request after an unanswered one (or than the
// learned wait, when that is longer).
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

// A request counts as unanswered until its reply is collected: on every
// other way out of the transaction (no answer, an incomplete frame, a
// failure, a signal) the device's memory learns of it.
class Unanswered {
public:
    Unanswered(LineMemory& memory, const unsigned char* request, unsigned int length)
        : memory(memory), request(request), length(length) {}
    ~Unanswered() {
        if (state != State::Answered)
            memory.unanswered(request, length, sent == Clock::time_point{} ? Clock::now() : sent,
                              state == State::Silent);
    }
    Unanswered(const Unanswered&) = delete;
    Unanswered& operator=(const Unanswered&) = delete;

    // A reply came: this request's own (a data reply with its header), or
    // one that may have been an earlier request's late answer.
    void replied(bool own) {
        state = own || !memory.answerStillExpected(Clock::now()) ? State::Answered : State::Doubtful;
    }
    Clock::time_point sent{};  // once the request has been drained

private:
    enum class State { Silent, Doubtful, Answered };
    LineMemory& memory;
    const unsigned char* request;
    unsigned int length;
    State state = State::Silent;
};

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
    // Reading the settings, counting the link in and setting raw mode are
    // one step for the other threads of the process: a link made while
    // another goes away then never takes raw mode for the original settings.
    const OpenLines::Hold hold;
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
    memory = OpenLines::attach(hold, device, savedTermios);
    if (::tcsetattr(fd, TCSANOW, &raw) < 0) {
        const int error = errno;
        termios unused;
        OpenLines::detach(hold, device, unused);
        errno = error;
        fatal();
    }
    owned.release();
}

RS485TTYImpl::~RS485TTYImpl() {
    // The line goes back to the settings from before the first link of this
    // process on the device, once the last of them is gone; a forked
    // child's copy leaves it alone.
    if (::getpid() == opener) {
        // Counting out and restoring are one step for other threads.
        const OpenLines::Hold hold;
        termios original;
        if (OpenLines::detach(hold, device, original))
            ::tcsetattr(fd, TCSANOW, &original);
    }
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
    lateAnswerCount = 0;

    // A reply to an earlier request may still arrive: let it pass first, so
    // that it is not taken for this request's answer.
    if (memory->outstanding())
        awaitQuietLine();
    if (::tcflush(fd, TCIFLUSH) < 0)
        fatal();
    Unanswered pending(*memory, request, length);
    if (::write(fd, buffer, frameLength) < 0)
        fatal();
    if (::tcdrain(fd) < 0)
        fatal();
    pending.sent = Clock::now();
    ++transactions;

    // Collect one frame: skip END bytes ahead of it, stop at its END. A
    // data frame that is the late answer to an earlier request is dropped,
    // and the wait goes on for this request's own.
    const bool ownHeader = length >= 2;
    pollfd waiting{fd, POLLIN, 0};
    unsigned int received = 0;  // bytes of the frame so far, from buffer[0]
    unsigned int skipped = 0;   // bytes that were not it: END bytes ahead, late answers
    std::size_t count = 0;      // bytes read and not yet looked at, from buffer[received]
    for (;;) {
        if (count == 0) {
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
            count = static_cast<std::size_t>(got);
        }

        unsigned char* chunk = buffer + received;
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
        const void* end = std::memchr(chunk, wire::END, count);
        if (end == nullptr) {
            received += static_cast<unsigned int>(count);
            count = 0;
            if (received >= frameBuffer)
                break;
            continue;
        }

        const std::size_t inChunk = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - chunk);
        const std::size_t frameEnd = received + inChunk;
        const std::size_t rest = count - inChunk - 1;  // bytes after the END
        const std::size_t decoded = wire::decode(buffer, frameEnd, buffer);
        const wire::FrameKind kind = wire::classify(buffer, decoded, true);
        const bool ours = ownHeader && buffer[0] == request[0] && buffer[1] == request[1];
        if (kind == wire::FrameKind::Valid && decoded >= 3 && !ours &&
            lateAnswer(buffer, Clock::now(), true, &log)) {
            // Late answers count with the END bytes: a frame's worth of
            // bytes that are not the reply ends the wait.
            skipped += static_cast<unsigned int>(frameEnd + 1);
            if (skipped >= frameBuffer)
                break;
            // Decoding wrote no further than the frame's END.
            std::memmove(buffer, buffer + frameEnd + 1, rest);
            received = 0;
            count = rest;
            continue;
        }

        pending.replied(kind == wire::FrameKind::Valid && decoded >= 3 && ours);
        switch (kind) {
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
    // 128 bytes without an END, or a frame's worth of bytes that were not
    // the reply: too long. The rest of it may still be coming.
    log.log(Signal::abbrev(EER));
    ++failures;
    return EER;
}

bool RS485TTYImpl::lateAnswer(unsigned char* header, Clock::time_point read, bool timed, RS485log* log) {
    Clock::time_point sent;
    if (!memory->lateAnswer(header, read, timed, sent))
        return false;
    if (lateAnswerCount < lateAnswerRecord) {
        LateAnswer& late = lateAnswers[lateAnswerCount];
        late.request[0] = header[0];
        late.request[1] = header[1];
        late.milliseconds = static_cast<unsigned int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(read - sent).count());
        if (log != nullptr) {
            log->log("(late answer to");
            log->log(header, 2);
            log->log("dropped)");
        }
    }
    ++lateAnswerCount;
    return true;
}

void RS485TTYImpl::awaitQuietLine() {
    const LineMemory::Wait wait = memory->quietWait();
    unsigned char bytes[frameBuffer];
    std::size_t held = 0;
    pollfd waiting{fd, POLLIN, 0};
    const auto start = Clock::now();
    const auto giveUp = std::max(start + quietLineLimit, wait.notBefore);
    bool first = true;
    bool learned = false;
    for (;;) {
        // One reply wait of quiet, ending no earlier than the learned time.
        int timeout = pollTimeoutMs;
        const auto left = wait.notBefore - Clock::now();
        if (left > std::chrono::milliseconds(pollTimeoutMs))
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        const int ready = ::poll(&waiting, 1, timeout);
        if (ready == 0)
            break;
        if (ready < 0)
            fatal();
        // A hang-up or a failing line: the flush and write that follow
        // report it.
        const ssize_t got = ::read(fd, bytes + held, sizeof bytes - held);
        if (got <= 0)
            break;
        const auto read = Clock::now();
        // Bytes that were waiting when the wait began tell nothing of when
        // they came.
        const bool timed = !(first && read - start < std::chrono::milliseconds(1));
        first = false;
        if (timed && !learned) {
            memory->learn(wait.address, read - wait.sent);
            learned = true;
        }
        // Whole frames among them: a late data answer is recognised.
        held += static_cast<std::size_t>(got);
        while (const void* end = std::memchr(bytes, wire::END, held)) {
            const std::size_t k = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - bytes);
            const std::size_t decoded = wire::decode(bytes, k, bytes);
            if (decoded >= 3 && wire::classify(bytes, decoded, false) == wire::FrameKind::Valid)
                lateAnswer(bytes, read, timed, nullptr);
            held -= k + 1;
            std::memmove(bytes, bytes + k + 1, held);
        }
        if (held == sizeof bytes)
            held = 0;
        if (read >= giveUp)
            break;
    }
    memory->settle();
}

bool RS485TTYImpl::hungUp() const {
    pollfd line{fd, POLLIN, 0};
    return ::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int RS485TTYImpl::readData(unsigned int& tag, unsigned int& frameNumber,
                           unsigned short* samples, unsigned int capacity) {
    // Gather what is waiting, without waiting, until more than 32 bytes are held.
    bool emptied = false;  // a read found nothing waiting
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
            emptied = got == 0;
            break;
        }
    }

    // No whole frame, and nothing more to read: a line whose far side went
    // away reads as empty too, for ever, and is reported instead.
    const auto nothingWhole = [&] {
        if (emptied && hungUp())
            throw ErrFatal("Unexpected end of file");
        return 0;
    };
    // The first frame ends at an END after position 0.
    if (streamFill < 2)
        return nothingWhole();
    const void* end = std::memchr(streamBuffer + 1, wire::END, streamFill - 1);
    if (end == nullptr)
        return nothingWhole();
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

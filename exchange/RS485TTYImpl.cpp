#include "RS485TTYImpl.h"

#include <fcntl.h>
#include <poll.h>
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
#include "SerialFlags.h"
#include "Signal.h"
#include "WireFrame.h"

namespace {

using Clock = LineMemory::Clock;

constexpr int DSC = 132;
// What a line whose far side went away (a hang-up) fails with.
constexpr const char* endOfFile = "Unexpected end of file";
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

// What became of one request, told to the device's memory when the
// transaction ends, on every way out. It counts as unanswered until a reply
// is collected. A reply that may have been an earlier request's answer
// (anything but a data reply with this request's header, while an earlier
// answer is due) leaves it doubtful.
class Exchange {
public:
    Exchange(LineMemory& memory, const unsigned char* request, unsigned int length)
        : memory(memory), request(request), length(length) {}
    ~Exchange() { memory.finished(request, length, sent == Clock::time_point{} ? Clock::now() : sent, outcome); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // A reply came: this request's own for sure (a data reply with its
    // header), or one that may have been an earlier request's late answer.
    void replied(bool own) {
        outcome = Outcome::Answered;
        if (!own) {
            const Clock::time_point now = Clock::now();
            if (memory.answerDue(now)) {
                memory.doubt(now);
                outcome = Outcome::Doubtful;
            }
        }
    }
    Clock::time_point sent{};  // once the request has been drained

private:
    using Outcome = LineMemory::Outcome;
    LineMemory& memory;
    const unsigned char* request;
    unsigned int length;
    Outcome outcome = Outcome::Unanswered;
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
    const OpenLines::Identity line = OpenLines::identify(fd);
    device = line.device;
    termios raw = savedTermios;
    ::cfmakeraw(&raw);
    const speed_t speed = speedFor(baudrate);
    if (speed == 0 || ::cfsetspeed(&raw, speed) < 0)
        throw ErrFatal("Unsupported exchange rate");
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    const SerialFlags flags = SerialFlags::read(fd);
    memory = OpenLines::attach(hold, line, savedTermios, flags);
    if (::tcsetattr(fd, TCSANOW, &raw) < 0) {
        const int error = errno;
        termios unused;
        SerialFlags unchanged;
        OpenLines::detach(hold, device, unused, unchanged);
        errno = error;
        fatal();
    }
    // Low latency last, once nothing can fail: a link that throws has
    // changed nothing on the device.
    flags.lower(fd);
    owned.release();
}

RS485TTYImpl::~RS485TTYImpl() {
    // The line goes back to the settings and serial flags from before the
    // first link of this process on the device, once the last of them is
    // gone; a forked child's copy leaves it alone.
    if (::getpid() == opener) {
        // Counting out and restoring are one step for other threads.
        const OpenLines::Hold hold;
        termios original;
        SerialFlags flags;
        if (OpenLines::detach(hold, device, original, flags)) {
            ::tcsetattr(fd, TCSANOW, &original);
            flags.restore(fd);
        }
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
    clearLateRecords();
    unfinishedReply = 0;

    // A reply to an earlier request may still arrive: let it pass first, so
    // that it is not taken for this request's answer.
    if (memory->outstanding())
        awaitQuietLine();
    if (::tcflush(fd, TCIFLUSH) < 0)
        lineFailed();
    Exchange exchange(*memory, request, length);
    if (::write(fd, buffer, frameLength) < 0)
        lineFailed();
    if (::tcdrain(fd) < 0)
        lineFailed();
    exchange.sent = Clock::now();
    ++transactions;

    // Collect one frame: skip END bytes ahead of it, stop at its END. A
    // data frame that answers another recent request is dropped, and the
    // wait goes on for this request's own.
    const unsigned char* own = length >= 2 ? request : nullptr;
    pollfd waiting{fd, POLLIN, 0};
    unsigned int received = 0;  // bytes of the frame so far, from buffer[0]
    unsigned int skipped = 0;   // bytes that were not it: END bytes ahead, other requests' answers
    std::size_t count = 0;      // bytes read and not yet looked at, from buffer[received]
    Clock::time_point waitEnds{};  // set when a wait woke with nothing to read
    for (;;) {
        if (count == 0) {
            int timeout = pollTimeoutMs;
            if (waitEnds != Clock::time_point{}) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(waitEnds - Clock::now());
                timeout = static_cast<int>(std::max<long long>(0, left.count()));
            }
            const int ready = ::poll(&waiting, 1, timeout);
            if (ready == 0) {
                unfinishedReply = received;
                log.log(Signal::abbrev(DSC));
                ++failures;
                return DSC;
            }
            if (ready < 0)
                lineFailed();
            const ssize_t got = ::read(fd, buffer + received, frameBuffer - received);
            if (got < 0)
                lineFailed();
            if (got == 0) {
                // Ready with nothing to read: the far side hung up, or another
                // reader of the device (a second process) took the bytes.
                // The wait goes on for what is left of it.
                if (hungUp())
                    throw ErrFatal(endOfFile);
                if (waitEnds == Clock::time_point{})
                    waitEnds = Clock::now() + std::chrono::milliseconds(pollTimeoutMs);
                continue;
            }
            waitEnds = {};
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
        const bool data = kind == wire::FrameKind::Valid && decoded >= 3;
        const bool ours = data && own != nullptr && buffer[0] == own[0] && buffer[1] == own[1];
        if (data && !ours && otherAnswer(buffer, own, Clock::now(), true, &log)) {
            // Such answers count with the END bytes: a frame's worth of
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

        exchange.replied(ours);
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

bool RS485TTYImpl::otherAnswer(const unsigned char* header, const unsigned char* own, Clock::time_point read,
                               bool timed, RS485log* log) {
    bool late = false;
    Clock::time_point sent;
    if (!memory->otherRequest(header, own, read, timed, late, sent))
        return false;
    const unsigned int noted = lateAnswerCount + repeatedAnswerCount;
    if (late) {
        if (lateAnswerCount < lateAnswerRecord) {
            LateAnswer& answer = lateAnswers[lateAnswerCount];
            answer.request[0] = header[0];
            answer.request[1] = header[1];
            answer.milliseconds = static_cast<unsigned int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(read - sent).count());
        }
        ++lateAnswerCount;
    } else {
        ++repeatedAnswerCount;
    }
    if (log != nullptr && noted < lateAnswerRecord) {
        unsigned char bytes[2] = {header[0], header[1]};
        log->log(late ? "(late answer to" : "(repeated answer to");
        log->log(bytes, 2);
        log->log("dropped)");
    }
    return true;
}

void RS485TTYImpl::clearLateRecords() {
    lateAnswerCount = 0;
    repeatedAnswerCount = 0;
    lateSignalCount = 0;
}

void RS485TTYImpl::awaitLateAnswers() {
    clearLateRecords();
    if (memory->outstanding())
        awaitQuietLine();
}

void RS485TTYImpl::awaitQuietLine() {
    const LineMemory::Wait wait = memory->quietWait();
    unsigned char bytes[frameBuffer];
    std::size_t held = 0;
    pollfd waiting{fd, POLLIN, 0};
    const auto start = Clock::now();
    auto notBefore = wait.notBefore;
    const auto giveUp = std::max(start + quietLineLimit, notBefore);
    bool first = true;
    bool learned = false;
    for (;;) {
        // One reply wait of quiet, ending no earlier than the learned time
        // unless the awaited answer has come.
        int timeout = pollTimeoutMs;
        const auto left = notBefore - Clock::now();
        if (left > std::chrono::milliseconds(pollTimeoutMs))
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        const int ready = ::poll(&waiting, 1, timeout);
        if (ready == 0)
            break;
        if (ready < 0)
            lineFailed();
        const ssize_t got = ::read(fd, bytes + held, sizeof bytes - held);
        if (got < 0)
            lineFailed();
        if (got == 0) {
            // A hang-up: the flush and write that follow report it. Else
            // another reader took the bytes.
            if (hungUp() || Clock::now() >= giveUp)
                break;
            continue;
        }
        const auto read = Clock::now();
        // Something came after the request that was left unanswered: if it
        // was doubtful, what it took was an earlier request's answer.
        memory->confirmDoubt();
        // Bytes that were waiting when the wait began tell nothing of when
        // they came.
        const bool timed = !(first && read - start < std::chrono::milliseconds(1));
        first = false;
        if (timed && !learned) {
            memory->learn(wait.address, read - wait.sent);
            learned = true;
        }
        // Whole frames among them: an answer to another request is
        // recognised, and the awaited answer ends the learned wait.
        held += static_cast<std::size_t>(got);
        bool awaited = false;
        while (const void* end = std::memchr(bytes, wire::END, held)) {
            const std::size_t k = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - bytes);
            const std::size_t decoded = wire::decode(bytes, k, bytes);
            const wire::FrameKind kind = wire::classify(bytes, decoded, true);
            if (kind == wire::FrameKind::SignalCode) {
                awaited = true;
                if (lateSignalCount < lateAnswerRecord) {
                    LateSignal& late = lateSignals[lateSignalCount];
                    late.request[0] = wait.hasHeader ? wait.header[0] : static_cast<unsigned char>(wait.address);
                    late.request[1] = wait.hasHeader ? wait.header[1] : 0;
                    late.code = bytes[0];
                    late.milliseconds = static_cast<unsigned int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(read - wait.sent).count());
                }
                ++lateSignalCount;
            } else if (decoded >= 3 && kind == wire::FrameKind::Valid) {
                otherAnswer(bytes, nullptr, read, timed, nullptr);
                awaited = awaited || (wait.hasHeader && bytes[0] == wait.header[0] && bytes[1] == wait.header[1]);
            }
            held -= k + 1;
            std::memmove(bytes, bytes + k + 1, held);
        }
        if (awaited)
            notBefore = std::min(notBefore, read);
        if (held == sizeof bytes)
            held = 0;
        if (read >= giveUp)
            break;
    }
    memory->settle();
}

void RS485TTYImpl::lineFailed() const {
    const int error = errno;
    // A line whose far side went away fails each call its own way (a read
    // of nothing, EIO); it reads the same whenever it happens.
    if (error != EINTR && hungUp())
        throw ErrFatal(endOfFile);
    errno = error;
    fatal();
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
                lineFailed();
            emptied = got == 0;
            break;
        }
    }

    // No whole frame, and nothing more to read: a line whose far side went
    // away reads as empty too, for ever, and is reported instead.
    const auto nothingWhole = [&] {
        if (emptied && hungUp())
            throw ErrFatal(endOfFile);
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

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
// Reads of what is waiting before a request, before the rest is flushed
// unseen (a line that keeps sending).
constexpr int waitingReads = 4;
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

int milliseconds(Clock::duration d) {
    return static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

// The settings a link compares: what raw mode, the speed and the reads'
// timing set. Another program (or a process that put back what it had found)
// changes some of them.
bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The end of the first whole frame in `bytes` (the index of its END, which
// has at least one byte before it), or -1.
long firstFrameEnd(const unsigned char* bytes, std::size_t count) {
    std::size_t start = 0;
    while (start < count && bytes[start] == wire::END)
        ++start;
    const void* end = start < count ? std::memchr(bytes + start, wire::END, count - start) : nullptr;
    return end == nullptr ? -1 : static_cast<const unsigned char*>(end) - bytes;
}

// What became of one request, told to the device's memory when the
// transaction ends, on every way out. It counts as unanswered until a reply
// is collected. A reply that may have been an earlier request's answer
// (anything but a data reply with this request's header, while an earlier
// answer is due) leaves it doubtful.
class Exchange {
public:
    Exchange(LineMemory& memory, const unsigned char* request, unsigned int length, RS485TTYImpl& link)
        : memory(memory), request(request), length(length), link(link) {}
    ~Exchange() {
        memory.finished(request, length, sent == Clock::time_point{} ? Clock::now() : sent, outcome, signal,
                        link.searching);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // A reply came: this request's own for sure (a data reply with its
    // header), or one that may have been an earlier request's late answer.
    void replied(bool own) {
        outcome = Outcome::Answered;
        signal = !own;
        if (!own) {
            const Clock::time_point now = Clock::now();
            if (memory.answerDue(now, link.searching)) {
                const LineMemory::Due due = memory.doubt(now);
                outcome = Outcome::Doubtful;
                link.doubtfulReply = true;
                link.doubted.request[0] = due.hasHeader ? due.header[0] : static_cast<unsigned char>(due.address);
                link.doubted.request[1] = due.hasHeader ? due.header[1] : 0;
                link.doubted.milliseconds = static_cast<unsigned int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(due.late).count());
            }
        }
    }
    Clock::time_point sent{};  // once the request has been drained

private:
    using Outcome = LineMemory::Outcome;
    LineMemory& memory;
    const unsigned char* request;
    unsigned int length;
    RS485TTYImpl& link;
    Outcome outcome = Outcome::Unanswered;
    bool signal = false;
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
    // Non-blocking, so that no read or write can hang the caller on a line
    // whose settings were changed under the link (a read of a line back in
    // canonical mode, a write held by flow control): every wait is a poll.
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) < 0)
        fatal();
    // Reading the settings, counting the link in and setting raw mode are
    // one step for the other threads of the process: a link made while
    // another goes away then never takes raw mode for the original settings.
    const OpenLines::Hold hold;
    if (::tcgetattr(fd, &savedTermios) < 0)
        fatal();
    const SharedLine::Identity identity = SharedLine::identify(fd);
    device = identity.device;
    own = savedTermios;
    ::cfmakeraw(&own);
    const speed_t speed = speedFor(baudrate);
    if (speed == 0 || ::cfsetspeed(&own, speed) < 0)
        throw ErrFatal("Unsupported exchange rate");
    own.c_cflag |= CLOCAL | CREAD;
    own.c_cc[VMIN] = 0;
    own.c_cc[VTIME] = 0;
    const SerialFlags flags = SerialFlags::read(fd);
    line = OpenLines::attach(hold, identity);
    line->hold(opener, fd, savedTermios, flags);
    if (::tcsetattr(fd, TCSANOW, &own) < 0) {
        const int error = errno;
        termios unusedSettings;
        SerialFlags unusedFlags;
        line->release(opener, fd, savedTermios, unusedSettings, unusedFlags);
        OpenLines::detach(hold, device);
        errno = error;
        fatal();
    }
    if (::tcgetattr(fd, &applied) < 0)
        applied = own;
    // Low latency last, once nothing can fail: a link that throws has
    // changed nothing on the device.
    flags.lower(fd);
    owned.release();
}

RS485TTYImpl::~RS485TTYImpl() {
    // The line goes back to the settings and low-latency flag from before
    // the first link on the device, once the last link of any of the user's
    // processes is gone (a forked child's copy is one of them, for the
    // child). Counting out and restoring are one step for other threads.
    {
        const pid_t self = ::getpid();
        const OpenLines::Hold hold;
        termios original;
        SerialFlags flags;
        if (line->release(self, fd, savedTermios, original, flags)) {
            ::tcsetattr(fd, TCSANOW, &original);
            flags.restore(fd);
        }
        if (self == opener)
            OpenLines::detach(hold, device);
    }
    ::close(fd);
}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

void RS485TTYImpl::forgetOutstandingReply() { line->memory().emptied(); }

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
    // An exchange that failed: the settings are looked at, in case they
    // were changed under the link.
    const auto failed = [&](int code) {
        log.log(Signal::abbrev(code));
        ++failures;
        checkSettings();
        return code;
    };
    clearLateRecords();
    unfinishedReply = 0;
    replyHasHeader = false;
    doubtfulReply = false;
    LineMemory& memory = line->memory();

    // What came since the last reply is dropped; a reply to an earlier
    // request that may still come is let pass first, so that it is not taken
    // for this request's answer.
    prepareLine();
    // Behind an adapter that holds replies past the reply wait: sent just
    // before its next tick, once the tick is known.
    const bool watching = memory.watchesTicks();
    if (watching && memory.aligned())
        waitForTick();
    lastHadHeader = length >= 2;
    if (lastHadHeader) {
        lastRequest[0] = request[0];
        lastRequest[1] = request[1];
    }
    lastSignal = false;
    Exchange exchange(memory, request, length, *this);
    send(buffer, frameLength);
    if (::tcdrain(fd) < 0)
        lineFailed();
    exchange.sent = Clock::now();
    ++transactions;

    // Collect one frame: skip END bytes ahead of it, stop at its END. A
    // data frame that answers another recent request is dropped, and the
    // wait goes on for this request's own.
    const unsigned char* ownHeader = length >= 2 ? request : nullptr;
    pollfd waiting{fd, POLLIN, 0};
    unsigned int received = 0;  // bytes of the frame so far, from buffer[0]
    unsigned int skipped = 0;   // bytes that were not it: END bytes ahead, other requests' answers
    std::size_t count = 0;      // bytes read and not yet looked at, from buffer[received]
    Clock::time_point waitEnds{};  // set when a wait woke with nothing to read
    for (;;) {
        if (count == 0) {
            int timeout = pollTimeoutMs;
            if (waitEnds != Clock::time_point{})
                timeout = milliseconds(waitEnds - Clock::now());
            const int ready = ::poll(&waiting, 1, timeout);
            if (ready == 0) {
                unfinishedReply = received;
                return failed(DSC);
            }
            if (ready < 0)
                lineFailed();
            const ssize_t got = ::read(fd, buffer + received, frameBuffer - received);
            if (got <= 0) {
                if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    lineFailed();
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
            if (watching)
                memory.arrivedAt(Clock::now());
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
        const bool ours = data && ownHeader != nullptr && buffer[0] == ownHeader[0] && buffer[1] == ownHeader[1];
        if (data && !ours && otherAnswer(buffer, ownHeader, Clock::now(), true, &log)) {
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

        // What else came in the same read, behind the reply. A reply that
        // is not this request's own data reply, followed by another, while an
        // earlier request's answer was due: the first is that late answer,
        // and which of them, if any, is this request's cannot be told.
        // Otherwise the one behind is a second copy of the reply.
        unsigned char* behind = buffer + frameEnd + 1;
        if (firstFrameEnd(behind, rest) >= 0) {
            const auto now = Clock::now();
            if (!ours && memory.answerDue(now, searching)) {
                memory.dueAnsweredAt(now);
                log.log("(two replies where an earlier one was due)");
                log.log(Signal::abbrev(DSC));
                ++failures;
                return DSC;
            }
            unsigned char more[frameBuffer];
            std::memcpy(more, behind, rest);
            const Seen seen = kind == wire::FrameKind::SignalCode ? Seen::BehindSignal : Seen::BehindData;
            frames(more, rest, now, true, seen, nullptr, ownHeader);
        }

        exchange.replied(ours);
        doubted.code = buffer[0];
        lastSignal = !ours;
        switch (kind) {
        case wire::FrameKind::SignalCode:
            log.log(Signal::abbrev(buffer[0]));
            return buffer[0];
        case wire::FrameKind::Bad:
            return failed(EER);
        case wire::FrameKind::Valid:
            break;
        }
        const int payload = static_cast<int>(decoded) - 3;
        if (payload >= 0) {
            replyHeader[0] = buffer[0];
            replyHeader[1] = buffer[1];
            replyHasHeader = true;
        }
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
    return failed(EER);
}

void RS485TTYImpl::prepareLine() {
    if (line->memory().outstanding()) {
        awaitQuietLine();
        return;
    }
    // What came since the last reply (nothing, on a healthy line: one read)
    // is looked at and dropped: a copy of that reply shows here.
    unsigned char bytes[frameBuffer];
    std::size_t held = 0;
    for (int reads = 0; reads < waitingReads; ++reads) {
        const ssize_t got = ::read(fd, bytes + held, sizeof bytes - held);
        // Nothing waiting reads as 0 (or EAGAIN, on a line in canonical
        // mode); a line that hung up fails the write that follows.
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            lineFailed();
        if (got <= 0)
            return;
        held = frames(bytes, held + static_cast<std::size_t>(got), Clock::now(), false, Seen::Pending, nullptr,
                      nullptr);
        if (held == sizeof bytes)
            held = 0;
    }
    // A line that keeps sending: the rest goes unseen.
    if (::tcflush(fd, TCIFLUSH) < 0)
        lineFailed();
}

void RS485TTYImpl::awaitQuietLine(Clock::duration atLeast) {
    LineMemory& memory = line->memory();
    LineMemory::Wait wait = memory.quietWait();
    wait.quiet = std::max(wait.quiet, atLeast);
    unsigned char bytes[frameBuffer];
    std::size_t held = 0;
    pollfd waiting{fd, POLLIN, 0};
    const auto start = Clock::now();
    auto notBefore = wait.notBefore;
    const auto giveUp = std::max(start + quietLineLimit, notBefore);
    bool polled = false;   // bytes read after a poll came while the link waited
    bool awaited = false;  // the awaited request's reply came
    for (;;) {
        const ssize_t got = ::read(fd, bytes + held, sizeof bytes - held);
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            lineFailed();
        const auto now = Clock::now();
        if (got > 0) {
            if (polled && memory.watchesTicks())
                memory.arrivedAt(now);
            // Bytes that were waiting when the wait began tell nothing of
            // when they came.
            bool answer = false;
            held = frames(bytes, held + static_cast<std::size_t>(got), now, polled, Seen::Waiting, &wait, nullptr,
                          &answer);
            if (held == sizeof bytes)
                held = 0;
            if (answer) {
                // The awaited answer has come: no later one is waited for.
                awaited = true;
                notBefore = std::min(notBefore, now);
            }
            if (now >= giveUp) {
                // A line that never goes quiet: the rest goes unseen.
                if (::tcflush(fd, TCIFLUSH) < 0)
                    lineFailed();
                break;
            }
            continue;
        }
        // Nothing waiting: quiet for `wait.quiet`, ending no earlier than
        // the learned time unless the awaited answer has come.
        if ((wait.quiet == Clock::duration::zero() && now >= notBefore) || now >= giveUp)
            break;
        const int ready = ::poll(&waiting, 1, milliseconds(std::max(wait.quiet, notBefore - now)));
        if (ready == 0)
            break;
        if (ready < 0)
            lineFailed();
        // A hang-up: the write that follows reports it.
        if (waiting.revents & (POLLHUP | POLLERR | POLLNVAL))
            break;
        polled = true;
    }
    memory.settle(wait, awaited);
}

void RS485TTYImpl::waitForTick() {
    LineMemory& memory = line->memory();
    unsigned char bytes[frameBuffer];
    std::size_t held = 0;
    for (;;) {
        const auto now = Clock::now();
        const auto at = memory.sendAt(now);
        if (at <= now)
            return;
        // What comes meanwhile is looked at as before a request.
        pollfd waiting{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at - now);
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        const int ready = ::ppoll(&waiting, 1, &timeout, nullptr);
        if (ready < 0)
            lineFailed();
        if (ready == 0)
            return;
        if (waiting.revents & (POLLHUP | POLLERR | POLLNVAL))
            return;
        const ssize_t got = ::read(fd, bytes + held, sizeof bytes - held);
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            lineFailed();
        if (got > 0) {
            memory.arrivedAt(Clock::now());
            held = frames(bytes, held + static_cast<std::size_t>(got), Clock::now(), true, Seen::Pending, nullptr,
                          nullptr);
            if (held == sizeof bytes)
                held = 0;
        }
    }
}

std::size_t RS485TTYImpl::frames(unsigned char* bytes, std::size_t count, Clock::time_point read, bool timed,
                                 Seen seen, const LineMemory::Wait* wait, const unsigned char* own, bool* awaited) {
    LineMemory& memory = line->memory();
    std::size_t start = 0;
    while (start < count) {
        const void* end = std::memchr(bytes + start, wire::END, count - start);
        if (end == nullptr)
            break;
        unsigned char* frame = bytes + start;
        const std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - frame);
        start += length + 1;
        if (length == 0)
            continue;
        const std::size_t decoded = wire::decode(frame, length, frame);
        const wire::FrameKind kind = wire::classify(frame, decoded, true);
        if (kind == wire::FrameKind::Valid && decoded >= 3) {
            if (own != nullptr && frame[0] == own[0] && frame[1] == own[1]) {
                // Behind this request's own data reply, a second one.
                noteCopy(own, 0);
                ++repeatedAnswerCount;
            } else {
                otherAnswer(frame, own, read, timed, nullptr);
            }
            if (awaited != nullptr && wait != nullptr && wait->hasHeader && frame[0] == wait->header[0] &&
                frame[1] == wait->header[1])
                *awaited = true;
            continue;
        }
        if (kind != wire::FrameKind::SignalCode)
            continue;
        // A signal names no request: whose it is, is told by where it came.
        switch (seen) {
        case Seen::Waiting:
            if (awaited != nullptr)
                *awaited = true;
            if (wait->kind == LineMemory::Wait::Kind::Copy) {
                noteCopy(wait->hasHeader ? wait->header : nullptr, frame[0]);
                break;
            }
            // The awaited request's answer, late (for a doubtful one, what it
            // took was an earlier request's; the memory learns that lateness).
            if (lateSignalCount < lateAnswerRecord) {
                LateSignal& late = lateSignals[lateSignalCount];
                late.request[0] = wait->hasHeader ? wait->header[0] : static_cast<unsigned char>(wait->address);
                late.request[1] = wait->hasHeader ? wait->header[1] : 0;
                late.code = frame[0];
                late.milliseconds = static_cast<unsigned int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(read - wait->sent).count());
            }
            ++lateSignalCount;
            if (timed && wait->kind == LineMemory::Wait::Kind::Unanswered)
                memory.learn(wait->attributable ? wait->address : -1, read - wait->sent);
            break;
        case Seen::Pending:
            // Came after the last reply, with nothing awaited: after a signal
            // reply, its copy; after a data reply, the late answer to the
            // request left unanswered last (one to an address that had never
            // answered, which nothing waited for).
            if (lastSignal) {
                noteCopy(lastHadHeader ? lastRequest : nullptr, frame[0]);
            } else {
                memory.dueAnsweredAt(read);
            }
            break;
        case Seen::BehindSignal:
            noteCopy(own, frame[0]);
            break;
        case Seen::BehindData:
            // Behind a data reply (its own by the header): the late answer to
            // the request left unanswered, when one is due.
            if (memory.answerDue(read))
                memory.dueAnsweredAt(read);
            break;
        }
    }
    const std::size_t left = count - start;
    std::memmove(bytes, bytes + start, left);
    return left;
}

bool RS485TTYImpl::otherAnswer(const unsigned char* header, const unsigned char* own, Clock::time_point read,
                               bool timed, RS485log* log) {
    bool late = false;
    Clock::time_point sent;
    if (!line->memory().otherRequest(header, own, read, timed, late, sent))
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
        noteCopy(header, 0);
    }
    if (log != nullptr && noted < lateAnswerRecord) {
        unsigned char bytes[2] = {header[0], header[1]};
        log->log(late ? "(late answer to" : "(repeated answer to");
        log->log(bytes, 2);
        log->log("dropped)");
    }
    return true;
}

void RS485TTYImpl::noteCopy(const unsigned char* request, unsigned char code) {
    line->memory().sawCopy();
    if (copyCount < lateAnswerRecord) {
        Copy& copy = copies[copyCount];
        copy.request[0] = request != nullptr ? request[0] : 0;
        copy.request[1] = request != nullptr ? request[1] : 0;
        copy.code = code;
    }
    ++copyCount;
}

void RS485TTYImpl::send(const unsigned char* bytes, std::size_t count) {
    std::size_t done = 0;
    for (int held = 0; done < count;) {
        const ssize_t got = ::write(fd, bytes + done, count - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            lineFailed();
        // The line takes nothing. Its output is held: flow control was
        // switched on under the link (another program set the line's
        // settings) and a stop byte came, or a program stopped it. The
        // link's settings go back and the output restarts; what still does
        // not go within a reply wait fails the call.
        if (held++ == 0) {
            checkSettings();
            ::tcflow(fd, TCOON);
            continue;
        }
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, pollTimeoutMs);
        if (ready < 0)
            lineFailed();
        if (ready == 0 || held > 3) {
            errno = EAGAIN;
            lineFailed();
        }
    }
}

void RS485TTYImpl::checkSettings() {
    termios now;
    if (::tcgetattr(fd, &now) < 0 || sameSettings(now, applied))
        return;
    if (::tcsetattr(fd, TCSANOW, &own) == 0) {
        ++settingsRestored;
        if (::tcgetattr(fd, &applied) < 0)
            applied = own;
    }
}

void RS485TTYImpl::clearLateRecords() {
    lateAnswerCount = 0;
    repeatedAnswerCount = 0;
    lateSignalCount = 0;
    copyCount = 0;
}

void RS485TTYImpl::awaitLateAnswers(Clock::duration atLeast) {
    clearLateRecords();
    if (line->memory().outstanding())
        awaitQuietLine(atLeast);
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

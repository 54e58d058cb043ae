#include "LineMemory.h"

#include <algorithm>
#include <cstring>

namespace {

using Clock = LineMemory::Clock;

// Lateness in whole milliseconds, rounded up, within what the table holds.
std::uint16_t wholeMs(Clock::duration late) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
    if (us <= 0)
        return 0;
    const long long ms = (us + 999) / 1000;
    return static_cast<std::uint16_t>(std::min<long long>(ms, 60000));
}

}  // namespace

void LineMemory::copyFrom(const LineMemory& parent) {
    // The parent's lock may have been held by one of its other threads at
    // the fork; the child has only this thread, and reads the copy as it is.
    pending.store(parent.pending.load(std::memory_order_relaxed), std::memory_order_relaxed);
    std::copy(std::begin(parent.requests), std::end(parent.requests), std::begin(requests));
    next = parent.next;
    used = parent.used;
    lastSent = parent.lastSent;
    lastAddress = parent.lastAddress;
    std::memcpy(lastHeader, parent.lastHeader, sizeof lastHeader);
    lastHasHeader = parent.lastHasHeader;
    doubted = parent.doubted;
    doubtLate = parent.doubtLate;
    doubtAddress = parent.doubtAddress;
    std::memcpy(lateMs, parent.lateMs, sizeof lateMs);
    lineMs = parent.lineMs;
    learnedAny = parent.learnedAny;
    lastLate = parent.lastLate;
    sinceLate = parent.sinceLate;
    std::memcpy(known, parent.known, sizeof known);
}

void LineMemory::finished(const unsigned char* request, unsigned int length, Clock::time_point sent,
                          Outcome outcome) {
    std::lock_guard<std::mutex> hold(lock);
    // A line that has shown no lateness for a while and over enough
    // exchanges waits as a fresh one again.
    if (learnedAny && ++sinceLate >= lateForExchanges && sent - lastLate >= lateFor)
        forgetLateness();
    if (length >= 2) {
        Request& slot = requests[next];
        slot.header[0] = request[0];
        slot.header[1] = request[1];
        slot.answered = outcome == Outcome::Answered;
        slot.sent = sent;
        next = (next + 1) % remembered;
        used = std::min(used + 1, remembered);
    }
    if (outcome == Outcome::Answered) {
        if (length > 0)
            known[request[0] / 32] |= 1u << (request[0] % 32);
        return;
    }
    lastSent = sent;
    lastAddress = length > 0 ? request[0] : -1;
    lastHasHeader = length >= 2;
    if (lastHasHeader) {
        lastHeader[0] = request[0];
        lastHeader[1] = request[1];
    }
    pending.store(true, std::memory_order_release);
}

bool LineMemory::answerDue(Clock::time_point read) const {
    std::lock_guard<std::mutex> hold(lock);
    return lastSent != Clock::time_point{} && read - lastSent <= longestWait;
}

void LineMemory::doubt(Clock::time_point read) {
    std::lock_guard<std::mutex> hold(lock);
    doubted = true;
    doubtLate = read - lastSent;
    doubtAddress = lastAddress;
}

void LineMemory::confirmDoubt() {
    std::lock_guard<std::mutex> hold(lock);
    if (!doubted)
        return;
    doubted = false;
    learnLocked(doubtAddress, doubtLate, Clock::now());
}

LineMemory::Wait LineMemory::quietWait() const {
    std::lock_guard<std::mutex> hold(lock);
    Wait wait{lastSent, lastSent + waitFor(lastAddress), lastAddress, {lastHeader[0], lastHeader[1]},
              lastHasHeader};
    return wait;
}

void LineMemory::settle() {
    std::lock_guard<std::mutex> hold(lock);
    doubted = false;
    pending.store(false, std::memory_order_release);
}

bool LineMemory::otherRequest(const unsigned char header[2], const unsigned char* own, Clock::time_point read,
                              bool timed, bool& late, Clock::time_point& sent) {
    if (own != nullptr && own[0] == header[0] && own[1] == header[1])
        return false;
    std::lock_guard<std::mutex> hold(lock);
    // Newest first, and no further back than rememberedFor: a request asked
    // again is matched to its latest asking.
    for (unsigned int i = 1; i <= used; ++i) {
        const Request& r = requests[(next + remembered - i) % remembered];
        if (read - r.sent > rememberedFor)
            break;
        if (r.header[0] != header[0] || r.header[1] != header[1])
            continue;
        late = !r.answered;
        sent = r.sent;
        if (late) {
            known[header[0] / 32] |= 1u << (header[0] % 32);
            if (timed)
                learnLocked(header[0], read - r.sent, read);
        }
        return true;
    }
    return false;
}

void LineMemory::learn(int address, Clock::duration late) {
    std::lock_guard<std::mutex> hold(lock);
    if (address >= 0 && address < 256)
        known[address / 32] |= 1u << (address % 32);
    learnLocked(address, late, Clock::now());
}

void LineMemory::learnLocked(int address, Clock::duration late, Clock::time_point now) {
    const std::uint16_t ms = wholeMs(late);
    if (ms == 0)
        return;
    if (address >= 0 && address < 256)
        lateMs[address] = std::max(lateMs[address], ms);
    if (late <= longestWait)
        lineMs = std::max(lineMs, ms);
    learnedAny = true;
    lastLate = now;
    sinceLate = 0;
}

void LineMemory::forgetLateness() {
    std::fill(std::begin(lateMs), std::end(lateMs), std::uint16_t{0});
    lineMs = 0;
    learnedAny = false;
}

Clock::duration LineMemory::learnedWait(int address) const {
    std::lock_guard<std::mutex> hold(lock);
    return waitFor(address);
}

Clock::duration LineMemory::waitFor(int address) const {
    using std::chrono::milliseconds;
    const bool one = address >= 0 && address < 256;
    // A slow module: as late as it answered, and a quarter more.
    unsigned int ms = 0;
    if (one)
        ms = lateMs[address] + lateMs[address] / 4u;
    else
        for (const std::uint16_t late : lateMs)
            ms = std::max<unsigned int>(ms, late + late / 4u);
    // A late line (an adapter's latency timer): a reply is held up to the
    // timer's period, of which the lateness seen is only a lower bound. A
    // module known to answer is waited for up to the longest hold, since its
    // answer ends the wait when it comes; another address twice what was seen.
    if (lineMs > 0) {
        const bool answers = one && (known[address / 32] & (1u << (address % 32))) != 0;
        const auto line = answers ? longestWait : milliseconds(2u * lineMs);
        ms = std::max<unsigned int>(ms, static_cast<unsigned int>(
                                            std::chrono::duration_cast<milliseconds>(line).count()));
    }
    return std::min<Clock::duration>(milliseconds(ms), longestWait);
}

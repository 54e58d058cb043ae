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

void LineMemory::unanswered(const unsigned char* request, unsigned int length, Clock::time_point sent,
                            bool silent) {
    std::lock_guard<std::mutex> hold(lock);
    // Only a request without any reply starts the time in which others'
    // replies are suspect: otherwise one would keep the next suspect.
    if (silent)
        lastSilent = sent;
    lastSent = sent;
    lastAddress = length > 0 ? request[0] : -1;
    if (length >= 2) {
        Request& slot = requests[next];
        slot.header[0] = request[0];
        slot.header[1] = request[1];
        slot.used = true;
        slot.sent = sent;
        next = (next + 1) % remembered;
    }
    pending.store(true, std::memory_order_release);
}

bool LineMemory::answerStillExpected(Clock::time_point now) const {
    std::lock_guard<std::mutex> hold(lock);
    return lastSilent != Clock::time_point{} && now - lastSilent <= rememberedFor;
}

LineMemory::Wait LineMemory::quietWait() const {
    std::lock_guard<std::mutex> hold(lock);
    return {lastSent, lastSent + waitFor(lastAddress), lastAddress};
}

bool LineMemory::lateAnswer(const unsigned char header[2], Clock::time_point read, bool timed,
                            Clock::time_point& sent) {
    std::lock_guard<std::mutex> hold(lock);
    // Newest first: a request asked again is matched to its latest asking.
    for (unsigned int i = 1; i <= remembered; ++i) {
        const Request& r = requests[(next + remembered - i) % remembered];
        if (!r.used || read - r.sent > rememberedFor)
            continue;
        if (r.header[0] != header[0] || r.header[1] != header[1])
            continue;
        sent = r.sent;
        if (timed) {
            const std::uint16_t ms = wholeMs(read - r.sent);
            lateMs[r.header[0]] = std::max(lateMs[r.header[0]], ms);
            lateMsAny = std::max(lateMsAny, ms);
        }
        return true;
    }
    return false;
}

void LineMemory::learn(int address, Clock::duration late) {
    const std::uint16_t ms = wholeMs(late);
    std::lock_guard<std::mutex> hold(lock);
    if (address >= 0 && address < 256)
        lateMs[address] = std::max(lateMs[address], ms);
    lateMsAny = std::max(lateMsAny, ms);
}

Clock::duration LineMemory::learnedWait(int address) const {
    std::lock_guard<std::mutex> hold(lock);
    return waitFor(address);
}

Clock::duration LineMemory::waitFor(int address) const {
    const unsigned int ms = address >= 0 && address < 256 ? lateMs[address] : lateMsAny;
    const auto wait = std::chrono::milliseconds(ms + ms / 4);
    return std::min<Clock::duration>(wait, longestWait);
}

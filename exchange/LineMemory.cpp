#include "LineMemory.h"

#include <algorithm>

namespace {

using Clock = LineMemory::Clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Kind = LineMemory::Wait::Kind;

constexpr auto relaxed = std::memory_order_relaxed;

std::uint64_t micros(Clock::time_point t) {
    return static_cast<std::uint64_t>(duration_cast<microseconds>(t.time_since_epoch()).count());
}

// The request table: microseconds of the clock, low 32 bits, with bit 0
// telling whether the asking got its reply (0: never asked). An age is
// only looked for up to rememberedFor, far below the 71 minutes after which
// the stamps repeat.
std::uint32_t stamp(Clock::time_point sent, bool answered) {
    const auto us = static_cast<std::uint32_t>(micros(sent));
    const std::uint32_t value = (us & ~1u) | (answered ? 1u : 0u);
    return value == 0 ? 2u : value;
}

Clock::duration stampAge(std::uint32_t value, Clock::time_point now) {
    const std::uint32_t age = (static_cast<std::uint32_t>(micros(now)) & ~1u) - (value & ~1u);
    return microseconds(age);
}

// Packed records of one request: its header (bits 0-15), whether it has a
// header (16) and an address (17), the kind of wait it asks for (18-19),
// whether nothing else was due when it went out (20), presence (21), and
// the low 42 bits of its send time in microseconds (22-63).
constexpr std::uint64_t hasHeaderBit = 1ull << 16;
constexpr std::uint64_t hasAddressBit = 1ull << 17;
constexpr unsigned int kindShift = 18;
constexpr std::uint64_t attributableBit = 1ull << 20;
constexpr std::uint64_t presentBit = 1ull << 21;
constexpr unsigned int timeShift = 22;
constexpr std::uint64_t timeMask = (1ull << 42) - 1;

std::uint64_t pack(const unsigned char* request, unsigned int length, Clock::time_point sent, Kind kind,
                   bool attributable) {
    std::uint64_t word = presentBit | (static_cast<std::uint64_t>(kind) << kindShift) |
                         ((micros(sent) & timeMask) << timeShift);
    if (length >= 1)
        word |= hasAddressBit | (static_cast<std::uint64_t>(request[0]) << 8);
    if (length >= 2)
        word |= hasHeaderBit | request[1];
    if (attributable)
        word |= attributableBit;
    return word;
}

struct Record {
    bool present = false;
    Clock::time_point sent{};
    Kind kind = Kind::Unanswered;
    int address = -1;
    unsigned char header[2] = {};
    bool hasHeader = false;
    bool attributable = false;
};

Record unpack(std::uint64_t word, Clock::time_point now) {
    Record r;
    if ((word & presentBit) == 0)
        return r;
    const std::uint64_t age = (micros(now) - (word >> timeShift)) & timeMask;
    // A time ahead of now (a clock of another boot, a damaged block) is none.
    if (age > (timeMask >> 1))
        return r;
    r.present = true;
    r.sent = now - microseconds(age);
    r.kind = static_cast<Kind>((word >> kindShift) & 3u);
    if (word & hasAddressBit)
        r.address = static_cast<int>((word >> 8) & 0xFF);
    r.hasHeader = (word & hasHeaderBit) != 0;
    r.header[0] = static_cast<unsigned char>((word >> 8) & 0xFF);
    r.header[1] = static_cast<unsigned char>(word & 0xFF);
    r.attributable = (word & attributableBit) != 0;
    return r;
}

// A doubtful request's reply: how late after the due request (bits 0-39,
// microseconds), that request's address + 1 (40-48), presence (63).
constexpr std::uint64_t doubtPresent = 1ull << 63;

// Lateness in whole milliseconds, rounded up, within what the table holds.
std::uint16_t wholeMs(Clock::duration late) {
    const auto us = duration_cast<microseconds>(late).count();
    if (us <= 0)
        return 0;
    const long long ms = (us + 999) / 1000;
    return static_cast<std::uint16_t>(std::min<long long>(ms, 60000));
}

template <typename T>
void raiseTo(std::atomic<T>& field, T value) {
    T seen = field.load(relaxed);
    while (seen < value && !field.compare_exchange_weak(seen, value, relaxed))
        ;
}

bool inRange(int address) { return address >= 0 && address < 256; }

}  // namespace

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::uint16_t>::is_always_lock_free,
              "the memory is shared between processes: its fields must need no lock");

LineMemory::LineMemory() : own(new State()), state(*own) { clear(state); }

LineMemory::LineMemory(State& shared) : state(shared) {}

void LineMemory::clear(State& s) {
    for (auto& r : s.requests)
        r.store(0, relaxed);
    s.awaited.store(0, relaxed);
    s.due.store(0, relaxed);
    s.doubt.store(0, relaxed);
    for (auto& k : s.known)
        k.store(0, relaxed);
    s.sinceLate.store(0, relaxed);
    s.lastAnswered.store(0, relaxed);
    forgetLearned(s);
}

void LineMemory::finished(const unsigned char* request, unsigned int length, Clock::time_point sent,
                          Outcome outcome, bool signal, bool searching) {
    // A line that has shown no lateness (or doubled answers) for a while and
    // over enough exchanges waits as a fresh one again.
    const std::uint64_t lastLate = state.lastLate.load(relaxed);
    if (lastLate != 0 && state.sinceLate.fetch_add(1, relaxed) + 1 >= lateForExchanges &&
        micros(sent) - lastLate >= static_cast<std::uint64_t>(duration_cast<microseconds>(lateFor).count()))
        forgetLearned(state);
    if (length >= 2)
        state.requests[request[0] * 256u + request[1]].store(stamp(sent, outcome == Outcome::Answered), relaxed);
    if (outcome == Outcome::Answered) {
        // Its own reply: the address has a module.
        if (length > 0)
            markKnown(request[0]);
        state.lastAnswered.store(micros(sent), relaxed);
        // On a line that doubles its answers, a signal's copy may follow.
        if (signal && (copiesShown() || searching))
            state.awaited.store(pack(request, length, sent, Kind::Copy, true), std::memory_order_release);
        return;
    }
    // What comes late can be taken for this request's only when no other
    // request's answer was due when it went out.
    const bool attributable = !answerDue(sent);
    if (outcome == Outcome::Unanswered)
        state.due.store(pack(request, length, sent, Kind::Unanswered, attributable), relaxed);
    const Kind kind = outcome == Outcome::Doubtful ? Kind::Doubtful : Kind::Unanswered;
    state.awaited.store(pack(request, length, sent, kind, attributable), std::memory_order_release);
}

bool LineMemory::answerDue(Clock::time_point read, bool searching) const {
    const Record due = unpack(state.due.load(relaxed), read);
    if (!due.present)
        return false;
    if (mayAnswerLate(due.address))
        return read - due.sent <= longestWait;
    return searching && read - due.sent <= 2 * replyWait &&
           ((state.lastAnswered.load(relaxed) - micros(due.sent)) >> 63) != 0;
}

LineMemory::Due LineMemory::doubt(Clock::time_point read) {
    const Record due = unpack(state.due.load(relaxed), read);
    if (!due.present)
        return Due{-1, {0, 0}, false, Clock::duration::zero()};
    const auto late = static_cast<std::uint64_t>(duration_cast<microseconds>(read - due.sent).count());
    const std::uint64_t whose = due.attributable && due.address >= 0 ? static_cast<std::uint64_t>(due.address) + 1 : 0;
    state.doubt.store(doubtPresent | (whose << 40) | (late & ((1ull << 40) - 1)), relaxed);
    return Due{due.address, {due.header[0], due.header[1]}, due.hasHeader, read - due.sent};
}

bool LineMemory::dueAnsweredAt(Clock::time_point read) {
    std::uint64_t word = state.due.load(relaxed);
    const Record due = unpack(word, read);
    if (!due.present || read - due.sent > rememberedFor)
        return false;
    learnAt(due.attributable ? due.address : -1, read - due.sent, read);
    state.due.compare_exchange_strong(word, 0, relaxed);
    return true;
}

bool LineMemory::outstanding() const { return state.awaited.load(std::memory_order_acquire) != 0; }

LineMemory::Wait LineMemory::quietWait() const {
    const auto now = Clock::now();
    const std::uint64_t word = state.awaited.load(std::memory_order_acquire);
    const Record r = unpack(word, now);
    Wait wait{r.kind, r.sent, r.sent, Clock::duration::zero(), r.address, {r.header[0], r.header[1]},
              r.hasHeader, r.attributable, word};
    if (!r.present || now - r.sent > rememberedFor)
        return wait;
    switch (r.kind) {
    case Kind::Copy:
        // A second module at the address answers within the reply wait too.
        wait.quiet = milliseconds(2);
        wait.notBefore = r.sent + replyWait + milliseconds(2);
        break;
    case Kind::Doubtful: {
        // Its own answer, if what it took was another's, comes as late as
        // the line holds replies.
        wait.quiet = replyWait;
        const unsigned int line = state.lineMs.load(relaxed);
        wait.notBefore = r.sent + std::min<Clock::duration>(milliseconds(line + line / 4 + (line ? 2 : 0)),
                                                            longestWait);
        break;
    }
    case Kind::Unanswered:
        // Nothing is awaited from an address that never answered on a line
        // that has shown no lateness: what is waiting is read, and no more.
        if (mayAnswerLate(r.address)) {
            wait.quiet = replyWait;
            wait.notBefore = r.sent + learnedWait(r.address);
        }
        break;
    }
    return wait;
}

void LineMemory::settle(const Wait& wait, bool heard) {
    std::uint64_t expected = wait.record;
    // A newer record (another link's, another process's) stays.
    if (expected != 0)
        state.awaited.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    if (wait.kind != Kind::Doubtful)
        return;
    const std::uint64_t d = state.doubt.exchange(0, relaxed);
    if (!heard || (d & doubtPresent) == 0)
        return;
    // Its own answer came after it: what it took was the due request's.
    const int whose = static_cast<int>((d >> 40) & 0x1FF) - 1;
    learnAt(whose, microseconds(d & ((1ull << 40) - 1)), Clock::now());
    state.due.store(0, relaxed);
}

void LineMemory::emptied() {
    state.awaited.store(0, std::memory_order_release);
    state.due.store(0, relaxed);
    state.doubt.store(0, relaxed);
}

bool LineMemory::otherRequest(const unsigned char header[2], const unsigned char* own, Clock::time_point read,
                              bool timed, bool& late, Clock::time_point& sent) {
    if (own != nullptr && own[0] == header[0] && own[1] == header[1])
        return false;
    const std::uint32_t value = state.requests[header[0] * 256u + header[1]].load(relaxed);
    if (value == 0)
        return false;
    const Clock::duration age = stampAge(value, read);
    if (age > rememberedFor)
        return false;
    late = (value & 1u) == 0;
    sent = read - age;
    if (!late) {
        sawCopy();
        return true;
    }
    markKnown(header[0]);
    if (timed)
        learnAt(header[0], age, read);
    // The answer a later reply might have been is no longer due.
    std::uint64_t word = state.due.load(relaxed);
    const Record due = unpack(word, read);
    if (due.present && due.hasHeader && due.header[0] == header[0] && due.header[1] == header[1])
        state.due.compare_exchange_strong(word, 0, relaxed);
    return true;
}

void LineMemory::learn(int address, Clock::duration late) { learnAt(address, late, Clock::now()); }

void LineMemory::learnAt(int address, Clock::duration late, Clock::time_point now) {
    markKnown(address);
    const std::uint16_t ms = wholeMs(late);
    if (ms == 0)
        return;
    if (inRange(address))
        raiseTo(state.lateMs[address], ms);
    if (late <= longestWait)
        raiseTo(state.lineMs, ms);
    lateSeenAt(now);
}

void LineMemory::sawCopy() {
    state.copies.store(1, relaxed);
    lateSeenAt(Clock::now());
}

void LineMemory::lateSeenAt(Clock::time_point now) {
    state.lastLate.store(std::max<std::uint64_t>(micros(now), 1), relaxed);
    state.sinceLate.store(0, relaxed);
}

bool LineMemory::copiesShown() const { return state.copies.load(relaxed) != 0; }

void LineMemory::markKnown(int address) {
    if (inRange(address))
        state.known[address / 32].fetch_or(1u << (address % 32), relaxed);
}

bool LineMemory::answers(int address) const {
    return inRange(address) && (state.known[address / 32].load(relaxed) & (1u << (address % 32))) != 0;
}

bool LineMemory::lateLine() const { return state.lineMs.load(relaxed) != 0; }

bool LineMemory::mayAnswerLate(int address) const {
    return lateLine() || answers(address) || (inRange(address) && state.lateMs[address].load(relaxed) != 0);
}

void LineMemory::forgetLearned(State& s) {
    for (auto& late : s.lateMs)
        late.store(0, relaxed);
    s.lineMs.store(0, relaxed);
    s.copies.store(0, relaxed);
    s.lastLate.store(0, relaxed);
    s.tickPeriod.store(0, relaxed);
    s.lastArrival.store(0, relaxed);
    s.ticksSeen.store(0, relaxed);
}

bool LineMemory::watchesTicks() const {
    // Only lateness beyond the reply wait is worth keeping to a tick.
    return state.lineMs.load(relaxed) > duration_cast<milliseconds>(replyWait).count();
}

bool LineMemory::aligned() const { return watchesTicks() && state.ticksSeen.load(relaxed) >= ticksToKeep; }

void LineMemory::arrivedAt(Clock::time_point at) {
    const std::uint64_t now = micros(at);
    const std::uint64_t before = state.lastArrival.exchange(now, relaxed);
    if (before == 0 || now <= before)
        return;
    // The time since the last arrival spans a whole number of periods:
    // the period is learned from it (the lateness seen is a first guess).
    const std::uint64_t guess = state.tickPeriod.load(relaxed);
    const std::uint64_t period = guess != 0 ? guess : 1000u * state.lineMs.load(relaxed);
    const std::uint64_t gap = now - before;
    if (period == 0 || gap < period / 2 || gap > 4 * period)
        return;
    const std::uint64_t ticks = (gap + period / 2) / period;
    const std::uint64_t sample = gap / ticks;
    // On the tick learned (within a millisecond a period): one more seen;
    // off it, the count starts again.
    const std::uint64_t off = sample > period ? sample - period : period - sample;
    if (guess != 0 && off <= 1000)
        state.ticksSeen.fetch_add(state.ticksSeen.load(relaxed) < 1000 ? 1 : 0, relaxed);
    else if (guess != 0)
        state.ticksSeen.store(0, relaxed);
    state.tickPeriod.store(static_cast<std::uint32_t>(guess != 0 ? (7 * guess + sample) / 8 : sample), relaxed);
}

Clock::time_point LineMemory::sendAt(Clock::time_point now) const {
    if (!aligned())
        return now;
    const std::uint64_t last = state.lastArrival.load(relaxed);
    const std::uint64_t period = state.tickPeriod.load(relaxed);
    const std::uint64_t at = micros(now);
    const auto lead = static_cast<std::uint64_t>(duration_cast<microseconds>(tickLead).count());
    if (last == 0 || period <= lead || at < last || at - last > 4 * period)
        return now;
    // The first tick whose lead time has not passed yet.
    const std::uint64_t ticks = (at - last + lead) / period + 1;
    const std::uint64_t send = last + ticks * period - lead;
    return now + microseconds(send > at ? send - at : 0);
}

Clock::duration LineMemory::learnedWait(int address) const {
    // A slow module: as late as it answered, and a quarter more.
    unsigned int ms = 0;
    if (inRange(address)) {
        const unsigned int late = state.lateMs[address].load(relaxed);
        ms = late + late / 4u;
    } else {
        for (const auto& field : state.lateMs) {
            const unsigned int late = field.load(relaxed);
            ms = std::max(ms, late + late / 4u);
        }
    }
    // A late line (an adapter's latency timer): a reply is held up to the
    // timer's period, of which the lateness seen is only a lower bound. A
    // module known to answer is waited for up to the longest hold, since its
    // answer ends the wait when it comes; another address twice what was seen.
    const unsigned int line = state.lineMs.load(relaxed);
    if (line > 0) {
        const bool known = answers(address);
        const unsigned int hold = known ? static_cast<unsigned int>(duration_cast<milliseconds>(longestWait).count())
                                        : 2u * line;
        ms = std::max(ms, hold);
    }
    return std::min<Clock::duration>(milliseconds(ms), longestWait);
}

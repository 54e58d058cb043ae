// What is known about a device's recent requests, so that an answer is
// never taken for another request's.
//
// Which reply answers which request:
//
// - A data reply carries two header bytes, which a module sets to the first
//   two bytes of the request it answers. Every request header is
//   remembered with when it was last sent and whether that asking got its
//   reply, for `rememberedFor`, whatever the rate (a table of every possible
//   header). A data reply whose header is that of such a recent request,
//   and not the current request's, answers that other request: a late
//   answer, or a second answer to one that was answered (a doubled answer,
//   two modules at one address). It is never the current request's answer.
//   A reply with the current request's header answers the current request,
//   even when the same question was asked before.
// - A signal reply (one byte) names no request. After a request that got
//   no reply in time, the next request first waits for a quiet line where
//   a late answer can be expected (`quietWait`): at least one reply wait of
//   quiet, no earlier than the lateness the line has shown allows, and
//   ended early by the awaited answer. Nothing is awaited after a request
//   to an address that has never answered, on a line that has shown no
//   lateness (a silent address costs its one wait). While such a late answer
//   may still come (`answerDue`: up to `longestWait` after a request to a
//   module that answers, or on a line that has shown lateness), a request
//   that takes a signal (or any reply but a data reply with its own header)
//   is doubtful: what it took may be that answer. The next request waits
//   for a quiet line after it; if its own answer turns up there, what it
//   took was the earlier one, and that lateness is learned. Two replies read
//   together while one is due: the first is taken for the late one.
// - A line that has shown doubled answers (a repeated data answer, or a
//   second reply behind a signal reply) has each signal reply followed by
//   a short wait for its copy before the next request goes out.
// - Behind an adapter whose latency timer outlasts the reply wait, requests
//   go out just before the timer's next tick (`sendAt`), so that replies
//   are handed on in time.
//
// What is learned about lateness belongs to the line (a USB adapter's
// latency timer holds the replies of every address) and to the slow address
// (a module that answers late). Lateness beyond `longestWait` is no
// adapter's: it is learned for its address alone. An address counts as a
// module once a reply is known to be its own. Lateness and doubled answers
// are forgotten once the line has gone `lateFor` and `lateForExchanges`
// exchanges without showing any.
//
// The memory lives in a State that the links of every process of the user
// on the device share (SharedLine), or in one of its own. It is made of
// fixed-size fields read and written one at a time without a lock: several
// links, threads and processes may use it at once, and one that dies half
// way through leaves nothing locked. What it holds only makes replies be
// dropped or waits last longer, never a reply be taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

class LineMemory {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration rememberedFor = std::chrono::seconds(10);
    static constexpr Clock::duration longestWait = std::chrono::milliseconds(250);
    static constexpr Clock::duration lateFor = std::chrono::seconds(10);
    static constexpr unsigned int lateForExchanges = 100;
    // One reply wait: a module starts its answer within it.
    static constexpr Clock::duration replyWait = std::chrono::milliseconds(10);

    // The memory itself, in fixed-size fields of fixed layout (the same for
    // every processor and C library: processes of different builds may
    // share it).
    struct State;

    // A memory of its own, for one object or a test.
    LineMemory();
    // A memory in `state`, shared with whoever else maps it.
    explicit LineMemory(State& state);
    LineMemory(const LineMemory&) = delete;
    LineMemory& operator=(const LineMemory&) = delete;

    // Forgets everything (a new device node in a shared block).
    static void clear(State& state);

    // What became of a request sent at `sent`: it got its own data reply or
    // a signal while no earlier answer was due (`Answered`), a reply that
    // may have been an earlier request's answer (`Doubtful`), or none
    // (`Unanswered`). `signal`: it was answered with a signal (or another
    // reply than a data reply). One call per exchange.
    // `searching` (a scan): a signal reply's copy is waited for whether or
    // not the line has shown doubled answers, so that the first one is seen
    // too.
    enum class Outcome { Answered, Doubtful, Unanswered };
    void finished(const unsigned char* request, unsigned int length, Clock::time_point sent, Outcome outcome,
                  bool signal, bool searching = false);

    // Whether a reply read at `read` may be an earlier request's answer:
    // one went unanswered before it, to an address that answers or on a
    // line that has shown lateness, no longer than `longestWait` ago and
    // its answer has not been seen. Then the reply makes its request
    // doubtful: `doubt` keeps how late it came after that earlier request.
    // `searching`: a caller that looks for every module (a scan) counts an
    // answer from an address that never answered, on a line that has shown
    // no lateness, as due for two reply waits too, until another request
    // gets its own reply; others do not, so that a silent address costs the
    // calls after it nothing.
    bool answerDue(Clock::time_point read, bool searching = false) const;
    // The due request a doubtful reply may have answered: its first two
    // bytes (`hasHeader`; else only its address, or -1) and how late after
    // it the reply came.
    struct Due {
        int address;
        unsigned char header[2];
        bool hasHeader;
        Clock::duration late;
    };
    Due doubt(Clock::time_point read);
    // The late answer to the last request left unanswered came, read at
    // `read` (two replies where one was due, or a signal found waiting after
    // a data reply): its lateness is learned and its answer is no longer
    // due. False when no such request is remembered.
    bool dueAnsweredAt(Clock::time_point read);

    // True while the next request must first look for replies to an earlier
    // one (see Wait). Cheap: an exchange asks it every time.
    bool outstanding() const;

    // The wait for a quiet line before the next request: quiet for `quiet`
    // (zero: only what is waiting is read), and no earlier than `notBefore`
    // unless the awaited reply comes first.
    struct Wait {
        enum class Kind { Unanswered, Doubtful, Copy };
        Kind kind;
        Clock::time_point sent;       // of the awaited request
        Clock::time_point notBefore;
        Clock::duration quiet;
        int address;                  // its first byte, -1 for an empty request
        unsigned char header[2];      // its first two bytes, when `hasHeader`
        bool hasHeader;
        bool attributable;            // no other answer was due when it went out
        std::uint64_t record;         // what was read, for settle
    };
    Wait quietWait() const;
    // The wait has passed; `heard`: a reply came in it. After a doubtful
    // request, a reply there means that what it took was the earlier
    // request's answer (its lateness is learned).
    void settle(const Wait& wait, bool heard);
    // The line is known to be empty (a caller emptied it): nothing is
    // awaited or due any more.
    void emptied();

    // Whether a data reply with these header bytes, read at `read`, answers
    // a recent request other than the current one (`own`: the current
    // request's header, or null). `late` tells whether that request was
    // left unanswered (a late answer) or was answered (a second answer);
    // `sent` is its send time. `timed`: the reply arrived while the link
    // waited, so `read` is when it came and a late answer's lateness is
    // learned.
    bool otherRequest(const unsigned char header[2], const unsigned char* own, Clock::time_point read,
                      bool timed, bool& late, Clock::time_point& sent);

    // A reply `late` after its request to `address` (-1: not known whose it
    // is: the line's lateness alone is learned).
    void learn(int address, Clock::duration late);
    // The line has shown a doubled answer.
    void sawCopy();
    bool copiesShown() const;
    // Whether `address` has answered on this line.
    bool answers(int address) const;

    // How long the quiet-line wait lasts at least after an unanswered
    // request to `address` (-1: any address), as learned so far.
    Clock::duration learnedWait(int address) const;

    // The adapter's tick. A USB adapter with a latency timer longer than
    // the reply wait hands on what it received only at the ticks of its
    // timer, so a reply reaches the host at a tick: in time when the tick
    // comes soon enough after the request, too late otherwise. On a line
    // that has shown such lateness, the link notes when bytes reach it
    // (`aligned`: whether it should), learning the ticks' phase and period,
    // and sends each request `tickLead` before the next tick (`sendAt`), so
    // that its reply is handed on in time. A request that would wait longer
    // than a period, or a tick not seen for a while, goes out at once.
    static constexpr Clock::duration tickLead = std::chrono::milliseconds(6);
    static constexpr unsigned int ticksToKeep = 3;
    // Whether the link notes when replies arrive (the line has shown
    // lateness beyond the reply wait), and whether it keeps to the tick (a
    // period has been seen `ticksToKeep` times running).
    bool watchesTicks() const;
    bool aligned() const;
    void arrivedAt(Clock::time_point at);
    // When the next request should go out (at or after `now`); `now` when
    // there is no tick to keep to.
    Clock::time_point sendAt(Clock::time_point now) const;

private:
    bool lateLine() const;
    // Whether an answer from `address` may come after the reply wait: the
    // line has shown lateness, or the address has answered or been late.
    bool mayAnswerLate(int address) const;
    // Learns lateness for `address` (-1: the line only) and marks it known.
    void learnAt(int address, Clock::duration late, Clock::time_point now);
    void lateSeenAt(Clock::time_point now);
    void markKnown(int address);
    // Forgets lateness, doubled answers and the adapter's tick.
    static void forgetLearned(State& state);

    std::unique_ptr<State> own;
    State& state;
};

// Times are kept as microseconds of the clock (the same for every process
// on the machine): the request table holds their low 32 bits, which repeat
// after about 71 minutes, records that pack a time with a request their low
// 42 bits; only an age under a few seconds is ever looked for.
struct LineMemory::State {
    static constexpr unsigned int headers = 65536;
    // Per request header (first byte * 256 + second): the microsecond it
    // was last sent (low 32 bits), with bit 0 set when that asking got its
    // reply; 0: not asked.
    std::atomic<std::uint32_t> requests[headers];
    // The last request the next one waits behind, and the last one left
    // unanswered while its answer may come (packed records, 0: none).
    std::atomic<std::uint64_t> awaited;
    std::atomic<std::uint64_t> due;
    // A doubtful request's reply: how late it came after the due request
    // (microseconds) and that request's address + 1 (bits 40 and up); 0: none.
    std::atomic<std::uint64_t> doubt;
    // Lateness seen, in milliseconds rounded up: per address, and on the
    // line (only what an adapter can hold, up to longestWait).
    std::atomic<std::uint16_t> lateMs[256];
    std::atomic<std::uint16_t> lineMs;
    // 1 once the line has shown a doubled answer.
    std::atomic<std::uint16_t> copies;
    // How many times running replies have reached the host on the tick
    // learned (a slow module's replies come at no tick: the link keeps to
    // one only once it has been seen a few times).
    std::atomic<std::uint16_t> ticksSeen;
    // Addresses whose replies have been seen: modules that exist.
    std::atomic<std::uint32_t> known[256 / 32];
    // When lateness or a copy was last seen (microseconds; 0: nothing
    // learned), and exchanges since.
    std::atomic<std::uint64_t> lastLate;
    std::atomic<std::uint32_t> sinceLate;
    // The adapter's tick: its period as learned (microseconds; 0: not yet),
    // and when bytes last reached the host on a late line (microseconds).
    std::atomic<std::uint32_t> tickPeriod;
    std::atomic<std::uint64_t> lastArrival;
    // When the last request that got its own reply went out (microseconds).
    std::atomic<std::uint64_t> lastAnswered;
};

// What the links of this process on one device know about its recent
// requests, so that an answer is never taken for another request's.
//
// Which reply answers which request:
//
// - A data reply carries two header bytes, which a module sets to the first
//   two bytes of the request it answers. Every request is remembered, with
//   its header and when it was sent, for `rememberedFor` and at least the
//   last `remembered` of them, whatever came back for it. A data reply whose
//   header is that of such a recent request, and not the current request's,
//   answers that other request: a late answer, or a second answer to one
//   that was answered (a doubled answer, two modules at one address). It is
//   never the current request's answer. A reply with the current request's
//   header answers the current request, even when the same question was
//   asked before.
// - A signal reply (one byte) names no request. A request that got no reply
//   in time may still be answered later, so the next request waits first for
//   a quiet line: at least one reply wait of quiet, and no earlier than the
//   lateness the line has shown allows (`quietWait`). That wait ends early
//   once the awaited answer has come. A request that takes a signal (or any
//   reply other than a data reply with its own header) while an earlier
//   request's answer is still due is doubtful: what it took may have been
//   that answer. It is treated as unanswered, and once its own answer turns
//   up later, the lateness of what it took is learned.
//
// What is learned about lateness belongs to the line (a USB adapter's
// latency timer holds the replies of every address) and to the slow address
// (a module that answers late). Lateness beyond `longestWait` is no
// adapter's: it is learned for its address alone. It is forgotten once the
// line has gone `lateFor` and `lateForExchanges` exchanges without showing
// any.
//
// One object per device, shared by every link of the process on it (the
// registry of open lines hands it out), and kept for `rememberedFor` after
// the last of them goes, so that a link made again, or made by a forked
// child (which starts from a copy), knows what the others knew. Fixed size:
// nothing is allocated after construction. Links on one device used from
// different threads may call it at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

class LineMemory {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr unsigned int remembered = 1024;
    static constexpr Clock::duration rememberedFor = std::chrono::seconds(10);
    static constexpr Clock::duration longestWait = std::chrono::milliseconds(250);
    static constexpr Clock::duration lateFor = std::chrono::seconds(10);
    static constexpr unsigned int lateForExchanges = 100;

    LineMemory() = default;
    // A copy for a forked child: what the parent knew, without its lock.
    void copyFrom(const LineMemory& parent);

    // What became of a request sent at `sent`: it got its reply (`Answered`:
    // the module at its address answers), a reply that may have been an
    // earlier request's answer (`Doubtful`), or none (`Unanswered`). Every
    // request is remembered (one shorter than two bytes has no header and is
    // not); after a doubtful or unanswered one the next request waits for a
    // quiet line first. One call per exchange.
    enum class Outcome { Answered, Doubtful, Unanswered };
    void finished(const unsigned char* request, unsigned int length, Clock::time_point sent, Outcome outcome);

    // Whether a reply read at `read` may be an earlier request's answer:
    // one went unanswered no longer than `longestWait` before. Then the
    // reply makes its request doubtful: `doubt` keeps how late it came after
    // that earlier request, learned once the doubtful request's own answer
    // turns up (`confirmDoubt`).
    bool answerDue(Clock::time_point read) const;
    void doubt(Clock::time_point read);
    void confirmDoubt();

    // True while a request ended without its reply and no wait for a quiet
    // line has followed since. Cheap: an exchange asks it every time.
    bool outstanding() const { return pending.load(std::memory_order_acquire); }

    // The quiet-line wait for the last unanswered request: it lasts until
    // `notBefore` (that request's send time plus what was learned) unless
    // its answer comes first.
    struct Wait {
        Clock::time_point sent;
        Clock::time_point notBefore;
        int address;                  // the request's first byte, -1 for an empty request
        unsigned char header[2];      // its first two bytes, when `hasHeader`
        bool hasHeader;
    };
    Wait quietWait() const;

    // The quiet-line wait has passed: nothing is outstanding until the next
    // unanswered request, and a doubt not confirmed by then is dropped.
    void settle();

    // Whether a data reply with these header bytes, read at `read`, answers
    // a recent request other than the current one (`own`: the current
    // request's header, or null). `late` tells whether that request was
    // left unanswered (a late answer) or was answered (a second answer);
    // `sent` is its send time. `timed`: the reply arrived while the link
    // waited, so `read` is when it came and a late answer's lateness is
    // learned.
    bool otherRequest(const unsigned char header[2], const unsigned char* own, Clock::time_point read,
                      bool timed, bool& late, Clock::time_point& sent);

    // Bytes arrived `late` after a request to `address` (-1: unknown) that
    // ended without its reply.
    void learn(int address, Clock::duration late);

    // How long the quiet-line wait lasts at least after an unanswered
    // request to `address` (-1: any address), as learned so far.
    Clock::duration learnedWait(int address) const;

private:
    struct Request {
        unsigned char header[2] = {};
        bool answered = false;
        Clock::time_point sent{};
    };

    Clock::duration waitFor(int address) const;
    void learnLocked(int address, Clock::duration late, Clock::time_point now);
    void forgetLateness();

    mutable std::mutex lock;
    std::atomic<bool> pending{false};

    // Every recent request, oldest overwritten first; `used` slots are valid.
    Request requests[remembered];
    unsigned int next = 0;
    unsigned int used = 0;

    // The last request that went unanswered, for the quiet-line wait.
    Clock::time_point lastSent{};
    int lastAddress = -1;
    unsigned char lastHeader[2] = {};
    bool lastHasHeader = false;

    // A doubtful request's reply: how late it came after the earlier
    // request whose answer was due, and that request's address.
    bool doubted = false;
    Clock::duration doubtLate{};
    int doubtAddress = -1;

    // Lateness seen, in milliseconds rounded up: per address, and on the
    // line (only what an adapter can hold, up to longestWait).
    std::uint16_t lateMs[256] = {};
    std::uint16_t lineMs = 0;
    bool learnedAny = false;
    Clock::time_point lastLate{};
    unsigned int sinceLate = 0;  // exchanges since the last lateness seen

    // Addresses that answered on this line: a module that exists.
    std::uint32_t known[256 / 32] = {};
};

// What the links of this process on one device know about its requests
// that ended without their reply (no answer within the wait, a wait ended
// by a signal or an error, an incomplete frame): their answers may still
// arrive, later, while another request waits for its own. So may the
// answer of a request that got some other reply than a data reply with its
// own header while an earlier request's answer was still to be expected:
// what it got may have been that earlier answer (a signal names no request).
//
// - A data reply carries two header bytes, which a module sets to the first
//   two bytes of the request it answers. A data reply whose header equals
//   such an earlier request's (and not the current request's) is that
//   request's late answer, never the current one's. The last `remembered`
//   unanswered requests are kept for `rememberedFor`.
// - A signal reply (one byte) names no request. The only guard for it is
//   the wait for a quiet line before the next request: it lasts at least as
//   long after the unanswered request as answers from that address have
//   been seen to come late (with a quarter more), up to `longestWait`.
//
// One object per device, shared by every link of the process on it (the
// registry of open lines hands it out) and gone with the last of them.
// Fixed size: nothing is allocated after construction. Links on one device
// used from different threads may call it at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

class LineMemory {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr unsigned int remembered = 16;
    static constexpr Clock::duration rememberedFor = std::chrono::seconds(2);
    static constexpr Clock::duration longestWait = std::chrono::milliseconds(250);

    // A request sent at `sent` ended without its reply (`silent`), or with
    // a reply that may have been an earlier request's. Its first two bytes
    // are remembered (a request shorter than that has no header).
    void unanswered(const unsigned char* request, unsigned int length, Clock::time_point sent,
                    bool silent = true);

    // Whether a reply read at `now` may be the late answer to an earlier
    // request: one went without any reply within `rememberedFor`.
    bool answerStillExpected(Clock::time_point now) const;

    // True while a request ended without its reply and no wait for a quiet
    // line has followed since. Cheap: an exchange asks it every time.
    bool outstanding() const { return pending.load(std::memory_order_acquire); }

    // The quiet-line wait for the last unanswered request: it ends no
    // earlier than `notBefore` (that request's send time plus what was
    // learned for its address).
    struct Wait {
        Clock::time_point sent;
        Clock::time_point notBefore;
        int address;  // the request's first byte, -1 for an empty request
    };
    Wait quietWait() const;

    // The quiet-line wait has passed: nothing is outstanding until the next
    // unanswered request.
    void settle() { pending.store(false, std::memory_order_release); }

    // Whether a data reply with these header bytes, read at `read`, is the
    // late answer to a remembered request; then `sent` is that request's
    // send time. `timed`: the reply arrived while the link waited, so
    // `read` is when it came and its lateness is learned.
    bool lateAnswer(const unsigned char header[2], Clock::time_point read, bool timed,
                    Clock::time_point& sent);

    // Bytes arrived `late` after a request to `address` (-1: unknown) that
    // ended without its reply: later waits after an unanswered request to
    // that address last at least that long (a quarter more, capped).
    void learn(int address, Clock::duration late);

    // How long the quiet-line wait lasts at least after an unanswered
    // request to `address` (-1: the longest learned for any address).
    Clock::duration learnedWait(int address) const;

private:
    struct Request {
        unsigned char header[2] = {};
        bool used = false;
        Clock::time_point sent{};
    };

    Clock::duration waitFor(int address) const;

    mutable std::mutex lock;
    std::atomic<bool> pending{false};
    Clock::time_point lastSent{};    // the last unanswered request
    int lastAddress = -1;
    Clock::time_point lastSilent{};  // the last request that got no reply at all
    Request requests[remembered];
    unsigned int next = 0;  // the slot the next unanswered request takes
    // Per address, the longest lateness seen, in milliseconds (rounded up).
    std::uint16_t lateMs[256] = {};
    std::uint16_t lateMsAny = 0;
};

// Reply collection of the TTY transaction, over a real pseudo-terminal.
//
// Input: byte 0 is the capacity of the caller's reply buffer (0 to 128);
// the rest is the module's reply as chunks (a length byte, then that many
// bytes). The request is 05 10. Chunk i is written to the master when the
// transaction waits for input for the i-th time (the link's poll is wrapped
// at link time), and the wait then only looks at what has arrived, so a run
// is deterministic and a silent line costs no time. Once the chunks are used
// up the line is silent.
//
// Each run is checked against a model of the exchange that sees the same
// reads: result, counters, the caller's reply buffer and the trace.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "Signal.h"
#include "pty_line.h"
#include "reference.h"

namespace {

struct Feed {
    PtyLine* line = nullptr;
    const std::vector<reference::Bytes>* chunks = nullptr;
    std::size_t next = 0;
};
Feed feed;

struct Outcome {
    int result = 0;
    bool failure = false;          // failures grows by one
    reference::Bytes payload;      // of a valid frame with n >= 0
    std::string appended;          // text after "<- " in the trace
};

std::string hexItems(const reference::Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0x0F];
        s += ' ';
    }
    return s;
}

// One exchange as the transaction is meant to run it, given that chunk i
// arrives at the i-th wait and a read takes what is waiting, up to the room
// left in the 128-byte receive buffer.
Outcome model(const std::vector<reference::Bytes>& chunks) {
    std::deque<std::uint8_t> line;
    std::size_t next = 0;
    reference::Bytes buffer;
    std::size_t skipped = 0;
    for (;;) {
        if (next < chunks.size()) {
            line.insert(line.end(), chunks[next].begin(), chunks[next].end());
            ++next;
        }
        if (line.empty())
            return {132, true, {}, "DSC "};
        const std::size_t take = std::min(line.size(), 128 - buffer.size());
        reference::Bytes got(line.begin(), line.begin() + static_cast<long>(take));
        line.erase(line.begin(), line.begin() + static_cast<long>(take));
        if (buffer.empty()) {
            std::size_t lead = 0;
            while (lead < got.size() && got[lead] == reference::END)
                ++lead;
            skipped += lead;
            got.erase(got.begin(), got.begin() + static_cast<long>(lead));
            if (got.empty()) {
                if (skipped >= 128)
                    return {131, true, {}, "EER "};
                continue;
            }
        }
        const auto end = std::find(got.begin(), got.end(), reference::END);
        buffer.insert(buffer.end(), got.begin(), end);
        if (end != got.end())
            break;
        if (buffer.size() >= 128)
            return {131, true, {}, "EER "};
    }
    const reference::Bytes frame = reference::decode(buffer.data(), buffer.size());
    switch (reference::classify(frame, true)) {
    case reference::Kind::SignalCode:
        return {frame[0], false, {}, Signal::abbrev(frame[0]) + " "};
    case reference::Kind::Bad:
        return {131, true, {}, "EER "};
    case reference::Kind::Valid:
        break;
    }
    const int n = static_cast<int>(frame.size()) - 3;
    Outcome valid{n, false, {}, ""};
    if (n >= 0)
        valid.payload.assign(frame.begin() + 2, frame.end() - 1);
    valid.appended = hexItems(valid.payload);
    return valid;
}

}  // namespace

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);

extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
    if (feed.line != nullptr && count == 1 && fds[0].fd == feed.line->slaveFd()) {
        if (feed.next < feed.chunks->size())
            feed.line->deliver((*feed.chunks)[feed.next++]);
        timeout = 0;  // everything that will come has arrived
    }
    return __real_poll(fds, count, timeout);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static PtyLine* line = new PtyLine();  // kept open across runs
    if (size == 0)
        return 0;
    const unsigned int capacity = data[0] % 129;
    const std::vector<reference::Bytes> chunks = reference::chunks(data + 1, size - 1);

    RS485TTYImpl& link = line->link();
    const std::uint8_t request[] = {0x05, 0x10};
    // The caller's buffer is exactly `capacity` bytes, filled with a marker;
    // a caller with no room passes no buffer.
    std::unique_ptr<std::uint8_t[]> reply(capacity > 0 ? new std::uint8_t[capacity] : nullptr);
    if (capacity > 0)
        std::memset(reply.get(), 0x5A, capacity);
    const std::uint32_t transactions = link.transactions;
    const std::uint32_t failures = link.failures;

    feed = Feed{line, &chunks, 0};
    int result = 0;
    bool interrupted = false;
    try {
        result = link.transaction(request, sizeof request, reply.get(), capacity);
    } catch (const BaseRS485::ErrFatal& e) {
        // libFuzzer's own SIGALRM (its per-input time limit) can interrupt a
        // wait; the link then reports the interrupted call, as it should.
        // Any other exception ends the run as a crash.
        FUZZ_CHECK(std::strcmp(e.what(), std::strerror(EINTR)) == 0, "ErrFatal \"%s\"", e.what());
        interrupted = true;
    }
    feed = Feed{};
    line->clear();
    // The line is empty again: no reply to this request can still come, so
    // the next input starts as on a new link, without the wait for a quiet
    // line that follows an unanswered request.
    link.forgetOutstandingReply();
    if (interrupted)
        return 0;

    const Outcome want = model(chunks);
    static const bool trace = std::getenv("RIRARO_FUZZ_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr, "result %d, trace \"%s\"\n", result, link.logstr.c_str());
    FUZZ_CHECK(result == want.result, "result %d, expected %d", result, want.result);
    FUZZ_CHECK(link.transactions == transactions + 1, "transactions grew by %u",
               link.transactions - transactions);
    FUZZ_CHECK(link.failures == failures + (want.failure ? 1 : 0), "failures grew by %u",
               link.failures - failures);
    const std::size_t copied = std::min<std::size_t>(capacity, want.payload.size());
    for (std::size_t i = 0; i < capacity; ++i) {
        const std::uint8_t expected = i < copied ? want.payload[i] : 0x5A;
        FUZZ_CHECK(reply[i] == expected, "reply[%zu] is %02x, expected %02x", i, reply[i],
                   expected);
    }
    const std::string expected = "-> 05 10 <- " + want.appended;
    FUZZ_CHECK(link.logstr == expected, "trace \"%s\", expected \"%s\"", link.logstr.c_str(),
               expected.c_str());
    return 0;
}

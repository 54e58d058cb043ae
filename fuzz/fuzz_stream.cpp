// The stream reader (readData) over a real pseudo-terminal.
//
// Input: byte 0 is the capacity of the sample buffer in bytes (0 to 129);
// the rest is the stream as chunks (a length byte, then that many bytes).
// Each chunk is written to the master and, once the link can read it,
// readData is called until it returns 0. Every call is checked against a
// model of the reader: result, tag, frame number, sample bytes, and the
// stream state kept in the link.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "pty_line.h"
#include "reference.h"

namespace {

struct StreamModel {
    std::deque<std::uint8_t> line;  // bytes waiting on the line
    reference::Bytes held;          // streamBuffer[0, streamFill)
    std::uint32_t frameCount = 0;
    std::uint32_t lastSequence = 0;
    std::uint8_t replyHead = 0;     // reply[0] as the last decoded frame left it
    unsigned int tag = 0;
    unsigned int frameNumber = 0;
    reference::Bytes samples;

    int readData() {
        for (;;) {
            const std::size_t take = std::min(line.size(), 128 - held.size());
            if (take > 0) {
                held.insert(held.end(), line.begin(), line.begin() + static_cast<long>(take));
                line.erase(line.begin(), line.begin() + static_cast<long>(take));
                if (held.size() > 32)
                    break;
            } else {
                if (held.empty())
                    return 0;
                break;
            }
        }
        if (held.size() < 2)
            return 0;
        const auto end = std::find(held.begin() + 1, held.end(), reference::END);
        if (end == held.end())
            return 0;
        const std::size_t k = static_cast<std::size_t>(end - held.begin());
        const reference::Bytes frame = reference::decode(held.data(), k + 1);
        held.erase(held.begin(), held.begin() + static_cast<long>(k + 1));
        if (!frame.empty())
            replyHead = frame[0];
        if (reference::classify(frame, false) == reference::Kind::Bad)
            return 131;
        const unsigned int header = replyHead;
        const std::uint32_t sequence = (header >> 5) & 3;
        tag = header & 0x1F;
        frameCount += sequence >= lastSequence ? sequence - lastSequence
                                               : 4 - lastSequence + sequence;
        lastSequence = sequence;
        frameNumber = frameCount;
        const int m = static_cast<int>(frame.size()) - 3;
        if (m > 0) {
            const std::size_t n = std::min<std::size_t>(samples.size(), static_cast<std::size_t>(m));
            std::copy(frame.begin() + 2, frame.begin() + 2 + static_cast<long>(n), samples.begin());
        }
        return m / 2;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static PtyLine* line = new PtyLine();  // kept open across runs
    if (size == 0)
        return 0;
    const unsigned int capacity = data[0] % 130;
    const std::vector<reference::Bytes> chunks = reference::chunks(data + 1, size - 1);

    RS485TTYImpl& link = line->link();
    link.resetData();
    line->clear();

    // The sample buffer is exactly `capacity` bytes, filled with a marker; a
    // caller with no room passes no buffer.
    std::unique_ptr<std::uint8_t[]> buffer(capacity > 0 ? new std::uint8_t[capacity] : nullptr);
    if (capacity > 0)
        std::memset(buffer.get(), 0xA5, capacity);
    auto* samples = reinterpret_cast<unsigned short*>(buffer.get());
    unsigned int tag = 0xDEAD;
    unsigned int frameNumber = 0xBEEF;

    StreamModel model;
    model.replyHead = link.reply[0];
    model.tag = tag;
    model.frameNumber = frameNumber;
    model.samples.assign(capacity, 0xA5);

    for (const reference::Bytes& chunk : chunks) {
        line->deliver(chunk);
        model.line.insert(model.line.end(), chunk.begin(), chunk.end());
        for (int call = 0; call < 1000; ++call) {
            const int result = link.readData(tag, frameNumber, samples, capacity);
            const int want = model.readData();
            static const bool trace = std::getenv("RIRARO_FUZZ_TRACE") != nullptr;
            if (trace)
                std::fprintf(stderr, "result %d tag %u frame %u fill %u\n", result, tag,
                             frameNumber, link.streamFill);
            FUZZ_CHECK(result == want, "call %d: result %d, expected %d", call, result, want);
            FUZZ_CHECK(tag == model.tag, "tag %u, expected %u", tag, model.tag);
            FUZZ_CHECK(frameNumber == model.frameNumber, "frame number %u, expected %u",
                       frameNumber, model.frameNumber);
            FUZZ_CHECK(link.frameCount == model.frameCount && link.lastSequence == model.lastSequence,
                       "frameCount %u lastSequence %u, expected %u %u", link.frameCount,
                       link.lastSequence, model.frameCount, model.lastSequence);
            FUZZ_CHECK(link.streamFill == model.held.size(), "streamFill %u, expected %zu",
                       link.streamFill, model.held.size());
            FUZZ_CHECK(model.held.empty() ||
                           std::memcmp(link.streamBuffer, model.held.data(), model.held.size()) == 0,
                       "streamBuffer differs");
            FUZZ_CHECK(capacity == 0 || std::memcmp(buffer.get(), model.samples.data(), capacity) == 0,
                       "sample bytes differ");
            if (result == 0)
                break;
        }
    }
    return 0;
}

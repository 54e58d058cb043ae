// Frame codec: decoding and classifying arbitrary received bytes, and framing
// arbitrary requests into a buffer of arbitrary size.
//
// Input: byte 0 is the size of the buffer given to encodeRequest (0 to 255);
// the rest is both the received wire bytes and the request bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "WireFrame.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t capacity = data[0];
    const std::uint8_t* bytes = data + 1;
    const std::size_t length = size - 1;

    // Check byte.
    FUZZ_CHECK(wire::crc8(bytes, length) == reference::crc8(bytes, length), "crc8 of %zu bytes",
               length);

    // Decoding into a buffer of exactly the wire length: a decoded frame is
    // never longer, so the sanitizer catches any write past it.
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[length + 1]);
    const std::size_t decoded = wire::decode(bytes, length, out.get());
    const reference::Bytes expected = reference::decode(bytes, length);
    FUZZ_CHECK(decoded == expected.size(), "decoded %zu bytes, expected %zu", decoded,
               expected.size());
    FUZZ_CHECK(decoded == 0 || std::memcmp(out.get(), expected.data(), decoded) == 0,
               "decoded bytes differ");

    // In place, as the transaction does it.
    std::unique_ptr<std::uint8_t[]> inPlace(new std::uint8_t[length + 1]);
    if (length > 0)
        std::memcpy(inPlace.get(), bytes, length);
    FUZZ_CHECK(wire::decode(inPlace.get(), length, inPlace.get()) == decoded,
               "in-place decode length differs");
    FUZZ_CHECK(decoded == 0 || std::memcmp(inPlace.get(), expected.data(), decoded) == 0,
               "in-place decoded bytes differ");

    // Classification, with and without signal frames.
    for (const bool signals : {true, false}) {
        const wire::FrameKind kind = wire::classify(out.get(), decoded, signals);
        const reference::Kind want = reference::classify(expected, signals);
        FUZZ_CHECK(static_cast<int>(kind) == static_cast<int>(want),
                   "classify(%zu bytes, signals=%d) gave %d, expected %d", decoded, signals,
                   static_cast<int>(kind), static_cast<int>(want));
    }

    // Encoding the same bytes as a request into exactly `capacity` bytes.
    const reference::Bytes frame = reference::encodeRequest(bytes, length);
    FUZZ_CHECK(wire::encodedLength(bytes, length) == frame.size(), "encodedLength %zu, expected %zu",
               wire::encodedLength(bytes, length), frame.size());
    std::unique_ptr<std::uint8_t[]> encoded(new std::uint8_t[capacity ? capacity : 1]);
    const std::size_t written = wire::encodeRequest(bytes, length, encoded.get(), capacity);
    if (frame.size() > capacity) {
        FUZZ_CHECK(written == 0, "a %zu-byte frame was written into %zu bytes", frame.size(),
                   capacity);
    } else {
        FUZZ_CHECK(written == frame.size(), "encoded %zu bytes, expected %zu", written,
                   frame.size());
        FUZZ_CHECK(std::memcmp(encoded.get(), frame.data(), written) == 0, "encoded bytes differ");
        // Round trip: the frame decodes to the request and its check byte,
        // which then passes the check.
        const reference::Bytes back = reference::decode(encoded.get(), written);
        FUZZ_CHECK(back.size() == length + 1, "round trip gave %zu bytes", back.size());
        FUZZ_CHECK(length == 0 || std::memcmp(back.data(), bytes, length) == 0,
                   "round trip changed the request");
        FUZZ_CHECK(reference::crc8(back) == 0, "round trip fails the check");
    }
    return 0;
}

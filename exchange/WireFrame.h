// The wire frame: SLIP framing with a CRC-8/SMBUS check byte.
//
// A request of n bytes goes out as the escaped bytes, the escaped check byte
// and one END. A reply is either a data frame (two header bytes, payload,
// check byte) or a signal frame (one byte above 0x80, no check byte).
// The transaction and the stream reader both use this one codec.
#pragma once

#include <cstddef>

namespace wire {

constexpr unsigned char END = 0xC0;
constexpr unsigned char ESC = 0xDB;
constexpr unsigned char ESC_END = 0xDC;
constexpr unsigned char ESC_ESC = 0xDD;

// Longest frame on the wire, END included, in either direction.
constexpr std::size_t MAX_FRAME = 128;

// CRC-8, polynomial 0x07, initial value 0, no reflection, no final XOR.
// Running it over a received data frame with its check byte gives 0.
unsigned char crc8(const unsigned char* data, std::size_t length);

// Number of wire bytes, END included, that encodeRequest writes for
// `length` request bytes.
std::size_t encodedLength(const unsigned char* request, std::size_t length);

// Frames `length` request bytes into `out`: escaped bytes, escaped check
// byte, END. Returns the frame length, or 0 when the frame would not fit in
// `capacity` bytes (nothing is written past `capacity` then; a `length`
// above `capacity` is refused without reading the request).
std::size_t encodeRequest(const unsigned char* request, std::size_t length,
                          unsigned char* out, std::size_t capacity);

// Decodes at most `length` wire bytes from `in` into `out`, stopping at the
// first END. Returns the number of decoded bytes. `out` may equal `in`: a
// decoded frame is never longer than its wire form.
std::size_t decode(const unsigned char* in, std::size_t length, unsigned char* out);

enum class FrameKind {
    SignalCode,  // one byte above 0x80 (only when signal frames are accepted)
    Bad,         // the check byte does not match
    Valid,       // header at 0 and 1, payload from 2, length - 3 bytes
};

// Classifies a decoded frame of `length` bytes. A valid frame of fewer than
// three bytes has a negative payload length (length - 3).
FrameKind classify(const unsigned char* frame, std::size_t length, bool acceptSignals);

}  // namespace wire

#include "WireFrame.h"

#include <array>

namespace wire {
namespace {

constexpr std::array<unsigned char, 256> makeCrcTable() {
    std::array<unsigned char, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80) ? ((r << 1) ^ 0x07) : (r << 1);
        table[i] = static_cast<unsigned char>(r);
    }
    return table;
}

constexpr std::array<unsigned char, 256> crcTable = makeCrcTable();

inline bool needsEscape(unsigned char b) { return b == END || b == ESC; }

// Writes one byte, escaped; returns the number of wire bytes written.
inline std::size_t putEscaped(unsigned char b, unsigned char* out) {
    if (b == END) {
        out[0] = ESC;
        out[1] = ESC_END;
        return 2;
    }
    if (b == ESC) {
        out[0] = ESC;
        out[1] = ESC_ESC;
        return 2;
    }
    out[0] = b;
    return 1;
}

}  // namespace

unsigned char crc8(const unsigned char* data, std::size_t length) {
    unsigned char crc = 0;
    for (std::size_t i = 0; i < length; ++i)
        crc = crcTable[crc ^ data[i]];
    return crc;
}

std::size_t encodedLength(const unsigned char* request, std::size_t length) {
    std::size_t n = length + 2;
    for (std::size_t i = 0; i < length; ++i)
        n += needsEscape(request[i]);
    return n + needsEscape(crc8(request, length));
}

std::size_t encodeRequest(const unsigned char* request, std::size_t length,
                          unsigned char* out, std::size_t capacity) {
    // A frame is longer than its request, so a longer request is refused
    // without reading it.
    if (length > capacity)
        return 0;
    // Every byte escaped, the check byte too, and END: the worst case,
    // 2 * length + 3 bytes, compared without letting it wrap round size_t.
    const bool worstCaseFits = capacity >= 3 && length <= (capacity - 3) / 2;
    if (!worstCaseFits && encodedLength(request, length) > capacity)
        return 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i)
        n += putEscaped(request[i], out + n);
    n += putEscaped(crc8(request, length), out + n);
    out[n++] = END;
    return n;
}

std::size_t decode(const unsigned char* in, std::size_t length, unsigned char* out) {
    std::size_t n = 0;
    bool escape = false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char b = in[i];
        switch (b) {
        case END:
            return n;
        case ESC:
            escape = true;
            break;
        case ESC_END:
            out[n++] = escape ? END : ESC_END;
            escape = false;
            break;
        case ESC_ESC:
            out[n++] = escape ? ESC : ESC_ESC;
            escape = false;
            break;
        default:
            // An ordinary byte after ESC is kept and the escape stays pending.
            out[n++] = b;
            break;
        }
    }
    return n;
}

FrameKind classify(const unsigned char* frame, std::size_t length, bool acceptSignals) {
    if (acceptSignals && length == 1 && frame[0] > 0x80)
        return FrameKind::SignalCode;
    return crc8(frame, length) == 0 ? FrameKind::Valid : FrameKind::Bad;
}

}  // namespace wire

// Straightforward second implementations of the wire rules, written for
// clarity rather than speed. The fuzz targets compare the library against
// them byte for byte, so a mismatch is reported like a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define FUZZ_CHECK(condition, ...)                                       \
    do {                                                                 \
        if (!(condition)) {                                              \
            std::fprintf(stderr, "check failed at %s:%d: %s\n  ",         \
                         __FILE__, __LINE__, #condition);                \
            std::fprintf(stderr, __VA_ARGS__);                           \
            std::fprintf(stderr, "\n");                                  \
            std::abort();                                                \
        }                                                                \
    } while (0)

namespace reference {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t END = 0xC0;
constexpr std::uint8_t ESC = 0xDB;
constexpr std::uint8_t ESC_END = 0xDC;
constexpr std::uint8_t ESC_ESC = 0xDD;

// The 16-bit register form: high byte the CRC, low byte the next message
// bits, eight zero bits of augmentation at the end.
inline std::uint8_t crc8(const std::uint8_t* data, std::size_t length) {
    std::uint16_t r = 0;
    auto step = [&r] {
        r = static_cast<std::uint16_t>((r & 0x8000) ? ((r << 1) ^ 0x0700) : (r << 1));
    };
    for (std::size_t i = 0; i < length; ++i) {
        r = static_cast<std::uint16_t>(r | data[i]);
        for (int k = 0; k < 8; ++k)
            step();
    }
    for (int k = 0; k < 8; ++k)
        step();
    return static_cast<std::uint8_t>(r >> 8);
}
inline std::uint8_t crc8(const Bytes& data) { return crc8(data.data(), data.size()); }

// Decoding table: END stops, ESC sets the pending escape, ESC_END/ESC_ESC
// use and clear it, any other byte is stored and leaves it alone.
inline Bytes decode(const std::uint8_t* in, std::size_t length) {
    Bytes out;
    bool pending = false;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = in[i];
        if (b == END)
            break;
        if (b == ESC) {
            pending = true;
        } else if (b == ESC_END) {
            out.push_back(pending ? END : ESC_END);
            pending = false;
        } else if (b == ESC_ESC) {
            out.push_back(pending ? ESC : ESC_ESC);
            pending = false;
        } else {
            out.push_back(b);
        }
    }
    return out;
}

inline void putEscaped(Bytes& out, std::uint8_t b) {
    if (b == END) {
        out.push_back(ESC);
        out.push_back(ESC_END);
    } else if (b == ESC) {
        out.push_back(ESC);
        out.push_back(ESC_ESC);
    } else {
        out.push_back(b);
    }
}

inline Bytes encodeRequest(const std::uint8_t* request, std::size_t length) {
    Bytes out;
    for (std::size_t i = 0; i < length; ++i)
        putEscaped(out, request[i]);
    putEscaped(out, crc8(request, length));
    out.push_back(END);
    return out;
}

enum class Kind { SignalCode, Bad, Valid };

inline Kind classify(const Bytes& frame, bool acceptSignals) {
    if (acceptSignals && frame.size() == 1 && frame[0] > 0x80)
        return Kind::SignalCode;
    return crc8(frame) == 0 ? Kind::Valid : Kind::Bad;
}

// Splits fuzz input into chunks: a length byte, then that many bytes (fewer
// at the end of the input).
inline std::vector<Bytes> chunks(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> out;
    std::size_t i = 0;
    while (i < size) {
        const std::size_t want = data[i++];
        const std::size_t take = want < size - i ? want : size - i;
        out.emplace_back(data + i, data + i + take);
        i += take;
    }
    return out;
}

}  // namespace reference

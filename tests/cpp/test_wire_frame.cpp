// The wire frame codec: check byte, request encoding, reply decoding and
// classification. One table of frames drives both directions.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "WireFrame.h"

namespace {

using Bytes = std::vector<unsigned char>;
using wire::FrameKind;

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
        text += ' ';
    }
    return text;
}

const char* kindName(FrameKind kind) {
    switch (kind) {
    case FrameKind::SignalCode:
        return "SignalCode";
    case FrameKind::Bad:
        return "Bad";
    case FrameKind::Valid:
        return "Valid";
    }
    return "?";
}

// The check byte as the link's own register algorithm states it: a 16-bit
// register whose high byte is the CRC and whose low byte takes the next
// message byte, eight shift steps per byte, eight more for augmentation.
unsigned char referenceCrc(const unsigned char* data, std::size_t length) {
    std::uint16_t r = 0;
    auto step = [&r] {
        r = (r & 0x8000) ? static_cast<std::uint16_t>((r << 1) ^ 0x0700)
                         : static_cast<std::uint16_t>(r << 1);
    };
    for (std::size_t i = 0; i < length; ++i) {
        r = static_cast<std::uint16_t>(r | data[i]);
        for (int bit = 0; bit < 8; ++bit)
            step();
    }
    for (int bit = 0; bit < 8; ++bit)
        step();
    return static_cast<unsigned char>(r >> 8);
}

struct WireCase {
    const char* name;
    std::optional<Bytes> request;  // set when `wireBytes` is the framing of these request bytes
    Bytes wireBytes;               // on the line, END included
    Bytes decoded;                 // what decoding `wireBytes` yields
    FrameKind kind;                // classification of `decoded`, signal frames accepted
    int payloadLength;             // decoded.size() - 3 for a valid frame
    Bytes payload;                 // for a valid frame of at least three bytes
};

const WireCase wireCases[] = {
    // Requests as the link frames them; each decodes back to itself plus its check byte.
    {"request 05 10", Bytes{0x05, 0x10}, {0x05, 0x10, 0x31, 0xC0}, {0x05, 0x10, 0x31},
     FrameKind::Valid, 0, {}},
    {"check byte is END", Bytes{0x00, 0x41}, {0x00, 0x41, 0xDB, 0xDC, 0xC0}, {0x00, 0x41, 0xC0},
     FrameKind::Valid, 0, {}},
    {"check byte is ESC", Bytes{0x00, 0x44}, {0x00, 0x44, 0xDB, 0xDD, 0xC0}, {0x00, 0x44, 0xDB},
     FrameKind::Valid, 0, {}},
    {"request bytes END and ESC", Bytes{0xC0, 0xDB}, {0xDB, 0xDC, 0xDB, 0xDD, 0xE2, 0xC0},
     {0xC0, 0xDB, 0xE2}, FrameKind::Valid, 0, {}},
    {"empty request", Bytes{}, {0x00, 0xC0}, {0x00}, FrameKind::Valid, -2, {}},
    {"ESC_END and ESC_ESC alone go unescaped", Bytes{0xDC, 0xDD}, {0xDC, 0xDD, 0x5B, 0xC0},
     {0xDC, 0xDD, 0x5B}, FrameKind::Valid, 0, {}},
    {"request with an argument", Bytes{0x05, 0x20, 0xFE, 0xFF},
     {0x05, 0x20, 0xFE, 0xFF, 0x3C, 0xC0}, {0x05, 0x20, 0xFE, 0xFF, 0x3C}, FrameKind::Valid, 2,
     {0xFE, 0xFF}},

    // Replies.
    {"one-byte payload", std::nullopt, {0x05, 0x10, 0x2A, 0x41, 0xC0}, {0x05, 0x10, 0x2A, 0x41},
     FrameKind::Valid, 1, {0x2A}},
    {"wrong check byte", std::nullopt, {0x05, 0x10, 0x2A, 0x00, 0xC0}, {0x05, 0x10, 0x2A, 0x00},
     FrameKind::Bad, 0, {}},
    {"escaped payload", std::nullopt, {0x05, 0x10, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0x2D, 0xC0},
     {0x05, 0x10, 0xC0, 0xDB, 0x01, 0x2D}, FrameKind::Valid, 3, {0xC0, 0xDB, 0x01}},
    // An ESC before an ordinary byte is dropped and still applies to the next 0xDC.
    {"pending escape", std::nullopt, {0xDB, 0x41, 0xDC, 0xC0}, {0x41, 0xC0}, FrameKind::Valid, -1,
     {}},
    {"only ESC bytes", std::nullopt, {0xDB, 0xDB, 0xC0}, {}, FrameKind::Valid, -3, {}},
    {"signal ACK", std::nullopt, {0x87, 0xC0}, {0x87}, FrameKind::SignalCode, 0, {}},
    {"signal 0xC0 escaped", std::nullopt, {0xDB, 0xDC, 0xC0}, {0xC0}, FrameKind::SignalCode, 0,
     {}},
    {"signal 0xDB escaped", std::nullopt, {0xDB, 0xDD, 0xC0}, {0xDB}, FrameKind::SignalCode, 0, {}},
    {"signal 0x81, not in the table", std::nullopt, {0x81, 0xC0}, {0x81}, FrameKind::SignalCode, 0,
     {}},
    {"signal 0xFF", std::nullopt, {0xFF, 0xC0}, {0xFF}, FrameKind::SignalCode, 0, {}},
    {"0x80 is no signal", std::nullopt, {0x80, 0xC0}, {0x80}, FrameKind::Bad, 0, {}},
    {"one byte 0x01", std::nullopt, {0x01, 0xC0}, {0x01}, FrameKind::Bad, 0, {}},
};

class WireCases : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireCases, DecodesAndClassifies) {
    const WireCase& c = GetParam();
    SCOPED_TRACE(hex(c.wireBytes));

    // Bytes after the END belong to the next frame and must not be read.
    Bytes in = c.wireBytes;
    in.insert(in.end(), {0x11, 0x22, 0xC0});
    Bytes out(in.size(), 0xEE);
    const std::size_t length = wire::decode(in.data(), in.size(), out.data());
    ASSERT_EQ(length, c.decoded.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.decoded);
    EXPECT_EQ(out[length], 0xEE) << "decode wrote past the decoded bytes";

    // In place, as the transaction does it.
    Bytes inPlace = c.wireBytes;
    ASSERT_EQ(wire::decode(inPlace.data(), inPlace.size(), inPlace.data()), c.decoded.size());
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + c.decoded.size()), c.decoded);

    const FrameKind kind = wire::classify(c.decoded.data(), c.decoded.size(), true);
    EXPECT_EQ(kind, c.kind) << kindName(kind) << " instead of " << kindName(c.kind);
    if (c.kind == FrameKind::Valid) {
        EXPECT_EQ(static_cast<int>(c.decoded.size()) - 3, c.payloadLength);
        if (c.decoded.size() >= 3) {
            EXPECT_EQ(Bytes(c.decoded.begin() + 2, c.decoded.end() - 1), c.payload);
        }
    }

    // The stream reader takes no signal frames: a one-byte frame is then
    // checked like any data frame, and only 0x00 passes.
    const FrameKind asData = wire::classify(c.decoded.data(), c.decoded.size(), false);
    const FrameKind expectedAsData = c.kind == FrameKind::SignalCode ? FrameKind::Bad : c.kind;
    EXPECT_EQ(asData, expectedAsData) << kindName(asData);
}

INSTANTIATE_TEST_SUITE_P(Frames, WireCases, ::testing::ValuesIn(wireCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The request rows of the same table, framed by the sending side.
TEST(WireEncoding, RequestRowsOfTheFrameTable) {
    int requests = 0;
    for (const WireCase& c : wireCases) {
        if (!c.request)
            continue;
        ++requests;
        const Bytes& request = *c.request;
        SCOPED_TRACE(c.name);

        EXPECT_EQ(wire::encodedLength(request.data(), request.size()), c.wireBytes.size());

        Bytes out(wire::MAX_FRAME, 0xEE);
        const std::size_t n =
            wire::encodeRequest(request.data(), request.size(), out.data(), out.size());
        ASSERT_EQ(n, c.wireBytes.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.wireBytes) << hex(Bytes(out.begin(), out.begin() + n));
        EXPECT_EQ(out[n], 0xEE) << "encodeRequest wrote past its frame";

        // Exactly the frame's size is enough; one byte less is refused untouched.
        Bytes exact(c.wireBytes.size() + 4, 0xEE);
        EXPECT_EQ(wire::encodeRequest(request.data(), request.size(), exact.data(),
                                      c.wireBytes.size()),
                  c.wireBytes.size());
        EXPECT_EQ(Bytes(exact.begin(), exact.begin() + c.wireBytes.size()), c.wireBytes);
        EXPECT_EQ(exact[c.wireBytes.size()], 0xEE);

        Bytes tight(c.wireBytes.size() + 4, 0xEE);
        EXPECT_EQ(wire::encodeRequest(request.data(), request.size(), tight.data(),
                                      c.wireBytes.size() - 1),
                  0u);
        for (std::size_t i = c.wireBytes.size() - 1; i < tight.size(); ++i)
            EXPECT_EQ(tight[i], 0xEE) << "byte " << i << " written past the capacity";
    }
    EXPECT_GE(requests, 5);
}

TEST(WireCheckByte, KnownValues) {
    const std::string digits = "123456789";
    const auto* p = reinterpret_cast<const unsigned char*>(digits.data());
    EXPECT_EQ(wire::crc8(p, digits.size()), 0xF4);
    EXPECT_EQ(referenceCrc(p, digits.size()), 0xF4);
    EXPECT_EQ(wire::crc8(nullptr, 0), 0x00);
}

TEST(WireCheckByte, AgreesWithTheRegisterAlgorithm) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> size(0, 200);
    for (int round = 0; round < 3000; ++round) {
        Bytes data(static_cast<std::size_t>(size(random)));
        for (auto& b : data)
            b = static_cast<unsigned char>(byte(random));
        const unsigned char expected = referenceCrc(data.data(), data.size());
        ASSERT_EQ(wire::crc8(data.data(), data.size()), expected) << hex(data);
        // A receiver runs the CRC over the frame with its check byte and wants 0.
        data.push_back(expected);
        ASSERT_EQ(wire::crc8(data.data(), data.size()), 0x00) << hex(data);
    }
    // Every single byte, so each table entry is compared once.
    for (int b = 0; b < 256; ++b) {
        const unsigned char one = static_cast<unsigned char>(b);
        ASSERT_EQ(wire::crc8(&one, 1), referenceCrc(&one, 1)) << b;
    }
}

// Random requests, rich in END and ESC, survive the trip over the wire.
TEST(WireRoundTrip, RandomRequests) {
    std::mt19937 random(7);
    const unsigned char special[] = {wire::END, wire::ESC, wire::ESC_END, wire::ESC_ESC};
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> pick(0, 3);
    std::uniform_int_distribution<int> size(0, 60);
    for (int round = 0; round < 2000; ++round) {
        Bytes request(static_cast<std::size_t>(size(random)));
        for (auto& b : request)
            b = pick(random) == 0 ? special[pick(random)] : static_cast<unsigned char>(byte(random));
        SCOPED_TRACE(hex(request));

        Bytes frame(wire::MAX_FRAME + 8, 0xEE);
        const std::size_t n = wire::encodeRequest(request.data(), request.size(), frame.data(),
                                                  wire::MAX_FRAME);
        ASSERT_EQ(n, wire::encodedLength(request.data(), request.size()));
        ASSERT_GT(n, 0u);
        // One END, at the end; nothing else in the frame may end it early.
        for (std::size_t i = 0; i + 1 < n; ++i)
            ASSERT_NE(frame[i], wire::END) << "END inside the frame at " << i;
        ASSERT_EQ(frame[n - 1], wire::END);

        Bytes decoded(n, 0);
        const std::size_t length = wire::decode(frame.data(), n, decoded.data());
        decoded.resize(length);
        Bytes expected = request;
        expected.push_back(wire::crc8(request.data(), request.size()));
        ASSERT_EQ(decoded, expected);
        ASSERT_EQ(wire::classify(decoded.data(), decoded.size(), false), FrameKind::Valid);
    }
}

// The frame limit is 128 wire bytes, END included.
TEST(WireLimits, RequestFrameMustFitTheBuffer) {
    // 126 plain bytes whose check byte needs no escape: exactly 128 wire bytes.
    Bytes request(126, 0x01);
    while (true) {
        const unsigned char crc = wire::crc8(request.data(), request.size());
        if (crc != wire::END && crc != wire::ESC)
            break;
        ++request[0];
    }
    Bytes out(wire::MAX_FRAME + 16, 0xEE);
    EXPECT_EQ(wire::encodeRequest(request.data(), request.size(), out.data(), wire::MAX_FRAME), 128u);
    EXPECT_EQ(out[wire::MAX_FRAME], 0xEE);

    // One more plain byte, or one byte that needs escaping, is one too many.
    struct Case {
        const char* what;
        Bytes request;
    };
    Bytes longer = request;
    longer.push_back(0x01);
    Bytes escaped = request;
    escaped[5] = wire::END;
    Bytes allEscaped(64, wire::ESC);  // 128 wire bytes before the check byte
    for (const Case& c : {Case{"127 plain bytes", longer}, Case{"one END among 126", escaped},
                          Case{"64 ESC bytes", allEscaped}}) {
        SCOPED_TRACE(c.what);
        const std::size_t needed = wire::encodedLength(c.request.data(), c.request.size());
        EXPECT_GT(needed, wire::MAX_FRAME);
        Bytes buffer(wire::MAX_FRAME + 16, 0xEE);
        EXPECT_EQ(wire::encodeRequest(c.request.data(), c.request.size(), buffer.data(),
                                      wire::MAX_FRAME),
                  0u);
        for (std::size_t i = wire::MAX_FRAME; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " written past the frame buffer";
    }
}

}  // namespace

// The stream reader: RS485TTYImpl::readData on the slave side of a real
// pseudo-terminal, the test writing the module's frames on the master side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "BaseRS485.h"
#include "RS485TTYImpl.h"
#include "WireFrame.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned int untouched = 0xDEADBEEF;
constexpr unsigned char fillByte = 0xAA;
constexpr int badFrame = 131;

// A streamed frame on the wire: header, unused byte, sample bytes, check byte, END.
Bytes streamFrame(unsigned char header, const Bytes& sampleBytes, unsigned char unused = 0x00) {
    Bytes plain{header, unused};
    plain.insert(plain.end(), sampleBytes.begin(), sampleBytes.end());
    Bytes frame(wire::MAX_FRAME);
    const std::size_t n = wire::encodeRequest(plain.data(), plain.size(), frame.data(), frame.size());
    frame.resize(n);
    return frame;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

unsigned char header(unsigned int tag, unsigned int sequence) {
    return static_cast<unsigned char>(sequence << 5 | tag);
}

class StreamReader : public ::testing::Test {
protected:
    void SetUp() override {
        int slave = -1;
        made = std::chrono::steady_clock::now();
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
        link = std::make_unique<RS485TTYImpl>(slave, 115);
        clearOutputs();
    }

    void TearDown() override {
        // Open for at least 20 ms: a new pair that takes its number is another
        // line to the library (told apart by when its node was made).
        std::this_thread::sleep_until(made + std::chrono::milliseconds(20));
        link.reset();
        if (master >= 0)
            ::close(master);
    }

    void clearOutputs() {
        tag = untouched;
        frameNumber = untouched;
        std::memset(samples, fillByte, sizeof samples);
    }

    // Bytes the line holds for the link that it has not read yet.
    int waiting() const {
        int n = 0;
        EXPECT_EQ(::ioctl(link->fd, FIONREAD, &n), 0) << std::strerror(errno);
        return n;
    }

    // Writes as the module and waits until every byte can be read on the
    // link's side: a pty hands bytes over asynchronously.
    void send(const Bytes& bytes) {
        const int before = waiting();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
        const int target = before + static_cast<int>(bytes.size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waiting() < target) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "only " << waiting() << " of " << target << " bytes arrived";
            pollfd slave{link->fd, POLLIN, 0};
            if (::poll(&slave, 1, 10) > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // part has arrived
        }
    }

    int read(unsigned int capacity = sizeof(samples)) {
        return link->readData(tag, frameNumber, samples, capacity);
    }

    const unsigned char* sampleBytes() const { return reinterpret_cast<const unsigned char*>(samples); }

    int master = -1;
    std::chrono::steady_clock::time_point made;
    std::unique_ptr<RS485TTYImpl> link;
    unsigned int tag = untouched;
    unsigned int frameNumber = untouched;
    unsigned short samples[64];
};

TEST_F(StreamReader, NothingWaiting) {
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(tag, untouched);
    EXPECT_EQ(frameNumber, untouched);
    EXPECT_EQ(samples[0], 0xAAAA);
    EXPECT_EQ(link->streamFill, 0u);
    EXPECT_EQ(link->frameCount, 0u);
    EXPECT_EQ(link->lastSequence, 0u);
}

TEST_F(StreamReader, OneFrame) {
    const Bytes frame{0x25, 0x99, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x67, 0xC0};
    ASSERT_EQ(streamFrame(0x25, {0x01, 0x00, 0x02, 0x00, 0x03, 0x00}, 0x99), frame);
    send(frame);
    EXPECT_EQ(read(), 3);
    EXPECT_EQ(samples[0], 1);
    EXPECT_EQ(samples[1], 2);
    EXPECT_EQ(samples[2], 3);
    EXPECT_EQ(samples[3], 0xAAAA);
    EXPECT_EQ(tag, 5u);
    EXPECT_EQ(frameNumber, 1u);
    EXPECT_EQ(link->frameCount, 1u);
    EXPECT_EQ(link->lastSequence, 1u);
    EXPECT_EQ(link->streamFill, 0u);
    // The decoded frame, header and check byte included, is left in reply.
    EXPECT_TRUE(std::equal(frame.begin(), frame.end() - 1, link->reply));
    // Nothing more: no frame, and the outputs stay.
    clearOutputs();
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(tag, untouched);
}

TEST_F(StreamReader, TwoFramesInOneWrite) {
    send(streamFrame(header(1, 1), {10, 0}) + streamFrame(header(2, 2), {20, 0, 30, 0}));
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(samples[0], 10);
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(frameNumber, 1u);
    EXPECT_GT(link->streamFill, 0u);
    EXPECT_EQ(waiting(), 0);

    // The second frame is already held: no new input needed.
    EXPECT_EQ(read(), 2);
    EXPECT_EQ(samples[0], 20);
    EXPECT_EQ(samples[1], 30);
    EXPECT_EQ(tag, 2u);
    EXPECT_EQ(frameNumber, 2u);
    EXPECT_EQ(link->streamFill, 0u);

    EXPECT_EQ(read(), 0);
}

TEST_F(StreamReader, HalfAFrameThenTheRest) {
    const Bytes frame = streamFrame(header(7, 1), {1, 2, 3, 4});
    const Bytes head(frame.begin(), frame.begin() + 4);
    const Bytes rest(frame.begin() + 4, frame.end());
    send(head);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(link->streamFill, 4u);
    EXPECT_EQ(tag, untouched);
    EXPECT_EQ(link->frameCount, 0u);

    send(rest);
    EXPECT_EQ(read(), 2);
    EXPECT_EQ(sampleBytes()[0], 1);
    EXPECT_EQ(sampleBytes()[3], 4);
    EXPECT_EQ(tag, 7u);
    EXPECT_EQ(frameNumber, 1u);
    EXPECT_EQ(link->streamFill, 0u);
}

// A frame that fails its check is consumed and changes nothing else; a
// one-byte frame is no signal in a stream.
TEST_F(StreamReader, BadFramesAreSkipped) {
    Bytes corrupt = streamFrame(header(3, 2), {5, 0, 6, 0});
    corrupt[corrupt.size() - 2] ^= 0x01;  // the check byte
    const Bytes good = streamFrame(header(4, 1), {9, 0});
    send(corrupt + Bytes{0x87, 0xC0} + Bytes{0x80, 0xC0} + good);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read(), badFrame);
        EXPECT_EQ(tag, untouched);
        EXPECT_EQ(frameNumber, untouched);
        EXPECT_EQ(samples[0], 0xAAAA);
        EXPECT_EQ(link->frameCount, 0u);
        EXPECT_EQ(link->lastSequence, 0u);
    }
    EXPECT_EQ(link->streamFill, good.size());
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(samples[0], 9);
    EXPECT_EQ(tag, 4u);
    EXPECT_EQ(frameNumber, 1u);
}

TEST_F(StreamReader, FrameNumbersFollowTheSequenceNumbers) {
    const unsigned int sequences[] = {1, 2, 3, 0, 1, 3, 3, 0, 2, 1};
    const unsigned int expected[] = {1, 2, 3, 4, 5, 7, 7, 8, 10, 13};
    Bytes stream;
    for (unsigned int i = 0; i < std::size(sequences); ++i)
        stream = stream + streamFrame(header(i, sequences[i]), {static_cast<unsigned char>(i), 0});
    send(stream);
    for (unsigned int i = 0; i < std::size(sequences); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(read(), 1);
        EXPECT_EQ(tag, i);
        EXPECT_EQ(samples[0], i);
        EXPECT_EQ(frameNumber, expected[i]);
        EXPECT_EQ(link->frameCount, expected[i]);
        EXPECT_EQ(link->lastSequence, sequences[i]);
    }
    EXPECT_EQ(read(), 0);

    // resetData starts the numbering again: the next frame counts its own sequence number.
    link->resetData();
    send(streamFrame(header(0, 2), {}));
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(frameNumber, 2u);
}

TEST_F(StreamReader, FrameCountWrapsAround) {
    link->frameCount = 0xFFFFFFFEu;
    link->lastSequence = 3;
    send(streamFrame(header(0, 1), {1, 0}) + streamFrame(header(0, 2), {2, 0}));
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(frameNumber, 0u);
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(frameNumber, 1u);
}

TEST_F(StreamReader, SampleBytesAndCapacity) {
    // An odd byte is copied but not counted.
    send(streamFrame(header(1, 1), {0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(read(), 2);
    EXPECT_TRUE(std::equal(sampleBytes(), sampleBytes() + 5, Bytes{0x11, 0x22, 0x33, 0x44, 0x55}.begin()));
    EXPECT_EQ(sampleBytes()[5], fillByte);

    // The capacity counts bytes; the result still counts the frame's samples.
    clearOutputs();
    send(streamFrame(header(1, 2), {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(read(4), 3);
    EXPECT_TRUE(std::equal(sampleBytes(), sampleBytes() + 4, Bytes{1, 2, 3, 4}.begin()));
    for (std::size_t i = 4; i < sizeof samples; ++i)
        ASSERT_EQ(sampleBytes()[i], fillByte) << "byte " << i << " written past the capacity";

    clearOutputs();
    send(streamFrame(header(1, 3), {1, 2, 3, 4}));
    EXPECT_EQ(read(0), 2);
    EXPECT_EQ(sampleBytes()[0], fillByte);
    EXPECT_EQ(tag, 1u);
}

TEST_F(StreamReader, EscapedSampleBytes) {
    const Bytes frame = streamFrame(header(2, 1), {0xC0, 0xDB, 0xDC, 0xDD});
    const Bytes escaped{0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD};
    ASSERT_TRUE(std::search(frame.begin(), frame.end(), escaped.begin(), escaped.end()) != frame.end());
    send(frame);
    EXPECT_EQ(read(), 2);
    EXPECT_TRUE(std::equal(sampleBytes(), sampleBytes() + 4, Bytes{0xC0, 0xDB, 0xDC, 0xDD}.begin()));
}

TEST_F(StreamReader, HeaderBits) {
    // Bit 7 plays no part.
    send(streamFrame(0xFF, {1, 0}));
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(tag, 31u);
    EXPECT_EQ(link->lastSequence, 3u);
    EXPECT_EQ(frameNumber, 3u);
}

// Frames without samples still count.
TEST_F(StreamReader, ShortFrames) {
    // Two header bytes and the check byte: no samples, but tag and number.
    send(streamFrame(header(1, 2), {}));
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(frameNumber, 2u);
    EXPECT_EQ(link->streamFill, 0u);
    EXPECT_EQ(samples[0], 0xAAAA);

    // END first: the frame decodes to nothing and the header is what reply holds.
    link->reply[0] = header(3, 3);
    send({0xC0, 0xC0});
    EXPECT_EQ(read(), -1);
    EXPECT_EQ(tag, 3u);
    EXPECT_EQ(frameNumber, 3u);
    EXPECT_EQ(link->streamFill, 0u);

    // The single byte 0x00 passes the check: header 0x00, sequence 0.
    send({0x00, 0xC0});
    EXPECT_EQ(read(), -1);
    EXPECT_EQ(tag, 0u);
    EXPECT_EQ(frameNumber, 4u);
    EXPECT_EQ(samples[0], 0xAAAA);
}

// With plenty waiting a call stops once it holds more than 32 bytes and
// leaves the rest on the line.
TEST_F(StreamReader, GatheringStopsAndLeavesTheRest) {
    const Bytes noEnd(200, 0x01);
    send(noEnd);
    EXPECT_EQ(read(), 0);
    EXPECT_GT(link->streamFill, 32u);
    EXPECT_LE(link->streamFill, 128u);
    EXPECT_EQ(static_cast<int>(link->streamFill) + waiting(), 200);
}

// A full buffer without an END blocks the stream until resetData.
TEST_F(StreamReader, FullBufferWithoutEnd) {
    const Bytes frame = streamFrame(header(6, 1), {7, 0});
    send(Bytes(128, 0x01) + frame);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read(), 0);
        EXPECT_EQ(link->streamFill, 128u);
        EXPECT_EQ(waiting(), static_cast<int>(frame.size()));
    }
    EXPECT_EQ(tag, untouched);

    link->resetData();
    EXPECT_EQ(link->streamFill, 0u);
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(samples[0], 7);
    EXPECT_EQ(tag, 6u);
    EXPECT_EQ(frameNumber, 1u);
}

// How much one call gathers depends on how the input arrives. A pty may
// hand several writes to one read, so here the link's descriptor is swapped
// for a packet socket, on which each read returns exactly one piece.
class StreamGathering : public StreamReader {
protected:
    void SetUp() override {
        StreamReader::SetUp();
        if (HasFatalFailure())
            return;
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0)
            << std::strerror(errno);
        ASSERT_GE(::dup2(pair[0], link->fd), 0) << std::strerror(errno);
        ::close(pair[0]);
        device = pair[1];
    }
    void TearDown() override {
        if (device >= 0)
            ::close(device);
        StreamReader::TearDown();
    }
    void piece(std::size_t size, unsigned char value = 0x01) {
        const Bytes bytes(size, value);
        ASSERT_EQ(::send(device, bytes.data(), size, 0), static_cast<ssize_t>(size));
    }
    void piece(const Bytes& bytes) {
        ASSERT_EQ(::send(device, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    int device = -1;
};

TEST_F(StreamGathering, StopsAbove32Bytes) {
    for (int i = 0; i < 6; ++i)
        piece(10);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(link->streamFill, 40u);  // four pieces
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(link->streamFill, 50u);  // one more: already above 32
}

TEST_F(StreamGathering, Exactly32IsNotAbove) {
    piece(16);
    piece(16);
    piece(10);
    piece(10);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(link->streamFill, 42u);
}

TEST_F(StreamGathering, FrameInPieces) {
    const Bytes frame = streamFrame(header(9, 1), {1, 0, 2, 0});
    piece(Bytes(frame.begin(), frame.begin() + 3));
    piece(Bytes(frame.begin() + 3, frame.end()));
    EXPECT_EQ(read(), 2);
    EXPECT_EQ(tag, 9u);
    EXPECT_EQ(link->streamFill, 0u);
}

}  // namespace

// A line whose far side went away (the module's program ended, an adapter
// was pulled) reads as empty for ever; readData reports it once nothing
// whole is left, instead of "nothing yet" for ever. A line that is merely
// empty still gives 0 (NothingWaiting).
TEST_F(StreamReader, LineThatHungUpIsReportedOnceNothingWholeIsLeft) {
    const Bytes first = streamFrame(header(5, 1), {0x01, 0x00});
    const Bytes second = streamFrame(header(5, 2), {0x02, 0x00});
    send(first + second + Bytes(first.begin(), first.begin() + 3));
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(samples[0], 1);
    ::close(master);
    master = -1;
    EXPECT_EQ(read(), 1) << "a whole frame held when the line hung up is still returned";
    EXPECT_EQ(samples[0], 2);
    for (int call = 0; call < 2; ++call) {
        std::string message = "nothing thrown";
        try {
            read();
        } catch (const BaseRS485::ErrFatal& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "Unexpected end of file");
    }
}

// A pseudo-terminal with a scripted module on its master side.
//
// The link under test opens path() (through RS485ImplFactory) or takes a
// descriptor from openSlave() (RS485TTYImpl). A device thread reads the
// master side, records every byte it receives and, each time a request frame
// ends (0xC0), plays the next queued Reply: a list of steps, each one "wait
// this long, then write these bytes" or "wait, then close the master". A
// request with no queued reply gets no answer at all.
//
//     PtyDevice dev;
//     dev.queue(PtyDevice::whole(ptytest::frame({0x05, 0x10, 0x2A})));
//     std::unique_ptr<BaseRS485> link(RS485ImplFactory(dev.path(), 115).create());
//     link->transaction(...);
//     dev.waitForRequests(1);   // then dev.requests()[0] is the request frame
//
// Tests that need an answer within the link's wait run their exchanges
// through retryWhileStarved (below), so an overloaded machine that delays
// the device past that wait does not make them fail.
//
// The fixture keeps a slave descriptor of its own open for its whole life
// (slave()), so closing a link never hangs up the master; use it to look at
// the line settings. The master side is raw, so bytes pass unchanged.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "open_descriptors.h"

namespace ptytest {

using Bytes = std::vector<unsigned char>;

// CRC-8 with polynomial 0x07, initial 0, no reflection, no final XOR
// (bitwise, independent of the library's table).
unsigned char crc8(const Bytes& bytes);

// SLIP escaping of every byte: 0xC0 -> DB DC, 0xDB -> DB DD.
Bytes escape(const Bytes& bytes);

// A data frame as it goes over the wire: `body` and its check byte,
// escaped, then END. frame({0x05, 0x10}) is 05 10 31 C0, the request frame
// of those two bytes; frame({0x05, 0x10, 0x2A}) is a reply carrying 0x2A.
Bytes frame(const Bytes& body);

// A one-byte signal frame: the code, escaped, then END.
Bytes signal(unsigned char code);

// Concatenation, for building scripts: cat({a, b, c}).
Bytes cat(std::initializer_list<Bytes> parts);

// "05 10 c0": lowercase two-digit items, for readable failure messages.
std::string hex(const Bytes& bytes);

using ::openDescriptorCount;

// A new pseudo-terminal that takes the number of one that went is another
// line to the library, told apart by when its node was made, to the clock's
// tick. Fixtures keep a pair open for at least this long, so that the next
// one to take its number (in this process or another test's) was made at
// another tick.
constexpr std::chrono::milliseconds ptyLifetime{20};

// A reply has to reach the link within its 10 ms wait. On an overloaded
// machine a scripted reply can arrive later than that, and the link then
// reports silence (132, "DSC") where the script had an answer. A test
// throws Starved when it sees that: such an attempt shows nothing either way.
struct Starved {};

// Runs `attempt` until it completes without throwing Starved, at most
// `attempts` times, each on whatever fresh line the attempt makes. Returns
// false when every attempt was starved: a link that wrongly reports silence
// does so every time.
bool retryWhileStarved(const std::function<void()>& attempt, int attempts = 5);

}  // namespace ptytest

class PtyDevice {
public:
    using Bytes = ptytest::Bytes;

    struct Step {
        int delayMs = 0;      // wait after the previous step (or the request)
        Bytes bytes;          // written in one write()
        bool hangUp = false;  // close the master instead of writing
    };
    using Reply = std::vector<Step>;

    static Reply whole(Bytes bytes) { return {Step{0, std::move(bytes), false}}; }
    static Reply delayed(int delayMs, Bytes bytes) { return {Step{delayMs, std::move(bytes), false}}; }
    // Each part in its own write, `gapMs` apart.
    static Reply split(std::vector<Bytes> parts, int gapMs = 2);
    static Reply silent() { return {}; }
    // Writes `before` (if any) at once, then closes the master `delayMs` later.
    static Reply hangUp(int delayMs = 2, Bytes before = {});

    PtyDevice();
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& path() const { return slavePath; }
    int slave() const { return slaveFd; }
    // A new descriptor for the slave side; the caller owns it.
    int openSlave(int flags = O_RDWR | O_NOCTTY) const;

    // The reply to the next request frame that has none yet.
    void queue(Reply reply);

    // Writes bytes on the master now (input the link has not asked for) and
    // waits until they are in the slave's input queue. Use while no reply is
    // playing. Returns false if they did not arrive within a second.
    bool inject(const Bytes& bytes);

    // Writes bytes on the master now, without waiting for them to arrive
    // (a byte the line takes for itself, such as a flow-control stop, never
    // reaches the input queue).
    void send(const Bytes& bytes);
    // Everything received on the master so far, and the complete request
    // frames in it (each ending with its 0xC0).
    Bytes received() const;
    std::vector<Bytes> requests() const;

    // Waits until at least `count` request frames have arrived.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;
    // Waits until every reply started so far has been played to its end.
    bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;

    bool hungUp() const;

private:
    using Clock = std::chrono::steady_clock;

    void run();
    void takeInput();
    void playDueSteps();
    void writeAll(const Bytes& bytes);

    std::string slavePath;
    Clock::time_point made = Clock::now();
    int masterFd = -1;
    int slaveFd = -1;
    int wakeFd = -1;  // eventfd: tells the thread to stop

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Reply> replies;  // queued, not yet started
    std::deque<Step> playing;   // steps of started replies
    Clock::time_point due;      // when playing.front() is to run
    Bytes log;
    std::vector<Bytes> frames;
    Bytes partial;
    bool masterClosed = false;
    bool stopping = false;
    std::thread device;
};

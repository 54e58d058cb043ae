// A pseudo-terminal with a module thread on its master side, and the
// process figures (open descriptors, memory) that the fault and resource
// checks compare.
#pragma once

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// openpty; the test keeps its own slave descriptor open, so the line never
// hangs up when a link closes its descriptor.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master = -1;
    int slave = -1;
    std::string path;

private:
    // Kept open for at least 20 ms: a new pair that takes its number is
    // then another line to the library (told apart by when its node was
    // made, to the clock's tick).
    std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
};

// Answers every request frame (bytes up to an END) on the master with a
// fixed reply, until destroyed.
class Responder {
public:
    Responder(int master, Bytes reply);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    std::uint64_t answered() const { return answered_.load(); }
    // Waits (up to 10 s) until `count` requests have been answered.
    bool waitAnswered(std::uint64_t count) const;

private:
    void run();

    int master;
    Bytes reply;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered_{0};
    std::thread thread;
};

// Bytes `data` written to the master, and waited for until the slave side
// can read all of them.
void deliver(const PtyPair& pty, const Bytes& data);

// Open descriptors of this process.
int openDescriptors();
// Resident set size in KiB.
long residentKiB();
// Bytes allocated on the heap and not yet freed: the C heap's figure where
// the C library reports it (mallinfo2), otherwise the bytes obtained through
// operator new (live_heap.cpp).
std::size_t heapBytes();

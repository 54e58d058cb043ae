// How long a line that keeps sending bytes holds a call that follows a DSC.
//
// The first request goes unanswered; 12 ms after it the far end of a
// pseudo-terminal starts sending bytes at a steady pace and keeps going.
// The second call first waits for a quiet line (which never comes: it gives
// up), then sends its request and collects what arrives until the frame
// limit ends it. Its wall time is the bound a chattering line puts on a call
// (and, from Python, on the interpreter lock).
//
//     chattering_line [rounds]     (default 3 per pattern)
//
// Patterns: one byte every 9.5 ms (just inside the 10 ms wait), END bytes
// every 9.5 ms, 127 END bytes and then other bytes every 9.5 ms (the
// slowest a line can hold a call: 255 waits), bytes every 1 ms, and all of
// them again after the line has taught the wait for address 5 its longest
// (250 ms). A round whose first request caught the chatter within its own
// wait (a busy machine) is run again.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RS485TTYImpl.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pattern {
    const char* name;
    int leadingEnds;   // END bytes first
    unsigned char byte;  // then this byte, for ever
    int gapUs;
};

const Pattern patterns[] = {
    {"one byte 01 every 9.5 ms", 0, 0x01, 9500},
    {"one END every 9.5 ms", 0, 0xC0, 9500},
    {"127 END then 01, one every 9.5 ms", 127, 0x01, 9500},
    {"one byte 01 every 1 ms", 0, 0x01, 1000},
};

// The far end: after the first request arrives, waits 12 ms, then sends the
// pattern until stopped.
class Chatter {
public:
    Chatter(int master, const Pattern& pattern) : master(master), pattern(pattern), thread([this] { run(); }) {
        sched_param priority{};
        priority.sched_priority = 1;
        ::pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &priority);
    }
    ~Chatter() {
        stop = true;
        thread.join();
    }

private:
    void run() {
        unsigned char input[256];
        pollfd wait{master, POLLIN, 0};
        while (!stop && ::poll(&wait, 1, 20) <= 0) {
        }
        if (::read(master, input, sizeof input) <= 0)
            return;
        auto next = Clock::now() + std::chrono::milliseconds(12);
        for (int sent = 0; !stop; ++sent) {
            std::this_thread::sleep_until(next);
            const unsigned char b = sent < pattern.leadingEnds ? 0xC0 : pattern.byte;
            if (::write(master, &b, 1) < 0)
                return;
            while (::read(master, input, sizeof input) > 0) {
            }
            next += std::chrono::microseconds(pattern.gapUs);
        }
    }

    int master;
    Pattern pattern;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct Line {
    Line() {
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) < 0) {
            std::perror("openpty");
            std::exit(1);
        }
        termios raw;
        ::tcgetattr(master, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master, TCSANOW, &raw);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        link = std::make_unique<RS485TTYImpl>(::open(name, O_RDWR | O_NOCTTY), 115);
    }
    ~Line() {
        link.reset();
        ::close(slave);
        ::close(master);
    }
    int master = -1;
    int slave = -1;
    std::unique_ptr<RS485TTYImpl> link;
};

int run(RS485TTYImpl& link, unsigned char command) {
    const unsigned char request[] = {0x05, command};
    return link.transaction(request, 2, link.reply, 128);
}

// Teaches the link's device that address 5 answers 300 ms late: the wait
// after an unanswered request to it then lasts its longest.
void teachLongestWait(Line& line) {
    run(*line.link, 0x01);  // unanswered
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The late answer to 05 01 arrives while 05 02 waits for its own.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const unsigned char frame[] = {0x05, 0x01, 0x2A, 0x03, 0xC0};  // 05 01 2a and its check byte
        if (::write(line.master, frame, sizeof frame) < 0)
            std::perror("write");
    });
    run(*line.link, 0x02);
    late.join();
    unsigned char drain[256];
    while (::read(line.master, drain, sizeof drain) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::printf("a call after a DSC on a line that keeps sending, wall time in ms (%d rounds each)\n", rounds);
    for (const bool taught : {false, true}) {
        for (const Pattern& pattern : patterns) {
            std::vector<double> times;
            std::string trace;
            for (int round = 0, tries = 0; round < rounds && tries < 10 * rounds; ++tries) {
                Line line;
                if (taught)
                    teachLongestWait(line);
                const double learned = std::chrono::duration<double, std::milli>(
                                           line.link->lineMemory().learnedWait(5)).count();
                if (taught && learned < 250) {
                    std::fprintf(stderr, "the wait learned %.0f ms, not 250\n", learned);
                    return 1;
                }
                Chatter chatter(line.master, pattern);
                if (run(*line.link, 0x10) != 132)
                    continue;
                const auto start = Clock::now();
                run(*line.link, 0x11);
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                trace = line.link->logstr.substr(0, 40);
                ++round;
            }
            if (times.empty()) {
                std::printf("  %-34s no round: the chatter always came within the first wait\n", pattern.name);
                continue;
            }
            std::sort(times.begin(), times.end());
            std::printf("  %-34s %s  median %7.1f  max %7.1f   (%s...)\n", pattern.name,
                        taught ? "learned 250 ms" : "nothing learned", times[times.size() / 2], times.back(),
                        trace.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}

// What a silent module costs: the wall time of one transaction against a
// pseudo-terminal whose far end does not answer, in the two situations a
// script meets:
//   - after an answered exchange: the link writes its request, waits once
//     for 10 ms and reports 132;
//   - after an unanswered one (a call that follows a DSC): the link first
//     waits for the line to be quiet for one 10 ms wait, so that a late
//     answer to the earlier request is not taken for this one's, then
//     writes and waits once more;
//   - after an exchange answered with a signal code shortly after a DSC: a
//     signal names no request, so it may have been the earlier request's
//     late answer, and this one's own answer may still come; the link waits
//     for a quiet line first, as after an unanswered one.
// Each round is an exchange answered with its data, two silent ones, one
// answered with ACK, and a silent one.
//
//     silent_module [rounds]      (default 200)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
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

#include "RS485ImplFactory.h"
#include "WireFrame.h"

namespace {

constexpr double waitMs = 10.0;  // the link's wait for a reply

// The far end: reads every request frame and answers it as `answer` says:
// not at all, with a data frame that carries the request 05 10's header and
// one byte, or with ACK.
class Module {
public:
    explicit Module(int master) : master(master), thread([this] { run(); }) {}
    ~Module() {
        stop = true;
        thread.join();
    }
    enum Answer { None, Data, Ack };
    std::atomic<Answer> answer{None};

private:
    void run() {
        unsigned char input[512];
        while (!stop) {
            pollfd wait{master, POLLIN, 0};
            if (::poll(&wait, 1, 20) <= 0)
                continue;
            const ssize_t got = ::read(master, input, sizeof input);
            if (got <= 0)
                continue;
            const bool frameEnds = std::find(input, input + got, 0xC0) != input + got;
            if (!frameEnds || answer == None)
                continue;
            unsigned char reply[8] = {0x87, 0xC0};
            std::size_t length = 2;
            if (answer == Data) {
                const unsigned char data[] = {0x05, 0x10, 0x2A};
                length = wire::encodeRequest(data, sizeof data, reply, sizeof reply);
            }
            if (::write(master, reply, length) < 0)
                std::perror("write");
        }
    }

    int master;
    std::atomic<bool> stop{false};
    std::thread thread;
};

double percentile(const std::vector<double>& sorted, double p) {
    const std::size_t index = static_cast<std::size_t>(p / 100.0 * (sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

void report(const char* what, std::vector<double> times, double expectedMs) {
    std::sort(times.begin(), times.end());
    const double median = percentile(times, 50);
    std::printf("  %-30s min %6.3f  median %6.3f  p90 %6.3f  p99 %6.3f  max %6.3f"
                "  (%.0f ms of waits; median beyond them %.3f)\n",
                what, times.front(), median, percentile(times, 90), percentile(times, 99), times.back(),
                expectedMs, median - expectedMs);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }

    int master = -1;
    int slave = -1;
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) < 0) {
        std::perror("openpty");
        return 1;
    }
    termios raw;
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);

    std::unique_ptr<BaseRS485> link(RS485ImplFactory(name, 115).create());
    const unsigned char request[] = {0x05, 0x10};
    std::vector<double> afterAnswer;
    std::vector<double> afterSilence;
    std::vector<double> afterSignal;
    {
        Module module(master);
        auto timed = [&](int expected) -> double {
            const auto start = std::chrono::steady_clock::now();
            const int result = link->transaction(request, 2, link->reply, 128);
            const auto end = std::chrono::steady_clock::now();
            if (result != expected) {
                std::fprintf(stderr, "result %d where %d was expected\n", result, expected);
                std::exit(1);
            }
            return std::chrono::duration<double, std::milli>(end - start).count();
        };
        for (int i = -5; i < rounds; ++i) {  // five rounds of warm-up
            module.answer = Module::Data;
            timed(1);
            module.answer = Module::None;
            const double first = timed(132);
            const double second = timed(132);
            module.answer = Module::Ack;
            timed(0x87);
            module.answer = Module::None;
            const double third = timed(132);
            if (i >= 0) {
                afterAnswer.push_back(first);
                afterSilence.push_back(second);
                afterSignal.push_back(third);
            }
        }
    }
    std::printf("silent module, %d rounds, wall time per transaction (result 132) in ms\n", rounds);
    report("after an answered exchange", afterAnswer, waitMs);
    report("after an unanswered one", afterSilence, 2 * waitMs);
    report("after a signal soon after one", afterSignal, 2 * waitMs);
    std::printf("  link counters: transactions %u, failures %u\n", static_cast<unsigned>(link->transactions),
                static_cast<unsigned>(link->failures));

    link.reset();
    ::close(slave);
    ::close(master);
    return 0;
}

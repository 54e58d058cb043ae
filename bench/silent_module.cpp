// What a silent module costs: the wall time of one transaction against a
// pseudo-terminal whose far end never answers. The link writes its request,
// waits once for 10 ms and reports 132; this prints how close each exchange
// comes to that single wait.
//
//     silent_module [count]      (default 200 timed transactions)
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RS485ImplFactory.h"

namespace {

constexpr double waitMs = 10.0;  // the link's wait for a reply

// Throws away what the link wrote, so the master's queue never fills.
void drain(int master) {
    unsigned char sink[512];
    while (::read(master, sink, sizeof sink) > 0) {
    }
}

double percentile(const std::vector<double>& sorted, double p) {
    const std::size_t index = static_cast<std::size_t>(p / 100.0 * (sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    if (count < 1) {
        std::fprintf(stderr, "usage: %s [count]\n", argv[0]);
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
    ::fcntl(master, F_SETFL, O_NONBLOCK);

    std::unique_ptr<BaseRS485> link(RS485ImplFactory(name, 115).create());
    const unsigned char request[] = {0x05, 0x10};

    auto once = [&]() -> double {
        const auto start = std::chrono::steady_clock::now();
        const int result = link->transaction(request, 2, link->reply, 128);
        const auto end = std::chrono::steady_clock::now();
        if (result != 132) {
            std::fprintf(stderr, "unexpected result %d from a silent line\n", result);
            std::exit(1);
        }
        drain(master);
        return std::chrono::duration<double, std::milli>(end - start).count();
    };

    for (int i = 0; i < 5; ++i)
        once();  // warm-up, not counted
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        times.push_back(once());

    std::sort(times.begin(), times.end());
    const double median = percentile(times, 50);
    const long twoWaits = std::count_if(times.begin(), times.end(), [](double t) { return t >= 2 * waitMs; });
    std::printf("silent module, %d transactions (result 132 each), wall time per transaction in ms\n", count);
    std::printf("  min %.3f  median %.3f  p90 %.3f  p99 %.3f  max %.3f\n", times.front(), median,
                percentile(times, 90), percentile(times, 99), times.back());
    std::printf("  one wait is %.1f ms: median overhead beyond it %.3f ms; %ld of %d took %.0f ms or more"
                " (the length of two waits)\n",
                waitMs, median - waitMs, twoWaits, count, 2 * waitMs);
    std::printf("  link counters: transactions %u, failures %u\n", static_cast<unsigned>(link->transactions),
                static_cast<unsigned>(link->failures));

    link.reset();
    ::close(slave);
    ::close(master);
    return 0;
}

// Resource soak: creates and destroys many links (and many constructions
// that fail), then runs a long series of exchanges through the link factory
// against a fast module thread on a pseudo-terminal, printing open
// descriptors, resident memory and heap at checkpoints. Exits 1 when a
// figure grew past its bound after the warm-up.
//
//   resource_soak [--links N] [--exchanges N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "BaseRS485.h"
#include "RS485ImplFactory.h"
#include "line.h"

namespace {

struct Figures {
    int descriptors;
    long residentKiB;
    std::size_t heap;
};

Figures now() { return {openDescriptors(), residentKiB(), heapBytes()}; }

void print(const char* label, long count, const Figures& f) {
    std::printf("%-22s %8ld  descriptors %3d  resident %6ld KiB  heap %8zu B\n", label, count,
                f.descriptors, f.residentKiB, f.heap);
    std::fflush(stdout);
}

bool grew(const char* what, const Figures& start, const Figures& end) {
    bool bad = false;
    if (end.descriptors != start.descriptors) {
        std::printf("%s: descriptors %d -> %d\n", what, start.descriptors, end.descriptors);
        bad = true;
    }
    if (end.heap > start.heap + 64 * 1024) {
        std::printf("%s: heap %zu -> %zu bytes\n", what, start.heap, end.heap);
        bad = true;
    }
    if (end.residentKiB > start.residentKiB + 1024) {
        std::printf("%s: resident %ld -> %ld KiB\n", what, start.residentKiB, end.residentKiB);
        bad = true;
    }
    return bad;
}

}  // namespace

int main(int argc, char** argv) {
    long links = 20000;
    long exchanges = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--links") == 0)
            links = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--exchanges") == 0)
            exchanges = std::atol(argv[i + 1]);
    }

    std::printf("resource soak: %ld rounds of links, %ld exchanges\n", links, exchanges);
    std::fflush(stdout);
    PtyPair pty;
    char regular[] = "/tmp/riraro-soak-XXXXXX";
    const int tmp = ::mkstemp(regular);
    if (tmp < 0)
        return 2;
    ::close(tmp);
    bool bad = false;

    // Links made and dropped, and constructions that fail at each stage the
    // process can reach without fault injection.
    long failed = 0;
    auto round = [&] {
        std::unique_ptr<BaseRS485>(RS485ImplFactory(pty.path, 115).create());
        for (const auto& [path, rate] : {std::pair<std::string, int>{"/nonexistent/riraro", 115},
                                         {regular, 115},
                                         {"/dev/null", 115},
                                         {pty.path, 1000}}) {
            try {
                std::unique_ptr<BaseRS485>(RS485ImplFactory(path, rate).create());
            } catch (const std::runtime_error&) {
                ++failed;
            }
        }
    };
    for (int i = 0; i < 200; ++i)
        round();
    const Figures linksStart = now();
    print("links: after warm-up", 200, linksStart);
    for (long i = 1; i <= links; ++i) {
        round();
        if (i % (links / 4 > 0 ? links / 4 : 1) == 0)
            print("links: created", i, now());
    }
    std::printf("failed constructions: %ld\n", failed);
    bad |= grew("links", linksStart, now());
    ::unlink(regular);

    // Exchanges through the device commands.
    Responder module(pty.master, {0x05, 0x10, 0x2A, 0x41, 0xC0});
    std::unique_ptr<BaseRS485> link(RS485ImplFactory(pty.path, 921).create());
    long late = 0;
    auto exchange = [&] {
        try {
            if (link->askByte(5, static_cast<AByte>(0x10)) != 0x2A)
                throw std::logic_error("wrong answer");
        } catch (const BaseRS485::ErrSignal& e) {
            ++late;  // the module thread missed the 10 ms wait on a busy machine
        }
    };
    for (int i = 0; i < 1000; ++i)
        exchange();
    const Figures exchangesStart = now();
    print("exchanges: warm-up", 1000, exchangesStart);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 1; i <= exchanges; ++i) {
        exchange();
        if (i % (exchanges / 10 > 0 ? exchanges / 10 : 1) == 0)
            print("exchanges: done", i, now());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("exchanges: %ld in %.1f s (%.0f per second), %ld without a timely answer, "
                "transactions %u, failures %u\n",
                exchanges, seconds, exchanges / seconds, late, link->transactions, link->failures);
    bad |= grew("exchanges", exchangesStart, now());
    link.reset();
    std::printf("%s\n", bad ? "resources: GREW" : "resources: flat");
    return bad ? 1 : 0;
}

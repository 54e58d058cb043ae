// stream_frames: print the data frames that a module streams on its own.
//
//   stream_frames <device> [rate-kbps] [count]
//
// Opens the device (for example /dev/ttyUSB0) at the given rate in kilobits
// per second (115, 230, 460 or 921; default 115), then prints every frame as
// its frame number, tag and 16-bit samples, and reports frames that failed
// their check and frames lost on the way (gaps in the frame number). Stops
// after `count` frames (default 10; 0 runs until Ctrl-C).
//
// readData never waits: it returns 0 until a whole frame has arrived, so the
// loop sleeps a millisecond whenever there is nothing to show. Bytes that
// fill its 128-byte buffer without a frame's end (noise, a wrong rate) stay
// there until resetData drops them: the loop does that, says so, and reads on.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "BaseRS485.h"
#include "RS485ImplFactory.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

bool parseNumber(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s <device> [rate-kbps] [count]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4)
        return usage(argv[0]);
    const std::string device = argv[1];
    long rate = 115;
    long count = 10;
    if ((argc > 2 && !parseNumber(argv[2], rate)) || (argc > 3 && !parseNumber(argv[3], count)) ||
        count < 0)
        return usage(argv[0]);

    // Leave the loop on Ctrl-C so that the link restores the line settings.
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    std::unique_ptr<BaseRS485> link;
    try {
        link.reset(RS485ImplFactory(device, static_cast<int>(rate)).create());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], device.c_str(), e.what());
        return 1;
    }
    std::printf("reading %s at %ld kbit/s (%s)\n", device.c_str(), rate, link->protocol().c_str());
    std::fflush(stdout);

    constexpr unsigned int noTag = ~0u;  // tags are 0 to 31
    unsigned short samples[64];          // the largest frame carries 62 samples
    long frames = 0, checkFailures = 0, lost = 0;
    bool first = true;
    unsigned int previous = 0;

    while (!stopRequested && (count == 0 || frames < count)) {
        unsigned int tag = noTag, frameNumber = 0;
        int result = 0;
        try {
            result = link->readData(tag, frameNumber, samples, sizeof samples);
        } catch (const BaseRS485::ErrFatal& e) {
            // The line failed (the adapter was unplugged).
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], device.c_str(), e.what());
            return 1;
        }

        if (result == 131) {
            ++checkFailures;
            std::printf("check failed\n");
            continue;
        }
        if (tag == noTag) {
            if (link->streamFill >= BaseRS485::bufferSize) {
                // The buffer is full and holds no frame's end: readData
                // cannot make room by itself. Drop it and read on; frame
                // numbers start again.
                std::printf("%u bytes without a frame end dropped\n", BaseRS485::bufferSize);
                link->resetData();
                first = true;
                continue;
            }
            // No whole frame yet.
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }

        // A valid frame: tag and frame number are set even without samples.
        if (!first && frameNumber - previous != 1) {
            if (frameNumber == previous) {
                std::printf("repeated frame %u\n", frameNumber);
            } else {
                const unsigned int gap = frameNumber - previous - 1;
                lost += gap;
                std::printf("lost %u frame%s before frame %u\n", gap, gap == 1 ? "" : "s", frameNumber);
            }
        }
        first = false;
        previous = frameNumber;
        ++frames;

        std::printf("frame %u tag %u:", frameNumber, tag);
        for (int i = 0; i < result; ++i)
            std::printf(" %u", static_cast<unsigned int>(samples[i]));
        if (result < 0)
            std::printf(" (too short for samples)");
        std::printf("\n");
        std::fflush(stdout);
    }

    std::printf("%ld frames, %ld lost, %ld check failures\n", frames, lost, checkFailures);
    return 0;
}

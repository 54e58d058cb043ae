// Uses the installed exchange library: one askWord over a pseudo-terminal
// with a module thread on its master side, and the error of a device file
// that is no terminal. Prints what it got; exits 1 when anything is off.
#include <riraro/RS485ImplFactory.h>
#include <riraro/WireFrame.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

// The headers are reached through their directory only.
#if __has_include(<BaseRS485.h>) || __has_include(<Signal.h>)
#error "riraro's headers sit straight on the include path"
#endif

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// Answers every request frame with module 5's reply to command 16: 0x1234.
class Module {
public:
    explicit Module(int master) : master(master), thread([this] { run(); }) {}
    ~Module() {
        stop = true;
        thread.join();
    }

private:
    void run() {
        const unsigned char payload[] = {0x05, 0x10, 0x34, 0x12};
        unsigned char reply[wire::MAX_FRAME];
        const std::size_t length = wire::encodeRequest(payload, sizeof payload, reply, sizeof reply);
        unsigned char buffer[256];
        while (!stop) {
            pollfd waiting{master, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            for (ssize_t i = 0; i < got; ++i)
                if (buffer[i] == wire::END && ::write(master, reply, length) != static_cast<ssize_t>(length))
                    std::perror("module write");
        }
    }

    int master;
    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace

int main() {
    std::printf("%s\n", RIRARO_FOUND);

    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    const std::string path = ::ptsname(master);
    {
        Module module(master);
        std::unique_ptr<BaseRS485> link(RS485ImplFactory(path, 115).create());
        // The reply must come within the link's 10 ms wait; a busy machine
        // (or an emulated processor) can miss it, which reads as silence.
        int value = -1;
        for (int attempt = 0; attempt < 5 && value < 0; ++attempt) {
            try {
                value = link->askWord(5, AWord(16));
            } catch (const BaseRS485::ErrSignal& e) {
                if (std::string(e.what()) != "DSC")
                    throw;
            }
        }
        std::printf("askWord(5, 16) = 0x%04x, trace \"%s\"\n", value, link->logstr.c_str());
        check(value == 0x1234, "askWord(5, 16) gives 0x1234");
        check(link->logstr == "-> 05 10 <- 34 12 ", "the trace of the exchange");
    }
    ::close(slave);
    ::close(master);

    try {
        std::unique_ptr<BaseRS485> link(RS485ImplFactory("/dev/null", 115).create());
        check(false, "/dev/null is refused");
    } catch (const std::runtime_error& e) {
        std::printf("/dev/null: %s\n", e.what());
        check(std::string(e.what()) == "Device file is neither tty nor legacy rs485 device",
              "the error for a device file that is no terminal");
    }
    return failures == 0 ? 0 : 1;
}

/*
 * Stands between the library and the C library: each `__wrap_` function asks `decide` for a
 * verdict, then either forwards to its `__real_` counterpart or reports the injected result. Rules
 * and counters live in one slot per call kind, under a single mutex shared with the poll state.
 * Write, poll and read also cooperate through `awaitingReply`: a successful write sets it, poll
 * uses it to choose the timeout, and the end of the exchange clears it. Tests arm rules before the
 * calls they target and reset between cases.
 */
#include "inject.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace faults {
namespace {

struct Slot {
    bool armed = false;
    Rule rule;
    // Counts calls that got past the rule's descriptor and request filters while the slot was
    // armed, including those let through by `skip`.
    int seen = 0;
    int injected = 0;
};

// Guards all the state below. It is not recursive, so no wrapper may hold it while running the
// hook or calling back into this namespace.
std::mutex mutex;
// Indexed by the numeric value of `Call`, so `callCount` must grow with the enum.
Slot slots[callCount];
int stretchedFd = -1;
int stretchedMs = -1;
bool awaitingReply = false;  // a request went out on stretchedFd
int hookFd = -1;
std::function<void()> hook;

// Pass runs the real call, Fail sets errno and returns the failure result, and Value returns the
// rule's number without touching errno.
enum class Verdict { Pass, Fail, Value };

// Decides one call. `fd` is -1 for calls that have no descriptor;
// `request` is an ioctl's request, 0 for other calls.
Verdict decide(Call call, int fd, int& error, long& value, unsigned long request = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    Slot& slot = slots[static_cast<int>(call)];
    if (!slot.armed)
        return Verdict::Pass;
    // Calls without a descriptor arrive as -1, so a rule limited to a descriptor never matches
    // them.
    if (slot.rule.fd >= 0 && slot.rule.fd != fd)
        return Verdict::Pass;
    if (slot.rule.request != 0 && slot.rule.request != request)
        return Verdict::Pass;
    // The index is taken after the filters, so foreign calls don't use up `skip`. With skip 2 and
    // times 1, indexes 0 and 1 pass, 2 is injected, and 3 onward pass again.
    const int index = slot.seen++;
    if (index < slot.rule.skip)
        return Verdict::Pass;
    // A negative `times` bypasses this limit and injects forever; zero makes it true for each
    // index that reaches it, leaving a rule that only counts.
    if (slot.rule.times >= 0 && index >= slot.rule.skip + slot.rule.times)
        return Verdict::Pass;
    ++slot.injected;
    if (fd == stretchedFd)
        awaitingReply = false;  // a failure ends the exchange
    error = slot.rule.error;
    value = slot.rule.value;
    return slot.rule.returnsValue ? Verdict::Value : Verdict::Fail;
}

}  // namespace

const char* name(Call call) {
    // The order must follow `Call`. An entry too many fails to compile, but a missing one silently
    // becomes a null pointer.
    static const char* const names[callCount] = {
        "open",  "close", "fcntl", "tcgetattr", "tcsetattr", "cfsetspeed", "tcflush",
        "write", "tcdrain", "poll", "read",     "signal",    "setitimer", "ioctl",
    };
    return names[static_cast<int>(call)];
}

void arm(Call call, const Rule& rule) {
    std::lock_guard<std::mutex> lock(mutex);
    // Replacing the whole slot also zeroes both counters, so `skip` is counted from this moment.
    slots[static_cast<int>(call)] = Slot{true, rule, 0, 0};
}

void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Slot& slot : slots)
        slot = Slot{};
    stretchedFd = -1;
    stretchedMs = -1;
    awaitingReply = false;
    hookFd = -1;
    // An action that has not fired yet is dropped without running.
    hook = nullptr;
}

int seen(Call call) {
    std::lock_guard<std::mutex> lock(mutex);
    return slots[static_cast<int>(call)].seen;
}

int injected(Call call) {
    std::lock_guard<std::mutex> lock(mutex);
    return slots[static_cast<int>(call)].injected;
}

Rule ioctlRule(unsigned long request, int error, int times) {
    Rule rule;
    rule.error = error;
    rule.times = times;
    rule.request = request;
    return rule;
}

void stretchPoll(int fd, int milliseconds) {
    std::lock_guard<std::mutex> lock(mutex);
    // Changing the descriptor or turning stretching off forgets the exchange in progress; a new
    // duration for the same descriptor keeps it.
    if (stretchedFd != (milliseconds < 0 ? -1 : fd))
        awaitingReply = false;
    stretchedFd = milliseconds < 0 ? -1 : fd;
    stretchedMs = milliseconds;
}

// One action can be pending at a time; a second call replaces the first.
void beforeNextPoll(int fd, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex);
    hookFd = fd;
    hook = std::move(action);
}

}  // namespace faults

using faults::Call;
using faults::Verdict;

// A failing call: errno set, -1 returned (or what the call returns instead).
#define FAULT_POINT(call, fd, failed) FAULT_POINT_REQUEST(call, fd, 0, failed)
// Expands to a return from the enclosing wrapper, so code after it runs only on Pass. `failed`
// also supplies the type to which an injected value is cast, which is why read and write pass an
// `ssize_t`.
#define FAULT_POINT_REQUEST(call, fd, request, failed)                 \
    do {                                                               \
        int error_ = 0;                                                \
        long value_ = 0;                                               \
        switch (faults::decide(call, fd, error_, value_, request)) {   \
        case Verdict::Pass:                                            \
            break;                                                     \
        case Verdict::Value:                                           \
            return static_cast<decltype(failed)>(value_);              \
        case Verdict::Fail:                                            \
            errno = error_;                                            \
            return failed;                                             \
        }                                                              \
    } while (0)

namespace {

// ioctl's request parameter has the C library's own type: unsigned long
// in glibc, int in musl.
template <typename Function>
struct RequestOf;
template <typename Request>
struct RequestOf<int (*)(int, Request, ...)> {
    using type = Request;
};
// Since C++17 noexcept is part of a function's type, so an `ioctl` declared with it would not
// match the specialization above.
template <typename Request>
struct RequestOf<int (*)(int, Request, ...) noexcept> {
    using type = Request;
};
using IoctlRequest = RequestOf<decltype(&::ioctl)>::type;

}  // namespace

extern "C" {

// With `--wrap` the linker binds these names to the original functions. C linkage keeps the
// symbols unmangled so that they match.
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
int __real_fcntl(int fd, int command, ...);
int __real_tcgetattr(int fd, termios* settings);
int __real_tcsetattr(int fd, int when, const termios* settings);
int __real_cfsetspeed(termios* settings, speed_t speed);
int __real_tcflush(int fd, int queue);
ssize_t __real_write(int fd, const void* data, size_t count);
int __real_tcdrain(int fd);
int __real_poll(pollfd* fds, nfds_t count, int timeout);
ssize_t __real_read(int fd, void* data, size_t count);
sighandler_t __real_signal(int number, sighandler_t handler);
int __real_ioctl(int fd, IoctlRequest request, ...);

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    FAULT_POINT(Call::Open, -1, -1);
    return __real_open(path, flags, mode);
}

// close releases the descriptor even when it reports an error (as Linux
// does), so a failing close is the real close followed by the error.
int __wrap_close(int fd) {
    int error = 0;
    long value = 0;
    const Verdict verdict = faults::decide(Call::Close, fd, error, value);
    const int result = __real_close(fd);
    if (verdict == Verdict::Pass)
        return result;
    // Set after the real close, which could otherwise overwrite errno.
    errno = error;
    return -1;
}

int __wrap_fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    FAULT_POINT(Call::Fcntl, fd, -1);
    return __real_fcntl(fd, command, argument);
}

int __wrap_tcgetattr(int fd, termios* settings) {
    FAULT_POINT(Call::Tcgetattr, fd, -1);
    return __real_tcgetattr(fd, settings);
}

int __wrap_tcsetattr(int fd, int when, const termios* settings) {
    FAULT_POINT(Call::Tcsetattr, fd, -1);
    return __real_tcsetattr(fd, when, settings);
}

int __wrap_cfsetspeed(termios* settings, speed_t speed) {
    FAULT_POINT(Call::Cfsetspeed, -1, -1);
    return __real_cfsetspeed(settings, speed);
}

int __wrap_tcflush(int fd, int queue) {
    FAULT_POINT(Call::Tcflush, fd, -1);
    return __real_tcflush(fd, queue);
}

ssize_t __wrap_write(int fd, const void* data, size_t count) {
    FAULT_POINT(Call::Write, fd, static_cast<ssize_t>(-1));
    const ssize_t written = __real_write(fd, data, count);
    // Only bytes that really went out start an exchange; an injected result has already returned
    // above.
    if (written > 0) {
        std::lock_guard<std::mutex> lock(faults::mutex);
        if (fd == faults::stretchedFd)
            faults::awaitingReply = true;
    }
    return written;
}

int __wrap_tcdrain(int fd) {
    FAULT_POINT(Call::Tcdrain, fd, -1);
    return __real_tcdrain(fd);
}

int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
    // Rules, stretching and the hook look at the first entry only; an empty set counts as having
    // no descriptor.
    const int fd = count > 0 ? fds[0].fd : -1;
    // An injected result returns here, leaving a pending hook for the next poll that passes.
    FAULT_POINT(Call::Poll, fd, -1);
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(faults::mutex);
        if (faults::stretchedFd >= 0 && fd == faults::stretchedFd && faults::awaitingReply)
            timeout = faults::stretchedMs;
        if (faults::hook && fd == faults::hookFd) {
            // Moved out and cleared under the lock, so the action runs once, and runs unlocked so
            // that it may itself arm rules or install another hook.
            action = std::move(faults::hook);
            faults::hook = nullptr;
        }
    }
    if (action)
        action();
    const int ready = __real_poll(fds, count, timeout);
    // A timeout or error ends the exchange; readiness does not, since the reply may still be
    // incomplete.
    if (ready <= 0) {
        std::lock_guard<std::mutex> lock(faults::mutex);
        if (fd == faults::stretchedFd)
            faults::awaitingReply = false;
    }
    return ready;
}

ssize_t __wrap_read(int fd, void* data, size_t count) {
    FAULT_POINT(Call::Read, fd, static_cast<ssize_t>(-1));
    const ssize_t got = __real_read(fd, data, count);
    // A chunk without 0xC0 leaves the flag set, so the poll for the rest of the reply is stretched
    // too. Testing `got` first keeps a negative count from reaching memchr as a huge size.
    if (got <= 0 || std::memchr(data, 0xC0, static_cast<size_t>(got)) != nullptr) {
        std::lock_guard<std::mutex> lock(faults::mutex);
        if (fd == faults::stretchedFd)
            faults::awaitingReply = false;
    }
    return got;
}

// Every ioctl the library makes passes a pointer.
int __wrap_ioctl(int fd, IoctlRequest request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    FAULT_POINT_REQUEST(Call::Ioctl, fd, static_cast<unsigned long>(request), -1);
    return __real_ioctl(fd, request, argument);
}

// Written without the macro because a long cannot be static_cast to a handler pointer. Either
// injecting verdict yields `SIG_ERR`.
sighandler_t __wrap_signal(int number, sighandler_t handler) {
    int error = 0;
    long value = 0;
    if (faults::decide(Call::Signal, -1, error, value) != Verdict::Pass) {
        errno = error;
        return SIG_ERR;
    }
    return __real_signal(number, handler);
}

// With a 64-bit time_t on a 32-bit processor the C library's headers turn
// setitimer into another symbol: __setitimer_time64 (musl) or __setitimer64
// (glibc built with _TIME_BITS=64). Each name gets a wrapper; the program
// is linked with --wrap for all of them. A name the library never calls
// leaves its __real_ reference unresolved, hence weak.
#define SETITIMER_WRAPPER(symbol)                                                        \
    int __real_##symbol(int which, const itimerval* value, itimerval* old)              \
        __attribute__((weak));                                                           \
    int __wrap_##symbol(int which, const itimerval* value, itimerval* old) {            \
        FAULT_POINT(Call::Setitimer, -1, -1);                                            \
        return __real_##symbol(which, value, old);                                       \
    }
// All three wrappers share the `Setitimer` slot, so one rule and its counters apply whichever
// symbol the library calls.
SETITIMER_WRAPPER(setitimer)
SETITIMER_WRAPPER(__setitimer_time64)
SETITIMER_WRAPPER(__setitimer64)
#undef SETITIMER_WRAPPER

}  // extern "C"

// Fault injection for the system calls of the exchange library.
//
// The fault test program is linked with -Wl,--wrap=<call> for every call in
// `Call`, so the library's calls land in the wrappers of inject.cpp. A
// wrapper passes the call through unless a rule for it is armed; an armed
// rule lets `skip` matching calls through, then makes the next `times`
// matching calls fail with `error` (or return `value`, for read). A rule
// can be limited to one descriptor, so that the test's own calls on other
// descriptors (the module side of the pseudo-terminal) are left alone.
#pragma once

#include <cerrno>
#include <functional>

namespace faults {

enum class Call {
    Open,
    Close,
    Fcntl,
    Tcgetattr,
    Tcsetattr,
    Cfsetspeed,
    Tcflush,
    Write,
    Tcdrain,
    Poll,
    Read,
    Signal,
    Setitimer,
    Ioctl,
};
constexpr int callCount = 14;

const char* name(Call call);

struct Rule {
    int error = EIO;     // errno of the failing call
    int skip = 0;        // matching calls that still succeed first
    int times = 1;       // matching calls that fail; -1: all from then on
    int fd = -1;         // only calls on this descriptor; -1: any
    bool returnsValue = false;  // return `value` instead of failing (read 0)
    long value = 0;
    unsigned long request = 0;  // ioctl: only calls of this request; 0: any
};

// A rule that fails ioctl `request` with `error` (`times` 0: fails none,
// only counts the calls).
Rule ioctlRule(unsigned long request, int error, int times = 1);

// Arms one rule for the call (replacing an earlier one).
void arm(Call call, const Rule& rule);
// Disarms every rule and clears the counters.
void reset();
// Calls of this kind seen since the last reset (matching the rule's
// descriptor, if it has one) and how many of them were made to fail.
int seen(Call call);
int injected(Call call);

// While set, the waits for a reply in poll on `fd` use `milliseconds`
// instead of the library's own timeout: the module thread of a test is then
// never too late on a loaded machine, and a silent line waits long enough
// for a real signal to interrupt it. A wait for a reply is a poll after a
// request was written, until a poll or read ends the exchange (nothing
// arrived, a failure, end of file, or bytes holding the frame's END); other
// waits (for a quiet line before a request) keep their timeout. -1 turns it
// off.
void stretchPoll(int fd, int milliseconds);

// Runs `action` once, when the library next waits in poll on `fd` (just
// before the real poll), to change the line at that exact moment.
void beforeNextPoll(int fd, std::function<void()> action);

// Disarms everything when it goes out of scope.
struct Guard {
    Guard() { reset(); }
    ~Guard() { reset(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

}  // namespace faults

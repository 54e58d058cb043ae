#include "OpenLines.h"

#include <unistd.h>

#include <map>
#include <mutex>

namespace {

struct Entry {
    pid_t owner;  // the process that counted these links
    unsigned int links;
    termios original;
};

std::mutex guard;

// Never destroyed: a link that outlives static destruction (a global in a
// C++ program) can still count itself out.
std::map<dev_t, Entry>& entries() {
    static auto* lines = new std::map<dev_t, Entry>;
    return *lines;
}

}  // namespace

void OpenLines::attach(dev_t device, const termios& found) {
    const pid_t self = ::getpid();
    std::lock_guard<std::mutex> lock(guard);
    auto [at, added] = entries().try_emplace(device, Entry{self, 1, found});
    if (added)
        return;
    if (at->second.owner == self) {
        ++at->second.links;
    } else {
        at->second = Entry{self, 1, found};
    }
}

bool OpenLines::detach(dev_t device, termios& restore) {
    std::lock_guard<std::mutex> lock(guard);
    const auto at = entries().find(device);
    if (at == entries().end())
        return false;
    if (--at->second.links > 0)
        return false;
    restore = at->second.original;
    entries().erase(at);
    return true;
}

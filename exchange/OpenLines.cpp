#include "OpenLines.h"

#include <unistd.h>

#include <map>

namespace {

struct Entry {
    pid_t owner;  // the process that counted these links
    unsigned int links;
    termios original;
    std::shared_ptr<LineMemory> memory;
};

// Never destroyed: a link that outlives static destruction (a global in a
// C++ program) can still count itself out.
std::mutex& guard() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::map<dev_t, Entry>& entries() {
    static auto* lines = new std::map<dev_t, Entry>;
    return *lines;
}

}  // namespace

OpenLines::Hold::Hold() : lock(guard()) {}

std::shared_ptr<LineMemory> OpenLines::attach(const Hold&, dev_t device, const termios& found) {
    const pid_t self = ::getpid();
    const auto at = entries().find(device);
    if (at != entries().end() && at->second.owner == self) {
        ++at->second.links;
        return at->second.memory;
    }
    Entry entry{self, 1, found, std::make_shared<LineMemory>()};
    if (at != entries().end())
        at->second = entry;
    else
        entries().emplace(device, entry);
    return entry.memory;
}

bool OpenLines::detach(const Hold&, dev_t device, termios& restore) {
    const auto at = entries().find(device);
    if (at == entries().end())
        return false;
    if (--at->second.links > 0)
        return false;
    restore = at->second.original;
    entries().erase(at);
    return true;
}

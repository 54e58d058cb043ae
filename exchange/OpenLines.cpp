#include "OpenLines.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>

namespace {

using Clock = LineMemory::Clock;

struct Entry {
    pid_t owner;  // the process that counted these links
    unsigned int links;
    Clock::time_point released;  // when the last link went (links == 0)
    std::shared_ptr<SharedLine> line;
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

// Around fork: the registry is held while the process forks, so that the
// child gets it whole, and the child's copies of the parent's links are
// counted as holding their lines for it.
pid_t forking = 0;
std::uint32_t forks = 0;  // this process's forks, a ticket each

void beforeFork() {
    guard().lock();
    forking = ::getpid();
    ++forks;
    for (auto& [device, entry] : entries())
        if (entry.owner == forking && entry.links > 0)
            entry.line->forking(forking, forks);
}

void afterForkInParent() { guard().unlock(); }

void afterForkInChild() {
    const pid_t self = ::getpid();
    for (auto& [device, entry] : entries())
        if (entry.owner == forking && entry.links > 0)
            entry.line->inherit(forking, forks, self);
    guard().unlock();
}

void watchForks() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
}

}  // namespace

OpenLines::Hold::Hold() : lock(guard()) {}

std::shared_ptr<SharedLine> OpenLines::attach(const Hold&, const SharedLine::Identity& line) {
    watchForks();
    const pid_t self = ::getpid();
    const auto now = Clock::now();
    // Shared parts of devices whose last link went long ago are of no more use.
    for (auto it = entries().begin(); it != entries().end();) {
        const Entry& e = it->second;
        if (e.owner == self && e.links == 0 && now - e.released > LineMemory::rememberedFor)
            it = entries().erase(it);
        else
            ++it;
    }

    const auto at = entries().find(line.device);
    if (at != entries().end()) {
        Entry& entry = at->second;
        if (entry.owner == self && entry.links > 0) {
            ++entry.links;
            return entry.line;
        }
        // The last link went a moment ago, or the entry is the parent's
        // (whose mapping this process inherited): the same shared part goes
        // on, unless the device node is another one by now.
        const bool recent = entry.owner != self || now - entry.released <= LineMemory::rememberedFor;
        if (recent && entry.line->sameNode(line)) {
            entry = Entry{self, 1, now, entry.line};
            return entry.line;
        }
        entries().erase(at);
    }
    auto shared = std::make_shared<SharedLine>(line);
    entries().emplace(line.device, Entry{self, 1, now, shared});
    return shared;
}

void OpenLines::detach(const Hold&, dev_t device) {
    const auto at = entries().find(device);
    if (at == entries().end() || at->second.owner != ::getpid() || at->second.links == 0)
        return;
    if (--at->second.links == 0)
        at->second.released = Clock::now();
}

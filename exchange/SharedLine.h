// What the processes of one user that use a device share about it, in a
// block of shared memory named by the device (SharedBlock):
//
// - which of their links hold the line now (process and descriptor), so
//   that the line's settings go back only when the last of them, in any of
//   these processes, lets go: a process that drops its last object while
//   another process (a forked child, a worker, a restarted script) still
//   uses the line leaves the line as that one needs it;
// - the settings the line had before the first of those links, and its
//   port's low-latency flag, which the last one puts back;
// - what is known about the device's recent requests (LineMemory), so that
//   no process takes an answer to a request another one made.
//
// The block is checked, not trusted: a holder is counted only while its
// process lives and its descriptor still reaches the device, the settings
// only when their check sum holds, and a block made for another device node
// (a new pseudo-terminal that reuses a number), for another layout or by
// another user starts afresh or is not used. Nothing in it can make a call
// return a value: it can only make a reply be dropped or a wait last longer
// (up to LineMemory::longestWait).
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cstdint>

#include "LineMemory.h"
#include "SerialFlags.h"
#include "SharedBlock.h"

class SharedLine {
public:
    // Which device a descriptor reaches: its device number, and when its
    // device node was made (zero where that is not known).
    struct Identity {
        dev_t device = 0;
        timespec made{};
    };
    // For the descriptor: the terminal the kernel says serves it (so that
    // /dev/tty counts as the terminal behind it), and that node's time.
    static Identity identify(int fd);

    // The shared part for `line`, mapped for this process (the block of the
    // user's processes, or one of this process's own where that cannot be
    // had).
    explicit SharedLine(const Identity& line);
    SharedLine(const SharedLine&) = delete;
    SharedLine& operator=(const SharedLine&) = delete;

    LineMemory& memory() { return lineMemory; }
    // Whether `line` is the device node this shared part was made for.
    bool sameNode(const Identity& line) const;

    // The link on descriptor `fd` of process `pid` holds the line from now
    // on. `found` and `flags` are the settings and the port's low-latency
    // flag it read before changing any: when no other link holds the line,
    // they are the ones the last link puts back.
    void hold(pid_t pid, int fd, const termios& found, const SerialFlags& flags);
    // That link lets go. True when no other link holds the line any more:
    // `restore` and `flags` then hold what to put back (the kept ones, or
    // `own` and nothing to change when none that can be trusted were kept).
    bool release(pid_t pid, int fd, const termios& own, termios& restore, SerialFlags& flags);
    // Around fork (the registry's fork handlers; only calls that are safe
    // there): before it, `parent` keeps a slot for its child beside each of
    // its links, marked with the fork's `ticket` (its own count of forks),
    // which counts as holding the line even before the child has started;
    // in the child, the child takes the slots of its ticket: the links it
    // inherited hold the line for it too.
    void forking(pid_t parent, std::uint32_t ticket);
    void inherit(pid_t parent, std::uint32_t ticket, pid_t child);

    struct Block;

private:
    // Clears the slots of links whose process is gone or whose descriptor
    // no longer reaches the device.
    void prune();
    bool holds(pid_t pid, int fd) const;
    // Whether any slot is taken.
    bool anyHolder() const;
    // Takes a free slot for the link; false when there is none.
    bool claim(pid_t pid, int fd, std::uint32_t since, std::uint32_t ticket);

    Identity identity;
    SharedBlock block;
    Block& data;
    LineMemory lineMemory;
};

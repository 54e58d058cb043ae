// The lines this process has open, by device.
//
// Several links of one process may open the same device (a script that makes
// its RS485 object again before dropping the old one). Each link puts the
// line into raw mode and sets the port's low-latency flag (SerialFlags), but
// only the settings and the flag found before the first of them are worth
// putting back, and only when the last of them goes away: a link that
// restored the settings it found would turn the line back to cooked mode
// under the others. The device is the one the kernel says serves the
// descriptor, whatever path opened it (/dev/tty included).
//
// The registry also hands every link on a device the same LineMemory: what
// is known about that device's recent requests. It outlives the last link
// by LineMemory::rememberedFor, so that a link made again soon after (a
// script that opens the bus for every call) still knows which answers are
// late; a forked child starts from a copy of what its parent knew. It is
// only handed on to the same device: a new pseudo-terminal that reuses a
// number is another line, told apart by when its device node was made.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <memory>
#include <mutex>

#include "LineMemory.h"
#include "SerialFlags.h"

class OpenLines {
public:
    // Holds the registry for one thread: while it lives, no other thread
    // counts a link in or out. Reading a line's settings, counting the link
    // in and setting raw mode happen under one Hold, and so do counting it
    // out and putting the settings back, so that links made and dropped by
    // several threads at once never leave the line raw.
    class Hold {
    public:
        Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::lock_guard<std::mutex> lock;
    };

    // Which device a descriptor reaches: its device number, and when its
    // device node was made (zero where that is not known).
    struct Identity {
        dev_t device = 0;
        timespec made{};
    };
    static Identity identify(int fd);

    // Counts one more link of this process on the device and returns the
    // device's memory. For the first one, `found` and `flags` (the settings
    // and serial flags the link read before changing anything) are kept as
    // what to restore. An entry inherited from a parent process is taken
    // over: its links are not this process's, but what it knew is a good
    // start.
    static std::shared_ptr<LineMemory> attach(const Hold&, const Identity& line, const termios& found,
                                              const SerialFlags& flags);

    // Counts one link of this process on `device` less; only the process
    // that attached the link may call it (a forked child's copy does not).
    // True when it was the last: `restore` and `flags` then hold the
    // settings and serial flags from before the first link.
    static bool detach(const Hold&, dev_t device, termios& restore, SerialFlags& flags);

    OpenLines() = delete;
};

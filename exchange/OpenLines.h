// The lines this process has open, by device.
//
// Several links may use the same device: in one process (a script that
// makes its RS485 object again before dropping the old one, threads), and in
// several (a forked child, a worker, a script run again while the old one
// still ends). Each link puts the line into raw mode, but only the settings
// found before the first of them are worth putting back, and only when the
// last of them goes away: a link that restored the settings it found would
// turn the line back to cooked mode under the others. Which links hold the
// line, in every process of the user, and the settings to put back are kept
// in the device's SharedLine; the device is the one the kernel says serves
// the descriptor, whatever path opened it (/dev/tty included).
//
// The registry maps each device's SharedLine once per process and hands it
// to every link on the device there. It keeps it for
// LineMemory::rememberedFor after the last link goes, so that a link made
// again soon after (a script that opens the bus for every call) goes on with
// it even where the block is this process's own. A forked child inherits the
// mapping, and the links it inherited are counted as holding the line for
// it too.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "SharedLine.h"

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

    // Counts one more link of this process on the device and returns its
    // shared part.
    static std::shared_ptr<SharedLine> attach(const Hold&, const SharedLine::Identity& line);

    // Counts one link of this process on `device` less; only the process
    // that attached the link may call it (a forked child's copy does not).
    static void detach(const Hold&, dev_t device);

    OpenLines() = delete;
};

// The lines this process has open, by device number.
//
// Several links of one process may open the same device (a script that makes
// its RS485 object again before dropping the old one). Each link puts the
// line into raw mode, but only the settings found before the first of them
// are worth putting back, and only when the last of them goes away: a link
// that restored the settings it found would turn the line back to cooked
// mode under the others. The device number identifies the device whatever
// path opened it.
#pragma once

#include <sys/types.h>
#include <termios.h>

class OpenLines {
public:
    // Counts one more link of this process on `device`. For the first one,
    // `found` (the settings the link read before changing anything) is kept
    // as the settings to restore. An entry inherited from a parent process is
    // replaced: its links are not this process's.
    static void attach(dev_t device, const termios& found);

    // Counts one link of this process on `device` less; only the process
    // that attached the link may call it (a forked child's copy does not).
    // True when it was the last: `restore` then holds the settings from
    // before the first link.
    static bool detach(dev_t device, termios& restore);

    OpenLines() = delete;
};

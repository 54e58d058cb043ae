/*
 * Carries out the rs485 operation on one port: the words become a mode, the device is opened, the
 * mode is read or set, and the outcome becomes a printed line and an exit status. The words are
 * parsed in full before the open, so a mistake in them throws UsageError with the port untouched.
 */
#include "rs485command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "arguments.h"
#include "rs485mode.h"

namespace probe {
namespace {

// Ties a word to the member it switches on. parseMode writes through the member pointer, so one
// loop serves every row of the table.
struct Flag {
    const char* name;
    bool RS485Mode::*field;
};
const Flag flags[] = {
    {"--rts-on-send", &RS485Mode::rtsOnSend},
    {"--rts-after-send", &RS485Mode::rtsAfterSend},
    {"--rx-during-tx", &RS485Mode::rxDuringTx},
};

struct Delay {
    const char* name;
    unsigned int RS485Mode::*field;
};
const Delay delays[] = {
    {"--delay-before", &RS485Mode::delayBefore},
    {"--delay-after", &RS485Mode::delayAfter},
};

// The mode the words ask for; `set` false when they ask only to print it.
RS485Mode parseMode(const std::vector<std::string>& words, bool& set) {
    RS485Mode mode;
    set = !words.empty();
    if (!set)
        return mode;
    if (words[0] != "on" && words[0] != "off")
        throw UsageError("rs485 takes on or off, not \"" + words[0] + "\"");
    mode.enabled = words[0] == "on";
    // Flags may come in any order and may repeat; for a repeated delay the last number wins.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        bool known = false;
        for (const Flag& flag : flags)
            if (word == flag.name) {
                mode.*flag.field = known = true;
            }
        for (const Delay& delay : delays)
            if (word == delay.name) {
                if (i + 1 == words.size())
                    throw UsageError(word + " needs a number of milliseconds");
                // Moving i on consumes the number, so it is not taken for a flag: with on
                // --delay-after 5 --rx-during-tx, i goes from 1 to 2 here and the loop goes on at
                // 3.
                mode.*delay.field = static_cast<unsigned int>(number(words[++i], delay.name, 0, 1000));
                known = true;
            }
        if (!known)
            throw UsageError("rs485 on takes --rts-on-send, --rts-after-send, --delay-before MS, --delay-after MS "
                             "and --rx-during-tx, not \"" + word + "\"");
        // Tested after the lookup, so off with an unknown word gets the message above and off
        // --rx-during-tx gets this one.
        if (!mode.enabled)
            throw UsageError("rs485 off takes no flags");
    }
    // RTS high while sending unless it is asked for after.
    if (mode.enabled && !mode.rtsAfterSend)
        mode.rtsOnSend = true;
    return mode;
}

}  // namespace

int rs485(const std::string& device, const std::vector<std::string>& words) {
    bool set = false;
    RS485Mode mode = parseMode(words, set);
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, device.c_str(), std::strerror(errno));
        return exitDevice;
    }
    const ModeResult result = set ? setMode(fd, mode) : readMode(fd, mode);
    // Saved at once because close may change errno, and the Failed branch below prints it.
    const int error = errno;
    ::close(fd);
    // A port without the mode is no fault (the doctor says ok): reading
    // says what it is; setting has nothing to set.
    if (result == ModeResult::NotCapable && !set) {
        std::printf("rs485 %s: %s\n", notCapable, notCapableMeaning);
        return exitValue;
    }
    if (result == ModeResult::NotCapable) {
        std::fprintf(stderr, "%s: %s: %s, so it has no mode to set: %s\n", program, device.c_str(), notCapable,
                     notCapableMeaning);
        return exitSignal;
    }
    if (result == ModeResult::Failed) {
        std::fprintf(stderr, "%s: %s: %s\n", program, device.c_str(), std::strerror(error));
        return exitDevice;
    }
    // After a set, mode holds what setMode read back, so this shows what the driver reports, not
    // merely what was asked for.
    std::printf("rs485 %s\n", describe(mode).c_str());
    return exitValue;
}

}  // namespace probe

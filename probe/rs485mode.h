// The kernel's RS-485 mode of a serial port (TIOCGRS485, TIOCSRS485): read,
// set, and said in words. The setting stays with the port after the
// descriptor is closed.
#pragma once

#include <cstdint>
#include <string>

namespace probe {

struct RS485Mode {
    bool enabled = false;
    bool rtsOnSend = false;     // RTS high while sending
    bool rtsAfterSend = false;  // RTS high after sending
    bool rxDuringTx = false;    // the receiver stays on while sending
    unsigned int delayBefore = 0;  // ms from RTS to the first bit
    unsigned int delayAfter = 0;   // ms from the last bit to RTS back
};

// What reading or setting the mode came to.
enum class ModeResult { Done, NotCapable, Failed };

// Reads the port's mode; NotCapable where the port has none (a
// pseudo-terminal, most USB adapters), Failed with errno set otherwise.
ModeResult readMode(int fd, RS485Mode& mode);

// Sets the mode and reads it back into `mode` (the driver may change what
// it cannot do).
ModeResult setMode(int fd, RS485Mode& mode);

// "on: RTS high while sending, low after; 1 ms before and 2 ms after
// sending; the receiver off while sending" or "off".
std::string describe(const RS485Mode& mode);

// What the mode means for the direction and the echo of the request, and
// whether that is a fault for the exchange (a delay after sending that
// eats the 10 ms a reply has).
std::string consequence(const RS485Mode& mode, bool& fault);

constexpr const char* notCapable = "not an RS-485-capable port";
// What that means, where the doctor and rs485 say it.
constexpr const char* notCapableMeaning =
    "the kernel does not switch the direction here; the adapter or transceiver does it itself";

}  // namespace probe

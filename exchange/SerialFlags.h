// The port's low-latency flag: ASYNC_LOW_LATENCY among the serial flags
// that TIOCGSERIAL reads and TIOCSSERIAL writes.
//
// A USB serial adapter with a latency timer (Linux's ftdi_sio) holds short
// replies up to its timer (16 ms on common ones, beyond the 10 ms reply
// wait); while the port's low-latency flag is set, its driver runs the
// timer at 1 ms whatever it is set to. An ordinary user may set the flag.
// A link sets it when it opens the line, and the last link on the device,
// in any of the user's processes, puts it back as it was found (SharedLine
// keeps what was found beside the line settings).
//
// Where the driver does not take the requests (a pseudo-terminal: ENOTTY;
// EINVAL, EPERM, ENOSYS under an emulator), nothing is changed and nothing
// is reported: the line is used as it is.
#pragma once

class SerialFlags {
public:
    // What the port's driver says about the flag now; changes nothing.
    static SerialFlags read(int fd);
    // As read before: `answered`, and the flag then.
    static SerialFlags found(bool answered, bool low);

    // Whether the driver answered, and whether the flag was set then.
    bool known() const { return answered; }
    bool lowLatency() const { return low; }

    // Sets the flag where it was found clear. Quiet when the driver refuses.
    void lower(int fd) const;
    // Clears the flag again where it was found clear; leaves the other
    // flags as they are now.
    void restore(int fd) const;

private:
    bool answered = false;
    bool low = false;
};

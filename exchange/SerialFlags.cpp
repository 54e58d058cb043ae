#include "SerialFlags.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace {

// Sets or clears the flag, the other fields as the driver has them now:
// TIOCSSERIAL takes the whole record, and an ordinary user may change
// nothing in it but the flags of ASYNC_USR_MASK. Failures are the driver's
// refusal and change nothing; errno is left as the caller had it.
void setLowLatency(int fd, bool on) {
    const int error = errno;
    serial_struct port{};
    if (::ioctl(fd, TIOCGSERIAL, &port) == 0 && ((port.flags & ASYNC_LOW_LATENCY) != 0) != on) {
        port.flags = on ? port.flags | ASYNC_LOW_LATENCY : port.flags & ~ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &port);
    }
    errno = error;
}

}  // namespace

SerialFlags SerialFlags::read(int fd) {
    const int error = errno;
    SerialFlags found;
    serial_struct port{};
    if (::ioctl(fd, TIOCGSERIAL, &port) == 0) {
        found.answered = true;
        found.low = (port.flags & ASYNC_LOW_LATENCY) != 0;
    }
    errno = error;
    return found;
}

SerialFlags SerialFlags::found(bool answered, bool low) {
    SerialFlags flags;
    flags.answered = answered;
    flags.low = low;
    return flags;
}

void SerialFlags::lower(int fd) const {
    if (answered && !low)
        setLowLatency(fd, true);
}

void SerialFlags::restore(int fd) const {
    if (answered && !low)
        setLowLatency(fd, false);
}

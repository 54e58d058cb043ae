/*
 * Reads and changes a serial port's RS-485 settings through the kernel's ioctls, and puts such a
 * mode into words. A change is a read, an edit, a write and a second read, so the caller's mode
 * ends as the driver reports it. The text functions work on a filled mode alone and touch no port.
 */
#include "rs485mode.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace probe {
namespace {

// A port without the mode refuses the calls with one of these (ENOSYS:
// an emulator of the processor that does not pass the call on).
bool refusal(int error) { return error == ENOTTY || error == EINVAL || error == ENOSYS; }

}  // namespace

// Fills mode only when the result is Done; otherwise it is left as it was, and errno still holds
// the reason for the caller to read before its next call.
ModeResult readMode(int fd, RS485Mode& mode) {
    serial_rs485 kernel{};
    if (::ioctl(fd, TIOCGRS485, &kernel) < 0)
        return refusal(errno) ? ModeResult::NotCapable : ModeResult::Failed;
    mode.enabled = (kernel.flags & SER_RS485_ENABLED) != 0;
    mode.rtsOnSend = (kernel.flags & SER_RS485_RTS_ON_SEND) != 0;
    mode.rtsAfterSend = (kernel.flags & SER_RS485_RTS_AFTER_SEND) != 0;
    mode.rxDuringTx = (kernel.flags & SER_RS485_RX_DURING_TX) != 0;
    mode.delayBefore = kernel.delay_rts_before_send;
    mode.delayAfter = kernel.delay_rts_after_send;
    return ModeResult::Done;
}

ModeResult setMode(int fd, RS485Mode& mode) {
    serial_rs485 kernel{};
    // Flags the probe does not set (bus termination, addressing) stay as they are.
    if (::ioctl(fd, TIOCGRS485, &kernel) < 0)
        return refusal(errno) ? ModeResult::NotCapable : ModeResult::Failed;
    const std::uint32_t ours =
        SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX;
    // Cleared first so that a false member turns its flag off; the OR below can only turn flags
    // on.
    kernel.flags &= ~ours;
    kernel.flags |= (mode.enabled ? SER_RS485_ENABLED : 0u) | (mode.rtsOnSend ? SER_RS485_RTS_ON_SEND : 0u) |
                    (mode.rtsAfterSend ? SER_RS485_RTS_AFTER_SEND : 0u) |
                    (mode.rxDuringTx ? SER_RS485_RX_DURING_TX : 0u);
    kernel.delay_rts_before_send = mode.delayBefore;
    kernel.delay_rts_after_send = mode.delayAfter;
    if (::ioctl(fd, TIOCSRS485, &kernel) < 0)
        return refusal(errno) ? ModeResult::NotCapable : ModeResult::Failed;
    // The driver may have adjusted the request, so mode is overwritten with what it kept. If this
    // read fails, the result is not Done although the write went through.
    return readMode(fd, mode);
}

std::string describe(const RS485Mode& m) {
    if (!m.enabled)
        return "off";
    std::string text = "on: RTS ";
    text += m.rtsOnSend ? "high" : "low";
    text += " while sending, ";
    text += m.rtsAfterSend ? "high" : "low";
    text += " after; " + std::to_string(m.delayBefore) + " ms before and " + std::to_string(m.delayAfter) +
            " ms after sending; the receiver " + (m.rxDuringTx ? "on" : "off") + " while sending";
    return text;
}

// The first matching case decides, so only one problem is reported: equal RTS levels hide a long
// delay. A mode that is off is not a fault, since the hardware may switch direction itself.
std::string consequence(const RS485Mode& m, bool& fault) {
    fault = false;
    if (!m.enabled)
        return "the kernel does not switch the transceiver's direction: the adapter or transceiver must do it "
               "itself (automatic direction), or riraro-probe DEVICE rs485 on makes the kernel switch it with RTS";
    // Catches both flags set as well as both clear.
    if (m.rtsOnSend == m.rtsAfterSend) {
        fault = true;
        return "RTS is the same while sending and after, so it never switches the direction: "
               "riraro-probe DEVICE rs485 on --rts-on-send (or --rts-after-send for an inverted transceiver)";
    }
    // The limit itself counts as too long: 9 ms passes, 10 ms is a fault, because the transmitter
    // would hold the line for the whole time a reply may take. delayBefore is not checked here.
    if (m.delayAfter >= 10) {
        fault = true;
        return "the driver keeps the transmitter on " + std::to_string(m.delayAfter) +
               " ms after sending, past the 10 ms a reply has: riraro-probe DEVICE rs485 on --delay-after 0";
    }
    return m.rxDuringTx ? "the kernel switches the direction with RTS; the receiver stays on while sending, so "
                          "the request comes back as an echo unless the transceiver blocks it"
                        : "the kernel switches the direction with RTS; no echo of the request";
}

}  // namespace probe

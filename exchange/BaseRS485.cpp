/*
 * Turns each device command into one transaction and its outcome into a value or an exception. A
 * command writes its bytes into the link's request buffer, exchange() passes them to the virtual
 * transaction(), and the payload comes back in the reply buffer. askValue(), block() or
 * sendResult() then decides which results that command family accepts. All commands share the two
 * buffers, so a link can carry only one command at a time. The trace class collects its text
 * separately and hands it to the link when it is destroyed.
 */
#include "BaseRS485.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Signal.h"

namespace {

// Signal codes lie above 124, the longest payload, so one int can carry either a length or a code.
constexpr unsigned char NOD = 0xA5;
constexpr unsigned char ACK = 0x87;
constexpr unsigned char ACY = 0xC3;
constexpr unsigned char ACW = 0xD2;

// Longest block that askData and askRaw accept.
constexpr int maxBlock = 31;

// Being noreturn, it may end a function that returns a value without a return statement after it.
[[noreturn]] void refuse(int result) { throw BaseRS485::ErrSignal(Signal::abbrev(result)); }

}  // namespace

// ---- trace of one exchange ----

BaseRS485::RS485log::RS485log(const unsigned char* request, int length, BaseRS485* link)
    : link(link) {
    put("-> ", 3);
    putBytes(request, length);
    put("<- ", 3);
}

// Runs during unwinding too, where an escaping exception would end the process, so failures are
// swallowed. The link must outlive this object.
BaseRS485::RS485log::~RS485log() {
    try {
        // Straight into logstr: its storage is reused, so a trace no longer
        // than the previous one allocates nothing.
        link->logstr.assign(stream, used);
        link->logstr.append(more);
    } catch (...) {
        // Out of memory: the previous trace stays.
    }
}

void BaseRS485::RS485log::log(const std::string& text) {
    put(text.data(), text.size());
    put(" ", 1);
}

void BaseRS485::RS485log::log(const char* text) {
    put(text, std::strlen(text));
    put(" ", 1);
}

void BaseRS485::RS485log::log(unsigned char* bytes, int length) { putBytes(bytes, length); }

void BaseRS485::RS485log::set_logstr(BaseRS485* link, const std::string& text) {
    link->logstr = text;
}

// Fills the fixed buffer first and sends the rest to `more`. Once `more` holds text, everything
// later goes there too, or the trace would end up out of order. With 2 bytes free, "-> " leaves 2
// characters in `stream` and 1 in `more`.
void BaseRS485::RS485log::put(const char* text, std::size_t length) {
    const std::size_t fits = more.empty() ? std::min(length, capacity - used) : 0;
    std::memcpy(stream + used, text, fits);
    used += fits;
    more.append(text + fits, length - fits);
}

void BaseRS485::RS485log::putBytes(const unsigned char* bytes, int length) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < length; ++i) {
        const char item[3] = {digits[bytes[i] >> 4], digits[bytes[i] & 0x0F], ' '};
        if (more.empty() && used + 3 <= capacity) {
            std::memcpy(stream + used, item, 3);
            used += 3;
        } else {
            // An item that does not fit whole is split by put().
            put(item, 3);
        }
    }
}

// ---- link ----

BaseRS485::~BaseRS485() = default;

void BaseRS485::throwSystemError() {
    // Saved first, since later library calls may change errno. Call this directly after the failed
    // system call.
    const int error = errno;
    if (error == EINTR)
        throw ErrInterrupted(std::strerror(error));
    throw ErrFatal(std::strerror(error));
}

void BaseRS485::checkRawLength(std::size_t length) {
    if (length > bufferSize)
        throw std::length_error("raw request of " + std::to_string(length) + " bytes exceeds the " +
                                std::to_string(bufferSize) + "-byte request buffer");
}

void BaseRS485::checkDataCount(long long count) {
    // The address and count bytes take two places, leaving 126 for data.
    constexpr long long maxCount = static_cast<long long>(bufferSize) - 2;
    if (count < 0 || count > maxCount)
        throw std::length_error("sendData count of " + std::to_string(count) + " exceeds the " +
                                std::to_string(maxCount) + "-byte data limit");
}

void BaseRS485::resetData() {
    frameCount = 0;
    lastSequence = 0;
    // The old bytes stay in streamBuffer, but a fill of zero means none of them count.
    streamFill = 0;
}

int BaseRS485::exchange(unsigned int length) {
    return transaction(request, length, reply, bufferSize);
}

// askByte, askWord, askLong: address and command, a little-endian payload
// of exactly `width` bytes.
int BaseRS485::askValue(unsigned int address, int command, int width) {
    // The cast keeps the low 8 bits: address 0x105 goes out as 05.
    request[0] = static_cast<unsigned char>(address);
    request[1] = static_cast<unsigned char>(command);
    const int result = exchange(2);
    // A payload of another length is refused just like a signal code or a negative result.
    if (result != width)
        refuse(result);
    // Starts from the last byte, the most significant: a reply of 34 12 gives 0x12, then 0x12 *
    // 256 + 0x34 = 0x1234.
    int value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value * 256 + reply[i];
    return value;
}

int BaseRS485::askByte(unsigned int address, AByte command) { return askValue(address, command, 1); }

int BaseRS485::askWord(unsigned int address, AWord command) { return askValue(address, command, 2); }

int BaseRS485::askLong(unsigned int address, ALong command) {
    const int value = askValue(address, command, 3);
    // Sign-extends the 24-bit value: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608.
    return value >= 0x800000 ? value - 0x1000000 : value;
}

std::vector<unsigned char> BaseRS485::block(int result, bool emptyWhenNotReady) {
    // Must come before the length test, which a negative result would pass, giving an invalid
    // range to copy.
    if (result < 0)
        throw std::length_error("cannot create std::vector larger than max_size()");
    if (result <= maxBlock)
        return std::vector<unsigned char>(reply, reply + result);
    // Only askData takes this code as an empty block; askRaw reports it as ErrSignal. Payloads of
    // 32 to 124 bytes are refused as well.
    if (result == NOD && emptyWhenNotReady)
        return {};
    refuse(result);
}

std::vector<unsigned char> BaseRS485::askData(unsigned int address, AData command) {
    request[0] = static_cast<unsigned char>(address);
    request[1] = static_cast<unsigned char>(command);
    return block(exchange(2), true);
}

std::vector<unsigned char> BaseRS485::askRaw(const std::vector<unsigned char>& bytes) {
    checkRawLength(bytes.size());
    std::copy(bytes.begin(), bytes.end(), request);
    return block(exchange(static_cast<unsigned int>(bytes.size())), false);
}

// Accepts only acknowledgement codes; a payload length, even 0, throws ErrSignal.
int BaseRS485::sendResult(unsigned int length) {
    const int result = exchange(length);
    switch (result) {
    case ACK:
    case ACY:
        return 0;  // DONE
    case ACW:
        return 1;  // BUSY
    default:
        refuse(result);
    }
}

int BaseRS485::sendSimpleCommand(unsigned int address, SComm command) {
    request[0] = static_cast<unsigned char>(address);
    request[1] = static_cast<unsigned char>(command);
    return sendResult(2);
}

int BaseRS485::sendByteCommand(unsigned int address, SByte command, char argument) {
    request[0] = static_cast<unsigned char>(address);
    request[1] = static_cast<unsigned char>(command);
    request[2] = static_cast<unsigned char>(argument);
    return sendResult(3);
}

int BaseRS485::sendWordCommand(unsigned int address, SWord command, short argument) {
    // Unsigned, so that the shift brings in no sign bits: -2 is 0xFFFE and goes out as FE FF.
    const auto value = static_cast<unsigned short>(argument);
    request[0] = static_cast<unsigned char>(address);
    request[1] = static_cast<unsigned char>(command);
    request[2] = static_cast<unsigned char>(value & 0xFF);
    request[3] = static_cast<unsigned char>(value >> 8);
    return sendResult(4);
}

int BaseRS485::sendData(unsigned int address, SData command,
                        const std::vector<unsigned char>& bytes) {
    // The count goes out as the second byte and says how many bytes follow.
    const int count = command;
    // Rejects a negative count before the cast below could turn it into a huge size.
    checkDataCount(count);
    if (static_cast<std::size_t>(count) > bytes.size())
        throw std::length_error("sendData count of " + std::to_string(count) +
                                " exceeds the block's " + std::to_string(bytes.size()) + " bytes");
    request[0] = static_cast<unsigned char>(address);
    request[1] = static_cast<unsigned char>(count);
    // Bytes of the block beyond the count are not sent.
    std::copy(bytes.begin(), bytes.begin() + count, request + 2);
    return sendResult(static_cast<unsigned int>(count) + 2);
}

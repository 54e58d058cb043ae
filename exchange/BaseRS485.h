// The link to the bus: buffers, counters, stream state, the trace of the last
// exchange, the device commands, and the exchange library's exception types.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Command id types, one per command family. They carry the caller's number
// unchanged; the low 8 bits go on the wire.
enum AByte : int {};
enum AWord : int {};
enum ALong : int {};
enum AData : int {};
enum SComm : int {};
enum SByte : int {};
enum SWord : int {};
enum SData : int {};

class BaseRS485 {
public:
    // Failures of the operating system and of the line.
    class ErrFatal : public std::runtime_error {
    public:
        explicit ErrFatal(const std::string& message) : std::runtime_error(message) {}
    };
    // A system call that a signal interrupted (EINTR): an ErrFatal with the
    // system's text, told apart so that a caller can run its signal handlers
    // (Ctrl-C in a script) before reporting it.
    class ErrInterrupted : public ErrFatal {
    public:
        explicit ErrInterrupted(const std::string& message) : ErrFatal(message) {}
    };
    // Declared for callers and the binding; nothing in the library throws it.
    class ErrDriver : public std::runtime_error {
    public:
        explicit ErrDriver(const std::string& message) : std::runtime_error(message) {}
    };
    // A result a command does not accept; the message is its abbreviation.
    class ErrSignal : public std::runtime_error {
    public:
        explicit ErrSignal(const std::string& message) : std::runtime_error(message) {}
    };

    // Text trace of one exchange: "-> <request items> <- <outcome>".
    // Stored in the link's logstr when the object goes out of scope, on
    // normal return and during unwinding alike.
    class RS485log {
    public:
        RS485log(const unsigned char* request, int length, BaseRS485* link);
        ~RS485log();
        RS485log(const RS485log&) = delete;
        RS485log& operator=(const RS485log&) = delete;

        // Appends the text and one space.
        void log(const std::string& text);
        void log(const char* text);
        // Appends one two-digit lowercase hex item and a space per byte.
        void log(unsigned char* bytes, int length);

        static void set_logstr(BaseRS485* link, const std::string& text);

    private:
        // Longest trace of an exchange: "-> ", 128 request items, "<- ", four
        // notes of a dropped answer to another request, 124 payload items. A
        // longer text (the class used directly) goes on in `more`.
        static constexpr std::size_t capacity =
            3 + 128 * 3 + 3 + 4 * sizeof "(repeated answer to 05 10 dropped) " + 124 * 3;

        void put(const char* text, std::size_t length);
        void putBytes(const unsigned char* bytes, int length);

        char stream[capacity];  // the trace, "-> " included
        std::size_t used = 0;
        std::string more;       // what did not fit in `stream`
        BaseRS485* link;
    };

    // Throws for the system call that just failed: ErrInterrupted when a
    // signal interrupted it, else ErrFatal; the message is strerror(errno).
    [[noreturn]] static void throwSystemError();

    // The request buffer's limits, checked by askRaw and sendData before
    // anything is copied; callers holding large blocks can check first.
    // Both throw std::length_error naming the limit and the size.
    static void checkRawLength(std::size_t length);
    static void checkDataCount(long long count);

    static constexpr unsigned int bufferSize = 128;

    unsigned char request[bufferSize] = {};
    unsigned char reply[bufferSize] = {};
    unsigned char streamBuffer[bufferSize] = {};
    std::uint32_t transactions = 0;
    std::uint32_t failures = 0;
    std::uint32_t frameCount = 0;
    std::uint32_t lastSequence = 0;
    std::uint32_t streamFill = 0;
    std::string logstr;

    BaseRS485() = default;
    BaseRS485(const BaseRS485&) = delete;
    BaseRS485& operator=(const BaseRS485&) = delete;

    // Sends `length` request bytes as one wire frame and collects the reply.
    // Returns the payload length (0..124, payload copied to `reply`, at most
    // `capacity` bytes), a signal code (129..255), 131 for a bad frame, 132
    // for no answer, or -1..-3 for a valid frame too short for a payload.
    virtual int transaction(const unsigned char* request, unsigned int length,
                            unsigned char* reply, unsigned int capacity) = 0;
    virtual ~BaseRS485() = 0;
    virtual std::string protocol() = 0;
    // Returns the next streamed data frame: sample count, 0 when no whole
    // frame is there, 131 for a frame that fails its check. Never waits;
    // throws ErrFatal when reading the line fails (an adapter unplugged).
    virtual int readData(unsigned int& tag, unsigned int& frameNumber,
                         unsigned short* samples, unsigned int capacity) = 0;
    // Restarts the stream: empties streamBuffer and the frame numbering.
    virtual void resetData();

    // Device commands: one transaction each.
    int askByte(unsigned int address, AByte command);
    int askWord(unsigned int address, AWord command);
    int askLong(unsigned int address, ALong command);
    std::vector<unsigned char> askData(unsigned int address, AData command);
    std::vector<unsigned char> askRaw(const std::vector<unsigned char>& bytes);
    int sendSimpleCommand(unsigned int address, SComm command);
    int sendByteCommand(unsigned int address, SByte command, char argument);
    int sendWordCommand(unsigned int address, SWord command, short argument);
    int sendData(unsigned int address, SData command, const std::vector<unsigned char>& bytes);

private:
    int exchange(unsigned int length);
    int askValue(unsigned int address, int command, int width);
    std::vector<unsigned char> block(int result, bool emptyWhenNotReady);
    int sendResult(unsigned int length);
};

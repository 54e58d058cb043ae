// riraro-probe: one exchange, a scan of the bus or a streamed-frame reader,
// from the command line, for checking a real adapter and its modules.
//
//   riraro-probe DEVICE RATE ask-byte ADDRESS COMMAND
//   riraro-probe DEVICE RATE send-word ADDRESS COMMAND ARG
//   riraro-probe DEVICE RATE scan COMMAND
//   riraro-probe DEVICE RATE stream
//
// See usage() for every operation. Exit status: 0 a value or DONE/BUSY,
// 1 the module answered with a signal, not at all or with a reply the
// library cannot use (a scan: no address answered, or it was interrupted),
// 2 a usage error, 3 the device could not be opened or the line failed.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BaseRS485.h"
#include "RS485ImplFactory.h"
#include "RS485TTYImpl.h"
#include "Signal.h"

namespace {

constexpr int exitValue = 0;
constexpr int exitSignal = 1;
constexpr int exitUsage = 2;
constexpr int exitDevice = 3;
constexpr int noAnswer = 132;  // the transaction's own "no answer" result

const char* program = "riraro-probe";
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A number as a user types it: decimal, or hex after 0x, with an optional
// sign. A leading zero does not make it octal: 010 is ten, 08 is eight.
bool parseNumber(const std::string& text, long& value) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        ++at;
    int base = 10;
    if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at == text.size())
        return false;
    long magnitude = 0;
    for (; at < text.size(); ++at) {
        const char* digit = std::strchr("0123456789abcdef", std::tolower(static_cast<unsigned char>(text[at])));
        if (digit == nullptr || digit - "0123456789abcdef" >= base)
            return false;
        if (magnitude > LONG_MAX / 16 - 16)
            return false;  // far beyond every range the probe takes
        magnitude = magnitude * base + (digit - "0123456789abcdef");
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

long number(const std::string& text, const char* what, long low, long high) {
    long value = 0;
    if (!parseNumber(text, value) || value < low || value > high)
        throw UsageError(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\"");
    return value;
}

// Hex byte pairs, in one word or several, spaces and colons allowed between
// them, each word with or without a 0x in front.
std::vector<unsigned char> hexBytes(const std::vector<std::string>& words) {
    std::string digits;
    for (const std::string& word : words) {
        const bool prefixed = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
        for (std::size_t i = prefixed ? 2 : 0; i < word.size(); ++i) {
            if (word[i] == ' ' || word[i] == ':')
                continue;
            if (!std::isxdigit(static_cast<unsigned char>(word[i])))
                throw UsageError("bytes must be pairs of hex digits, e.g. 05 10 or 0510, not \"" + word + "\"");
            digits += word[i];
        }
    }
    if (digits.size() % 2 != 0)
        throw UsageError("bytes must be pairs of hex digits, e.g. 05 10 or 0510");
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// "NOD: Required data are not ready" for a code in the signal table.
std::string meaning(int code) {
    return Signal::abbrev(code) + ": " + Signal::message(code);
}

// ---- operands ----

// What an operation takes after its name.
enum class Form { None, Command, AddressCommand, AddressCommandByte, AddressCommandWord, Bytes, AddressBytes };

struct Operands {
    unsigned int address = 0;
    int command = 0;
    long argument = 0;
    std::vector<unsigned char> bytes;
};

const char* formText(Form form) {
    switch (form) {
    case Form::None: return "";
    case Form::Command: return "COMMAND";
    case Form::AddressCommand: return "ADDRESS COMMAND";
    case Form::AddressCommandByte: return "ADDRESS COMMAND ARG (-128..255)";
    case Form::AddressCommandWord: return "ADDRESS COMMAND ARG (-32768..65535)";
    case Form::Bytes: return "HEXBYTES...";
    case Form::AddressBytes: return "ADDRESS HEXBYTES...";
    }
    return "";
}

// Checked before the device is opened.
Operands parse(Form form, const std::vector<std::string>& words) {
    const std::size_t fixed[] = {0, 1, 2, 3, 3, 0, 1};
    const std::size_t count = fixed[static_cast<int>(form)];
    const bool open = form == Form::Bytes || form == Form::AddressBytes;
    if (open ? words.size() <= count : words.size() != count)
        throw UsageError(std::string("expected ") + (form == Form::None ? "no operands" : formText(form)));
    Operands o;
    std::size_t next = 0;
    if (form == Form::Command) {
        o.command = static_cast<int>(number(words[next++], "COMMAND", 0, 255));
        return o;
    }
    if (count >= 2 || form == Form::AddressBytes)
        o.address = static_cast<unsigned int>(number(words[next++], "ADDRESS", 0, 255));
    if (count >= 2)
        o.command = static_cast<int>(number(words[next++], "COMMAND", 0, 255));
    if (form == Form::AddressCommandByte)
        o.argument = number(words[next++], "ARG", -128, 255);
    if (form == Form::AddressCommandWord)
        o.argument = number(words[next++], "ARG", -32768, 65535);
    if (open)
        o.bytes = hexBytes({words.begin() + static_cast<long>(next), words.end()});
    return o;
}

// ---- one exchange ----

int printValue(long value) {
    std::printf("%ld (0x%lx)\n", value, static_cast<unsigned long>(value) & 0xFFFFFFUL);
    return exitValue;
}

int printBlock(const std::vector<unsigned char>& block) {
    std::printf("%zu byte%s%s%s\n", block.size(), block.size() == 1 ? "" : "s", block.empty() ? "" : ": ",
                hex(block).c_str());
    return exitValue;
}

int printSent(int result) {
    std::printf("%s\n", result == 0 ? "DONE" : "BUSY");
    return exitValue;
}

int scan(BaseRS485& link, const Operands& o);
int stream(BaseRS485& link, const Operands& o);

// The reply an exchange takes: a value of 1, 2 or 3 bytes, a data block, a
// signal code (the send operations); Nothing for scan and stream.
enum class Takes { Nothing, Byte, Word, Long, Block, Signal };

struct Operation {
    const char* name;
    Form form;
    Takes takes;  // anything but Nothing: one exchange, whose trace is printed
    int (*run)(BaseRS485& link, const Operands& o);
};

const Operation operations[] = {
    {"ask-byte", Form::AddressCommand, Takes::Byte,
     [](BaseRS485& l, const Operands& o) { return printValue(l.askByte(o.address, AByte(o.command))); }},
    {"ask-word", Form::AddressCommand, Takes::Word,
     [](BaseRS485& l, const Operands& o) { return printValue(l.askWord(o.address, AWord(o.command))); }},
    {"ask-long", Form::AddressCommand, Takes::Long,
     [](BaseRS485& l, const Operands& o) { return printValue(l.askLong(o.address, ALong(o.command))); }},
    {"ask-data", Form::AddressCommand, Takes::Block,
     [](BaseRS485& l, const Operands& o) { return printBlock(l.askData(o.address, AData(o.command))); }},
    {"ask-raw", Form::Bytes, Takes::Block,
     [](BaseRS485& l, const Operands& o) { return printBlock(l.askRaw(o.bytes)); }},
    {"send", Form::AddressCommand, Takes::Signal,
     [](BaseRS485& l, const Operands& o) { return printSent(l.sendSimpleCommand(o.address, SComm(o.command))); }},
    {"send-byte", Form::AddressCommandByte, Takes::Signal,
     [](BaseRS485& l, const Operands& o) {
         return printSent(l.sendByteCommand(o.address, SByte(o.command), static_cast<char>(o.argument)));
     }},
    {"send-word", Form::AddressCommandWord, Takes::Signal,
     [](BaseRS485& l, const Operands& o) {
         return printSent(l.sendWordCommand(o.address, SWord(o.command), static_cast<short>(o.argument)));
     }},
    {"send-data", Form::AddressBytes, Takes::Signal,
     [](BaseRS485& l, const Operands& o) {
         return printSent(l.sendData(o.address, SData(static_cast<int>(o.bytes.size())), o.bytes));
     }},
    {"scan", Form::Command, Takes::Nothing, scan},
    {"stream", Form::None, Takes::Nothing, stream},
};

// The link as one exchange uses it: each transaction goes to the real link,
// and the probe keeps its result and whether the link counted it as a
// failure (silence, a bad frame) rather than a code the module sent.
class Watched : public BaseRS485 {
public:
    explicit Watched(BaseRS485& line) : line(line) {}

    int transaction(const unsigned char* request, unsigned int length, unsigned char* reply,
                    unsigned int capacity) override {
        const std::uint32_t before = line.failures;
        result = line.transaction(request, length, reply, capacity);
        failed = line.failures != before;
        done = true;
        return result;
    }
    std::string protocol() override { return line.protocol(); }
    int readData(unsigned int& tag, unsigned int& frameNumber, unsigned short* samples,
                 unsigned int capacity) override {
        return line.readData(tag, frameNumber, samples, capacity);
    }

    BaseRS485& line;
    bool done = false;
    int result = 0;
    bool failed = false;
};

// What the trace leaves unsaid, in words: it shows "<- DSC" for silence,
// nothing at all for an empty payload, and "<- EER" for every reply the
// library cannot use. Empty where the trace says it all.
std::string inWords(Takes takes, const Watched& w) {
    const int r = w.result;
    const auto bytes = [](int n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    if (w.failed)
        return r == noAnswer ? "no answer within 10 ms"
                             : "a reply frame with a wrong check byte, or 128 bytes without an END";
    if (r < 0)
        return "a reply frame of " + bytes(r + 3) + ", too short for its header and check byte";
    if (r > 128) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(r));
        if (r == EER || r == noAnswer)
            return "the module sent the code " + std::string(code) + " (" + Signal::abbrev(r) + ") itself";
        if (Signal::abbrev(r) == "EER")
            return "the signal code " + std::string(code) + ", which is not a known code";
        return "";
    }
    if (r == 0)
        return "a reply with no payload";
    const int width = takes == Takes::Byte ? 1 : takes == Takes::Word ? 2 : takes == Takes::Long ? 3 : 0;
    const char* kind = takes == Takes::Byte ? "byte" : takes == Takes::Word ? "word" : "long";
    if (width != 0 && r != width)
        return "a " + std::to_string(r) + "-byte reply to a " + kind + " ask, which takes " + bytes(width);
    if (takes == Takes::Block && r > 31)
        return "a " + std::to_string(r) + "-byte reply, longer than the 31 bytes a data ask takes";
    if (takes == Takes::Signal)
        return "a data reply of " + bytes(r) + " to a command, which takes a signal code";
    return "";
}

// One exchange: its result (a value, DONE or BUSY, or the signal it ended
// with), the trace, and what the trace leaves unsaid.
int exchange(const Operation& operation, BaseRS485& line, const Operands& o) {
    Watched watched(line);
    int status = exitSignal;
    try {
        status = operation.run(watched, o);
    } catch (const BaseRS485::ErrSignal& e) {
        const std::string code = e.what();
        int value = 0;
        for (const auto& entry : Signal::p)
            if (entry.second.abbrev == code)
                value = entry.first;
        std::printf("signal %s\n", value != 0 ? meaning(value).c_str() : code.c_str());
    } catch (const std::length_error&) {
        // A request too long for the line is the caller's (usage); a reply
        // too short for a payload is what the module answered, which the
        // integer asks and the send operations report as EER.
        if (!watched.done || watched.result >= 0)
            throw;
        std::printf("signal %s\n", meaning(EER).c_str());
    }
    std::printf("trace: %s\n", line.logstr.c_str());
    const std::string words = inWords(operation.takes, watched);
    if (!words.empty())
        std::printf("%s\n", words.c_str());
    return status;
}

// ---- scan ----

// Addresses whose answer to `id` came after the wait: a later exchange
// recognised it by its header bytes and dropped it. Returns how many.
int printLateAnswers(const BaseRS485& link, int id, bool progress) {
    const auto* tty = dynamic_cast<const RS485TTYImpl*>(&link);
    const unsigned int count =
        tty != nullptr ? std::min(tty->lateAnswerCount, RS485TTYImpl::lateAnswerRecord) : 0;
    int late = 0;
    for (unsigned int i = 0; i < count; ++i) {
        const RS485TTYImpl::LateAnswer& answer = tty->lateAnswers[i];
        if (answer.request[1] != id)
            continue;
        if (progress)
            std::fprintf(stderr, "\r%*s\r", 40, "");
        std::printf("address %u: answered after the wait, %u ms after the request (too late for its call)\n",
                    static_cast<unsigned>(answer.request[0]), answer.milliseconds);
        ++late;
    }
    return late;
}

int scan(BaseRS485& link, const Operands& o) {
    const int id = o.command;
    const bool progress = ::isatty(STDERR_FILENO) == 1;
    int found = 0;
    unsigned int at = 0;  // the first address not yet asked in full
    for (; at <= 255 && !stopRequested; ++at) {
        if (progress)
            std::fprintf(stderr, "\rasking address %3u of 255, %d answered", at, found);
        const unsigned char request[] = {static_cast<unsigned char>(at), static_cast<unsigned char>(id)};
        const std::uint32_t failures = link.failures;
        int result = 0;
        try {
            result = link.transaction(request, 2, link.reply, BaseRS485::bufferSize);
        } catch (const BaseRS485::ErrInterrupted&) {
            // Ctrl-C in the middle of an exchange: that address goes unasked.
            if (!stopRequested)
                throw;
            break;
        }
        found += printLateAnswers(link, id, progress);
        // Silence is the only outcome that is no answer at all; a module
        // that sends the code 0x84 itself does not count as a failure.
        if (result == noAnswer && link.failures != failures)
            continue;
        ++found;
        if (progress)
            std::fprintf(stderr, "\r%*s\r", 40, "");
        if (result >= 0 && result <= 124) {
            std::printf("address %u: data, %d byte%s%s%s\n", at, result, result == 1 ? "" : "s",
                        result > 0 ? ": " : "",
                        hex({link.reply, link.reply + result}).c_str());
        } else if (result > 128 && result <= 255) {
            std::printf("address %u: signal 0x%02x %s\n", at, static_cast<unsigned>(result),
                        meaning(result).c_str());
        } else {
            std::printf("address %u: unusable reply (%s)\n", at, link.logstr.c_str());
        }
        std::fflush(stdout);
    }
    if (progress)
        std::fprintf(stderr, "\r%*s\r", 40, "");
    if (at == 0 && stopRequested)
        std::printf("interrupted before any address was asked\n");
    else if (at <= 255)
        std::printf("interrupted: addresses 0 to %u asked\n", at - 1);
    std::printf("%d address%s answered command %d\n", found, found == 1 ? "" : "es", id);
    return at <= 255 || found == 0 ? exitSignal : exitValue;
}

// ---- stream ----

int stream(BaseRS485& link, const Operands&) {
    const int fd = dynamic_cast<RS485TTYImpl&>(link).fd;
    unsigned short samples[64];
    long frames = 0, failedChecks = 0, lost = 0;
    bool first = true;
    unsigned int previous = 0;
    std::printf("streamed frames until Ctrl-C\n");
    std::fflush(stdout);
    while (!stopRequested) {
        constexpr unsigned int noTag = ~0u;  // tags are 0 to 31
        unsigned int tag = noTag, frameNumber = 0;
        const int result = link.readData(tag, frameNumber, samples, sizeof samples);
        if (result == 131) {
            ++failedChecks;
            std::printf("frame failed its check\n");
            continue;
        }
        if (tag == noTag) {
            if (link.streamFill >= BaseRS485::bufferSize) {
                // A full buffer without a frame's end holds no frame: drop
                // it and read on (frame numbers start again).
                std::printf("%u bytes without a frame end dropped\n", BaseRS485::bufferSize);
                std::fflush(stdout);
                link.resetData();
                first = true;
                continue;
            }
            // Nothing whole yet: wait for more input (a signal ends the wait).
            pollfd input{fd, POLLIN, 0};
            ::poll(&input, 1, 100);
            continue;
        }
        if (!first && frameNumber != previous + 1) {
            const unsigned int gap = frameNumber - previous - 1;
            if (frameNumber != previous) {
                lost += gap;
                std::printf("%u frame%s lost\n", gap, gap == 1 ? "" : "s");
            }
        }
        first = false;
        previous = frameNumber;
        ++frames;
        std::printf("frame %u tag %u:", frameNumber, tag);
        for (int i = 0; i < result; ++i)
            std::printf(" %u", static_cast<unsigned>(samples[i]));
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("%ld frames, %ld lost, %ld failed their check\n", frames, lost, failedChecks);
    return exitValue;
}

int usage(FILE* to) {
    std::fprintf(to,
                 "usage: %s DEVICE RATE OPERATION [OPERANDS]\n"
                 "\n"
                 "Runs one exchange with a module on an RS-485 bus and prints the result, the\n"
                 "trace of the exchange and the meaning of a signal code; scans the bus; or\n"
                 "prints streamed data frames.\n"
                 "\n"
                 "  DEVICE   the serial device, e.g. /dev/ttyUSB0 or /dev/serial/by-id/...\n"
                 "  RATE     the working rate in kbit/s: 115, 230, 460 or 921 (not 115200)\n"
                 "\n"
                 "operations (numbers in decimal, 010 is ten, or 0x hex; HEXBYTES are pairs of\n"
                 "hex digits, 05 10 or 0510, with or without 0x):\n",
                 program);
    for (const Operation& operation : operations)
        std::fprintf(to, "  %-10s %s\n", operation.name, formText(operation.form));
    std::fprintf(to,
                 "\n"
                 "An exchange prints its result and its trace, and where the trace shows only\n"
                 "DSC, EER or no payload, a line that says what happened. scan asks every\n"
                 "address from 0 to 255 with COMMAND and lists each one that answers (a value\n"
                 "or any signal code); Ctrl-C ends it with a summary of the addresses asked.\n"
                 "stream prints frames until Ctrl-C.\n"
                 "\n"
                 "exit status: 0 a value, DONE or BUSY; 1 a signal code or no answer (for\n"
                 "scan: no address answered, or Ctrl-C); 2 a usage error; 3 the device could\n"
                 "not be opened or the line failed.\n"
                 "\n"
                 "%s --version prints the version.\n",
                 program);
    return to == stdout ? exitValue : exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help"))
        return usage(stdout);
    if (!args.empty() && args[0] == "--version") {
        std::printf("%s %s\n", program, RIRARO_VERSION);
        return exitValue;
    }
    if (args.size() < 3)
        return usage(stderr);
    const std::string& device = args[0];
    const std::string& name = args[2];
    const std::vector<std::string> operands(args.begin() + 3, args.end());

    const Operation* operation = nullptr;
    for (const Operation& candidate : operations)
        if (name == candidate.name)
            operation = &candidate;
    if (operation == nullptr) {
        std::fprintf(stderr, "%s: unknown operation \"%s\"\n", program, name.c_str());
        return usage(stderr);
    }
    Operands parsed;
    long rate = 0;
    try {
        if (device.empty())
            throw UsageError("DEVICE is empty: give the serial device, e.g. /dev/ttyUSB0");
        // Any rate the library does not take is the caller's mistake.
        if (!parseNumber(args[1], rate) || rate < INT_MIN || rate > INT_MAX ||
            RS485TTYImpl::speedFor(static_cast<int>(rate)) == 0)
            throw UsageError("RATE is in kbit/s: 115, 230, 460 or 921 (115 means 115200 baud), not " +
                             args[1]);
        parsed = parse(operation->form, operands);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return exitUsage;
    }

    // Ctrl-C ends a scan or a stream between exchanges, so the line settings
    // are put back; a single exchange is over within milliseconds anyway.
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    std::unique_ptr<BaseRS485> link;
    try {
        link.reset(RS485ImplFactory(device, static_cast<int>(rate)).create());
        if (operation->takes == Takes::Nothing)
            return operation->run(*link, parsed);
        return exchange(*operation, *link, parsed);
    } catch (const std::length_error& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return exitUsage;
    } catch (const BaseRS485::ErrInterrupted&) {
        std::fprintf(stderr, "%s: %s: interrupted\n", program, device.c_str());
        return exitSignal;
    } catch (const std::exception& e) {
        // Opening, set-up and line failures carry no path of their own.
        std::fprintf(stderr, "%s: %s: %s\n", program, device.c_str(), e.what());
        return exitDevice;
    }
}

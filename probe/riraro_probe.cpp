// riraro-probe: one exchange, a scan of the bus or a streamed-frame reader,
// from the command line, for checking a real adapter and its modules.
//
//   riraro-probe DEVICE RATE ask-byte ADDRESS COMMAND
//   riraro-probe DEVICE RATE send-word ADDRESS COMMAND ARG
//   riraro-probe DEVICE RATE scan COMMAND
//   riraro-probe DEVICE RATE stream
//
// See usage() for every operation. Exit status: 0 a value or DONE/BUSY,
// 1 the module answered with a signal or not at all, 2 a usage error,
// 3 the device could not be opened or the line failed.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

long number(const std::string& text, const char* what, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        throw UsageError(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\"");
    return value;
}

std::vector<unsigned char> hexBytes(const std::vector<std::string>& words) {
    std::string digits;
    for (const std::string& word : words)
        for (const char c : word)
            if (c != ' ' && c != ':')
                digits += c;
    if (digits.size() % 2 != 0)
        throw UsageError("bytes must be pairs of hex digits, e.g. 05 10 or 0510");
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(number("0x" + digits.substr(i, 2), "a byte", 0, 255)));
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

struct Operation {
    const char* name;
    Form form;
    bool exchange;  // one exchange, whose trace is printed
    int (*run)(BaseRS485& link, const Operands& o);
};

const Operation operations[] = {
    {"ask-byte", Form::AddressCommand, true,
     [](BaseRS485& l, const Operands& o) { return printValue(l.askByte(o.address, AByte(o.command))); }},
    {"ask-word", Form::AddressCommand, true,
     [](BaseRS485& l, const Operands& o) { return printValue(l.askWord(o.address, AWord(o.command))); }},
    {"ask-long", Form::AddressCommand, true,
     [](BaseRS485& l, const Operands& o) { return printValue(l.askLong(o.address, ALong(o.command))); }},
    {"ask-data", Form::AddressCommand, true,
     [](BaseRS485& l, const Operands& o) { return printBlock(l.askData(o.address, AData(o.command))); }},
    {"ask-raw", Form::Bytes, true, [](BaseRS485& l, const Operands& o) { return printBlock(l.askRaw(o.bytes)); }},
    {"send", Form::AddressCommand, true,
     [](BaseRS485& l, const Operands& o) { return printSent(l.sendSimpleCommand(o.address, SComm(o.command))); }},
    {"send-byte", Form::AddressCommandByte, true,
     [](BaseRS485& l, const Operands& o) {
         return printSent(l.sendByteCommand(o.address, SByte(o.command), static_cast<char>(o.argument)));
     }},
    {"send-word", Form::AddressCommandWord, true,
     [](BaseRS485& l, const Operands& o) {
         return printSent(l.sendWordCommand(o.address, SWord(o.command), static_cast<short>(o.argument)));
     }},
    {"send-data", Form::AddressBytes, true,
     [](BaseRS485& l, const Operands& o) {
         return printSent(l.sendData(o.address, SData(static_cast<int>(o.bytes.size())), o.bytes));
     }},
    {"scan", Form::Command, false, scan},
    {"stream", Form::None, false, stream},
};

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
    for (unsigned int at = 0; at <= 255 && !stopRequested; ++at) {
        if (progress)
            std::fprintf(stderr, "\rasking address %3u of 255, %d answered", at, found);
        const unsigned char request[] = {static_cast<unsigned char>(at), static_cast<unsigned char>(id)};
        const std::uint32_t failures = link.failures;
        const int result = link.transaction(request, 2, link.reply, BaseRS485::bufferSize);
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
    std::printf("%d address%s answered command %d\n", found, found == 1 ? "" : "es", id);
    return stopRequested ? exitSignal : exitValue;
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
                 "operations (numbers in decimal or 0x hex):\n",
                 program);
    for (const Operation& operation : operations)
        std::fprintf(to, "  %-10s %s\n", operation.name, formText(operation.form));
    std::fprintf(to,
                 "\n"
                 "scan asks every address from 0 to 255 with COMMAND and lists each one that\n"
                 "answers (a value or any signal code); stream prints frames until Ctrl-C.\n"
                 "\n"
                 "exit status: 0 a value, DONE or BUSY; 1 a signal code or no answer;\n"
                 "2 a usage error; 3 the device could not be opened or the line failed.\n");
    return to == stdout ? exitValue : exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help"))
        return usage(stdout);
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
        rate = number(args[1], "RATE", INT_MIN, INT_MAX);
        if (rate >= 1000)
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
        const int status = operation->run(*link, parsed);
        if (operation->exchange)
            std::printf("trace: %s\n", link->logstr.c_str());
        return status;
    } catch (const std::length_error& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return exitUsage;
    } catch (const BaseRS485::ErrSignal& e) {
        const std::string code = e.what();
        int value = 0;
        for (const auto& entry : Signal::p)
            if (entry.second.abbrev == code)
                value = entry.first;
        std::printf("signal %s\n", value != 0 ? meaning(value).c_str() : code.c_str());
        if (link)
            std::printf("trace: %s\n", link->logstr.c_str());
        return exitSignal;
    } catch (const BaseRS485::ErrInterrupted&) {
        std::fprintf(stderr, "%s: %s: interrupted\n", program, device.c_str());
        return exitSignal;
    } catch (const std::exception& e) {
        // Opening, set-up and line failures carry no path of their own.
        std::fprintf(stderr, "%s: %s: %s\n", program, device.c_str(), e.what());
        return exitDevice;
    }
}

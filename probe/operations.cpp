#include "operations.h"

#include <poll.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "RS485TTYImpl.h"
#include "Signal.h"
#include "scan.h"
#include "stop.h"

namespace probe {
namespace {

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

// The link as one exchange uses it: each transaction goes to the real link,
// and the probe keeps how it ended.
class Watched : public BaseRS485 {
public:
    explicit Watched(BaseRS485& line) : line(line) {}

    int transaction(const unsigned char* request, unsigned int length, unsigned char* reply,
                    unsigned int capacity) override {
        const std::uint32_t before = line.failures;
        outcome.result = line.transaction(request, length, reply, capacity);
        outcome.failed = line.failures != before;
        const auto* tty = dynamic_cast<const RS485TTYImpl*>(&line);
        outcome.unfinished = tty != nullptr ? tty->unfinishedReply : 0;
        outcome.done = true;
        return outcome.result;
    }
    std::string protocol() override { return line.protocol(); }
    int readData(unsigned int& tag, unsigned int& frameNumber, unsigned short* samples,
                 unsigned int capacity) override {
        return line.readData(tag, frameNumber, samples, capacity);
    }

    BaseRS485& line;
    Outcome outcome;
};

// The trace as the library keeps it, without the space it leaves at the
// end, and with a data reply's header bytes in brackets before its payload
// (the library's trace leaves them out): which request the reply says it
// answers.
std::string traced(BaseRS485& line, const Outcome& outcome) {
    std::string text = line.logstr;
    const auto* tty = dynamic_cast<const RS485TTYImpl*>(&line);
    if (tty != nullptr && tty->replyHasHeader && outcome.done && outcome.result >= 0 && outcome.result < 128) {
        // The payload is the trace's last items, "xx " each.
        const std::size_t items = 3 * static_cast<std::size_t>(outcome.result);
        char header[16];
        std::snprintf(header, sizeof header, "[%02x %02x] ", tty->replyHeader[0], tty->replyHeader[1]);
        if (items <= text.size())
            text.insert(text.size() - items, header);
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

}  // namespace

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
const unsigned int operationCount = sizeof operations / sizeof operations[0];

const Operation* findOperation(const std::string& name) {
    for (const Operation& candidate : operations)
        if (name == candidate.name)
            return &candidate;
    return nullptr;
}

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
        if (!watched.outcome.done || watched.outcome.result >= 0)
            throw;
        std::printf("signal %s\n", meaning(EER).c_str());
    }
    std::printf("trace: %s\n", traced(line, watched.outcome).c_str());
    const std::string words = inWords(operation.takes, watched.outcome);
    if (!words.empty())
        std::printf("%s\n", words.c_str());
    return status;
}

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

}  // namespace probe

#include "scan.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "RS485TTYImpl.h"
#include "stop.h"
#include "words.h"

namespace probe {
namespace {

void clearProgress(bool progress) {
    if (progress)
        std::fprintf(stderr, "\r%*s\r", 40, "");
}

// What came after the wait for an earlier request with `command`: data
// replies recognised by their header, signals read in the quiet-line wait.
void lateOnes(const RS485TTYImpl& tty, int command, const std::function<void(const Answer&)>& seen) {
    const unsigned int data = std::min(tty.lateAnswerCount, RS485TTYImpl::lateAnswerRecord);
    for (unsigned int i = 0; i < data; ++i) {
        const auto& late = tty.lateAnswers[i];
        if (late.request[1] == command)
            seen(Answer{Answer::LateData, late.request[0], 0, {}, late.milliseconds});
    }
    const unsigned int signals = std::min(tty.lateSignalCount, RS485TTYImpl::lateAnswerRecord);
    for (unsigned int i = 0; i < signals; ++i) {
        const auto& late = tty.lateSignals[i];
        if (late.request[1] == command)
            seen(Answer{Answer::LateSignal, late.request[0], late.code, {}, late.milliseconds});
    }
}

// Second answers to earlier requests with `command`, once per address.
void copiesOf(const RS485TTYImpl& tty, int command, std::vector<bool>& twice,
              const std::function<void(const Answer&)>& seen) {
    const unsigned int copies = std::min(tty.copyCount, RS485TTYImpl::lateAnswerRecord);
    for (unsigned int i = 0; i < copies; ++i) {
        const auto& copy = tty.copies[i];
        if (copy.request[1] == command && !twice[copy.request[0]]) {
            twice[copy.request[0]] = true;
            seen(Answer{Answer::Twice, copy.request[0], copy.code, {}, 0});
        }
    }
}

}  // namespace

ScanSummary scanBus(BaseRS485& link, int command, bool progress,
                    const std::function<void(const Answer&)>& seen) {
    auto* tty = dynamic_cast<RS485TTYImpl*>(&link);
    if (tty != nullptr)
        tty->searching = true;
    ScanSummary summary;
    const auto note = [&](const Answer& answer) {
        clearProgress(progress);
        ++summary.found;
        seen(answer);
    };
    // An answer more from an address already counted.
    const auto told = [&](const Answer& answer) {
        clearProgress(progress);
        seen(answer);
    };
    std::vector<bool> twice(256, false);
    for (; summary.asked <= 255 && !stopRequested; ++summary.asked) {
        const unsigned int at = summary.asked;
        if (progress)
            std::fprintf(stderr, "\rasking address %3u of 256, %d answered", at, summary.found);
        const unsigned char request[] = {static_cast<unsigned char>(at), static_cast<unsigned char>(command)};
        std::uint32_t failures = 0;
        int result = 0;
        // What the link noted of late answers and second copies.
        const auto gather = [&] {
            if (tty != nullptr) {
                lateOnes(*tty, command, note);
                copiesOf(*tty, command, twice, told);
            }
        };
        const auto ask = [&] {
            failures = link.failures;
            try {
                result = link.transaction(request, 2, link.reply, BaseRS485::bufferSize);
            } catch (const BaseRS485::ErrInterrupted&) {
                // Ctrl-C in the middle of an exchange: that address goes unasked.
                if (!stopRequested)
                    throw;
                return false;
            }
            gather();
            return true;
        };
        if (!ask())
            break;
        // A reply that came while an earlier address's answer was still due
        // may be that answer, late: the address is asked once more, on a
        // quiet line. Silence then shows whose it was.
        if (tty != nullptr && tty->doubtfulReply) {
            const RS485TTYImpl::LateSignal doubted = tty->doubted;
            tty->awaitLateAnswers(LineMemory::replyWait);
            gather();
            if (!ask())
                break;
            if (result == noAnswer && link.failures != failures && doubted.request[1] == command) {
                note(Answer{Answer::LateSignal, doubted.request[0], doubted.code, {}, doubted.milliseconds});
                continue;
            }
        }
        // Silence is the only outcome that is no answer at all; a module
        // that sends the code 0x84 itself does not count as a failure.
        if (result == noAnswer && link.failures != failures)
            continue;
        switch (replyKind(result)) {
        case Answer::Data:
            note(Answer{Answer::Data, at, 0, {link.reply, link.reply + result}, 0});
            break;
        case Answer::Signal:
            note(Answer{Answer::Signal, at, result, {}, 0});
            break;
        default:
            note(Answer{Answer::Unusable, at, 0, {}, 0});
        }
    }
    // The last request's answer may still come: wait for it as a next
    // request would, and for one reply wait at least.
    if (tty != nullptr && !stopRequested) {
        tty->awaitLateAnswers(LineMemory::replyWait);
        lateOnes(*tty, command, note);
        copiesOf(*tty, command, twice, told);
    }
    clearProgress(progress);
    return summary;
}

Answer::Kind replyKind(int result) {
    if (result >= 0 && result <= 124)
        return Answer::Data;
    if (result > 128 && result <= 255)
        return Answer::Signal;
    return Answer::Unusable;
}

std::string lateness(unsigned int milliseconds) {
    return milliseconds <= 10 ? "just over 10 ms after the request"
                              : std::to_string(milliseconds) + " ms after the request";
}

std::string describe(const Answer& a, const std::string& trace) {
    const std::string address = "address " + std::to_string(a.address) + ": ";
    const std::string after = lateness(a.milliseconds);
    switch (a.kind) {
    case Answer::Data: {
        const std::size_t n = a.bytes.size();
        return address + "data, " + std::to_string(n) + (n == 1 ? " byte" : " bytes") + (n > 0 ? ": " : "") +
               hex(a.bytes);
    }
    case Answer::Signal: {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(a.code));
        return address + "signal " + code + " " + meaning(a.code);
    }
    case Answer::Unusable: return address + "unusable reply (" + trace + ")";
    case Answer::LateData: return address + "answered after the wait, " + after + " (too late for its call)";
    case Answer::LateSignal: return address + "answered after the wait (a signal, " + after + ")";
    case Answer::Twice:
        return address + "answered twice: two modules at this address, or a module that answers twice";
    }
    return address;
}

int scan(BaseRS485& link, const Operands& o) {
    const int id = o.command;
    const ScanSummary summary = scanBus(link, id, ::isatty(STDERR_FILENO) == 1, [&](const Answer& answer) {
        std::string trace = link.logstr;
        while (!trace.empty() && trace.back() == ' ')
            trace.pop_back();
        std::printf("%s\n", describe(answer, trace).c_str());
        std::fflush(stdout);
    });
    if (summary.asked == 0 && stopRequested)
        std::printf("interrupted before any address was asked\n");
    else if (summary.asked <= 255)
        std::printf("interrupted: addresses 0 to %u asked\n", summary.asked - 1);
    std::printf("%d address%s answered command %d\n", summary.found, summary.found == 1 ? "" : "es", id);
    return summary.asked <= 255 || summary.found == 0 ? exitSignal : exitValue;
}

}  // namespace probe

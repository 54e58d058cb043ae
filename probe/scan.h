// A scan of the bus: every address from 0 to 255 asked one command, and
// each answer as it came: in time or after the wait, data or a signal.
#pragma once

#include <functional>
#include <vector>

#include "BaseRS485.h"
#include "arguments.h"

namespace probe {

struct Answer {
    // Twice: a second answer to the address's request came (two modules at
    // one address, or a module that answers twice); it follows that
    // address's own answer.
    enum Kind { Data, Signal, Unusable, LateData, LateSignal, Twice };
    Kind kind;
    unsigned int address;
    int code = 0;                      // Signal, LateSignal, Twice: the signal code (0 for data)
    std::vector<unsigned char> bytes;  // Data: the payload
    unsigned int milliseconds = 0;     // LateData, LateSignal: after the request
};

// How a scan reads a reply: data (0 to 124 bytes), a signal (a code from
// 129 to 255) or unusable. Silence is told apart before, by the link's
// failure count.
Answer::Kind replyKind(int result);

struct ScanSummary {
    int found = 0;          // addresses that answered, in time or late
    unsigned int asked = 0;  // addresses asked in full (256 unless interrupted)
};

// Asks every address with `command`; `seen` is told of every answer. Ctrl-C
// ends it between exchanges. With `progress`, a progress line on stderr.
ScanSummary scanBus(BaseRS485& link, int command, bool progress, const std::function<void(const Answer&)>& seen);

// How long after its request a late answer came: "26 ms after the
// request". The time is counted from the request in whole milliseconds, so
// an answer just past the 10 ms wait counts 10: "just over 10 ms after the
// request".
std::string lateness(unsigned int milliseconds);

// The answer as the scan prints it.
std::string describe(const Answer& answer, const std::string& trace);

// The scan operation: every answer printed, then a summary.
int scan(BaseRS485& link, const Operands& o);

}  // namespace probe

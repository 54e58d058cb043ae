// The probe's words for what happened: bytes in hex, a signal code's
// meaning, and what an exchange's trace leaves unsaid.
#pragma once

#include <string>
#include <vector>

namespace probe {

constexpr int noAnswer = 132;  // the transaction's own "no answer" result
constexpr int nakCode = 0x96;   // NAK: the module refused the request

// "05 10 34": lower-case hex pairs, one space between them.
std::string hex(const std::vector<unsigned char>& bytes);

// "NOD: Required data are not ready" for a code in the signal table.
std::string meaning(int code);

// The reply an exchange takes: a value of 1, 2 or 3 bytes, a data block, a
// signal code (the send operations); Nothing for the operations that are
// not one exchange.
enum class Takes { Nothing, Byte, Word, Long, Block, Signal };

// How one transaction ended: its result, and whether the link counted it
// as a failure (silence, a bad frame) rather than a code the module sent.
struct Outcome {
    bool done = false;
    int result = 0;
    bool failed = false;
    unsigned int unfinished = 0;  // bytes of a reply frame that never got its END
};

// What the trace leaves unsaid, in words: it shows "<- DSC" for silence,
// nothing at all for an empty payload, and "<- EER" for every reply the
// library cannot use. Empty where the trace says it all.
std::string inWords(Takes takes, const Outcome& outcome);

}  // namespace probe

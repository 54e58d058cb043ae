/*
 * Puts bytes, signal codes and the outcome of an exchange into words. inWords sorts an outcome
 * step by step: failures the link counted, negative results, codes above 128, and last payload
 * lengths held against what the ask takes. An empty string means there is nothing to add.
 */
#include "words.h"

#include <cstdio>

#include "Signal.h"

namespace probe {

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

std::string meaning(int code) { return Signal::abbrev(code) + ": " + Signal::message(code); }

std::string inWords(Takes takes, const Outcome& w) {
    const int r = w.result;
    const auto bytes = [](int n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    // Tested before the plain failure below, which would otherwise report a reply that broke off
    // as silence.
    if (w.failed && r == noAnswer && w.unfinished > 0)
        return "a reply that did not end: " + bytes(static_cast<int>(w.unfinished)) +
               " of a frame came, and no END within 10 ms after them (it broke off, or came in pieces too far "
               "apart)";
    if (w.failed)
        return r == noAnswer ? "no answer within 10 ms"
                             : "a reply frame with a wrong check byte, or 128 bytes without an END";
    // A negative result is the frame's length less 3, so -1 stands for a frame of 2 bytes.
    if (r < 0)
        return "a reply frame of " + bytes(r + 3) + ", too short for its header and check byte";
    if (r > 128) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(r));
        // Failures have returned above, so 132 here is a code that arrived, not the link's own
        // mark for silence.
        if (r == EER || r == noAnswer)
            return "the module sent the code " + std::string(code) + " (" + Signal::abbrev(r) + ") itself";
        // EER itself is handled above; another code abbreviated "EER" is therefore one the signal
        // table lacks.
        if (Signal::abbrev(r) == "EER")
            return "the signal code " + std::string(code) + ", which is not a known code";
        return "";
    }
    if (r == 0)
        return takes == Takes::Block ? "a reply with no payload"
                                     : "a reply with no payload: the request's own bytes came back, as "
                                       "through an adapter that echoes what it sends (riraro-probe DEVICE "
                                       "doctor --bus checks)";
    // Width 0 (Nothing, Block, Signal) skips the length check, so `kind` falling back to "long"
    // for them is never shown.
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

}  // namespace probe

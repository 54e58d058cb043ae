/*
 * Turns the words after an operation's name into checked operands, or throws UsageError with text
 * meant for the user. parse() first compares the number of words with what the Form needs, then
 * converts them left to right: single operands go through number(), which holds parseNumber()'s
 * result to two inclusive bounds, and the open tail goes through hexBytes(). No state is kept
 * between calls, and no device is touched.
 */
#include "arguments.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace probe {

const char* const program = "riraro-probe";

bool parseNumber(const std::string& text, long& value) {
    static const char digits[] = "0123456789abcdef";
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        ++at;
    int base = 10;
    // The base prefix comes after the sign: "-0x1f" has at = 1 here, moves it to 3 and ends as
    // -31. A bare "0x" leaves no digits and is refused below.
    if (text.size() > at + 1 && text[at] == '0') {
        const char prefix = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 1])));
        base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
        if (base != 10)
            at += 2;
    }
    if (at == text.size())
        return false;
    long magnitude = 0;
    bool digitBefore = false;  // a _ goes only between digits
    for (; at < text.size(); ++at) {
        // "1_000" passes; "_1", "1_", "1__0" and "0x_1" reach strchr with the underscore and are
        // refused.
        if (text[at] == '_' && digitBefore && at + 1 < text.size() && text[at + 1] != '_')
            continue;
        const char* digit = std::strchr(digits, std::tolower(static_cast<unsigned char>(text[at])));
        // strchr also finds the terminating zero of digits, so a zero byte inside the text needs
        // the second test.
        if (digit == nullptr || *digit == '\0' || digit - digits >= base)
            return false;
        // Tested before the multiplication: at this limit, times 16 plus 15 still fits in a long.
        if (magnitude > LONG_MAX / 16 - 16)
            return false;  // far beyond every range the probe takes
        magnitude = magnitude * base + (digit - digits);
        digitBefore = true;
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

std::vector<unsigned char> hexBytes(const std::vector<std::string>& words) {
    std::string digits;
    for (const std::string& word : words) {
        // A lone "0x" is not taken as a prefix, so its x is refused as a non-hex character.
        const bool prefixed = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
        for (std::size_t i = prefixed ? 2 : 0; i < word.size(); ++i) {
            if (word[i] == ' ' || word[i] == ':')
                continue;
            if (!std::isxdigit(static_cast<unsigned char>(word[i])))
                throw UsageError("bytes must be pairs of hex digits, e.g. 05 10 or 0510, not \"" + word + "\"");
            // Digits of all words are pooled before pairing, so "5" and "10f" give 51 and 0f.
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

Operands parse(Form form, const std::vector<std::string>& words) {
    // Indexed by Form's value, so the order must follow the enum. For the two open forms it counts
    // only the operands before the bytes, and at least one more word is required.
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

}  // namespace probe

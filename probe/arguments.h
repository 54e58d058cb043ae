// The probe's command line: numbers as users type them, hex bytes, the
// operands of each operation, and the exit statuses.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace probe {

constexpr int exitValue = 0;
constexpr int exitSignal = 1;  // also: the doctor found something wrong
constexpr int exitUsage = 2;
constexpr int exitDevice = 3;

extern const char* const program;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A number as a user types it: decimal, hex after 0x, octal after 0o,
// binary after 0b, with an optional sign and _ between digits (as the
// emulator takes them). A leading zero alone does not make it octal: 010 is
// ten, 08 is eight.
bool parseNumber(const std::string& text, long& value);

// A number from low to high, or a UsageError naming `what`.
long number(const std::string& text, const char* what, long low, long high);

// Hex byte pairs, in one word or several, spaces and colons allowed between
// them, each word with or without a 0x in front.
std::vector<unsigned char> hexBytes(const std::vector<std::string>& words);

// What an operation takes after its name.
enum class Form { None, Command, AddressCommand, AddressCommandByte, AddressCommandWord, Bytes, AddressBytes };

struct Operands {
    unsigned int address = 0;
    int command = 0;
    long argument = 0;
    std::vector<unsigned char> bytes;
};

const char* formText(Form form);

// Checked before the device is opened.
Operands parse(Form form, const std::vector<std::string>& words);

}  // namespace probe

// Signal codes: the one-byte replies a module gives instead of a data frame,
// plus the two codes the transaction uses for its own failures (131, 132).
#pragma once

#include <map>
#include <string>
#include <utility>

// The fallback code of every lookup: "General exchange error".
constexpr int EER = 131;

// One entry of the signal table.
struct Signl {
    int type = 1;          // 0: the module's answer to a command, 1: exchange failure
    std::string abbrev;    // three upper-case letters, e.g. "ACK"
    std::string message;   // one-line description

    Signl() = default;
    Signl(int type, const std::string& abbrev, const std::string& message);
};

// The signal table. Built during static initialisation, read-only afterwards.
class Signal {
public:
    static const std::pair<int, Signl> p[10];
    static const std::map<int, Signl> sg;

    // Each lookup falls back to the record of EER for a code not in the table.
    static int type(int code);
    static const std::string& abbrev(int code);
    static const std::string& message(int code);

private:
    static const Signl& record(int code);
};

/*
 * Keeps the fixed table of signal codes and answers lookups by code. The pairs in p fill the map
 * sg, and the three public lookups all go through record, which does the search and the fallback.
 */
#include "Signal.h"

Signl::Signl(int type, const std::string& abbrev, const std::string& message)
    : type(type), abbrev(abbrev), message(message) {}

const std::pair<int, Signl> Signal::p[10] = {
    {0x87, Signl(0, "ACK", "Successful data transmission")},
    {0xA5, Signl(0, "NOD", "Required data are not ready")},
    {0xB4, Signl(0, "ACN", "This command does not exist")},
    {0xC3, Signl(0, "ACY", "Acknowledgement of existing command")},
    {0xD2, Signl(0, "ACW", "Command can't be executed now")},
    {0x84, Signl(1, "DSC", "Module doesn't respond")},
    {0x96, Signl(1, "NAK", "Broken packet was received")},
    {0x86, Signl(1, "COL", "Transmission error or packets collision")},
    {0x90, Signl(1, "UND", "Unexpected data instead of signal ")},
    {0x83, Signl(1, "EER", "General exchange error")},
};

// Defined after p in the same unit, so p is complete when sg is built.
const std::map<int, Signl> Signal::sg(std::begin(Signal::p), std::end(Signal::p));

// The second find relies on p holding EER (0x83, 131), or it would return end(). So 0x85, which
// has no entry, gives the "EER" record with type 1.
const Signl& Signal::record(int code) {
    auto it = sg.find(code);
    if (it == sg.end())
        it = sg.find(EER);
    return it->second;
}

int Signal::type(int code) { return record(code).type; }

const std::string& Signal::abbrev(int code) { return record(code).abbrev; }

const std::string& Signal::message(int code) { return record(code).message; }

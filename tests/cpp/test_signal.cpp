// The signal table and its lookups.
#include <gtest/gtest.h>

#include <string>

#include "Signal.h"

namespace {

// Holds the signal table to a hand-written copy of its ten entries, first by code through the
// lookups, then by position in Signal::p and by key in Signal::sg. The remaining tests cover what
// the copy can't: codes outside the table, which must read as the EER entry, and lookups that must
// hand out the stored strings themselves. A change to an entry or to the order of the table has to
// be made in the copy too.
struct Known {
    int code;
    int type;
    const char* abbrev;
    const char* message;
};

// In the order in which the table is defined.
const Known known[] = {
    {0x87, 0, "ACK", "Successful data transmission"},
    {0xA5, 0, "NOD", "Required data are not ready"},
    {0xB4, 0, "ACN", "This command does not exist"},
    {0xC3, 0, "ACY", "Acknowledgement of existing command"},
    {0xD2, 0, "ACW", "Command can't be executed now"},
    {0x84, 1, "DSC", "Module doesn't respond"},
    {0x96, 1, "NAK", "Broken packet was received"},
    {0x86, 1, "COL", "Transmission error or packets collision"},
    {0x90, 1, "UND", "Unexpected data instead of signal "},
    {0x83, 1, "EER", "General exchange error"},
};

TEST(SignalTable, KnownCodes) {
    for (const Known& k : known) {
        SCOPED_TRACE(k.abbrev);
        EXPECT_EQ(Signal::type(k.code), k.type);
        EXPECT_EQ(Signal::abbrev(k.code), k.abbrev);
        EXPECT_EQ(Signal::message(k.code), k.message);
    }
    EXPECT_EQ(EER, 131);
    // 144 is 0x90 (UND): its text ends in a space that counts towards the 34 characters, so
    // trimming it fails here.
    EXPECT_EQ(Signal::message(144).size(), 34u);
    EXPECT_EQ(Signal::message(144).back(), ' ');
}

TEST(SignalTable, DefinitionOrderAndMap) {
    // Fatal on a mismatch, because the loop uses one index for both arrays and would run past the
    // end of a shorter Signal::p.
    ASSERT_EQ(std::size(Signal::p), std::size(known));
    for (std::size_t i = 0; i < std::size(known); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Signal::p[i].first, known[i].code);
        EXPECT_EQ(Signal::p[i].second.type, known[i].type);
        EXPECT_EQ(Signal::p[i].second.abbrev, known[i].abbrev);
        EXPECT_EQ(Signal::p[i].second.message, known[i].message);
    }
    // Ten entries in all, and each of the ten distinct known codes found once below, leave no room
    // for an extra key.
    ASSERT_EQ(Signal::sg.size(), 10u);
    for (const Known& k : known)
        EXPECT_EQ(Signal::sg.count(k.code), 1u) << k.abbrev;
}

// Payload lengths, negative results and unlisted bytes all read as EER.
TEST(SignalTable, UnlistedCodesFallBackToEER) {
    // 133 (0x85) sits in the gap between the listed 0x84 and 0x86, while 256 and the negatives lie
    // outside a byte.
    for (int code : {0, 1, 32, 124, 128, 129, 130, 133, 255, 256, -1, -3}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Signal::abbrev(code), "EER");
        EXPECT_EQ(Signal::type(code), 1);
        EXPECT_EQ(Signal::message(code), "General exchange error");
    }
    // Lookups never add to the table.
    for (int code = -300; code < 600; ++code) {
        (void)Signal::abbrev(code);
        (void)Signal::type(code);
        (void)Signal::message(code);
    }
    // Still ten after 900 codes, most of them unlisted: a lookup that inserted missing keys would
    // have grown the map.
    EXPECT_EQ(Signal::sg.size(), 10u);
    int listed = 0;
    for (int code = 0; code < 256; ++code)
        listed += Signal::abbrev(code) != "EER";
    EXPECT_EQ(listed, 9);  // every code but EER itself
}

TEST(SignalTable, LookupsReturnTheStoredText) {
    // A reference to the table's own string, stable across lookups.
    const std::string& first = Signal::abbrev(0xB4);
    const std::string& again = Signal::abbrev(0xB4);
    // Compares addresses, not text: equal strings in two separate objects would fail.
    EXPECT_EQ(&first, &again);
    // 0x42 is unlisted, so the fallback too must return the EER entry's own string.
    EXPECT_EQ(&Signal::abbrev(0x42), &Signal::abbrev(EER));

    const Signl record(0, "XYZ", "text");
    EXPECT_EQ(record.type, 0);
    EXPECT_EQ(record.abbrev, "XYZ");
    EXPECT_EQ(record.message, "text");
    const Signl empty;
    EXPECT_TRUE(empty.abbrev.empty());
    EXPECT_TRUE(empty.message.empty());
}

}  // namespace

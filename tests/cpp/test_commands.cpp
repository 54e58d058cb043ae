// The device commands over a scripted link: the request bytes each command
// hands to the transaction, and how each command reads the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "BaseRS485.h"
#include "Signal.h"

namespace {

using Bytes = std::vector<unsigned char>;

// These results share one int with payload lengths. The codes here all have bit 7 set (ACK is
// 135), while the commands accept lengths only up to 31, so a length and a signal cannot be
// confused.
constexpr int ACK = 0x87, NOD = 0xA5, ACN = 0xB4, ACY = 0xC3, ACW = 0xD2;
constexpr int DSC = 0x84, NAK = 0x96, COL = 0x86, UND = 0x90;

// A link whose transaction records what it is handed and answers from a
// script: a result and the payload it leaves in the reply buffer.
class ScriptedLink : public BaseRS485 {
public:
    // One recorded transaction. The bytes are copied because the buffer behind requestBuffer can
    // change afterwards; the two pointers are kept to compare addresses, which shows whether a
    // command used the link's own buffers.
    struct Call {
        Bytes request;
        unsigned int length;
        const unsigned char* requestBuffer;
        unsigned char* replyBuffer;
        unsigned int capacity;
    };

    std::vector<Call> calls;
    int result = ACK;
    Bytes payload;
    // Thrown after the call has been recorded, so calls still counts the transaction that failed.
    const char* fatal = nullptr;  // thrown as ErrFatal when set

    // Both buffers start out as 0xEE, a marker by which a test can tell that a refused command
    // wrote nothing into the request buffer.
    ScriptedLink() {
        std::fill(std::begin(request), std::end(request), 0xEE);
        std::fill(std::begin(reply), std::end(reply), 0xEE);
    }

    // Result and payload are set independently, so a case can pair a refused result with bytes
    // that look like a good answer. Leaving out the payload clears the one set before.
    void answer(int r, Bytes p = {}) {
        result = r;
        payload = std::move(p);
    }

    // Records first, then throws or answers. The payload has to fit the caller's buffer, as its
    // size is not compared with capacity; the largest one used here is 124 bytes against a
    // capacity of 128.
    int transaction(const unsigned char* req, unsigned int length, unsigned char* rep,
                    unsigned int capacity) override {
        calls.push_back({Bytes(req, req + length), length, req, rep, capacity});
        if (fatal)
            throw ErrFatal(fatal);
        // Leftovers from an earlier exchange lie beyond the payload.
        std::fill(rep, rep + std::min(capacity, bufferSize), 0xEE);
        // Copied over the filler, so a command that reads past the payload gets 0xEE bytes and a
        // wrong value instead of harmless zeros.
        std::copy(payload.begin(), payload.end(), rep);
        return result;
    }
    std::string protocol() override { return "scripted"; }
    int readData(unsigned int&, unsigned int&, unsigned short*, unsigned int) override { return 0; }
};

// What a call came to, as one comparable text.
template <class F>
std::string outcome(F&& call) {
    // The prefix keeps a returned value apart from an error text. Only these two exception types
    // become text: an ErrFatal or anything else leaves this function and fails the test that
    // called it.
    try {
        return "= " + std::to_string(call());
    } catch (const BaseRS485::ErrSignal& e) {
        return std::string("ErrSignal ") + e.what();
    } catch (const std::length_error& e) {
        return std::string("length_error ") + e.what();
    }
}

// This is libstdc++'s own wording for a vector constructed with too many elements. The block
// queries end this way on a negative result: -1 converted to an unsigned size is far above what a
// vector can hold.
const std::string noVector = "length_error cannot create std::vector larger than max_size()";

// Consecutive values starting at first, wrapping after 0xFF. For example counting(124, 0xA0) runs
// from A0 to FF and goes on at 00 from index 96.
Bytes counting(std::size_t n, unsigned char first = 1) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

// ---- request layouts ----

struct LayoutCase {
    const char* name;
    std::function<void(BaseRS485&)> call;
    int result;  // one the command accepts
    // The request as the transaction receives it: no check byte, no END and no escaping, so the
    // 0xC0 and 0xDB given to askRaw stay as they are.
    Bytes expected;
};

const Bytes block3{0x01, 0x02, 0x03};
// Values 0x40 to 0xBF, exactly as many as the request buffer holds; one byte more is refused in
// the oversized-request test.
const Bytes raw128 = counting(128, 0x40);

// Addresses and commands keep their low 8 bits (0x1FF is sent as FF, 0x134 as 34), and a word goes
// low byte first, so -2, which is 0xFFFE, becomes FE FF. For sendData the SData number is both the
// command byte and the count of bytes taken from the block: SData(2) with three bytes sends 02 01
// 02.
const LayoutCase layouts[] = {
    {"askByte", [](BaseRS485& l) { l.askByte(5, AByte(0x10)); }, 1, {0x05, 0x10}},
    {"askWord command low 8 bits", [](BaseRS485& l) { l.askWord(0x12, AWord(0x134)); }, 2,
     {0x12, 0x34}},
    {"askLong command -1", [](BaseRS485& l) { l.askLong(7, ALong(-1)); }, 3, {0x07, 0xFF}},
    {"askData address 0x1FF", [](BaseRS485& l) { l.askData(0x1FF, AData(0x22)); }, 0, {0xFF, 0x22}},
    {"sendSimpleCommand", [](BaseRS485& l) { l.sendSimpleCommand(3, SComm(0x80)); }, ACK,
     {0x03, 0x80}},
    {"sendByteCommand address 0x1FF",
     [](BaseRS485& l) { l.sendByteCommand(0x1FF, SByte(1), static_cast<char>(0xAB)); }, ACK,
     {0xFF, 0x01, 0xAB}},
    {"sendByteCommand -1", [](BaseRS485& l) { l.sendByteCommand(2, SByte(0x203), -1); }, ACK,
     {0x02, 0x03, 0xFF}},
    {"sendWordCommand -2", [](BaseRS485& l) { l.sendWordCommand(5, SWord(0x20), -2); }, ACK,
     {0x05, 0x20, 0xFE, 0xFF}},
    {"sendWordCommand low byte first", [](BaseRS485& l) { l.sendWordCommand(5, SWord(0x20), 0x1234); },
     ACK, {0x05, 0x20, 0x34, 0x12}},
    {"sendData 3 bytes", [](BaseRS485& l) { l.sendData(7, SData(3), block3); }, ACK,
     {0x07, 0x03, 0x01, 0x02, 0x03}},
    {"sendData count 0", [](BaseRS485& l) { l.sendData(7, SData(0), block3); }, ACK, {0x07, 0x00}},
    {"sendData empty block", [](BaseRS485& l) { l.sendData(7, SData(0), {}); }, ACK, {0x07, 0x00}},
    {"sendData count below the block", [](BaseRS485& l) { l.sendData(0x107, SData(2), block3); }, ACK,
     {0x07, 0x02, 0x01, 0x02}},
    {"sendData 126 bytes", [](BaseRS485& l) { l.sendData(9, SData(126), counting(126)); }, ACK,
     [] {
         // Two header bytes and 126 data bytes make 128, the largest sendData request that fits
         // the buffer.
         Bytes b{0x09, 126};
         Bytes data = counting(126);
         b.insert(b.end(), data.begin(), data.end());
         return b;
     }()},
    {"askRaw", [](BaseRS485& l) { l.askRaw({0x05, 0xC0, 0xDB, 0x00}); }, 0, {0x05, 0xC0, 0xDB, 0x00}},
    {"askRaw empty", [](BaseRS485& l) { l.askRaw({}); }, 0, {}},
    {"askRaw 128 bytes", [](BaseRS485& l) { l.askRaw(raw128); }, 0, raw128},
};

TEST(DeviceCommands, RequestLayouts) {
    for (const LayoutCase& c : layouts) {
        SCOPED_TRACE(c.name);
        // A new link for each case, so that neither recorded calls nor buffer contents carry over
        // from the case before.
        ScriptedLink link;
        // A payload length answers with that many bytes; a signal code with none.
        link.answer(c.result, Bytes(c.result < 32 ? static_cast<std::size_t>(c.result) : 0u));
        ASSERT_NO_THROW(c.call(link));
        // An ASSERT, because calls[0] below must exist.
        ASSERT_EQ(link.calls.size(), 1u);
        const ScriptedLink::Call& call = link.calls[0];
        EXPECT_EQ(call.request, c.expected);
        EXPECT_EQ(call.length, c.expected.size());
        // The link's own buffers, and the full reply capacity.
        EXPECT_EQ(call.requestBuffer, link.request);
        EXPECT_EQ(call.replyBuffer, link.reply);
        // Written as a number and not as bufferSize, so a change of the buffer size shows up here.
        EXPECT_EQ(call.capacity, 128u);
        // The request stays in place after the command.
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), link.request));
    }
}

// ---- result rules ----

int ask(BaseRS485& link, const std::string& command) {
    // Names must match exactly: anything other than the first two ends up at askLong. The int
    // return type holds the full range of all three, from -8388608 to 65535 and 8388607.
    if (command == "askByte")
        return link.askByte(1, AByte(2));
    if (command == "askWord")
        return link.askWord(1, AWord(2));
    return link.askLong(1, ALong(2));
}

struct IntegerCase {
    const char* command;
    int result;
    Bytes payload;
    std::string expected;
};

// The payload length has to be exactly 1, 2 or 3 for the query, otherwise the outcome is EER; a
// signal gives its own abbreviation, and even ACK is an error here. Bytes come low first: 34 12 is
// 0x1234, or 4660. Bytes and words are unsigned, while askLong extends the sign of its 24 bits: 00
// 00 80 is 0x800000, and 8388608 - 16777216 gives -8388608.
const IntegerCase integerCases[] = {
    {"askByte", 1, {0x00}, "= 0"},
    {"askByte", 1, {0xFF}, "= 255"},
    {"askByte", 1, {0x7F}, "= 127"},
    {"askByte", 2, {0x12, 0x34}, "ErrSignal EER"},
    {"askByte", 0, {}, "ErrSignal EER"},
    {"askByte", NOD, {}, "ErrSignal NOD"},
    {"askByte", ACK, {}, "ErrSignal ACK"},
    {"askWord", 2, {0x34, 0x12}, "= 4660"},
    {"askWord", 2, {0xFF, 0xFF}, "= 65535"},
    {"askWord", 2, {0x00, 0x80}, "= 32768"},
    {"askWord", 1, {0x34}, "ErrSignal EER"},
    {"askWord", 3, {0x34, 0x12, 0x00}, "ErrSignal EER"},
    {"askLong", 3, {0xFF, 0xFF, 0xFF}, "= -1"},
    {"askLong", 3, {0x00, 0x00, 0x80}, "= -8388608"},
    {"askLong", 3, {0xFF, 0xFF, 0x7F}, "= 8388607"},
    {"askLong", 3, {0x01, 0x02, 0x03}, "= 197121"},
    {"askLong", 3, {0x00, 0x00, 0x00}, "= 0"},
    {"askLong", 2, {0xFF, 0xFF}, "ErrSignal EER"},
    {"askLong", 4, {1, 2, 3, 4}, "ErrSignal EER"},
};

TEST(DeviceCommands, IntegerQueryValues) {
    for (const IntegerCase& c : integerCases) {
        SCOPED_TRACE(std::string(c.command) + " result " + std::to_string(c.result));
        ScriptedLink link;
        link.answer(c.result, c.payload);
        EXPECT_EQ(outcome([&] { return ask(link, c.command); }), c.expected);
        EXPECT_EQ(link.calls.size(), 1u) << "exactly one transaction, no retry";
    }
}

// Results refused by every integer query and every send command alike.
struct RefusedCase {
    int result;
    const char* abbrev;
};

// Besides the named signals this holds values that have no abbreviation of their own and read as
// EER, among them 124, which is too long for a payload, and negative results. The block queries
// treat negative results differently, so they have their own table.
const RefusedCase refusedByAll[] = {
    {DSC, "DSC"}, {ACN, "ACN"}, {NOD, "NOD"}, {NAK, "NAK"}, {COL, "COL"},  {UND, "UND"},
    {131, "EER"}, {129, "EER"}, {130, "EER"}, {255, "EER"}, {124, "EER"}, {-1, "EER"},
    {-2, "EER"},  {-3, "EER"},
};

TEST(DeviceCommands, IntegerQueriesRefuseOtherResults) {
    for (const char* command : {"askByte", "askWord", "askLong"}) {
        for (const RefusedCase& c : refusedByAll) {
            SCOPED_TRACE(std::string(command) + " result " + std::to_string(c.result));
            ScriptedLink link;
            // Three plausible bytes are left in the buffer on purpose: a query that decoded them
            // without checking the result would return a number (197121 for askLong) instead of
            // raising the error.
            link.answer(c.result, {0x01, 0x02, 0x03});
            EXPECT_EQ(outcome([&] { return ask(link, command); }), std::string("ErrSignal ") + c.abbrev);
        }
    }
}

using SendCommand = std::function<int(BaseRS485&)>;

// Each entry returns the command's int, which outcome() turns into text. The sendData block has
// exactly the two bytes its count asks for, so it is not refused before the transaction.
const std::pair<const char*, SendCommand> sendCommands[] = {
    {"sendSimpleCommand", [](BaseRS485& l) { return l.sendSimpleCommand(1, SComm(2)); }},
    {"sendByteCommand", [](BaseRS485& l) { return l.sendByteCommand(1, SByte(2), 3); }},
    {"sendWordCommand", [](BaseRS485& l) { return l.sendWordCommand(1, SWord(2), 3); }},
    {"sendData", [](BaseRS485& l) { return l.sendData(1, SData(2), {3, 4}); }},
};

TEST(DeviceCommands, SendResults) {
    struct Case {
        int result;
        Bytes payload;
        std::string expected;
    };
    // ACK and ACY both return 0, ACW returns 1. In the last entry the payload byte equals the code
    // of ACK, but the result is a length of 1, so the command must go by the result and not by the
    // buffer.
    std::vector<Case> cases = {
        {ACK, {}, "= 0"},           {ACY, {}, "= 0"},
        {ACW, {}, "= 1"},
        // A data frame is no acknowledgement, not even an empty one.
        {0, {}, "ErrSignal EER"},   {5, {1, 2, 3, 4, 5}, "ErrSignal EER"},
        {1, {0x87}, "ErrSignal EER"},
    };
    for (const RefusedCase& r : refusedByAll)
        cases.push_back({r.result, {}, std::string("ErrSignal ") + r.abbrev});

    for (const auto& command : sendCommands) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(command.first) + " result " + std::to_string(c.result));
            ScriptedLink link;
            link.answer(c.result, c.payload);
            EXPECT_EQ(outcome([&] { return command.second(link); }), c.expected);
            EXPECT_EQ(link.calls.size(), 1u);
        }
    }
}

// askData and askRaw: the outcome, and the bytes returned for a payload.
TEST(DeviceCommands, BlockQueryResults) {
    struct Case {
        int result;
        std::size_t payloadSize;
        std::string askData;
        std::string askRaw;
    };
    // 31 is the longest payload accepted and 32 the first one refused. The two queries differ only
    // on NOD, which askData returns as an empty block and askRaw raises as an error.
    const Case cases[] = {
        {0, 0, "= 0", "= 0"},
        {1, 1, "= 1", "= 1"},
        {31, 31, "= 31", "= 31"},
        {32, 32, "ErrSignal EER", "ErrSignal EER"},
        {124, 124, "ErrSignal EER", "ErrSignal EER"},
        {NOD, 0, "= 0", "ErrSignal NOD"},
        {DSC, 0, "ErrSignal DSC", "ErrSignal DSC"},
        {ACN, 0, "ErrSignal ACN", "ErrSignal ACN"},
        {ACK, 0, "ErrSignal ACK", "ErrSignal ACK"},
        {NAK, 0, "ErrSignal NAK", "ErrSignal NAK"},
        {131, 0, "ErrSignal EER", "ErrSignal EER"},
        {129, 0, "ErrSignal EER", "ErrSignal EER"},
        {-1, 0, noVector, noVector},
        {-2, 0, noVector, noVector},
        {-3, 0, noVector, noVector},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("result " + std::to_string(c.result));
        // For the accepted sizes the values run from A0 to BE at most, so they never coincide with
        // the 0xEE filler.
        const Bytes payload = counting(c.payloadSize, 0xA0);
        for (bool raw : {false, true}) {
            SCOPED_TRACE(raw ? "askRaw" : "askData");
            ScriptedLink link;
            link.answer(c.result, payload);
            Bytes got;
            // The bytes are kept in got for the comparison below, while the size becomes the
            // outcome text. When the query throws, got stays empty.
            const std::string result = outcome([&] {
                got = raw ? link.askRaw({1, 2}) : link.askData(1, AData(2));
                return got.size();
            });
            EXPECT_EQ(result, raw ? c.askRaw : c.askData);
            // True when the text starts with "= ", that is, when the query returned; there are no
            // bytes to compare after an exception.
            if (result.rfind("= ", 0) == 0) {
                EXPECT_EQ(got, Bytes(payload.begin(), payload.begin() + got.size()));
            }
            EXPECT_EQ(link.calls.size(), 1u);
        }
    }
}

// ---- refusals before anything is sent ----

TEST(DeviceCommands, OversizedRequestsAreRefusedBeforeTheTransaction) {
    struct Case {
        const char* name;
        std::function<void(BaseRS485&)> call;
        std::string message;
    };
    // Three separate limits, each with its own message: 128 bytes for a raw request, 126 for
    // sendData since address and command take two of the 128, and the size of the block itself.
    const Case cases[] = {
        {"askRaw 129 bytes", [](BaseRS485& l) { l.askRaw(counting(129)); },
         "raw request of 129 bytes exceeds the 128-byte request buffer"},
        {"askRaw 1000 bytes", [](BaseRS485& l) { l.askRaw(Bytes(1000, 0x55)); },
         "raw request of 1000 bytes exceeds the 128-byte request buffer"},
        {"sendData count 127", [](BaseRS485& l) { l.sendData(1, SData(127), counting(127)); },
         "sendData count of 127 exceeds the 126-byte data limit"},
        {"sendData count 300", [](BaseRS485& l) { l.sendData(1, SData(300), counting(300)); },
         "sendData count of 300 exceeds the 126-byte data limit"},
        {"sendData count above the block", [](BaseRS485& l) { l.sendData(1, SData(4), block3); },
         "sendData count of 4 exceeds the block's 3 bytes"},
        {"sendData count 1, empty block", [](BaseRS485& l) { l.sendData(1, SData(1), {}); },
         "sendData count of 1 exceeds the block's 0 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        // Caught by hand instead of with EXPECT_THROW because the message is compared too.
        // ADD_FAILURE does not end the test, so the checks after the handler run in either case.
        try {
            c.call(link);
            ADD_FAILURE() << "not refused";
        } catch (const std::length_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(link.calls.empty()) << "the transaction ran";
        EXPECT_TRUE(std::all_of(std::begin(link.request), std::end(link.request),
                                [](unsigned char b) { return b == 0xEE; }))
            << "the request buffer was written";
    }

    // A negative count is no count at all.
    ScriptedLink link;
    // Only the exception type is fixed for a negative count, not its text.
    EXPECT_THROW(link.sendData(1, SData(-1), block3), std::length_error);
    EXPECT_TRUE(link.calls.empty());
}

// ---- errors from the transaction ----

TEST(DeviceCommands, FatalErrorsPassThroughUnchanged) {
    const std::pair<const char*, std::function<void(BaseRS485&)>> commands[] = {
        {"askByte", [](BaseRS485& l) { l.askByte(1, AByte(2)); }},
        {"askWord", [](BaseRS485& l) { l.askWord(1, AWord(2)); }},
        {"askLong", [](BaseRS485& l) { l.askLong(1, ALong(2)); }},
        {"askData", [](BaseRS485& l) { l.askData(1, AData(2)); }},
        {"askRaw", [](BaseRS485& l) { l.askRaw({1, 2}); }},
        {"sendSimpleCommand", [](BaseRS485& l) { l.sendSimpleCommand(1, SComm(2)); }},
        {"sendByteCommand", [](BaseRS485& l) { l.sendByteCommand(1, SByte(2), 3); }},
        {"sendWordCommand", [](BaseRS485& l) { l.sendWordCommand(1, SWord(2), 3); }},
        {"sendData", [](BaseRS485& l) { l.sendData(1, SData(1), {3}); }},
    };
    for (const auto& [name, call] : commands) {
        SCOPED_TRACE(name);
        ScriptedLink link;
        link.fatal = "Unexpected end of file";
        try {
            call(link);
            ADD_FAILURE() << "no exception";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "Unexpected end of file");
        }
        // A fatal error is not retried: the one recorded call is the one that threw.
        EXPECT_EQ(link.calls.size(), 1u);
    }
}

TEST(ExchangeErrors, TypesAndMessages) {
    // ErrFatal and ErrSignal are siblings under runtime_error, so a handler for one does not catch
    // the other. A caller can treat a refused command and a broken link separately, or catch both
    // through the base.
    static_assert(std::is_base_of_v<std::runtime_error, BaseRS485::ErrFatal>);
    static_assert(std::is_base_of_v<std::runtime_error, BaseRS485::ErrDriver>);
    static_assert(std::is_base_of_v<std::runtime_error, BaseRS485::ErrSignal>);
    static_assert(!std::is_base_of_v<BaseRS485::ErrSignal, BaseRS485::ErrFatal>);
    static_assert(!std::is_base_of_v<BaseRS485::ErrFatal, BaseRS485::ErrSignal>);
    static_assert(!std::is_base_of_v<BaseRS485::ErrFatal, BaseRS485::ErrDriver>);

    EXPECT_STREQ(BaseRS485::ErrSignal(Signal::abbrev(180)).what(), "ACN");
    EXPECT_STREQ(BaseRS485::ErrFatal("Unsupported exchange rate").what(), "Unsupported exchange rate");

    // A command's ErrSignal for 180 is caught as a runtime_error and says ACN.
    ScriptedLink link;
    link.answer(ACN);
    try {
        link.sendSimpleCommand(1, SComm(0x99));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The cast on the base reference shows that the object thrown really is an ErrSignal and
        // not a plain runtime_error with the same text.
        EXPECT_NE(dynamic_cast<const BaseRS485::ErrSignal*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "ACN");
    }
}

TEST(LinkObject, NewLinkAndResetData) {
    ScriptedLink link;
    EXPECT_EQ(link.transactions, 0u);
    EXPECT_EQ(link.failures, 0u);
    EXPECT_EQ(link.frameCount, 0u);
    EXPECT_EQ(link.lastSequence, 0u);
    EXPECT_EQ(link.streamFill, 0u);
    EXPECT_TRUE(link.logstr.empty());

    // Nonzero values everywhere, so that what resetData clears can be told from what it keeps: the
    // stream state goes back to zero, while the transaction and failure counts and the last trace
    // survive.
    link.transactions = 7;
    link.failures = 2;
    link.frameCount = 99;
    link.lastSequence = 3;
    link.streamFill = 40;
    link.logstr = "-> 05 10 <- 2a ";
    link.resetData();
    EXPECT_EQ(link.frameCount, 0u);
    EXPECT_EQ(link.lastSequence, 0u);
    EXPECT_EQ(link.streamFill, 0u);
    EXPECT_EQ(link.transactions, 7u);
    EXPECT_EQ(link.failures, 2u);
    EXPECT_EQ(link.logstr, "-> 05 10 <- 2a ");
}

// The trace class used on its own takes any number of items: nothing is cut
// where the longest exchange's trace would end.
std::string hexItem(unsigned char b) {
    static const char digits[] = "0123456789abcdef";
    // High digit, low digit, space: 0x2A gives "2a ".
    return {digits[b >> 4], digits[b & 0x0F], ' '};
}

TEST(ExchangeLog, LongTracesKeepEveryItem) {
    ScriptedLink link;
    // Both are longer than any exchange through the 128-byte buffers. The request counts up and
    // the payload down, each wrapping after 256 items, so lost or swapped parts show in the
    // comparison.
    std::vector<unsigned char> request(300), payload(400);
    for (std::size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<unsigned char>(i);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(255 - i % 256);
    // Each byte takes three characters, so the whole trace is 3 + 900 + 3 + 1200 + 4 = 2110
    // characters long.
    std::string expected = "-> ";
    for (const unsigned char b : request)
        expected += hexItem(b);
    expected += "<- ";
    for (const unsigned char b : payload)
        expected += hexItem(b);
    expected += "EER ";
    {
        // The inner block ends the log object's life before logstr is read, and before another log
        // is started on the same link.
        BaseRS485::RS485log log(request.data(), static_cast<int>(request.size()), &link);
        // The payload is logged in two halves, yet the expected text has a single "<- ": the
        // second call continues the reply already begun.
        log.log(payload.data(), 200);
        log.log(payload.data() + 200, 200);
        log.log("EER");
    }
    // Sizes are compared first, which tells at once whether items were lost or merely differ.
    EXPECT_EQ(expected.size(), link.logstr.size());
    EXPECT_EQ(expected, link.logstr);

    // An exchange-sized trace right after reuses what it can.
    {
        // A much shorter trace on the same link must replace the long one completely. Here a text
        // is the first thing logged after the request, and the "<- " still comes before it.
        BaseRS485::RS485log log(request.data(), 2, &link);
        log.log("ACK");
    }
    EXPECT_EQ("-> 00 01 <- ACK ", link.logstr);
}

}  // namespace

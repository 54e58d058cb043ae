// The serial-terminal link: raw line at 115200, 230400, 460800 or 921600
// baud and the port's low-latency flag set where its driver takes it
// (SerialFlags), one SLIP frame per request, settings and flag restored when
// the last link on the device goes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <string>

#include "BaseRS485.h"
#include "LineMemory.h"
#include "SharedLine.h"

class RS485TTYImpl : public BaseRS485 {
public:
    // Takes ownership of `fd` whether it succeeds or throws.
    // `baudrate` is in kilobits per second (115 means 115200 bit/s).
    RS485TTYImpl(int fd, int baudrate);
    ~RS485TTYImpl() override;

    int transaction(const unsigned char* request, unsigned int length,
                    unsigned char* reply, unsigned int capacity) override;
    std::string protocol() override;
    int readData(unsigned int& tag, unsigned int& frameNumber,
                 unsigned short* samples, unsigned int capacity) override;

    // The line speed constant for a rate in kilobits per second, or 0 when
    // the rate is not one of the four supported ones.
    static speed_t speedFor(int baudrate);

    // A data reply that came after its request's wait had ended and that
    // a later transaction recognised by its header bytes and dropped.
    struct LateAnswer {
        unsigned char request[2];   // the first two bytes of the request it answers
        unsigned int milliseconds;  // from that request to when it was read
    };
    static constexpr unsigned int lateAnswerRecord = 4;

    // A signal reply that came after its request's wait had ended: read in
    // the wait for a quiet line that followed the request left unanswered.
    struct LateSignal {
        unsigned char request[2];   // the first two bytes of that request
        unsigned char code;         // the signal code
        unsigned int milliseconds;  // from that request to when it was read
    };

    // A reply that came where none was due: the second copy of an answer
    // (two modules at one address, a module that answers twice), read
    // behind the reply or before the next request.
    struct Copy {
        unsigned char request[2];   // the first two bytes of the request it answers
        unsigned char code;         // its signal code; 0 for a data reply
    };

    // Tells the link that no reply to an earlier request can still come
    // (the caller emptied the line): the next transaction does not wait
    // for a quiet line first.
    void forgetOutstandingReply();
    // What the links on this device know about its recent requests.
    const LineMemory& lineMemory() const { return line->memory(); }

    termios savedTermios;
    int fd;
    // The device number: links on one device share its original settings
    // and its LineMemory (OpenLines, SharedLine).
    dev_t device = 0;
    // The process that opened the link. A forked child's copy of the link
    // counts as holding the line for the child, but only the opener counts
    // it in and out of this process's registry.
    pid_t opener = 0;
    // The late answers the last transaction recognised and dropped, in the
    // wait for a quiet line before its request or while it waited for its
    // reply, oldest first: how many there were, and the first
    // `lateAnswerRecord` of them. `repeatedAnswerCount` counts the further
    // answers to requests that had been answered (a doubled answer) that it
    // dropped. The trace notes the first four of either kind that came
    // during the reply wait.
    unsigned int lateAnswerCount = 0;
    LateAnswer lateAnswers[lateAnswerRecord] = {};
    unsigned int repeatedAnswerCount = 0;
    // The signal replies the last transaction read in its wait for a quiet
    // line (a signal names no request: each is taken for the answer to the
    // request that was left unanswered), oldest first: how many, and the
    // first `lateAnswerRecord` of them.
    unsigned int lateSignalCount = 0;
    LateSignal lateSignals[lateAnswerRecord] = {};
    // The second copies of answers the last transaction saw (data ones are
    // counted in repeatedAnswerCount too), oldest first.
    unsigned int copyCount = 0;
    Copy copies[lateAnswerRecord] = {};
    // Set by a caller that looks for every module on the bus (a scan): a
    // reply taken soon after a request to an address that has never
    // answered, on a line that has shown no lateness, may be that address's
    // late answer too (doubtfulReply). Off, a silent address costs the calls
    // after it nothing.
    bool searching = false;
    // Whether the last transaction's reply (a signal, or any reply but a
    // data reply with its request's header) came while an earlier
    // request's answer was still due, so that it may have been that answer:
    // `doubted` is then that earlier request, the reply's first byte (its
    // code, for a signal) and how late after the earlier request it came.
    bool doubtfulReply = false;
    LateSignal doubted = {};
    // The header of the last transaction's data reply (the two bytes a
    // module sets to the first two of the request it answers), when it
    // returned one.
    unsigned char replyHeader[2] = {};
    bool replyHasHeader = false;
    // Bytes of a reply frame the last transaction had received when its
    // wait ended without the frame's END (it returned DSC): a reply that
    // broke off or never ended. 0 for silence and for every other result.
    unsigned int unfinishedReply = 0;
    // How often the link found the line's settings changed under it (by
    // another program, or a process that put back what it had found) and
    // put its own back. It looks after each exchange that failed.
    unsigned int settingsRestored = 0;

    // Waits for a quiet line now if an answer to an unanswered request may
    // still come, as the next transaction would, and records what came in
    // lateAnswers, lateSignals and copies (emptied first): for a caller that
    // sends no further request but wants to know what its last one got late.
    // `atLeast`: the quiet to wait for at least after an unanswered request
    // (a scan looks for late answers where the next request would not wait).
    void awaitLateAnswers(LineMemory::Clock::duration atLeast = LineMemory::Clock::duration::zero());

private:
    // Before a request: reads and drops what came since the last reply, and
    // when an answer to an earlier request may still come, waits for a quiet
    // line as the device's memory says, recognising late answers and copies.
    void prepareLine();
    // Where frames were read: in the wait for a quiet line (a signal is the
    // awaited request's), before a request with nothing awaited (a signal is
    // a copy of the last reply), or behind a signal or data reply.
    enum class Seen { Waiting, Pending, BehindSignal, BehindData };
    // Looks at the whole frames in `bytes` (`count` of them, read at
    // `read`; `timed` when the link was waiting as they came): data replies
    // by their header (`own`: the current request's, or null), signals by
    // `seen` and `wait`. Sets `awaited` when the awaited request's reply was
    // among them. Returns how many bytes of an unfinished frame were left at
    // the end, moved to the start.
    std::size_t frames(unsigned char* bytes, std::size_t count, LineMemory::Clock::time_point read, bool timed,
                       Seen seen, const LineMemory::Wait* wait, const unsigned char* own, bool* awaited = nullptr);
    // Behind an adapter that hands on replies at the ticks of its latency
    // timer: waits until just before the next tick, as the device's memory
    // says, looking at what comes meanwhile.
    void waitForTick();
    // Discards input until the line has been quiet for the wait the
    // device's memory asks, and no earlier than it says late answers stop
    // coming (ended early by the awaited answer).
    void awaitQuietLine(LineMemory::Clock::duration atLeast = LineMemory::Clock::duration::zero());
    // Whether a data frame's header marks it as the answer to another
    // recent request than `own` (the current request's first two bytes, or
    // null); if so it is counted in lateAnswers or repeatedAnswerCount, and
    // noted in the trace when `log` is given (a drop while waiting for the
    // reply).
    bool otherAnswer(const unsigned char* header, const unsigned char* own, LineMemory::Clock::time_point read,
                     bool timed, RS485log* log);
    // Records a second copy of an answer to `request` (null: not known),
    // and tells the device's memory that the line shows copies.
    void noteCopy(const unsigned char* request, unsigned char code);
    // Writes the whole frame. A line that takes nothing (its output stopped
    // by flow control switched on under the link) gets the link's settings
    // back and its output restarted; the write never blocks.
    void send(const unsigned char* bytes, std::size_t count);
    // After a failed exchange: puts the link's own settings back when they
    // were changed under it.
    void checkSettings();
    // Empties the records of what came late (lateAnswers, repeated answers,
    // lateSignals, copies) before a wait that fills them.
    void clearLateRecords();
    // True when the line has hung up (the far side went away).
    bool hungUp() const;
    // Throws for the line call that just failed: "Unexpected end of file"
    // when the line has hung up, else as BaseRS485::throwSystemError.
    [[noreturn]] void lineFailed() const;

    std::shared_ptr<SharedLine> line;
    // The settings the link set, and as the kernel reported them back.
    termios own;
    termios applied;
    // The first two bytes of the link's last request: a copy found before
    // the next one answers it.
    unsigned char lastRequest[2] = {};
    bool lastHadHeader = false;
    // Whether that request's reply was anything but its own data reply.
    bool lastSignal = false;
};

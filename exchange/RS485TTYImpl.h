// The serial-terminal link: raw line at 115200, 230400, 460800 or 921600
// baud and the port's low-latency flag set where its driver takes it
// (SerialFlags), one SLIP frame per request, settings and flag restored on
// destruction.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <string>

#include "BaseRS485.h"
#include "LineMemory.h"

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

    // Tells the link that no reply to an earlier request can still come
    // (the caller emptied the line): the next transaction does not wait
    // for a quiet line first.
    void forgetOutstandingReply() { memory->settle(); }
    // What the links on this device know about its recent requests.
    const LineMemory& lineMemory() const { return *memory; }

    termios savedTermios;
    int fd;
    // The device number: links of this process on one device share its
    // original settings and its LineMemory (OpenLines).
    dev_t device = 0;
    // The process that opened the link. A forked child's copy of the link
    // closes its descriptor but leaves the line to the parent.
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
    // Bytes of a reply frame the last transaction had received when its
    // wait ended without the frame's END (it returned DSC): a reply that
    // broke off or never ended. 0 for silence and for every other result.
    unsigned int unfinishedReply = 0;

    // Waits for a quiet line now if an answer to an unanswered request may
    // still come, as the next transaction would, and records what came in
    // lateAnswers and lateSignals (emptied first): for a caller that sends
    // no further request but wants to know what its last one got late.
    void awaitLateAnswers();

private:
    // Discards input until the line has been quiet for one reply wait, and
    // no earlier than the device's memory says late answers stop coming.
    void awaitQuietLine();
    // Whether a data frame's header marks it as the answer to another
    // recent request than `own` (the current request's first two bytes, or
    // null); if so it is counted in lateAnswers or repeatedAnswerCount, and
    // noted in the trace when `log` is given (a drop while waiting for the
    // reply).
    bool otherAnswer(const unsigned char* header, const unsigned char* own, LineMemory::Clock::time_point read,
                     bool timed, RS485log* log);
    // Empties the records of what came late (lateAnswers, repeated answers,
    // lateSignals) before a wait that fills them.
    void clearLateRecords();
    // True when the line has hung up (the far side went away).
    bool hungUp() const;
    // Throws for the line call that just failed: "Unexpected end of file"
    // when the line has hung up, else as BaseRS485::throwSystemError.
    [[noreturn]] void lineFailed() const;

    std::shared_ptr<LineMemory> memory;
};

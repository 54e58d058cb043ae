// The serial-terminal link: raw line at 115200, 230400, 460800 or 921600
// baud, one SLIP frame per request, settings restored on destruction.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>

#include "BaseRS485.h"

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

    termios savedTermios;
    int fd;
    // The device number: links of this process on one device share its
    // original settings (OpenLines).
    dev_t device = 0;
    // The process that opened the link. A forked child's copy of the link
    // closes its descriptor but leaves the line to the parent.
    pid_t opener = 0;
    // A request went out and its reply was not collected (no answer in the
    // wait, or the wait ended by a signal or an error): a late reply may
    // still be on its way.
    bool replyOutstanding = false;

private:
    // Discards input until the line has been quiet for one reply wait.
    void awaitQuietLine();
};

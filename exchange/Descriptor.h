// Owns a file descriptor until release(): closes it on every early exit.
#pragma once

#include <unistd.h>

class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }
    int release() {
        const int owned = fd;
        fd = -1;
        return owned;
    }

private:
    int fd;
};

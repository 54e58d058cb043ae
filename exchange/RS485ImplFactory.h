// Opens a device file and makes a link for it.
#pragma once

#include <string>

#include "BaseRS485.h"

class RS485ImplFactory {
public:
    RS485ImplFactory(const std::string& filename, int baudrate);

    // True when the descriptor is a terminal (tcgetattr succeeds on it).
    static bool is_tty(int fd);

    // Opens the file anew and returns a new link owned by the caller.
    BaseRS485* create() const;

    std::string filename;
    int baudrate;
};

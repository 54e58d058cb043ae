#include "RS485ImplFactory.h"

#include <fcntl.h>
#include <termios.h>

#include <stdexcept>

#include "Descriptor.h"
#include "RS485TTYImpl.h"

RS485ImplFactory::RS485ImplFactory(const std::string& filename, int baudrate)
    : filename(filename), baudrate(baudrate) {}

bool RS485ImplFactory::is_tty(int fd) {
    termios settings;
    return tcgetattr(fd, &settings) == 0;
}

BaseRS485* RS485ImplFactory::create() const {
    // The C library would stop at the first NUL and open another file.
    if (filename.find('\0') != std::string::npos)
        throw std::invalid_argument("embedded null byte");
    // Close-on-exec: programs the caller starts do not inherit the line.
    const int fd = ::open(filename.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        BaseRS485::throwSystemError();
    Descriptor owned(fd);
    if (!is_tty(fd))
        throw std::runtime_error("Device file is neither tty nor legacy rs485 device");
    // The link owns the descriptor from here on, also when it throws.
    return new RS485TTYImpl(owned.release(), baudrate);
}

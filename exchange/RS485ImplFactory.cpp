#include "RS485ImplFactory.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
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
    const int fd = ::open(filename.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        throw BaseRS485::ErrFatal(std::strerror(errno));
    Descriptor owned(fd);
    if (!is_tty(fd))
        throw std::runtime_error("Device file is neither tty nor legacy rs485 device");
    // The link owns the descriptor from here on, also when it throws.
    return new RS485TTYImpl(owned.release(), baudrate);
}

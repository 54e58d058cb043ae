#include "rs485.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "RS485ImplFactory.h"

namespace py = pybind11;

namespace {

// The bytes of a buffer argument, in logical order. A view of wider items
// gives all bytes of every item; a strided view is walked by its strides,
// so the copy never reads outside the view.
std::vector<unsigned char> bytesOf(const py::buffer_info& info) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(info.size * info.itemsize));
    if (!bytes.empty() &&
        PyBuffer_ToContiguous(bytes.data(), info.view(), static_cast<Py_ssize_t>(bytes.size()), 'C') < 0)
        throw py::error_already_set();
    return bytes;
}

py::bytes toBytes(const std::vector<unsigned char>& block) {
    return py::bytes(reinterpret_cast<const char*>(block.data()), block.size());
}

}  // namespace

rs485::rs485(std::string filename, int baudrate)
    : impl(RS485ImplFactory(filename, baudrate).create()) {}

int rs485::askByte(unsigned int address, int command) {
    return impl->askByte(address, static_cast<AByte>(command));
}

int rs485::askWord(unsigned int address, int command) {
    return impl->askWord(address, static_cast<AWord>(command));
}

int rs485::askLong(unsigned int address, int command) {
    return impl->askLong(address, static_cast<ALong>(command));
}

py::bytes rs485::askData(unsigned int address, int command) {
    return toBytes(impl->askData(address, static_cast<AData>(command)));
}

// The buffer's view is held until the result is built.
py::bytes rs485::askRaw(const py::buffer& bytes) {
    const py::buffer_info view = bytes.request();
    return toBytes(impl->askRaw(bytesOf(view)));
}

int rs485::sendSimpleCommand(unsigned int address, int command) {
    return impl->sendSimpleCommand(address, static_cast<SComm>(command));
}

int rs485::sendByteCommand(unsigned int address, int command, int argument) {
    // Low 8 bits, 0 to 255.
    const auto reduced = static_cast<unsigned char>(static_cast<std::uint32_t>(argument) & 0xFF);
    return impl->sendByteCommand(address, static_cast<SByte>(command), static_cast<char>(reduced));
}

int rs485::sendWordCommand(unsigned int address, int command, int argument) {
    // Low 16 bits, as a two's-complement 16-bit value.
    const auto reduced = static_cast<std::uint16_t>(static_cast<std::uint32_t>(argument) & 0xFFFF);
    return impl->sendWordCommand(address, static_cast<SWord>(command), static_cast<short>(reduced));
}

int rs485::sendData(unsigned int address, const py::buffer& bytes) {
    const py::buffer_info view = bytes.request();
    const std::vector<unsigned char> block = bytesOf(view);
    // The count travels as an int; a block too large for one is refused
    // with the same text the data limit gives.
    if (block.size() > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("sendData count of " + std::to_string(block.size()) +
                                " exceeds the 126-byte data limit");
    return impl->sendData(address, static_cast<SData>(block.size()), block);
}

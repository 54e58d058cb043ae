#include "rs485.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "RS485ImplFactory.h"

namespace py = pybind11;

namespace {

// The byte length of a buffer argument: every byte of every item.
std::size_t byteLength(const py::buffer_info& info) {
    return static_cast<std::size_t>(info.size) * static_cast<std::size_t>(info.itemsize);
}

// The bytes of a buffer argument, in logical order. A view of wider items
// gives all bytes of every item; a strided view is walked by its strides,
// so the copy never reads outside the view.
std::vector<unsigned char> bytesOf(const py::buffer_info& info) {
    std::vector<unsigned char> bytes(byteLength(info));
    if (!bytes.empty() &&
        PyBuffer_ToContiguous(bytes.data(), info.view(), static_cast<Py_ssize_t>(bytes.size()), 'C') < 0)
        throw py::error_already_set();
    return bytes;
}

py::bytes toBytes(const std::vector<unsigned char>& block) {
    return py::bytes(reinterpret_cast<const char*>(block.data()), block.size());
}

}  // namespace

rs485::rs485(std::string filename, Rate baudrate)
    : impl(RS485ImplFactory(filename, baudrate).create()) {}

void* rs485::operator new(std::size_t size) {
    void* object = ::operator new(size);
    std::memset(object, 0, size);
    return object;
}

void rs485::operator delete(void* object) noexcept { ::operator delete(object); }

BaseRS485& rs485::link() {
    if (!impl)
        throw py::type_error("RS485.__init__() was not called on this object");
    return *impl;
}

int rs485::askByte(Address address, Int command) {
    return link().askByte(address, static_cast<AByte>(command.value));
}

int rs485::askWord(Address address, Int command) {
    return link().askWord(address, static_cast<AWord>(command.value));
}

int rs485::askLong(Address address, Int command) {
    return link().askLong(address, static_cast<ALong>(command.value));
}

py::bytes rs485::askData(Address address, Int command) {
    return toBytes(link().askData(address, static_cast<AData>(command.value)));
}

// The buffer's view is held until the result is built. Its size is checked
// before anything is copied.
py::bytes rs485::askRaw(const py::buffer& bytes) {
    BaseRS485& line = link();
    const py::buffer_info view = bytes.request();
    BaseRS485::checkRawLength(byteLength(view));
    return toBytes(line.askRaw(bytesOf(view)));
}

int rs485::sendSimpleCommand(Address address, Int command) {
    return link().sendSimpleCommand(address, static_cast<SComm>(command.value));
}

int rs485::sendByteCommand(Address address, Int command, Int argument) {
    // Low 8 bits, 0 to 255.
    const auto reduced = static_cast<unsigned char>(static_cast<std::uint32_t>(argument.value) & 0xFF);
    return link().sendByteCommand(address, static_cast<SByte>(command.value), static_cast<char>(reduced));
}

int rs485::sendWordCommand(Address address, Int command, Int argument) {
    // Low 16 bits, as a two's-complement 16-bit value.
    const auto reduced = static_cast<std::uint16_t>(static_cast<std::uint32_t>(argument.value) & 0xFFFF);
    return link().sendWordCommand(address, static_cast<SWord>(command.value), static_cast<short>(reduced));
}

int rs485::sendData(Address address, const py::buffer& bytes) {
    BaseRS485& line = link();
    const py::buffer_info view = bytes.request();
    const std::size_t count = byteLength(view);
    BaseRS485::checkDataCount(static_cast<long long>(std::min<std::size_t>(count, LLONG_MAX)));
    const std::vector<unsigned char> block = bytesOf(view);
    return line.sendData(address, static_cast<SData>(count), block);
}

// The native class behind riraro.RS485: owns one link and forwards each
// method to the device command of the same name.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>

#include "BaseRS485.h"
#include "index_arg.h"

// The methods take any integer modulo their width; the rate must fit an int.
using Address = WrappedArg<unsigned int>;
using Int = WrappedArg<int>;
using Rate = IndexArg<int>;

class rs485 {
public:
    rs485(std::string filename, Rate baudrate);

    int askByte(Address address, Int command);
    int askWord(Address address, Int command);
    int askLong(Address address, Int command);
    pybind11::bytes askData(Address address, Int command);
    pybind11::bytes askRaw(const pybind11::buffer& bytes);
    int sendSimpleCommand(Address address, Int command);
    int sendByteCommand(Address address, Int command, Int argument);
    int sendWordCommand(Address address, Int command, Int argument);
    int sendData(Address address, const pybind11::buffer& bytes);

    // The binding hands the methods of an instance whose __init__ never ran
    // (RS485.__new__(RS485)) storage that it allocates with this operator
    // and never constructs. Zeroed, that storage reads as an object without
    // a link, which every method refuses.
    static void* operator new(std::size_t size);
    static void operator delete(void* object) noexcept;

    static const char* const docstring;
    static const char* const init_docstring;
    static const char* const askByte_docstring;
    static const char* const askWord_docstring;
    static const char* const askLong_docstring;
    static const char* const askData_docstring;
    static const char* const askRaw_docstring;
    static const char* const sendSimpleCommand_docstring;
    static const char* const sendByteCommand_docstring;
    static const char* const sendWordCommand_docstring;
    static const char* const sendData_docstring;

private:
    // The link, or TypeError for an object whose __init__ never ran.
    BaseRS485& link();

    std::unique_ptr<BaseRS485> impl;
};

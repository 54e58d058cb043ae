// The native class behind riraro.RS485: owns one link and forwards each
// method to the device command of the same name.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "BaseRS485.h"

class rs485 {
public:
    rs485(std::string filename, int baudrate);

    int askByte(unsigned int address, int command);
    int askWord(unsigned int address, int command);
    int askLong(unsigned int address, int command);
    pybind11::bytes askData(unsigned int address, int command);
    pybind11::bytes askRaw(const pybind11::buffer& bytes);
    int sendSimpleCommand(unsigned int address, int command);
    int sendByteCommand(unsigned int address, int command, int argument);
    int sendWordCommand(unsigned int address, int command, int argument);
    int sendData(unsigned int address, const pybind11::buffer& bytes);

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
    std::unique_ptr<BaseRS485> impl;
};

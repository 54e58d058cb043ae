// The riraro extension module: the exception types, the RS485 class and its
// result constants.
#include <pybind11/pybind11.h>

#include "BaseRS485.h"
#include "init_once.h"
#include "rs485.h"

namespace py = pybind11;

namespace {

PyObject* errFatal = nullptr;  // riraro.ErrFatal, alive as long as the process

// A wait that a signal interrupted: the interpreter runs the handlers of the
// signals that arrived, and a handler that raises (KeyboardInterrupt for
// Ctrl-C) ends the call with its own exception. After a harmless signal the
// call ends with ErrFatal and the system's text.
void translateInterrupted(std::exception_ptr pending) {
    try {
        std::rethrow_exception(pending);
    } catch (const BaseRS485::ErrInterrupted& interrupted) {
        if (PyErr_CheckSignals() == 0)
            PyErr_SetString(errFatal, interrupted.what());
    }
}

}  // namespace

PYBIND11_MODULE(riraro, m) {
    errFatal = py::register_exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError).ptr();
    py::register_exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError);
    // Tried before the three above.
    py::register_exception_translator(translateInterrupted);

    py::class_<rs485> cls(m, "RS485", rs485::docstring);
    cls.def(py::init<std::string, Rate>(), py::arg("filename"), py::arg("baudrate"),
            rs485::init_docstring)
        .def("askByte", &rs485::askByte, py::arg("address"), py::arg("command"),
             rs485::askByte_docstring)
        .def("askWord", &rs485::askWord, py::arg("address"), py::arg("command"),
             rs485::askWord_docstring)
        .def("askLong", &rs485::askLong, py::arg("address"), py::arg("command"),
             rs485::askLong_docstring)
        .def("askData", &rs485::askData, py::arg("address"), py::arg("command"),
             rs485::askData_docstring)
        .def("askRaw", &rs485::askRaw, py::arg("bytes"), rs485::askRaw_docstring)
        .def("sendSimpleCommand", &rs485::sendSimpleCommand, py::arg("address"),
             py::arg("command"), rs485::sendSimpleCommand_docstring)
        .def("sendByteCommand", &rs485::sendByteCommand, py::arg("address"), py::arg("command"),
             py::arg("argument"), rs485::sendByteCommand_docstring)
        .def("sendWordCommand", &rs485::sendWordCommand, py::arg("address"), py::arg("command"),
             py::arg("argument"), rs485::sendWordCommand_docstring)
        .def("sendData", &rs485::sendData, py::arg("address"), py::arg("bytes"),
             rs485::sendData_docstring);

    refuseRepeatedInit(cls);

    cls.attr("DONE") = 0;
    cls.attr("BUSY") = 1;
    cls.attr("NONE") = 2;
}

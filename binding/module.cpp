// The riraro extension module: the exception types, the RS485 class and its
// result constants.
#include <pybind11/pybind11.h>

#include "BaseRS485.h"
#include "rs485.h"

namespace py = pybind11;

PYBIND11_MODULE(riraro, m) {
    py::register_exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError);

    py::class_<rs485> cls(m, "RS485", rs485::docstring);
    cls.def(py::init<std::string, int>(), py::arg("filename"), py::arg("baudrate"),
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

    cls.attr("DONE") = 0;
    cls.attr("BUSY") = 1;
    cls.attr("NONE") = 2;
}

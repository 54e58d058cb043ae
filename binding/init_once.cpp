#include "init_once.h"

#include <string>

namespace py = pybind11;

namespace {

// The documentation of the constructor as the binding made it, which the
// guard shows as its own.
std::string constructorDoc;

// Called as __init__(self, *args, **kwargs), with `constructor` (the binding's
// own __init__) as the function's bound object: the class owns both.
PyObject* initOnce(PyObject* constructor, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 0) {
        const auto* type = py::detail::get_type_info(typeid(rs485));
        PyObject* self = PyTuple_GET_ITEM(args, 0);
        if (PyObject_TypeCheck(self, type->type) != 0 &&
            reinterpret_cast<py::detail::instance*>(self)
                ->get_value_and_holder(type, false)
                .holder_constructed()) {
            PyErr_SetString(PyExc_TypeError,
                            "RS485.__init__() was already called on this object; "
                            "make a new RS485 object to open the device again");
            return nullptr;
        }
    }
    // Anything else, a missing or foreign self included, is the
    // constructor's to judge.
    return PyObject_Call(constructor, args, kwargs);
}

PyMethodDef initDef = {
    "__init__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&initOnce)),
    METH_VARARGS | METH_KEYWORDS,
    nullptr,
};

}  // namespace

void refuseRepeatedInit(py::class_<rs485>& cls) {
    const py::object constructor = cls.attr("__dict__")["__init__"];
    constructorDoc = py::str(constructor.attr("__doc__"));
    initDef.ml_doc = constructorDoc.c_str();
    const py::object function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&initDef, constructor.ptr(), nullptr));
    if (!function)
        throw py::error_already_set();
    // Bound like the class's other methods.
    const py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method)
        throw py::error_already_set();
    cls.attr("__init__") = method;
}

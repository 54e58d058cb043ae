#include "init_once.h"

#include <string>

#include "rs485.h"

namespace py = pybind11;

namespace {

// The constructor as the binding made it, and its documentation; both live
// as long as the process, like the class.
PyObject* constructor = nullptr;
std::string constructorDoc;

PyObject* initOnce(PyObject* self, PyObject* args, PyObject* kwargs) {
    const auto* type = py::detail::get_type_info(typeid(rs485));
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (instance->get_value_and_holder(type, false).holder_constructed()) {
        PyErr_SetString(PyExc_TypeError,
                        "RS485.__init__() was already called on this object; "
                        "make a new RS485 object to open the device again");
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    PyObject* call = PyTuple_New(count + 1);
    if (call == nullptr)
        return nullptr;
    Py_INCREF(self);
    PyTuple_SET_ITEM(call, 0, self);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(call, i + 1, item);
    }
    PyObject* result = PyObject_Call(constructor, call, kwargs);
    Py_DECREF(call);
    return result;
}

PyMethodDef initDef = {
    "__init__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&initOnce)),
    METH_VARARGS | METH_KEYWORDS,
    nullptr,
};

}  // namespace

void refuseRepeatedInit(py::class_<rs485>& cls) {
    const py::object made = cls.attr("__dict__")["__init__"];
    constructorDoc = py::str(made.attr("__doc__"));
    initDef.ml_doc = constructorDoc.c_str();
    constructor = made.inc_ref().ptr();
    const py::object guard = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &initDef));
    if (!guard)
        throw py::error_already_set();
    cls.attr("__init__") = guard;
}

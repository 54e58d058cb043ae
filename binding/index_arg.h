// Integer arguments as scripts pass them: an int, or an object that converts
// to one through __index__, within the range of the native type. Nothing
// converts through __int__ (a Decimal or a Fraction would be truncated) or
// from a float. An exception raised inside __index__ reaches the caller as
// itself; a value that does not convert gives the binding's usual TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <limits>

template <typename T>
struct IndexArg {
    T value;
    operator T() const { return value; }
};

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<IndexArg<T>> {
    PYBIND11_TYPE_CASTER(IndexArg<T>, const_name("int"));

    bool load(handle source, bool /*convert*/) {
        if (!source || !PyIndex_Check(source.ptr()))
            return false;
        const object number = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
        if (!number)
            throw error_already_set();
        int overflow = 0;
        const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow != 0 || (result == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (result < static_cast<long long>(std::numeric_limits<T>::min()) ||
            result > static_cast<long long>(std::numeric_limits<T>::max()))
            return false;
        value.value = static_cast<T>(result);
        return true;
    }

    static handle cast(IndexArg<T> source, return_value_policy, handle) {
        return PyLong_FromLongLong(static_cast<long long>(source.value));
    }
};

}  // namespace detail
}  // namespace pybind11

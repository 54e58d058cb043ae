// Integer arguments as scripts pass them: an int, or an object that converts
// to one through __index__. Nothing converts through __int__ (a Decimal or a
// Fraction would be truncated) or from a float. An exception raised inside
// __index__ reaches the caller as itself; a value that does not convert
// gives the binding's usual TypeError.
//
// IndexArg takes integers within the range of the native type (the rate);
// WrappedArg takes any integer modulo 2 to the native type's width (the
// methods' addresses, command ids and arguments, whose bytes the methods
// take in turn), so no integer is refused for its size.
#pragma once

#include <pybind11/pybind11.h>

#include <limits>
#include <type_traits>

template <typename T>
struct IndexArg {
    T value;
    operator T() const { return value; }
};

template <typename T>
struct WrappedArg {
    T value;
    operator T() const { return value; }
};

namespace pybind11 {
namespace detail {

// The int an argument stands for, or a null object where it is no integer.
inline object asIndex(handle source) {
    if (!source || !PyIndex_Check(source.ptr()))
        return object();
    object number = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
    if (!number)
        throw error_already_set();
    return number;
}

template <typename T>
struct type_caster<IndexArg<T>> {
    PYBIND11_TYPE_CASTER(IndexArg<T>, const_name("int"));

    bool load(handle source, bool /*convert*/) {
        const object number = asIndex(source);
        if (!number)
            return false;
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

template <typename T>
struct type_caster<WrappedArg<T>> {
    PYBIND11_TYPE_CASTER(WrappedArg<T>, const_name("int"));

    bool load(handle source, bool /*convert*/) {
        const object number = asIndex(source);
        if (!number)
            return false;
        // The integer modulo 2**64, negative ones too, then modulo the
        // native type's width.
        const unsigned long long bits = PyLong_AsUnsignedLongLongMask(number.ptr());
        if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())
            throw error_already_set();
        value.value = static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
        return true;
    }

    static handle cast(WrappedArg<T> source, return_value_policy, handle) {
        return PyLong_FromLongLong(static_cast<long long>(source.value));
    }
};

}  // namespace detail
}  // namespace pybind11

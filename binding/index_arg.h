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

// What becomes of an integer beyond the native type.
enum class Beyond { Refused, Wrapped };

template <typename T, Beyond beyond>
struct IntArg {
    T value;
    operator T() const { return value; }
};

template <typename T>
using IndexArg = IntArg<T, Beyond::Refused>;
template <typename T>
using WrappedArg = IntArg<T, Beyond::Wrapped>;

namespace pybind11 {
namespace detail {

template <typename T, Beyond beyond>
struct type_caster<IntArg<T, beyond>> {
    using Arg = IntArg<T, beyond>;
    PYBIND11_TYPE_CASTER(Arg, const_name("int"));

    bool load(handle source, bool /*convert*/) {
        if (!source || !PyIndex_Check(source.ptr()))
            return false;
        const object number = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
        if (!number)
            throw error_already_set();
        if constexpr (beyond == Beyond::Wrapped) {
            // The integer modulo 2**64, negative ones too, then modulo the
            // native type's width.
            const unsigned long long bits = PyLong_AsUnsignedLongLongMask(number.ptr());
            if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())
                throw error_already_set();
            value.value = static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
            return true;
        } else {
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
    }

    static handle cast(Arg source, return_value_policy, handle) {
        return PyLong_FromLongLong(static_cast<long long>(source.value));
    }
};

}  // namespace detail
}  // namespace pybind11

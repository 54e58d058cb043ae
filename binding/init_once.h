// RS485.__init__ on an object that is already open raises TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include "rs485.h"

// Puts a guard in front of the class's __init__: the binding itself would
// let a second call return None without doing anything, leaving a script
// that meant to reopen the device with the old link. Must run after
// __init__ is defined.
void refuseRepeatedInit(pybind11::class_<rs485>& cls);

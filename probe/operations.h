// The operations that take the working rate: one exchange with a module,
// a scan of the bus, streamed frames.
#pragma once

#include "BaseRS485.h"
#include "arguments.h"
#include "words.h"

namespace probe {

struct Operation {
    const char* name;
    Form form;
    Takes takes;  // anything but Nothing: one exchange, whose trace is printed
    int (*run)(BaseRS485& link, const Operands& o);
};

extern const Operation operations[];
extern const unsigned int operationCount;

// The operation of that name, or null.
const Operation* findOperation(const std::string& name);

// One exchange: its result (a value, DONE or BUSY, or the signal it ended
// with), the trace, and what the trace leaves unsaid. Returns the status.
int exchange(const Operation& operation, BaseRS485& line, const Operands& o);

// Prints streamed frames until stopRequested.
int stream(BaseRS485& link, const Operands& o);

}  // namespace probe

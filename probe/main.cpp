// riraro-probe: one exchange, a scan of the bus or a streamed-frame reader
// from the command line, for checking a real adapter and its modules; the
// doctor's checks of the port; the kernel's RS-485 mode of the port.
//
//   riraro-probe DEVICE RATE ask-byte ADDRESS COMMAND
//   riraro-probe DEVICE RATE scan COMMAND
//   riraro-probe DEVICE doctor [--bus]
//   riraro-probe DEVICE rs485 on --delay-after 1
//
// See usage() for every operation. Exit status: 0 a value or DONE/BUSY,
// 1 the module answered with a signal, not at all or with a reply the
// library cannot use (a scan: no address answered, or it was interrupted;
// the doctor: something is wrong, or its scan was interrupted; rs485 on or
// off: the port has no RS-485 mode), 2 a usage error, 3 the device could
// not be opened or the line failed.
#include <climits>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RS485ImplFactory.h"
#include "RS485TTYImpl.h"
#include "arguments.h"
#include "doctor.h"
#include "operations.h"
#include "rs485command.h"
#include "stop.h"

using namespace probe;

namespace {

int usage() {
    std::printf("usage: %s DEVICE RATE OPERATION [OPERANDS]\n"
                "       %s DEVICE doctor [--bus [--rate RATE] [--command ID]]\n"
                "       %s DEVICE rs485 [on|off] [FLAGS]\n"
                "\n"
                "Runs one exchange with a module on an RS-485 bus and prints the result, the\n"
                "trace of the exchange and the meaning of a signal code; scans the bus; or\n"
                "prints streamed data frames. doctor checks the port; rs485 shows or sets the\n"
                "kernel's RS-485 mode of the port.\n"
                "\n"
                "  DEVICE   the serial device, e.g. /dev/ttyUSB0 or /dev/serial/by-id/...\n"
                "  RATE     the working rate in kbit/s: 115, 230, 460 or 921 (not 115200)\n"
                "\n"
                "operations (numbers in decimal, 010 is ten, or 0x hex, 0o octal, 0b binary;\n"
                "HEXBYTES are pairs of hex digits, 05 10 or 0510, with or without 0x):\n",
                program, program, program);
    for (unsigned int i = 0; i < operationCount; ++i)
        std::printf("  %-10s %s\n", operations[i].name, formText(operations[i].form));
    std::printf("\n"
                "An exchange prints its result and its trace, and where the trace shows only\n"
                "DSC, EER or no payload, a line that says what happened. scan asks every\n"
                "address from 0 to 255 with COMMAND and lists each one that answers (a value\n"
                "or any signal code, in time or after the wait); Ctrl-C ends it with a\n"
                "summary of the addresses asked. stream prints frames until Ctrl-C.\n"
                "\n"
                "doctor prints one line per check: the path and its driver, permission, other\n"
                "processes holding the device, the kernel's console, the USB adapter's\n"
                "latency timer, the kernel's RS-485 mode; with --bus also a scan (RATE 115\n"
                "and COMMAND 1 unless given) that looks for late answers, an echo and NAKs\n"
                "(and the rate the modules answer at). Each line says ok, FAULT or note, and\n"
                "for a fault how to fix it; without --bus the bus line says it was not checked.\n"
                "\n"
                "rs485 with no word prints the mode; on sets it with RTS high while sending\n"
                "(--rts-after-send: high after instead), --delay-before MS, --delay-after MS\n"
                "and --rx-during-tx; off turns it off. The mode is read back and printed,\n"
                "and stays with the port for every program that opens it later.\n"
                "\n"
                "exit status: 0 a value, DONE or BUSY; 1 a signal code or no answer (for\n"
                "scan: no address answered, or Ctrl-C; for doctor: something is wrong, or\n"
                "Ctrl-C; for rs485 on or off: the port has no RS-485 mode); 2 a usage error;\n"
                "3 the device could not be opened or the line failed.\n"
                "\n"
                "%s --version prints the version.\n",
                program);
    return exitValue;
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n%s --help shows the usage\n", program, what.c_str(), program);
    return exitUsage;
}

// DEVICE RATE OPERATION [OPERANDS]
int rated(const std::vector<std::string>& args) {
    const std::string& device = args[0];
    const Operation* operation = findOperation(args[2]);
    if (operation == nullptr)
        return usageError("unknown operation \"" + args[2] + "\"");
    Operands parsed;
    long rate = 0;
    try {
        // Any rate the library does not take is the caller's mistake.
        if (!parseNumber(args[1], rate) || rate < INT_MIN || rate > INT_MAX ||
            RS485TTYImpl::speedFor(static_cast<int>(rate)) == 0)
            throw UsageError("RATE is in kbit/s: 115, 230, 460 or 921 (115 means 115200 baud; a rate near one "
                             "of them is taken as it), not " + args[1]);
        parsed = parse(operation->form, {args.begin() + 3, args.end()});
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return exitUsage;
    }
    stopOnSignals();
    std::unique_ptr<BaseRS485> link;
    try {
        link.reset(RS485ImplFactory(device, static_cast<int>(rate)).create());
        if (operation->takes == Takes::Nothing)
            return operation->run(*link, parsed);
        return exchange(*operation, *link, parsed);
    } catch (const std::length_error& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return exitUsage;
    } catch (const BaseRS485::ErrInterrupted&) {
        std::fprintf(stderr, "%s: %s: interrupted\n", program, device.c_str());
        return exitSignal;
    } catch (const std::exception& e) {
        // Opening, set-up and line failures carry no path of their own.
        std::fprintf(stderr, "%s: %s: %s\n", program, device.c_str(), e.what());
        return exitDevice;
    }
}

// The operations that take no rate: name, and what runs it.
struct Unrated {
    const char* name;
    int (*run)(const std::string& device, const std::vector<std::string>& words);
};
const Unrated unrated[] = {{"doctor", doctor}, {"rs485", rs485}};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help"))
        return usage();
    if (!args.empty() && args[0] == "--version") {
        std::printf("%s %s\n", program, RIRARO_VERSION);
        return exitValue;
    }
    if (!args.empty() && args[0].size() > 1 && args[0][0] == '-')
        return usageError("unknown option " + args[0]);
    if (!args.empty() && args[0].empty()) {
        std::fprintf(stderr, "%s: DEVICE is empty: give the serial device, e.g. /dev/ttyUSB0\n", program);
        return exitUsage;
    }
    for (const Unrated& operation : unrated)
        if (args.size() >= 2 && args[1] == operation.name) {
            try {
                return operation.run(args[0], {args.begin() + 2, args.end()});
            } catch (const UsageError& e) {
                std::fprintf(stderr, "%s: %s\n", program, e.what());
                return exitUsage;
            }
        }
    if (args.size() < 3)
        return usageError("expected DEVICE RATE OPERATION [OPERANDS], DEVICE doctor or DEVICE rs485");
    return rated(args);
}

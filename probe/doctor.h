// riraro-probe DEVICE doctor: the checks of a first day on a serial bus,
// one line each, what was found, whether it is a fault, and the fix.
#pragma once

#include <string>
#include <vector>

namespace probe {

// `words`: what follows "doctor" on the command line. Returns the exit
// status: 0 nothing wrong, 1 something is, 2 usage, 3 the device cannot be opened.
int doctor(const std::string& device, const std::vector<std::string>& words);

// The same, reading /dev, /sys, /proc and /etc under `root` (a test's made
// tree) instead of the running system's.
int doctor(const std::string& root, const std::string& device, const std::vector<std::string>& words);

}  // namespace probe

// riraro-probe DEVICE rs485 [on|off] [flags]: the kernel's RS-485 mode of
// the port printed, or set and read back. It stays with the port.
#pragma once

#include <string>
#include <vector>

namespace probe {

int rs485(const std::string& device, const std::vector<std::string>& words);

}  // namespace probe

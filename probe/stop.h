// Ctrl-C (and SIGTERM) end a scan or a stream between exchanges, so the
// line settings are put back.
#pragma once

#include <csignal>

namespace probe {

extern volatile std::sig_atomic_t stopRequested;

// Installs the handlers that set stopRequested.
void stopOnSignals();

}  // namespace probe

/*
 * SIGINT and SIGTERM only set a flag here; without SA_RESTART, a blocking call they interrupt can
 * fail with EINTR.
 */
#include "stop.h"

namespace probe {

volatile std::sig_atomic_t stopRequested = 0;

namespace {
void requestStop(int) { stopRequested = 1; }
}  // namespace

void stopOnSignals() {
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
}

}  // namespace probe

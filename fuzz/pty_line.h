// A pseudo-terminal pair for the fuzz targets: the link works on the slave
// side, the target plays the module on the master side. Bytes written to
// the master are waited for until the slave's input queue holds them, so
// what a read on the link returns does not depend on scheduling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "RS485TTYImpl.h"

class PtyLine {
public:
    PtyLine();
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    RS485TTYImpl& link() { return *link_; }
    int slaveFd() const { return link_->fd; }

    // Bytes waiting in the link's input queue.
    std::size_t pending() const;
    // Writes the bytes to the master and waits until the link can read them.
    void deliver(const std::uint8_t* data, std::size_t size);
    void deliver(const std::vector<std::uint8_t>& bytes) { deliver(bytes.data(), bytes.size()); }
    // Drops everything the link wrote (request frames) and everything still
    // waiting for the link, so the next input starts from an empty line.
    void clear();

private:
    int master = -1;
    std::unique_ptr<RS485TTYImpl> link_;
};

// What the system says about a serial device, read from /dev, /sys, /proc
// and /etc under `root` ("" for the running system; a test passes a tree of
// its own). Only reads: nothing here runs a command or writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace probe {

struct DeviceFacts {
    std::string byId;          // its /dev/serial/by-id name, or empty
    std::string driver;        // the kernel driver serving it, or empty
    bool usb = false;          // the driver's device sits on a USB bus
    std::string port;          // the sysfs name of its port device (ttyUSB0), or empty
    int latencyTimer = -1;     // ms, -1 where the driver has no latency timer
    std::string name;          // the kernel's name of the terminal (ttyS0), or empty
};

// `device`: the character device number of the terminal (st_rdev).
DeviceFacts readDevice(const std::string& root, dev_t device);

// A process that has the device open.
struct Holder {
    pid_t pid;
    std::string name;  // its command name (comm)
    bool farSide;      // it holds the master of this pseudo-terminal too: the line's other end
};

struct Holders {
    std::vector<Holder> found;
    int unreadable = 0;  // processes whose descriptors this user may not look at
};

// Every process but `self` with a descriptor on `device`, and for a
// pseudo-terminal the far side, a process with a descriptor on its master
// (`ptyIndex`, the pty number; -1: none), whether or not it holds the device.
// A process that ends while it is looked at is neither a holder nor counted
// as unreadable.
Holders readHolders(const std::string& root, dev_t device, int ptyIndex, pid_t self);

// Whether the terminal is the kernel's console: one the kernel writes its
// messages to now (/proc/consoles), or one the kernel command line names
// (console=ttyS0,115200 in /proc/cmdline).
struct ConsoleFacts {
    bool now = false;          // /proc/consoles lists the device
    bool commandLine = false;  // /proc/cmdline has console=NAME
};

// `name`: the kernel's name of the terminal (DeviceFacts::name).
ConsoleFacts readConsole(const std::string& root, dev_t device, const std::string& name);

// The group that owns a device and the user's place in it.
struct GroupFacts {
    std::string group;  // its name, or the number where /etc/group has none
    std::string user;   // the user's name, or the number
    bool member = false;  // /etc/group (or the user's primary group) lists the user
    bool active = false;  // this process has the group now
};

GroupFacts readGroup(const std::string& root, gid_t group, uid_t user, const std::vector<gid_t>& active);

}  // namespace probe

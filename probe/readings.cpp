/*
 * Gathers facts about one serial device from the text files and links under `/dev`, `/sys`,
 * `/proc` and `/etc`, and judges none of them. Each public function stands alone: it puts `root`
 * before the paths it opens, fills a fresh result and returns it, with no state shared between
 * calls. The device is identified by its `dev_t` number rather than its path, so links to it count
 * as the device itself. A file that cannot be read raises no error; the facts it would have
 * supplied keep their earlier values.
 */
#include "readings.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace probe {
namespace {

// A directory listing; empty where the directory cannot be read, with
// `error` the reason (0 when it was read).
std::vector<std::string> entries(const std::string& path, int& error) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    // `errno` is copied at once, before a later library call can overwrite it.
    error = dir != nullptr ? 0 : errno;
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir.get()))
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    // `readdir` promises no order; sorting makes the first match in by-id and the order of holders
    // repeatable. The order is textual, so "10" comes before "9".
    std::sort(names.begin(), names.end());
    return names;
}

// A missing file and an empty first line both give an empty string, so callers cannot tell them
// apart.
std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// `realpath` with a null buffer allocates its result with `malloc`, hence `free` as the deleter. A
// path that does not resolve gives an empty string.
std::string realPath(const std::string& path) {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string linkName(const std::string& link) {
    const std::string target = realPath(link);
    return target.empty() ? std::string() : target.substr(target.rfind('/') + 1);
}

// `stat` follows links, so this works on by-id names and on `/proc/PID/fd` entries alike.
// `st_rdev` is the number of the device the node stands for; `st_dev` would be that of the
// filesystem holding it.
bool isDevice(const std::string& path, dev_t device) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device;
}

// The pty number a /dev/ptmx descriptor serves, from its fdinfo; -1 if none.
int ptyOf(const std::string& fdinfo) {
    std::ifstream file(fdinfo);
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("tty-index:", 0) == 0)
            return std::atoi(line.c_str() + 10);
    return -1;
}

// name:password:id:members lines of /etc/group or /etc/passwd.
std::vector<std::vector<std::string>> table(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, ':'))
            fields.push_back(field);
        // Callers index `row[2]` unchecked and rely on this filter. A trailing empty field is not
        // stored: "dialout:x:20:" gives three fields, so a fourth must be tested for before use.
        if (fields.size() >= 3)
            rows.push_back(fields);
    }
    return rows;
}

}  // namespace

DeviceFacts readDevice(const std::string& root, dev_t device) {
    DeviceFacts facts;
    int error = 0;
    for (const std::string& name : entries(root + "/dev/serial/by-id", error))
        if (isDevice(root + "/dev/serial/by-id/" + name, device)) {
            facts.byId = "/dev/serial/by-id/" + name;
            break;
        }

    // For device 4:64 this is `/sys/dev/char/4:64` under `root`.
    const std::string tty = root + "/sys/dev/char/" + std::to_string(major(device)) + ":" +
                            std::to_string(minor(device));
    std::ifstream uevent(tty + "/uevent");
    for (std::string line; std::getline(uevent, line);)
        if (line.rfind("DEVNAME=", 0) == 0)
            facts.name = line.substr(8);
    std::string at = realPath(tty + "/device");
    if (at.empty())
        return facts;  // no device behind it: a pseudo-terminal or a virtual console
    facts.port = at.substr(at.rfind('/') + 1);
    const std::string timer = firstLine(at + "/latency_timer");
    if (!timer.empty())
        facts.latencyTimer = std::atoi(timer.c_str());
    // The driver: of the port's device, or of a parent where the port is
    // the serial core's own (the serial-base bus) or has none.
    const std::string top = realPath(root + "/sys/devices");
    // Climbs one directory per round, `continue` included, and stops below `/sys/devices`. On a
    // match `at` stays at the directory that has the driver, and the USB test after the loop
    // searches that path.
    for (; !at.empty() && at != top && at.size() > top.size(); at = at.substr(0, at.rfind('/'))) {
        const std::string driver = linkName(at + "/driver");
        if (driver.empty() || linkName(at + "/subsystem") == "serial-base")
            continue;
        facts.driver = driver;
        break;
    }
    facts.usb = at.find("/usb") != std::string::npos;
    return facts;
}

Holders readHolders(const std::string& root, dev_t device, int ptyIndex, pid_t self) {
    Holders holders;
    int error = 0;
    for (const std::string& pid : entries(root + "/proc", error)) {
        // Only all-digit names in `/proc` are processes; the caller's own, `self`, is left out.
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::atoi(pid.c_str()) == self)
            continue;
        const std::string process = root + "/proc/" + pid;
        const std::vector<std::string> fds = entries(process + "/fd", error);
        // Only a refusal is a process left out; any other failure is one
        // that ended between the listing and the look (its directory gone).
        if (error == EACCES || error == EPERM)
            ++holders.unreadable;
        if (error != 0)
            continue;
        // Both flags gather over all descriptors, so a process is listed once however often it has
        // the device open.
        bool holds = false, master = false;
        for (const std::string& fd : fds) {
            const std::string link = process + "/fd/" + fd;
            if (isDevice(link, device))
                holds = true;
            else if (ptyIndex >= 0 && linkName(link) == "ptmx" && ptyOf(process + "/fdinfo/" + fd) == ptyIndex)
                master = true;
        }
        // The far side need not keep the device open itself: an emulator
        // holds only the master.
        if (holds || master)
            holders.found.push_back({static_cast<pid_t>(std::atoi(pid.c_str())), firstLine(process + "/comm"),
                                     master});
    }
    return holders;
}

ConsoleFacts readConsole(const std::string& root, dev_t device, const std::string& name) {
    ConsoleFacts facts;
    // Lines such as "ttyS0                -W- (EC p a)    4:64": the device
    // number is the last word.
    const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::ifstream consoles(root + "/proc/consoles");
    for (std::string line; std::getline(consoles, line);) {
        std::stringstream split(line);
        std::string word, last;
        while (split >> word)
            last = word;
        facts.now = facts.now || last == number;
    }
    std::stringstream words(firstLine(root + "/proc/cmdline"));
    // An empty `name` skips the loop, since a bare "console=" would otherwise match it.
    for (std::string word; words >> word && !name.empty();) {
        if (word.rfind("console=", 0) != 0)
            continue;
        // "console=ttyS0,115200n8" becomes "ttyS0,115200n8", then "ttyS0" once the options are cut
        // at the comma.
        std::string named = word.substr(8);
        named = named.substr(0, named.find(','));
        if (named.rfind("/dev/", 0) == 0)
            named = named.substr(5);
        facts.commandLine = facts.commandLine || named == name;
    }
    return facts;
}

GroupFacts readGroup(const std::string& root, gid_t group, uid_t user, const std::vector<gid_t>& active) {
    GroupFacts facts;
    facts.group = std::to_string(group);
    facts.user = std::to_string(user);
    // `active` comes from the group list passed in, `member` from the files; they can differ, as
    // when a user was added to the group after logging in.
    facts.active = std::find(active.begin(), active.end(), group) != active.end();
    // Must run before the group file is read: it replaces the numeric user with the login name,
    // which the member lists use. The primary group is in the fourth field here and need not be
    // repeated in `/etc/group`.
    for (const auto& row : table(root + "/etc/passwd"))
        if (row.size() >= 4 && row[2] == facts.user) {
            facts.user = row[0];
            facts.member = row[3] == std::to_string(group);
            break;
        }
    for (const auto& row : table(root + "/etc/group")) {
        if (row[2] != std::to_string(group))
            continue;
        facts.group = row[0];
        std::stringstream members(row.size() >= 4 ? row[3] : "");
        std::string member;
        while (std::getline(members, member, ','))
            facts.member = facts.member || member == facts.user;
        break;
    }
    return facts;
}

}  // namespace probe

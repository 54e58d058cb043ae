// A made tree of /dev, /sys, /proc and /etc for the probe's readings and
// its doctor: a temporary root of its own, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class MadeTree {
public:
    MadeTree() {
        char name[] = "/tmp/riraro-tree-XXXXXX";
        root = ::mkdtemp(name);
    }
    ~MadeTree() { std::filesystem::remove_all(root); }
    MadeTree(const MadeTree&) = delete;
    MadeTree& operator=(const MadeTree&) = delete;

    std::string path(const std::string& inside) const { return root + inside; }
    void file(const std::string& inside, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(path(inside)).parent_path());
        std::ofstream(path(inside)) << text;
    }
    void dir(const std::string& inside) const { std::filesystem::create_directories(path(inside)); }
    // A link at `inside` to `target`: a path in the tree when it starts
    // with "@", else as given (a real device).
    void link(const std::string& inside, const std::string& target) const {
        std::filesystem::create_directories(std::filesystem::path(path(inside)).parent_path());
        std::filesystem::create_symlink(target[0] == '@' ? path(target.substr(1)) : target, path(inside));
    }

    std::string root;
};

inline dev_t deviceOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(0, ::stat(path.c_str(), &info));
    return info.st_rdev;
}

// "/sys/dev/char/136:3", the device number's directory.
inline std::string charLink(dev_t device) {
    return "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// "136:3", as /proc/consoles gives it.
inline std::string numberOf(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// Number of descriptors open in this process, for tests that check that
// nothing leaks. Shared by the pty tests and the fault-injection tests.
#pragma once

#include <dirent.h>

// Counts /proc/self/fd; -1 when it cannot be read.
inline int openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

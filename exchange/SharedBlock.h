// A block of memory that the processes of one user share by name: a file
// in /dev/shm (a POSIX shared memory object), readable and writable by that
// user alone, created zeroed by the first of them and mapped by each. Where
// no such file can be had (no /dev/shm, or one of that name that is not the
// user's own, that others may write, or that has another size), the block
// is memory of this process alone, still shared with the children it forks.
// Nothing in it is trusted by its readers: whatever it holds, they check.
#pragma once

#include <cstddef>

class SharedBlock {
public:
    // Maps the block `name` (a file name, without a directory), of `size`
    // bytes. A failing system call is no error: the block is then this
    // process's own. Throws std::bad_alloc only when no memory can be had.
    SharedBlock(const char* name, std::size_t size);
    ~SharedBlock();
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    void* data() const { return base; }

    // Keeps the other processes that use the block out while it lives: a
    // record lock on the file, which the kernel lets go when a process dies
    // holding it. It does not keep the threads of one process apart (the
    // registry of open lines does that), and it is best effort: where the
    // lock cannot be taken, the holder goes on without it.
    class Lock {
    public:
        explicit Lock(const SharedBlock& block);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        int fd = -1;
    };

private:
    // Opens the file for the block, checked to be the user's own, not a
    // link, and of no other size; -1 when it is not.
    int openChecked(bool create) const;

    void* base = nullptr;
    std::size_t size;
    bool isShared = false;
    char path[96] = {};
};

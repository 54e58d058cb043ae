// Live heap bytes where the C library cannot report them (musl has no
// mallinfo2): the program's operator new and delete are replaced by ones
// that keep each block's size in front of it and count the bytes handed
// out and not yet returned. Everything the exchange library allocates goes
// through them (links, strings, trace storage); C++ exception objects and
// the C library's own blocks do not, which the figure then leaves out.
#include "line.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live{0};

// The size sits in a header as large as the strictest fundamental
// alignment, so the block after it keeps malloc's alignment.
constexpr std::size_t header = alignof(std::max_align_t);
static_assert(header >= sizeof(std::size_t), "the header holds the block's size");

void* allocate(std::size_t size) {
    for (;;) {
        if (size <= static_cast<std::size_t>(-1) - header) {
            if (void* block = std::malloc(size + header)) {
                *static_cast<std::size_t*>(block) = size;
                live.fetch_add(size, std::memory_order_relaxed);
                return static_cast<char*>(block) + header;
            }
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void release(void* pointer) noexcept {
    if (pointer == nullptr)
        return;
    void* block = static_cast<char*>(pointer) - header;
    live.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

void* allocateOrNull(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

std::size_t heapBytes() { return live.load(std::memory_order_relaxed); }

// Over-aligned forms (std::align_val_t) are left to the C++ runtime: they
// come in pairs of their own and nothing here uses them.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }

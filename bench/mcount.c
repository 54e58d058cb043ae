/* Counts heap allocations: preload it (LD_PRELOAD) and read the counters
 * through bench_alloc_count() and bench_free_count(). Every allocation
 * entry point of the C library is counted (malloc, calloc, realloc,
 * posix_memalign, aligned_alloc, memalign, valloc, pvalloc); C++ operator
 * new reaches malloc and is counted with it. The work itself is left to the
 * C library's own allocator. The benchmarked processes are single-threaded,
 * so plain counters do.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

static unsigned long allocs, frees;

__attribute__((visibility("default"))) unsigned long bench_alloc_count(void) { return allocs; }
__attribute__((visibility("default"))) unsigned long bench_free_count(void) { return frees; }

void *malloc(size_t n) {
    ++allocs;
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t m) {
    ++allocs;
    return __libc_calloc(n, m);
}

void *realloc(void *p, size_t n) {
    ++allocs;
    return __libc_realloc(p, n);
}

void free(void *p) {
    if (p)
        ++frees;
    __libc_free(p);
}

void *memalign(size_t align, size_t n) {
    ++allocs;
    return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n) {
    ++allocs;
    return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
    if (align % sizeof(void *) != 0 || (align & (align - 1)) != 0)
        return EINVAL;
    ++allocs;
    void *p = __libc_memalign(align, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t n) {
    ++allocs;
    return __libc_memalign(4096, n);
}

void *pvalloc(size_t n) {
    ++allocs;
    return __libc_memalign(4096, (n + 4095) & ~(size_t)4095);
}

/* Shared by the native clients: arguments, the timed loop and the result
 * lines that the driver reads.
 *
 *   client PATH COUNT WARMUP   one run: WARMUP untimed exchanges, then a
 *                              block of COUNT timed ones
 *   client PATH serve          blocks on request: each line "N" on standard
 *                              input runs a block of N timed exchanges; end
 *                              of input ends the client
 *
 * A block prints
 *   line 1: "<wall ns> <cpu ns> <allocations> <frees> <errors>"
 *   line 2: the per-exchange times in ns, separated by spaces.
 * Allocations and frees are -1 unless the malloc-counting shim is preloaded.
 * With BENCH_QUIET=N in the environment the time table holds N entries
 * whatever COUNT is, and line 2 is left out, so that runs of different
 * lengths differ only in the number of exchanges (for instruction and
 * system-call counts, which subtract a run of 0 exchanges).
 */
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Provided by mcount.so when it is preloaded. */
unsigned long bench_alloc_count(void) __attribute__((weak));
unsigned long bench_free_count(void) __attribute__((weak));
#ifdef __cplusplus
}
#endif

static inline long long bench_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static inline long long bench_cpu_ns(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ((long long)ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000LL +
           ((long long)ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000LL;
}

static inline long bench_allocs(void) { return bench_alloc_count ? (long)bench_alloc_count() : -1; }
static inline long bench_frees(void) { return bench_free_count ? (long)bench_free_count() : -1; }

/* `exchange(ctx)` makes one exchange and returns 0 for a correct answer. */
typedef int (*bench_exchange)(void *ctx);

static long long *bench_lat;
static long bench_capacity;

/* Times `count` exchanges and prints the block's lines. */
static inline long bench_block(long count, int print, bench_exchange exchange, void *ctx) {
    if (count > bench_capacity) {
        free(bench_lat);
        bench_capacity = count;
        bench_lat = (long long *)malloc(sizeof(long long) * (size_t)count);
        if (!bench_lat) {
            perror("bench");
            exit(1);
        }
    }
    long errors = 0;
    const long a0 = bench_allocs(), f0 = bench_frees();
    const long long c0 = bench_cpu_ns();
    const long long t0 = bench_now_ns();
    long long prev = t0;
    for (long i = 0; i < count; ++i) {
        errors += exchange(ctx) != 0;
        const long long t = bench_now_ns();
        bench_lat[i] = t - prev;
        prev = t;
    }
    const long long wall = bench_now_ns() - t0;
    const long long cpu = bench_cpu_ns() - c0;
    const long a1 = bench_allocs(), f1 = bench_frees();
    if (print) {
        printf("%lld %lld %ld %ld %ld\n", wall, cpu, a0 < 0 ? -1 : a1 - a0, f0 < 0 ? -1 : f1 - f0, errors);
        if (!getenv("BENCH_QUIET")) {
            for (long i = 0; i < count; ++i)
                printf(i ? " %lld" : "%lld", bench_lat[i]);
            printf("\n");
        }
        fflush(stdout);
    }
    return errors;
}

/* Runs the mode that the arguments ask for; returns the exit status. */
static inline int bench_main(int argc, char **argv, bench_exchange exchange, void *ctx) {
    const char *quiet = getenv("BENCH_QUIET");
    bench_capacity = quiet ? atol(quiet) : 0;
    if (bench_capacity > 0)
        bench_lat = (long long *)malloc(sizeof(long long) * (size_t)bench_capacity);
    if (argc == 3 && strcmp(argv[2], "serve") == 0) {
        char line[64];
        long errors = 0;
        while (fgets(line, sizeof line, stdin))
            errors += bench_block(atol(line), 1, exchange, ctx);
        return errors != 0;
    }
    const long count = atol(argv[2]), warmup = atol(argv[3]);
    if (quiet && count > bench_capacity) {
        fprintf(stderr, "BENCH_QUIET is smaller than the count\n");
        return 2;
    }
    long errors = bench_block(warmup, 0, exchange, ctx);
    errors += bench_block(count, 1, exchange, ctx);
    return errors != 0;
}

static inline const char *bench_path(int argc, char **argv) {
    if (!(argc == 4 || (argc == 3 && strcmp(argv[2], "serve") == 0))) {
        fprintf(stderr, "usage: %s PATH COUNT WARMUP | %s PATH serve\n", argv[0], argv[0]);
        exit(2);
    }
    return argv[1];
}

/* Prints "NAME VALUE" for each pyconfig.h setting that depends on the
 * processor and the C library, or "NAME undef" for one that must not be
 * defined, as the compiler sees them for the target. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdalign.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>
#include <wchar.h>

/* The literal prefix and the name join at compile time, so SIZE("INT", int) yields the key
   SIZEOF_INT. The cast to long matches the %ld that prints the value. */
#define SIZE(name, type) {"SIZEOF_" name, (long)sizeof(type)}
#define ALIGN(name, type) {"ALIGNOF_" name, (long)alignof(type)}

static const struct {
    const char* name;
    long value;
} sizes[] = {
    SIZE("DOUBLE", double),
    SIZE("FLOAT", float),
    SIZE("FPOS_T", fpos_t),
    SIZE("INT", int),
    SIZE("LONG", long),
    SIZE("LONG_DOUBLE", long double),
    SIZE("LONG_LONG", long long),
    SIZE("OFF_T", off_t),
    SIZE("PID_T", pid_t),
    SIZE("PTHREAD_KEY_T", pthread_key_t),
    SIZE("PTHREAD_T", pthread_t),
    SIZE("SHORT", short),
    SIZE("SIZE_T", size_t),
    SIZE("TIME_T", time_t),
    SIZE("UINTPTR_T", uintptr_t),
    SIZE("VOID_P", void*),
    SIZE("WCHAR_T", wchar_t),
    SIZE("_BOOL", bool),
    ALIGN("LONG", long),
    ALIGN("MAX_ALIGN_T", max_align_t),
    ALIGN("SIZE_T", size_t),
};

/* Prints "undef" rather than 0 for a false setting, because a macro defined as 0 would still pass
   an #ifdef. */
static void flag(const char* name, int defined) {
    if (defined)
        printf("%s 1\n", name);
    else
        printf("%s undef\n", name);
}

int main(void) {
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
        printf("%s %ld\n", sizes[i].name, sizes[i].value);

#ifdef __SIZEOF_INT128__
    const int int128 = 1;
#else
    const int int128 = 0;
#endif
#if defined(__x86_64__) || defined(__i386__)
    /* Unlike the x64 setting below, this one holds for 32-bit x86 as well. */
    const int x87 = 1;
#else
    const int x87 = 0;
#endif
#ifdef __x86_64__
    const int x64 = 1;
#else
    const int x64 = 0;
#endif
    /* The interpreter's perf trampoline exists for x86-64 and AArch64 Linux. */
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
    const int perfTrampoline = 1;
#else
    const int perfTrampoline = 0;
#endif
    flag("HAVE_GCC_UINT128_T", int128);
    flag("HAVE___UINT128_T", int128);
    flag("HAVE_GCC_ASM_FOR_X87", x87);
    flag("HAVE_GCC_ASM_FOR_X64", x64);
    flag("PY_HAVE_PERF_TRAMPOLINE", perfTrampoline);
    /* Set only where off_t is wider than long: 8 against 4 bytes gives 1, while 8 against 8 gives
       undef. */
    flag("HAVE_LARGEFILE_SUPPORT", sizeof(off_t) > sizeof(long));

    /* Byte order of doubles. */
    const double one = 1.0;
    /* As an IEEE 754 double, 1.0 is 0x3FF0000000000000, so only its top two bytes, 3f and f0, are
       nonzero. Little-endian storage puts them at bytes 7 and 6, big-endian at 0 and 1. The mixed
       order stores the high 32-bit word first, each word little-endian, which puts them at 3 and
       2. At most one of the three tests can therefore hold. */
    const unsigned char* bytes = (const unsigned char*)&one;
    const int littleDouble = bytes[7] == 0x3f && bytes[6] == 0xf0;
    const int bigDouble = bytes[0] == 0x3f && bytes[1] == 0xf0;
    const int mixedDouble = bytes[3] == 0x3f && bytes[2] == 0xf0;
    flag("DOUBLE_IS_LITTLE_ENDIAN_IEEE754", littleDouble);
    flag("DOUBLE_IS_BIG_ENDIAN_IEEE754", bigDouble);
    flag("DOUBLE_IS_ARM_MIXED_ENDIAN_IEEE754", mixedDouble);
    return 0;
}

# Cross build for Linux on another processor or C library, compiled and
# linked by zig (PyPI package ziglang, which carries clang, lld, libc++,
# musl, and glibc's interfaces for every version). No wrapper script: the
# compiler is the zig program followed by its arguments. RIRARO_ZIG_TARGET
# is zig's target:
#
#   arm-linux-musleabihf        32-bit ARM, musl (cmake/musl-armv7-toolchain.cmake)
#   arm-linux-gnueabihf.2.17    32-bit ARM, glibc 2.17 or newer
#   aarch64-linux-gnu.2.17      64-bit ARM, glibc 2.17 or newer
#   x86_64-linux-gnu.2.17       x86-64, glibc 2.17 or newer
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake \
#         -DRIRARO_ZIG_TARGET=aarch64-linux-gnu.2.17 -DRIRARO_ZIG=/path/to/ziglang/zig
#
# Processor: the baseline its wheels promise, never the build machine's
# (RIRARO_ZIG_CPU overrides it):
# - 32-bit ARM: ARMv7-A with VFPv3-D16 and no NEON, the armv7 baseline of
#   musl and glibc distributions alike (zig's own default for the triple would
#   add NEON and 32 VFP registers);
# - aarch64: ARMv8-A (zig's generic model);
# - x86-64: the first x86-64 processors (no SSE3 or later).
# C library: with glibc, the version after the triple is the oldest the
# programs run on (zig links against that version's symbols only) and they
# are dynamic, as glibc programs are; with musl, executables are static, so
# qemu-user runs them without a target root. libc++ is linked into every
# program and shared object: nothing needs the target's C++ library.
#
# RIRARO_ZIG is the zig program; without it, zig on PATH or the one that
# scripts/test-musl installs in build/musl/zig-venv. Libraries and packages
# for the target are searched only under CMAKE_FIND_ROOT_PATH (give the
# prefixes of target packages there, or name them with <Package>_DIR), never
# on the build machine.

if(NOT RIRARO_ZIG_TARGET)
  message(FATAL_ERROR "give zig's target: -DRIRARO_ZIG_TARGET=aarch64-linux-gnu.2.17, for one")
endif()
string(REGEX MATCH "^[^-]+" riraro_zig_arch "${RIRARO_ZIG_TARGET}")

# The armv7 baseline, named once (scripts/musl-python reads it too).
set(RIRARO_ARMV7_CPU generic+v7a+vfp3d16-neon-d32)
if(NOT RIRARO_ZIG_CPU)
  if(riraro_zig_arch STREQUAL "arm")
    set(RIRARO_ZIG_CPU ${RIRARO_ARMV7_CPU})
  elseif(riraro_zig_arch STREQUAL "aarch64")
    set(RIRARO_ZIG_CPU generic)
  elseif(riraro_zig_arch STREQUAL "x86_64")
    set(RIRARO_ZIG_CPU x86_64)
  else()
    message(FATAL_ERROR "no baseline processor known for ${RIRARO_ZIG_TARGET}: give RIRARO_ZIG_CPU")
  endif()
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${riraro_zig_arch})

if(NOT RIRARO_ZIG)
  file(GLOB riraro_zig_from_venv
    "${CMAKE_CURRENT_LIST_DIR}/../build/musl/zig-venv/lib/python3*/site-packages/ziglang/zig")
  find_program(RIRARO_ZIG NAMES zig HINTS ${riraro_zig_from_venv}
    DOC "The zig program that compiles and links for the target")
  if(NOT RIRARO_ZIG)
    message(FATAL_ERROR "zig not found: pip install ziglang==0.17.1 and pass "
                        "-DRIRARO_ZIG=<its ziglang/zig>, or run scripts/test-musl once")
  endif()
endif()
# try_compile projects read this file again: hand them the same zig and target.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RIRARO_ZIG RIRARO_ZIG_TARGET RIRARO_ZIG_CPU)

set(riraro_zig_target -target ${RIRARO_ZIG_TARGET} -mcpu=${RIRARO_ZIG_CPU})
set(CMAKE_C_COMPILER "${RIRARO_ZIG}" cc ${riraro_zig_target})
set(CMAKE_CXX_COMPILER "${RIRARO_ZIG}" c++ ${riraro_zig_target})

# Archives with zig's own ar and ranlib.
set(CMAKE_AR "${RIRARO_ZIG}" CACHE FILEPATH "zig, run as zig ar" FORCE)
set(CMAKE_RANLIB "${RIRARO_ZIG}" CACHE FILEPATH "zig, run as zig ranlib" FORCE)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${RIRARO_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${RIRARO_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${RIRARO_ZIG}\" ranlib <TARGET>")
endforeach()

# A Release build of the module is stripped (pybind11): by LLVM's strip
# (Debian package llvm), which reads every processor's objects; GNU strip
# of an x86 machine does not read ARM ones.
find_program(CMAKE_STRIP NAMES llvm-strip)

# The directory zig lives in is the only root the find commands get besides
# the caller's: no header, library or package of the build machine is seen.
# Programs run at build time are the build machine's own.
get_filename_component(riraro_zig_dir "${RIRARO_ZIG}" DIRECTORY)
list(APPEND CMAKE_FIND_ROOT_PATH "${riraro_zig_dir}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(RIRARO_ZIG_TARGET MATCHES "-musl")
  # Static executables; shared objects (the Python module) link musl
  # dynamically and carry libc++ inside.
  set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
  # They run on qemu's model of the baseline's processor, not its default
  # "max", so that an instruction a board may lack is not silently emulated.
  if(riraro_zig_arch STREQUAL "arm")
    find_program(RIRARO_QEMU_ARM NAMES qemu-arm qemu-arm-static)
    if(RIRARO_QEMU_ARM)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${RIRARO_QEMU_ARM} -cpu cortex-a7)
    else()
      message(WARNING "qemu-arm not found: the musl programs build but cannot run here "
                      "(Debian package qemu-user)")
    endif()
  endif()
endif()

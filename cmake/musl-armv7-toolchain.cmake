# Cross build for 32-bit ARM Linux with the musl C library
# (arm-linux-musleabihf), compiled and linked by zig (PyPI package ziglang,
# which carries clang, lld, libc++ and musl). No wrapper script: the
# compiler is the zig program followed by its arguments.
#
#   cmake -S . -B build/musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl-armv7-toolchain.cmake \
#         -DRIRARO_ZIG=/path/to/ziglang/zig
#
# Processor: the armv7 baseline of musl distributions and of musllinux
# armv7l wheels, ARMv7-A with VFPv3-D16 and no NEON (zig's own default for
# the triple would add NEON and 32 VFP registers). Executables are linked
# statically, so qemu-arm runs them without a target root; they run on
# qemu's cortex-a7 model, not its default "max", so that an instruction a
# board may lack is not silently emulated.
#
# RIRARO_ZIG is the zig program; without it, zig on PATH or the one that
# scripts/test-musl installs in build/musl/zig-venv. Libraries and packages
# for the target are searched only under CMAKE_FIND_ROOT_PATH (give the
# prefixes of target packages there, or name them with <Package>_DIR), never
# on the build machine. scripts/test-musl installs what this needs and runs
# the C++ tests; scripts/wheel-musl builds the module wheel with it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(RIRARO_MUSL_TARGET arm-linux-musleabihf)
set(RIRARO_MUSL_CPU generic+v7a+vfp3d16-neon-d32)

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
# try_compile projects read this file again: hand them the same zig.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RIRARO_ZIG)

set(riraro_zig_target -target ${RIRARO_MUSL_TARGET} -mcpu=${RIRARO_MUSL_CPU})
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
# (Debian package llvm), which reads ARM objects; GNU strip of an x86
# machine does not.
find_program(CMAKE_STRIP NAMES llvm-strip)

# Static executables; shared objects (the Python module) link musl
# dynamically and carry libc++ inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The directory zig lives in is the only root the find commands get besides
# the caller's: no header, library or package of the build machine is seen.
# Programs run at build time are the build machine's own.
get_filename_component(riraro_zig_dir "${RIRARO_ZIG}" DIRECTORY)
list(APPEND CMAKE_FIND_ROOT_PATH "${riraro_zig_dir}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(RIRARO_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(RIRARO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RIRARO_QEMU_ARM} -cpu cortex-a7)
else()
  message(WARNING "qemu-arm not found: the musl programs build but cannot run here "
                  "(Debian package qemu-user)")
endif()

# Cross build for 32-bit ARM Linux with the musl C library
# (arm-linux-musleabihf), compiled and linked by zig through
# cmake/zig-toolchain.cmake, for the armv7 baseline of musl distributions and
# of musllinux armv7l wheels: ARMv7-A with VFPv3-D16 and no NEON.
#
#   cmake -S . -B build/musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl-armv7-toolchain.cmake \
#         -DRIRARO_ZIG=/path/to/ziglang/zig
#
# Executables are linked statically, so qemu-arm runs them without a target
# root; they run on qemu's cortex-a7 model. scripts/test-musl installs what
# this needs and runs the C++ tests; scripts/wheel builds the module wheel
# with it.

set(RIRARO_ZIG_TARGET arm-linux-musleabihf)
include(${CMAKE_CURRENT_LIST_DIR}/zig-toolchain.cmake)

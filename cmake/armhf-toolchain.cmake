# Cross build for 32-bit ARM Linux (hard-float, armhf) with Debian's cross
# toolchain (g++-arm-linux-gnueabihf). Test programs run under qemu-user:
# ctest and gtest_discover_tests start them through CMAKE_CROSSCOMPILING_EMULATOR,
# with the target's C and C++ runtime taken from the cross sysroot.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# scripts/test-armhf installs what this needs and runs the C++ tests.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(RIRARO_ARMHF_TRIPLET arm-linux-gnueabihf)
set(RIRARO_ARMHF_SYSROOT /usr/${RIRARO_ARMHF_TRIPLET})

set(CMAKE_C_COMPILER ${RIRARO_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RIRARO_ARMHF_TRIPLET}-g++)

# Libraries and headers come from the cross sysroot (and from any prefix the
# caller adds to CMAKE_FIND_ROOT_PATH or names with <Package>_DIR); programs
# run at build time are the build machine's own.
list(APPEND CMAKE_FIND_ROOT_PATH ${RIRARO_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(RIRARO_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(RIRARO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RIRARO_QEMU_ARM} -L ${RIRARO_ARMHF_SYSROOT})
else()
  message(WARNING "qemu-arm not found: the armhf programs build but cannot run here "
                  "(Debian package qemu-user)")
endif()

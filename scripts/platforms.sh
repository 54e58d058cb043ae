# The platforms the module's wheels are built for, and what each needs:
# sourced, not run (scripts/cross-wheel, check-wheel, test-target-python,
# wheels, test-wheels).
#
#   wheel_platforms             prints every platform tag, one a line, in the
#                               order make wheels builds them
#   wheel_platform PLATFORM     sets, for PLATFORM (manylinux_2_17_aarch64, ...):
#     zig_target    zig's target, cmake/zig-toolchain.cmake's RIRARO_ZIG_TARGET
#     libc          glibc or musl
#     machine       the wheel's processor, what platform.machine() prints on a board
#     debian_arch   Debian's name for that processor
#     triplet       the module's file name suffix is .cpython-313-$triplet.so
#     elf_class, elf_machine    what readelf -h says of the wheel's programs
#     qemu          the qemu-user command that runs its programs here (on the
#                   model of the baseline processor, not qemu's "max"), empty
#                   for this machine's own processor
#     musl_name     with musl, the C library's name in musl distributions (zig
#                   writes libc.so)
#     mypy_wheels   yes where mypy and its compiled dependencies have wheels on
#                   PyPI for the platform, so that the suite's mypy tests run there

wheel_platforms() {
  printf '%s\n' manylinux_2_17_x86_64 manylinux_2_17_aarch64 manylinux_2_17_armv7l musllinux_1_2_armv7l
}

wheel_platform() {
  musl_name="" mypy_wheels=no
  case $1 in
    manylinux_2_17_x86_64)
      zig_target=x86_64-linux-gnu.2.17 libc=glibc machine=x86_64 debian_arch=amd64
      triplet=x86_64-linux-gnu elf_class=ELF64 elf_machine="Advanced Micro Devices X86-64"
      qemu="" mypy_wheels=yes ;;
    manylinux_2_17_aarch64)
      zig_target=aarch64-linux-gnu.2.17 libc=glibc machine=aarch64 debian_arch=arm64
      triplet=aarch64-linux-gnu elf_class=ELF64 elf_machine=AArch64
      qemu="qemu-aarch64 -cpu cortex-a53" mypy_wheels=yes ;;
    manylinux_2_17_armv7l)
      zig_target=arm-linux-gnueabihf.2.17 libc=glibc machine=armv7l debian_arch=armhf
      triplet=arm-linux-gnueabihf elf_class=ELF32 elf_machine=ARM
      qemu="qemu-arm -cpu cortex-r5f" ;;
    musllinux_1_2_armv7l)
      zig_target=arm-linux-musleabihf libc=musl machine=armv7l debian_arch=armhf
      triplet=arm-linux-musleabihf elf_class=ELF32 elf_machine=ARM
      qemu="qemu-arm -cpu cortex-r5f" musl_name=libc.musl-armv7.so.1 ;;
    *)
      echo "$(basename "$0"): no wheel platform $1 (one of: $(wheel_platforms | tr '\n' ' '))" >&2
      return 1 ;;
  esac
}

# stale FILE [MORE...]: whether FILE is missing or a file a wheel is built
# from (and MORE, paths in the checkout) changed since it was made.
stale() {
  local made=$1
  shift
  [ ! -f "$made" ] || [ -n "$(cd "$root" && find exchange binding emulator probe cmake CMakeLists.txt \
      pyproject.toml "$@" -newer "$made" -type f -print -quit)" ]
}

# platform_wheel PLATFORM: prints the path of PLATFORM's wheel in dist/,
# built first (scripts/cross-wheel) when there is none or when a file it is
# built from changed since, so that no run tests a stale wheel.
platform_wheel() {
  local wheel
  wheel=$(echo "$root"/dist/riraro-*-cp313-cp313-*"$1"*.whl)
  if stale "$wheel"; then
    "$root/scripts/cross-wheel" "$1" >&2
    wheel=$(echo "$root"/dist/riraro-*-cp313-cp313-*"$1"*.whl)
  fi
  echo "$wheel"
}

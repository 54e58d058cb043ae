# Shared by the scripts that cross-build with zig (test-musl, cross-wheel,
# check-wheel, test-target-python, test-install, test-uart): sourced, not run.
#
# Sets root (the checkout), musl_build (build/musl, or MUSL_BUILD), jobs
# (JOBS, default 2) and toolchain (cmake/musl-armv7-toolchain.cmake), and
# offers:
#   musl_debian_packages PKG...   installs the Debian packages that are missing
#   musl_zig                      installs the pinned zig once; sets zig
#   musl_venv DIR REQUIREMENTS    a virtual environment with pinned packages
#   musl_build_tests              builds the exchange library, its C++ tests, the
#                                 fault tests and riraro-probe for the target in
#                                 $musl_build/tests (needs musl_zig); sets tests_build
#   quiet, cross_googletest, cross_ctest   from cross-common.sh
#
# zig keeps what it builds for the target (musl, libc++, compiler-rt) in its
# global cache, ~/.cache/zig unless ZIG_GLOBAL_CACHE_DIR says otherwise: the
# first build for the target takes minutes, later ones reuse it.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
musl_build=${MUSL_BUILD:-build/musl}
case $musl_build in /*) ;; *) musl_build=$root/$musl_build ;; esac
jobs=${JOBS:-2}
toolchain=$root/cmake/musl-armv7-toolchain.cmake
source "$root/scripts/cross-common.sh"

musl_debian_packages() {
  "$root/scripts/need-debian" "$(basename "$0")" "$@"
}

# A virtual environment in DIR with the pinned packages of REQUIREMENTS;
# made again when the requirements change.
musl_venv() {
  local dir=$1 requirements=$2
  if [ ! -x "$dir/bin/python" ] || ! cmp -s "$requirements" "$dir/.requirements"; then
    echo "$(basename "$0"): installing $(grep -v '^#' "$requirements" | tr '\n' ' ')into ${dir#"$root"/}"
    rm -rf "$dir"
    "$("$root/scripts/find-python")" -m venv "$dir"
    "$dir/bin/python" -m pip install -q --disable-pip-version-check -r "$requirements" \
      2> >(grep -v "^WARNING: Location" >&2)
    cp "$requirements" "$dir/.requirements"
  fi
}

# zig from PyPI (ziglang, pinned in scripts/zig-requirements.txt).
musl_zig() {
  musl_venv "$musl_build/zig-venv" "$root/scripts/zig-requirements.txt"
  zig=$("$musl_build/zig-venv/bin/python" -c \
    'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
  [ -x "$zig" ] || { echo "$(basename "$0"): no zig program in the ziglang package" >&2; return 1; }
}

# The exchange library, its C++ tests, the fault tests and riraro-probe, as
# static programs for the target (scripts/test-musl runs them under
# qemu-user, scripts/test-uart on an emulated board). GoogleTest is built
# for the target once, again when its package, zig or the toolchain file
# changes.
musl_build_tests() {
  local gtest_prefix=$musl_build/googletest
  cross_googletest arm-linux-musleabihf "$toolchain" "$gtest_prefix" \
    "googletest $(dpkg-query -W -f='${Version}' googletest) zig $("$zig" version) $(cat "$toolchain" "$root/cmake/zig-toolchain.cmake" | cksum)" \
    -DRIRARO_ZIG="$zig"
  tests_build=$musl_build/tests
  echo "$(basename "$0"): building the exchange library, its tests and the fault tests for arm-linux-musleabihf"
  quiet cmake -S "$root" -B "$tests_build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DRIRARO_ZIG="$zig" \
    -DRIRARO_TESTS=ON -DRIRARO_FAULTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGTest_DIR="$gtest_prefix/lib/cmake/GTest"
  cmake --build "$tests_build" -j "$jobs"
}

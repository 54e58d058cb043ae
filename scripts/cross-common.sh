# Shared by the scripts that cross-build the C++ tests and run them under
# qemu-user (test-armhf, test-musl) and by musl-common.sh: sourced, not run.
#
#   quiet CMD...                        runs CMD, shows its output only when it fails
#   cross_googletest NAME TOOLCHAIN PREFIX STAMP [CMAKE ARGS...]
#                                       GoogleTest for the target, from Debian's
#                                       source package, installed in PREFIX;
#                                       rebuilt when STAMP changes
#   cross_ctest BUILD [CTEST ARGS...]   runs the tests in BUILD and says why each
#                                       skipped test was skipped; returns ctest's status

quiet() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

cross_googletest() {
  local name=$1 toolchain=$2 prefix=$3 stamp=$4
  shift 4
  if [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] &&
     [ "$(cat "$prefix/.stamp" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  echo "$(basename "$0"): building GoogleTest for $name"
  rm -rf "$prefix" "$prefix-build"
  quiet cmake -S /usr/src/googletest -B "$prefix-build" -Wno-dev -Wno-deprecated \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DCMAKE_INSTALL_PREFIX="$prefix"
  quiet cmake --build "$prefix-build" -j "${jobs:-2}"
  quiet cmake --install "$prefix-build"
  echo "$stamp" >"$prefix/.stamp"
}

cross_ctest() {
  local build=$1 status=0
  shift
  (cd "$build" && ctest --output-on-failure --no-tests=error -j "${jobs:-2}" "$@") || status=$?
  # ctest shows only that a test was skipped; the test's log says why.
  awk '/^\[ RUN      \]/ { name = $4 } /: Skipped$/ { getline why; print "skipped " name ": " why }' \
    "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true
  return "$status"
}

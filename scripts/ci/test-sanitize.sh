#!/usr/bin/env bash
# The native unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
# The compiler is CMake's default C++ compiler (CXX if set).  With g++ the
# runtimes come with the compiler (libasan/libubsan); with clang on Debian
# they are in libclang-rt-<version>-dev.
set -euo pipefail
cd "$(dirname "$0")/../.."

cxx=${CXX:-c++}
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'int main() { return 0; }' >"$probe_dir/probe.cc"
if ! "$cxx" -fsanitize=address,undefined "$probe_dir/probe.cc" -o "$probe_dir/probe" 2>/dev/null; then
  echo "test-sanitize: $cxx cannot link -fsanitize=address,undefined; install its sanitizer runtimes" \
       "(Debian: g++ brings libasan and libubsan; for clang install libclang-rt-dev)." >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
BUILD_DIR=build-sanitize bash scripts/ci/test-native.sh -DSPANPROF_SANITIZE=ON

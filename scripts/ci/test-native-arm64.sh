#!/usr/bin/env bash
# The native tests built for linux-arm64 with Debian's cross compiler
# (GoogleTest from /usr/src/googletest, built with it) and run under
# qemu-aarch64 (test/native/aarch64-linux-gnu.cmake).
#   bash scripts/ci/test-native-arm64.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build-native-arm64} exec bash scripts/ci/test-native.sh \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/test/native/aarch64-linux-gnu.cmake" -DSPANPROF_GTEST_SOURCE=/usr/src/googletest

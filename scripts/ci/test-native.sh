#!/usr/bin/env bash
# Builds and runs the native (host-free) unit tests with CMake and CTest.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build-native}
cmake -S test/native -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" >/dev/null
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"

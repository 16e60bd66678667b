#!/usr/bin/env bash
# Configures and builds the whole suite into build/ (runnable tree in build/bin).
# QW_BUILD_TESTS=OFF leaves out the tests and benchmarks (and the packages
# only they need); the default builds them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
WERROR=OFF
if [ "${CI:-}" = "true" ]; then WERROR=ON; fi
TESTS="${QW_BUILD_TESTS:-ON}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_WERROR="$WERROR" \
  -DQW_BUILD_TESTS="$TESTS" -DQW_BUILD_BENCH="$TESTS" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"

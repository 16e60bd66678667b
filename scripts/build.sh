#!/usr/bin/env bash
# Configures and builds the whole suite into build/ (runnable tree in build/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
WERROR=OFF
if [ "${CI:-}" = "true" ]; then WERROR=ON; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_WERROR="$WERROR" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"

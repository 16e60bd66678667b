#!/usr/bin/env bash
# Runs the built suite several times in a row while busy processes load the machine,
# to find tests that fail only when they lose a race. Ends only the processes it started.
# Usage: scripts/loaded-test.sh [runs] [busy processes] [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${1:-3}"
BUSY="${2:-8}"
shift $(( $# > 2 ? 2 : $# ))
BUILD_DIR="${BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen

busy=()
stop_busy() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${busy[@]}" 2>/dev/null || true
}
trap stop_busy EXIT
for _ in $(seq "$BUSY"); do
  (while :; do :; done) &
  busy+=("$!")
done

for run in $(seq "$RUNS"); do
  echo "== run $run of $RUNS with $BUSY busy processes"
  ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel 8 --timeout 900 "$@"
done

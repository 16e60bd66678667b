#!/usr/bin/env bash
# Installs what is needed, builds everything and starts Quarrow.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -x "$BUILD_DIR/bin/Quarrow" ]; then
  echo "Quarrow, the main program, is not built yet: only the libraries and tools exist so far." >&2
  exit 1
fi
exec "$BUILD_DIR/bin/Quarrow" "$@"

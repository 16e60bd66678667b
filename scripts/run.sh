#!/usr/bin/env bash
# Installs what is needed, builds everything and starts Quarrow.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
# The sniffer needs the capture capability to see the machine's traffic; only
# a root-owned installed copy gets it.
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
$SUDO bash scripts/install-sniffer.sh "$BUILD_DIR/bin" ||
  echo "Could not install Ravelock with the capture capability; detection stays off." >&2
exec "$BUILD_DIR/bin/Quarrow" "$@"

#!/usr/bin/env bash
# Installs what building and running the programs need, builds them (without
# the tests) and starts Quarrow.
set -euo pipefail
cd "$(dirname "$0")/.."
# Quarrow shows windows: without a graphical session it could only fail, so
# that is said before anything is installed. As in Quarrow itself, only X11
# surely fails without its variable; another platform named is left to try.
needs_session=1
xcb_named=0
IFS=';' read -r -a platforms <<<"${QT_QPA_PLATFORM:-}"
for platform in "${platforms[@]}"; do
  name="${platform%%:*}"
  if [ "$name" = xcb ]; then
    xcb_named=1
  elif [ -n "$name" ]; then
    needs_session=0
  fi
done
if [ "$needs_session" = 1 ] && [ -z "${DISPLAY:-}" ] && { [ "$xcb_named" = 1 ] || [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  if [ "$xcb_named" = 1 ]; then missing="DISPLAY is not set for QT_QPA_PLATFORM=xcb"; else missing="neither DISPLAY nor WAYLAND_DISPLAY is set"; fi
  echo "Quarrow needs a graphical session, and $missing; run this in a desktop session, or under a virtual display (Debian package xvfb): xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi
bash scripts/install-deps.sh
QW_BUILD_TESTS=OFF bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
# The sniffer needs the capture capability to see the machine's traffic; only
# a root-owned installed copy gets it.
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
$SUDO bash scripts/install-sniffer.sh "$BUILD_DIR/bin" ||
  echo "Could not install Ravelock with the capture capability; detection stays off." >&2
exec "$BUILD_DIR/bin/Quarrow" "$@"

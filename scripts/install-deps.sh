#!/usr/bin/env bash
# Installs the Debian packages that building and running the programs need;
# with --tests also those the tests, the benchmarks and the format check need
# (test servers and tools: see the README for what they do to the machine).
# Safe to run again: apt-get skips what is already there.
#
# usage: install-deps.sh [--tests]
set -euo pipefail

with_tests=0
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=1 ;;
    *)
      echo "usage: install-deps.sh [--tests]" >&2
      exit 2
      ;;
  esac
done

PACKAGES=(
  # what the scripts call; most come with every image, but a minimal one may
  # leave any of them out (install-sniffer.sh: ldd, getent, groupadd, setcap, patchelf)
  bash dash coreutils findutils grep sed mawk libc-bin passwd libcap2-bin patchelf
  # build
  cmake ninja-build g++ pkg-config
  # user interface
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-multimedia-dev libgl-dev fonts-dejavu-core
  # HTTP, capture, XML, pictures
  libcurl4-openssl-dev libpcap-dev libpugixml-dev libjpeg62-turbo-dev zlib1g-dev
  # media layer
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavfilter-dev libavutil-dev
)

TEST_PACKAGES=(
  # the format check lists the sources with git
  git
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 curl libxml2-utils iproute2
  locales util-linux mount procps
  # pinned: the format check and the fuzz build call these versioned binaries
  clang-14 libclang-rt-14-dev clang-format-14
  # real peers used by the tests and benchmarks
  nginx libnginx-mod-rtmp ffmpeg rtmpdump flvmeta yamdi tcpdump xvfb xauth time
  # looking at the windows under Xvfb: a window manager, mouse and keys, screenshots
  openbox xdotool imagemagick
)

if [ "$with_tests" = 1 ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

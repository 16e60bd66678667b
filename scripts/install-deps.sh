#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  # what the scripts call (the format check lists the sources with git); most
  # come with every image, but a runner image may leave any of them out
  bash dash coreutils findutils grep sed mawk git libc-bin mount
  # build
  cmake ninja-build g++ pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 curl libxml2-utils iproute2 libcap2-bin patchelf
  # pinned: the format check and the fuzz build call these versioned binaries
  clang-14 libclang-rt-14-dev clang-format-14
  locales passwd util-linux procps
  # user interface
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-multimedia-dev libgl-dev fonts-dejavu-core
  # HTTP, capture, XML, pictures
  libcurl4-openssl-dev libpcap-dev libpugixml-dev libjpeg62-turbo-dev zlib1g-dev
  # media layer
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavfilter-dev libavutil-dev
  # real peers used by the tests and benchmarks
  nginx libnginx-mod-rtmp ffmpeg rtmpdump flvmeta yamdi tcpdump xvfb xauth time
  # looking at the windows under Xvfb: a window manager, mouse and keys, screenshots
  openbox xdotool imagemagick
)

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

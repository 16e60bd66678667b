#!/usr/bin/env bash
# Installs the sniffer Ravelock, with every library of ours it loads, into a
# folder only root can change, and grants that copy the capture capability:
# cap_net_raw alone, effective and permitted, never inheritable. Nothing a
# user account can write then decides what code runs with the capability:
# the program, its libraries, their folder and every folder above it are
# root's, and the run path names that folder alone. Quarrow runs this copy
# when it is there.
#
# usage: install-sniffer.sh <runnable tree> [install folder]   (as root)
set -euo pipefail

BIN="$(cd "${1:?usage: install-sniffer.sh <runnable tree> [install folder]}" && pwd)"
DEST="${2:-/usr/local/lib/quarrow-sniffer}"
DEST="${DEST%/}"

if [ "$(id -u)" != 0 ]; then
  echo "install-sniffer.sh: must run as root" >&2
  exit 1
fi
for tool in patchelf setcap install ldd; do
  command -v "$tool" >/dev/null || { echo "install-sniffer.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$BIN/Ravelock" ] || { echo "install-sniffer.sh: no $BIN/Ravelock" >&2; exit 1; }

install -d -o root -g root -m 0755 "$DEST"
DEST="$(cd "$DEST" && pwd -P)"

# Every folder from / down to the install folder: root's and writable by no
# one else (a root-owned sticky folder such as /tmp is fine: others cannot
# move root's entries in it).
dir="$DEST"
while :; do
  read -r owner mode < <(stat -c '%u %a' "$dir")
  perms=$((8#$mode))
  if [ "$owner" != 0 ]; then
    echo "install-sniffer.sh: $dir is not owned by root" >&2; exit 1
  fi
  if [ "$dir" = "$DEST" ] && [ $((perms & 8#022)) != 0 ]; then
    echo "install-sniffer.sh: $dir is writable by others" >&2; exit 1
  fi
  if [ "$dir" != "$DEST" ] && [ $((perms & 8#022)) != 0 ] && [ $((perms & 8#1000)) = 0 ]; then
    echo "install-sniffer.sh: $dir is writable by others" >&2; exit 1
  fi
  [ "$dir" = / ] && break
  dir="$(dirname "$dir")"
done

# Our libraries that the programs load, as the loader finds them in the
# runnable tree; system libraries stay where they are (root's already).
programs=(Ravelock)
[ -x "$BIN/Coldharp" ] && programs+=(Coldharp)
files=("${programs[@]}")
for p in "${programs[@]}"; do
  while read -r lib; do
    files+=("$(basename "$lib")")
  done < <(ldd "$BIN/$p" | awk -v bin="$BIN/" 'index($3, bin) == 1 { print $3 }')
done
# The optional trace module that Ravelock opens from its own folder.
[ -f "$BIN/libMoquin.so" ] && files+=(libMoquin.so)

# Each file is made complete under a temporary name, then moved into place.
for f in $(printf '%s\n' "${files[@]}" | sort -u); do
  tmp="$DEST/.$f.new"
  rm -f "$tmp"
  install -o root -g root -m 0755 "$BIN/$f" "$tmp"
  patchelf --set-rpath "$DEST" "$tmp"
  if [ "$f" = Ravelock ]; then setcap cap_net_raw=ep "$tmp"; fi
  mv -f "$tmp" "$DEST/$f"
done

# The runnable tree's copy keeps no capability: its folder is the user's.
setcap -r "$BIN/Ravelock" 2>/dev/null || true
echo "Ravelock installed in $DEST with $(getcap "$DEST/Ravelock" | awk '{print $2}')"

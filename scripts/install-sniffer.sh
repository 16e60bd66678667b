#!/usr/bin/env bash
# Installs the sniffer Ravelock, with every library of ours it loads, into a
# folder only root can change, and grants that copy the capture capability:
# cap_net_raw alone, effective and permitted, never inheritable. Nothing a
# user account can write then decides what code runs with the capability:
# the program, its libraries, their folder and every folder above it are
# root's, and the run path names that folder alone. Quarrow runs this copy
# when it is there.
#
# As with a packet-capture tool's capture helper, only members of the capture
# group may run the installed copy: the folder and its files are root's, of
# that group, mode 0750. The script makes the group and adds the user it was
# run for (sudo's SUDO_USER, pkexec's PKEXEC_UID); a new member's login picks
# the group up at the next log-in, or in a shell started with `newgrp <group>`.
#
# usage: install-sniffer.sh <runnable tree> [install folder]   (as root)
# QW_CAPTURE_GROUP names the group (default quarrow-capture).
set -euo pipefail

BIN="$(cd "${1:?usage: install-sniffer.sh <runnable tree> [install folder]}" && pwd)"
DEST="${2:-/usr/local/lib/quarrow-sniffer}"
DEST="${DEST%/}"

if [ "$(id -u)" != 0 ]; then
  echo "install-sniffer.sh: must run as root" >&2
  exit 1
fi
GROUP="${QW_CAPTURE_GROUP:-quarrow-capture}"
for tool in patchelf setcap install ldd getent groupadd gpasswd; do
  command -v "$tool" >/dev/null || { echo "install-sniffer.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$BIN/Ravelock" ] || { echo "install-sniffer.sh: no $BIN/Ravelock" >&2; exit 1; }

if ! getent group "$GROUP" >/dev/null; then
  groupadd --system "$GROUP"
fi
install -d -o root -g "$GROUP" -m 0750 "$DEST"
# An earlier install left the folder open to everyone.
chown root:"$GROUP" "$DEST"
chmod 0750 "$DEST"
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
  install -o root -g "$GROUP" -m 0750 "$BIN/$f" "$tmp"
  patchelf --set-rpath "$DEST" "$tmp"
  if [ "$f" = Ravelock ]; then setcap cap_net_raw=ep "$tmp"; fi
  mv -f "$tmp" "$DEST/$f"
done

# The runnable tree's copy keeps no capability: its folder is the user's.
setcap -r "$BIN/Ravelock" 2>/dev/null || true
echo "Ravelock installed in $DEST with $(getcap "$DEST/Ravelock" | awk '{print $2}'), for the group $GROUP"

# The user the script was run for joins the group.
member="${SUDO_USER:-}"
if [ -z "$member" ] && [ -n "${PKEXEC_UID:-}" ]; then
  member="$(getent passwd "$PKEXEC_UID" | cut -d: -f1)"
fi
if [ -n "$member" ] && [ "$member" != root ]; then
  if id -nG "$member" 2>/dev/null | tr ' ' '\n' | grep -qx "$GROUP"; then
    echo "$member is a member of $GROUP already"
  else
    gpasswd -a "$member" "$GROUP" >/dev/null
    echo "$member joined $GROUP: log out and in again (or run 'newgrp $GROUP') before starting Quarrow"
  fi
else
  echo "add each user who may detect videos: gpasswd -a <user> $GROUP (effective at their next log-in, or after 'newgrp $GROUP')"
fi

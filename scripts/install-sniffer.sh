#!/usr/bin/env bash
# Installs the sniffer Ravelock, with every library of ours it loads, into a
# folder only root can change, and grants that copy the capture capability:
# cap_net_raw alone, effective and permitted, never inheritable. Nothing a
# user account can write then decides what code runs with the capability:
# the program, its libraries, their folder and every folder above it are
# root's, and the run path names that folder alone. Quarrow runs this copy
# when it is there.
#
# The install is made in a fresh folder and moved into place. It replaces
# only an earlier install: a link, a folder that another account owns or can
# write, one holding anything this script does not put there, or a folder on
# the way from / that another account could change, is refused with the
# reason and left as it is.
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

fail() {
  echo "install-sniffer.sh: $*; nothing was installed" >&2
  exit 1
}

if [ "$(id -u)" != 0 ]; then
  echo "install-sniffer.sh: must run as root" >&2
  exit 1
fi
GROUP="${QW_CAPTURE_GROUP:-quarrow-capture}"
for tool in patchelf setcap getcap install ldd getent groupadd gpasswd stat mktemp find; do
  command -v "$tool" >/dev/null || { echo "install-sniffer.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$BIN/Ravelock" ] || { echo "install-sniffer.sh: no $BIN/Ravelock" >&2; exit 1; }

# Every folder from / down to `dir`: root's, and writable by no one else,
# or root's and sticky (as /tmp), where others cannot move or remove root's
# entries. Anyone else able to change one could put other code in place.
check_folders_up_from() {
  local dir="$1" owner mode
  while :; do
    read -r owner mode < <(stat -c '%u %a' -- "$dir")
    if [ "$owner" != 0 ]; then
      fail "$dir belongs to another account (uid $owner), which could change what is below it"
    fi
    if [ $((8#$mode & 8#022)) != 0 ] && [ $((8#$mode & 8#1000)) = 0 ]; then
      fail "$dir can be written by other accounts, which could change what is below it"
    fi
    [ "$dir" = / ] && break
    dir="$(dirname -- "$dir")"
  done
}

# A name an install by this script puts in the folder, or its temporary name.
installs_name() {
  local n="${1#.}"
  n="${n%.new}"
  case "$n" in
    Ravelock | Coldharp) return 0 ;;
    lib*.so) [ -f "$BIN/$n" ] ;;
    *) return 1 ;;
  esac
}

# The install folder, its parent by its real path (no links left in it).
case "$DEST" in /*) ;; *) DEST="$PWD/$DEST" ;; esac
while [ "${#DEST}" -gt 1 ] && [ "${DEST%/}" != "$DEST" ]; do DEST="${DEST%/}"; done
name="$(basename -- "$DEST")"
case "$name" in / | . | ..) fail "$DEST does not name a folder of its own" ;; esac
parent="$(dirname -- "$DEST")"
# Missing folders on the way are made by root below ones checked first.
existing="$parent"
while [ ! -e "$existing" ] && [ ! -L "$existing" ]; do existing="$(dirname -- "$existing")"; done
real="$(cd -P -- "$existing" 2>/dev/null && pwd)" || fail "$existing is not a folder"
check_folders_up_from "$real"
(umask 022 && mkdir -p -- "$parent") || fail "$parent cannot be made"
parent="$(cd -P -- "$parent" && pwd)" || fail "$parent is not a folder"
check_folders_up_from "$parent"
DEST="${parent%/}/$name"

# An existing folder is only ever an earlier install: root's, writable by no
# one else, holding only what this script puts there. Anything else stays as
# it is: it may hold another account's code.
if [ -L "$DEST" ]; then
  fail "$DEST is a symbolic link"
elif [ -e "$DEST" ]; then
  [ -d "$DEST" ] || fail "$DEST is not a folder"
  read -r owner mode < <(stat -c '%u %a' -- "$DEST")
  [ "$owner" = 0 ] || fail "$DEST belongs to another account (uid $owner); remove it first"
  [ $((8#$mode & 8#022)) = 0 ] || fail "$DEST can be written by other accounts; remove it first"
  while IFS= read -r -d '' entry; do
    if [ ! -f "$entry" ] || [ -L "$entry" ] || ! installs_name "$(basename -- "$entry")"; then
      fail "$DEST holds $entry, which this script does not install; remove it first"
    fi
  done < <(find "$DEST" -mindepth 1 -maxdepth 1 -print0)
fi

if ! getent group "$GROUP" >/dev/null; then
  groupadd --system "$GROUP"
fi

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

# The whole install is made in a fresh folder beside its place, which then
# takes the place of the earlier install in one rename.
fresh="$(mktemp -d -- "$parent/.$name.new.XXXXXX")"
old=""
trap 'rm -rf -- "$fresh" ${old:+"$old"}' EXIT
for f in $(printf '%s\n' "${files[@]}" | sort -u); do
  install -o root -g "$GROUP" -m 0750 "$BIN/$f" "$fresh/$f"
  patchelf --set-rpath "$DEST" "$fresh/$f"
  if [ "$f" = Ravelock ]; then setcap cap_net_raw=ep "$fresh/Ravelock"; fi
done
chown root:"$GROUP" "$fresh"
chmod 0750 "$fresh"
if [ -e "$DEST" ]; then
  old="$(mktemp -d -- "$parent/.$name.old.XXXXXX")"
  mv -- "$DEST" "$old/"
fi
if ! mv -T -- "$fresh" "$DEST"; then
  [ -z "$old" ] || mv -T -- "$old/$name" "$DEST"
  fail "the new install could not be moved to $DEST"
fi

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

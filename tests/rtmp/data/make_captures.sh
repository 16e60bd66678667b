#!/usr/bin/env bash
# Records the client-to-server packets of rtmpdump and ffmpeg playing a VOD
# clip from a local nginx with the RTMP module. Needs root (tcpdump on lo).
# Usage: make_captures.sh <port of a running nginx that serves vod/clip.flv>
set -euo pipefail
port=$1
here=$(cd "$(dirname "$0")" && pwd)
capture() {
  local out=$1; shift
  tcpdump -i lo -U -s 0 -w "$here/$out" "tcp dst port $port" 2>/dev/null &
  local pid=$!
  sleep 2
  "$@" >/dev/null 2>&1 </dev/null || true
  sleep 1
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
capture ffmpeg.pcap ffmpeg -loglevel error -i "rtmp://127.0.0.1:$port/vod/clip.flv" -t 1 -f null -
capture rtmpdump.pcap rtmpdump -r "rtmp://127.0.0.1:$port/vod/clip.flv" -s http://example.invalid/player.swf \
  -p http://example.invalid/page.html -C S:token123 -C N:7 -o /dev/null
echo "captured on port $port" > "$here/captures.txt"
# nginx-late-vod.bin beside these: the first 48 KiB that nginx sent after the
# handshake for late.flv (timestamps past 0xFFFFFF, chunk_size 4096), taken
# from a capture with "tcp src port $port" and stripped of the TCP framing.

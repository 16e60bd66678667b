#!/usr/bin/env bash
# Repairs the same FLV files with Mendwell, flvmeta, yamdi and cp (the floor)
# and prints wall times, ratios and peak memory. Mendwell flushes its output
# to disk before it gives it its name; the other tools do not. "yamdi+sync",
# "flvmeta+sync" and "cp+sync" are each tool followed by a flush of its
# output, the like-for-like peers; the plain ratios compare a different
# durability and are labelled so.
#   bench_mendwell.sh [path/to/Mendwell] [runs]
# Files: (a) ~95 MiB H.264/AAC, (b) one hour of MP3 audio (~138,000 tags),
# made with ffmpeg in a temporary folder. Every run starts from a synced disk
# and a warm input; the median of the runs is reported.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
mendwell=${1:-}
runs=${2:-9}
if [ -z "$mendwell" ]; then
  mendwell="$here/../../build/bin/Mendwell"
  [ -x "$mendwell" ] || mendwell=$(command -v Mendwell || true)
fi
[ -x "$mendwell" ] || { echo "Mendwell not found; pass its path" >&2; exit 2; }
for tool in ffmpeg flvmeta yamdi /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-mendwell-XXXXXX")
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

echo "making inputs in $work ..."
# (a) 10 s of 720p H.264 at a high quality, looped to ~100 MB.
ff -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
   -t 10 -c:v libx264 -preset ultrafast -qp 12 -g 50 -c:a aac -b:a 128k "$work/seg.flv"
ff -stream_loop 8 -i "$work/seg.flv" -c copy "$work/video.flv"
# (b) one minute of MP3 looped to one hour: one tag per 1152 samples.
ff -f lavfi -i sine=frequency=440:sample_rate=44100 -t 60 -c:a libmp3lame -b:a 32k -ac 1 "$work/a.mp3"
ff -stream_loop 59 -i "$work/a.mp3" -c copy "$work/audio.flv"
rm -f "$work/seg.flv" "$work/a.mp3"

now_ns() { date +%s%N; }

# run_once NAME INPUT: wall time in microseconds; the peak RSS (KiB) is left in $work/rss.
run_once() {
  local name=$1 in=$2 out="$work/out.flv" s e
  rm -f "$out"; sync; cat "$in" >/dev/null
  s=$(now_ns)
  case $name in
    Mendwell) /usr/bin/time -f %M -o "$work/rss" "$mendwell" "$in" "$out" >/dev/null ;;
    flvmeta)  /usr/bin/time -f %M -o "$work/rss" flvmeta "$in" "$out" >/dev/null ;;
    yamdi)    /usr/bin/time -f %M -o "$work/rss" yamdi -i "$in" -o "$out" >/dev/null ;;
    cp)       /usr/bin/time -f %M -o "$work/rss" cp "$in" "$out" ;;
    # One whole process each, as Mendwell is: the tool, then a flush of its output.
    flvmeta+sync) /usr/bin/time -f %M -o "$work/rss" sh -c 'flvmeta "$1" "$2" >/dev/null && sync "$2"' - "$in" "$out" ;;
    yamdi+sync)   /usr/bin/time -f %M -o "$work/rss" sh -c 'yamdi -i "$1" -o "$2" >/dev/null && sync "$2"' - "$in" "$out" ;;
    cp+sync)  /usr/bin/time -f %M -o "$work/rss" sh -c 'cp "$1" "$2" && sync "$2"' - "$in" "$out" ;;
  esac
  e=$(now_ns)
  echo $(( (e - s) / 1000 ))
}

median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms_of() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }

report() {
  local label=$1 in=$2 tools=(Mendwell yamdi+sync flvmeta+sync cp+sync yamdi flvmeta cp) tool i
  local size tags
  size=$(stat -c %s "$in")
  tags=$(flvmeta -F "$in" | grep -c '<tag' || true)
  declare -A times peak ms
  # The tools take turns run by run, so that noise from the rest of the
  # machine falls on all of them alike.
  for ((i = 0; i < runs; i++)); do
    for tool in "${tools[@]}"; do
      times[$tool]+="$(run_once "$tool" "$in") "
      local kb; kb=$(tail -n1 "$work/rss")
      (( kb > ${peak[$tool]:-0} )) && peak[$tool]=$kb
    done
  done
  echo
  echo "== $label: $(awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }') MiB, $tags tags, median of $runs runs"
  for tool in "${tools[@]}"; do
    ms[$tool]=$(printf '%s\n' ${times[$tool]} | median)
    printf '  %-13s %8s ms   peak %7s MiB\n' "$tool" "$(ms_of "${ms[$tool]}")" "$(ratio "${peak[$tool]}" 1024)"
  done
  echo "  like for like (every output flushed to disk):"
  echo "    Mendwell / yamdi+sync   = $(ratio "${ms[Mendwell]}" "${ms[yamdi+sync]}")x"
  echo "    Mendwell / flvmeta+sync = $(ratio "${ms[Mendwell]}" "${ms[flvmeta+sync]}")x"
  echo "    Mendwell / cp+sync      = $(ratio "${ms[Mendwell]}" "${ms[cp+sync]}")x"
  echo "  different durability (the peer's output may still be only in memory):"
  echo "    Mendwell / yamdi   = $(ratio "${ms[Mendwell]}" "${ms[yamdi]}")x"
  echo "    Mendwell / flvmeta = $(ratio "${ms[Mendwell]}" "${ms[flvmeta]}")x"
  echo "    Mendwell / cp      = $(ratio "${ms[Mendwell]}" "${ms[cp]}")x"
}

report "(a) H.264/AAC" "$work/video.flv"
report "(b) one hour of audio" "$work/audio.flv"

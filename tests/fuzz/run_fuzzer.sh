#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a corpus of its own, seeded
# from read-only seed folders and from the frames of pcap captures; writes
# only inside its own temporary folder and removes it. A crashing input is
# printed (base64) before the folder goes. The run fails, too, when its
# coverage at the end is no larger than after its seeds alone: a target that
# never gets past its first checks proves nothing.
#   run_fuzzer.sh TARGET DICT SECONDS [--pcap FILE]... [SEED_DIR]... [-- FUZZER_OPTIONS...]
set -euo pipefail
target=$1 dict=$2 seconds=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/seeds" "$work/tmp"
seeds=()
options=()
while [ $# -gt 0 ]; do
  case $1 in
    --pcap)
      python3 - "$2" "$work/seeds" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
endian = '<' if data[:4] == b'\xd4\xc3\xb2\xa1' else '>'
pos, n = 24, 0
while pos + 16 <= len(data):
    _, _, incl, _ = struct.unpack(endian + 'IIII', data[pos:pos + 16])
    frame = data[pos + 16:pos + 16 + incl]
    pos += 16 + incl
    open('%s/%s-%04d' % (sys.argv[2], sys.argv[1].replace('/', '_'), n), 'wb').write(frame)
    n += 1
PY
      shift 2 ;;
    --) shift; options=("$@"); break ;;
    *) seeds+=("$1"); shift ;;
  esac
done
status=0
TMPDIR="$work/tmp" "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
  -dict="$dict" -artifact_prefix="$work/" "${options[@]}" "$work/corpus" "$work/seeds" "${seeds[@]}" \
  >"$work/log" 2>&1 || status=$?
cat "$work/log"
# libFuzzer's "INITED cov: N" comes after the seeds ran; the last "cov: N" is the end of the run.
seeded=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$work/log" | head -n 1)
final=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' "$work/log" | tail -n 1)
echo "== coverage: ${seeded:-?} edges after the seeds, ${final:-?} after the run"
if [ "$status" = 0 ] && { [ -z "$seeded" ] || [ -z "$final" ] || [ "$final" -le "$seeded" ]; }; then
  echo "== the run reached no code its seeds had not reached"
  status=1
fi
for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
  [ -e "$crash" ] || continue
  echo "== input that failed: $(basename "$crash") (base64)"
  base64 "$crash"
done
exit $status

#!/usr/bin/env bash
# What a long video costs kavmask --model "$model" --video before and around its frames: a
# clip of MINUTES (default 120) at 30 frames a second, small (64x36) so
# that it is made in a minute, H.264 with x264's default keyframe
# interval (250). For 1 minute and for MINUTES: the time and peak RSS of a
# run over its last 10 frames (--range: the count by packets, a seek to the
# keyframe before its look-back, the frames after it), with
# kavmask-scripted (no model: only the reading is measured) and a subject
# in the last 300 frames' mask files, so that the look-back settles.
#   bench/long_video.sh [MINUTES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
minutes=${1:-120}
kavmask=$root/build/bin/kavmask-scripted
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/cpu_line.sh"
cpu_line
printf '%-10s %10s %12s %10s %10s\n' length frames "file MB" "seconds" "peak MB"
for length in 1 "$minutes"; do
  clip=$work/long_$length.mp4
  ffmpeg -v error -f lavfi -i "testsrc2=size=64x36:rate=30:duration=$((length * 60))" \
         -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$clip"
  frames=$((length * 60 * 30))
  /usr/bin/python3 - "$clip" "$frames" <<'PY'
import struct, sys
clip, frames = sys.argv[1], int(sys.argv[2])
for n in range(frames - 299, frames + 1):
    with open("%s.%06d.mask" % (clip, n), "wb") as out:
        values = [((i * 7 + n * 13) % 101) / 100 for i in range(2304)]
        out.write(b"64 36 256\n" + struct.pack("<2304f", *values))
PY
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss" "$kavmask" --model "$model" --video "$clip" --out "$work/out" \
    --range "$((frames - 9)):$frames" > "$work/log"
  end=$(date +%s.%N)
  grep -q "core done 10 frames" "$work/log" || { echo "long_video: the run did not finish: $(cat "$work/log")" >&2; exit 1; }
  rm -rf "$work/out"
  printf '%-10s %10s %12s %10.2f %10s\n' "${length} min" "$frames" "$(( $(stat -c %s "$clip") / 1048576 ))" \
    "$(echo "$end - $start" | bc)" "$(( $(cat "$work/rss") / 1024 ))"
done

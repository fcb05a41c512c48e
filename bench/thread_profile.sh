#!/usr/bin/env bash
# Where each kavmask mode spends its CPU, by thread: perf samples every
# thread at a fixed rate, so samples / rate is CPU seconds. Threads are
# named by role (kavmask: the frame loop; kavmask-lane: the model's
# callers; kavmask-model: the model's pool; kavmask-worker: rows shared
# out; kavmask-mattes: fast mode's mattes, made behind the loop;
# kavmask-decode, kavmask-write). Then the loop thread's heaviest
# functions. Frames 30-149 of Megamind_bugy.avi upscaled, every core.
# BIN=build-7f53502/bin profiles an older build, whose threads have no
# names: the loop thread's line still tells it apart.
#   BIN=DIR bench/thread_profile.sh [SIZE]   (default build/bin, 1920x1080; needs perf)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=${BIN:-$root/build/bin}
size=${1:-1920x1080}
rate=499
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/build/bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/Megamind_bugy.avi "$work/frames" 149 "${size%x*}" \
  "${size#*x}" >/dev/null
rm -f "$work"/frames/0000{01..29}.jpg
. "$root/bench/cpu_line.sh"
cpu_line
echo "$(ls "$work/frames" | wc -l) frames at $size; CPU seconds per thread role (perf, $rate samples/s)"
for mode in "" "--motion-smooth" "--keyframe-interval 4" "--keyframe-interval 4 --motion-smooth"; do
  rm -rf "$work/out"
  # shellcheck disable=SC2086
  perf record -q -F "$rate" -g -o "$work/perf.data" "$bin/kavmask" --model "$model" --frames "$work/frames" --out "$work/out" $mode \
    > "$work/log" 2>/dev/null
  echo
  echo "== ${mode:-per-frame}: $(tail -1 "$work/log")"
  perf script -i "$work/perf.data" -F comm,pid,tid 2>/dev/null | awk -v rate="$rate" '
    { split($2, id, "/"); n[$1]++; t[$1 " " id[2]] = 1; if (id[1] == id[2]) loop++ }
    END { for (c in t) { split(c, p, " "); threads[p[1]]++ }
          for (c in n) printf "  %-16s %3d threads %7.1f s\n", c, threads[c], n[c] / rate
          printf "  %-16s %3d threads %7.1f s\n", "(loop-thread)", 1, loop / rate }' | sort -k4 -nr
  echo "  the loop thread's heaviest (self, % of all samples):"
  perf report -i "$work/perf.data" --stdio --no-children --comms kavmask --sort sym 2>/dev/null \
    | awk '/^ +[0-9.]+%/ && n++ < 8 { print "   " substr($0, 1, 110) }'
done

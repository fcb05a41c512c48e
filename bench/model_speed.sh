#!/usr/bin/env bash
# kavmask on 1920x1080 JPEG frames (vtest.avi from opencv-doc, upscaled):
#  1. whole runs, alternated: this tree's kavmask (int8 model, pipelined
#     frame loop) against the float32 sequential program it replaced
#     (commit 07af176, built once into build-baseline/), on every core and
#     on 2 cores (taskset); medians of ms/frame and peak RSS;
#  2. the model's Run alone (model_speed) for both models, and what is left
#     of a whole run's frame time besides the mean Run of the same frames.
#   bench/model_speed.sh [FRAMES] [RUNS]   (default 12 and 3; needs a built tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
count=${1:-12}
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
baseline=$root/build-baseline
if [ ! -x "$baseline/bin/kavmask" ]; then
  git -C "$root" worktree add -f "$work/baseline-src" 07af176 >/dev/null 2>&1
  cmake -S "$work/baseline-src" -B "$baseline" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DKAV_DEPS_DIR="$root/.deps" >/dev/null
  cmake --build "$baseline" --target kavmask -j"$(nproc)" >/dev/null
  git -C "$root" worktree remove --force "$work/baseline-src"
fi
"$bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/frames" "$count" 1920 1080
cores=$(nproc)
. "$root/bench/cpu_line.sh"
cpu_line
echo "$count frames 1920x1080, $cores cores, $runs alternated runs each"

whole() {  # label, cpus, program: appends "label ms rss_kb"
  /usr/bin/time -f "%M" -o "$work/rss" taskset -c "$2" "$3" --frames "$work/frames" --out "$work/mattes-$1" > "$work/out"
  ms=$(sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p' "$work/out")
  echo "$1 $ms $(cat "$work/rss")" >> "$work/results"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for cpus in "0-$((cores - 1))" "0,1"; do
  rm -f "$work/results"
  for i in $(seq "$runs"); do
    whole float32-sequential "$cpus" "$baseline/bin/kavmask"
    whole int8-pipelined "$cpus" "$bin/kavmask"
  done
  for label in float32-sequential int8-pipelined; do
    ms=$(awk -v l=$label '$1==l {print $2}' "$work/results" | median)
    rss=$(awk -v l=$label '$1==l {print $3}' "$work/results" | median)
    printf 'cpus %-5s %-19s %6.0f ms/frame  peak RSS %5.0f MB\n' "$cpus" "$label" "$ms" "$(echo "$rss / 1024" | bc -l)"
    eval "ms_${label//-/_}=$ms"
  done
  printf 'cpus %-5s ratio int8-pipelined / float32-sequential: %.3f (target <= 0.55)\n' "$cpus" \
    "$(echo "$ms_int8_pipelined / $ms_float32_sequential" | bc -l)"
done

echo "== the model's Run alone (model_speed, every core) =="
"$bin/model_speed" "$float_model" "$work/frames" "$cores" | sed 's/^/float32: /'
# What a whole kavmask run spends besides the Run: its ms/frame against the
# mean Run of the same frames in model_speed (the first, slower Run counted
# in both), alternated.
rm -f "$work/results" "$work/runs"
for i in $(seq "$runs"); do
  "$bin/model_speed" "$int8_model" "$work/frames" "$cores" | tee "$work/int8" | sed 's/^/int8:    /'
  sed -n 's/.*(mean \([0-9.]*\) ms).*/\1/p' "$work/int8" | head -1 >> "$work/runs"
  whole int8-pipelined "0-$((cores - 1))" "$bin/kavmask"
done
run=$(median < "$work/runs")
ms=$(awk '{print $2}' "$work/results" | median)
printf 'besides the Run: %.1f ms of %s ms/frame (mean Run %s ms), %.1f%% (target <= 3%%)\n' "$(echo "$ms - $run" | bc -l)" \
  "$ms" "$run" "$(echo "100 * ($ms - $run) / $ms" | bc -l)"

#!/usr/bin/env bash
# kavmask at 1920x1080 against an older build (default a874ed3, built once
# into build-OLD/), in alternated whole runs:
#   - the per-frame run on every core and on 2 cores (taskset 0,1), on
#     frames of vtest.avi (opencv-doc) upscaled;
#   - fast mode (--keyframe-interval 4) on every core, on frames of
#     Megamind.avi upscaled;
# medians of ms/frame and peak RSS, whether the per-frame mattes are the
# same bytes, and the IoU of each build's interval-4 raw mattes (--cut 0
# --contrast 0 --smooth 0) against its own per-frame ones (bench/matte_iou).
#   bench/throughput.sh [RUNS] [OLD_COMMIT]   (default 3 and a874ed3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
runs=${1:-3}
old_commit=${2:-a874ed3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/old_build.sh"
old_build "$root" "$old_commit"
data=/usr/share/doc/opencv-doc/examples/data
"$bin/extract_frames" "$data/vtest.avi" "$work/street" 48 1920 1080 >/dev/null
"$bin/extract_frames" "$data/Megamind.avi" "$work/film" 120 1920 1080 >/dev/null
cores=$(nproc)
. "$root/bench/cpu_line.sh"
echo "$(cpu_line); $runs alternated runs each"
echo "street: 48 frames of vtest.avi, film: 120 frames of Megamind.avi, both 1920x1080"

run() {  # build label, case, cpus, frames, extra args...
  local label=$1 case=$2 cpus=$3 frames=$4
  shift 4
  local program=$bin/kavmask
  [ "$label" = old ] && program=$old/bin/kavmask
  rm -rf "$work/out-$label-$case"
  /usr/bin/time -f "%M" -o "$work/rss" taskset -c "$cpus" "$program" --model "$model" --frames "$work/$frames" \
    --out "$work/out-$label-$case" "$@" > "$work/out"
  echo "$label $case $(sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p' "$work/out") $(cat "$work/rss")" >> "$work/results"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
all="0-$((cores - 1))"
for i in $(seq "$runs"); do
  order="old new"
  [ $((i % 2)) = 0 ] && order="new old"
  for label in $order; do
    run "$label" per-frame "$all" street
    run "$label" interval-4 "$all" film --keyframe-interval 4
    run "$label" two-cores 0,1 street
  done
done
printf '%-11s %-4s %9s %14s %7s\n' case build ms/frame "peak RSS (MB)" "new/old"
for case in per-frame interval-4 two-cores; do
  for label in old new; do
    ms=$(awk -v l=$label -v c=$case '$1==l && $2==c {print $3}' "$work/results" | median)
    rss=$(awk -v l=$label -v c=$case '$1==l && $2==c {print $4}' "$work/results" | median)
    eval "ms_$label=$ms"
    all_ms=$(awk -v l=$label -v c=$case '$1==l && $2==c {printf "%s ", $3}' "$work/results")
    if [ "$label" = new ]; then
      printf '%-11s %-4s %9s %14.0f %7.2f   (%s)\n' "$case" "$label" "$ms" "$(echo "$rss / 1024" | bc -l)" \
        "$(echo "$ms_new / $ms_old" | bc -l)" "$all_ms"
    else
      printf '%-11s %-4s %9s %14.0f %7s   (%s)\n' "$case" "$label" "$ms" "$(echo "$rss / 1024" | bc -l)" "" "$all_ms"
    fi
  done
done
same=0 differ=0
for f in "$work"/out-old-per-frame/*.png; do
  if cmp -s "$f" "$work/out-new-per-frame/$(basename "$f")"; then same=$((same + 1)); else differ=$((differ + 1)); fi
done
echo "per-frame mattes, new against old: $same the same bytes, $differ differ"
for label in old new; do
  program=$bin/kavmask
  [ "$label" = old ] && program=$old/bin/kavmask
  raw=(--cut 0 --contrast 0 --smooth 0)
  "$program" --model "$model" --frames "$work/film" --out "$work/raw-$label-1" "${raw[@]}" >/dev/null
  "$program" --model "$model" --frames "$work/film" --out "$work/raw-$label-4" "${raw[@]}" --keyframe-interval 4 >/dev/null
  echo "interval 4 against the per-frame run, $label: $("$bin/matte_iou" "$work/raw-$label-1" "$work/raw-$label-4")"
done

#!/usr/bin/env bash
# Fast mode above interval 4 against an older build, by frame size: whole
# runs of 270 frames of Megamind_bugy.avi (opencv-doc) at its own size and
# upscaled to 1280x720 and 1920x1080, every core, alternated old/new, at
# intervals 8 and 32 with and without --motion-smooth. For each case and
# build: the median ms/frame, peak RSS (/usr/bin/time %M), and whether the
# mattes are the old build's bytes.
#   RUNS=3 OLD=COMMIT SIZES="0x0 1280x720 1920x1080" bench/long_intervals.sh
# The old build is made once into build-OLD/ (a worktree of that commit).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
runs=${RUNS:-3}
sizes=${SIZES:-0x0 1280x720 1920x1080}
: "${OLD:?OLD=COMMIT: the build to compare with}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/old_build.sh"
old_build "$root" "$OLD"
. "$root/bench/cpu_line.sh"
echo "$(cpu_line); $runs alternated rounds; old build $OLD"
for size in $sizes; do
  "$bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/Megamind_bugy.avi "$work/$size" 270 "${size%x*}" \
    "${size#*x}" >/dev/null
done

cases=("--keyframe-interval 8" "--keyframe-interval 8 --motion-smooth" "--keyframe-interval 32"
       "--keyframe-interval 32 --motion-smooth")
run() {  # build, size, case number
  local program=$bin/kavmask out=$work/out-$1-$2-$3
  [ "$1" = old ] && program=$old/bin/kavmask
  rm -rf "$out"
  # shellcheck disable=SC2086
  /usr/bin/time -f "%M" -o "$work/time" "$program" --model "$model" --frames "$work/$2" --out "$out" ${cases[$3]} > "$work/log"
  echo "$1 $2 $3 $(sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p' "$work/log") $(($(cat "$work/time") / 1024))" \
    >> "$work/results"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for i in $(seq "$runs"); do
  order="old new"
  [ $((i % 2)) = 0 ] && order="new old"
  for size in $sizes; do
    for c in "${!cases[@]}"; do
      for label in $order; do run "$label" "$size" "$c"; done
    done
  done
done

printf '%-10s %-38s %13s %6s %15s  %s\n' size options "ms/frame o→n" new/old "RSS (MB) o→n" "mattes; rounds old | new"
for size in $sizes; do
  for c in "${!cases[@]}"; do
    pick() { awk -v l="$1" -v s="$size" -v c="$c" -v k="$2" '$1==l && $2==s && $3==c {print $k}' "$work/results"; }
    ms_old=$(pick old 4 | median) ms_new=$(pick new 4 | median)
    same=$(diff -rq "$work/out-old-$size-$c" "$work/out-new-$size-$c" >/dev/null && echo "same bytes" || echo DIFFERENT)
    printf '%-10s %-38s %13s %6.2f %15s  %s; %s| %s\n' "$([ "$size" = 0x0 ] && echo own || echo "$size")" \
      "${cases[$c]}" "$ms_old → $ms_new" "$(echo "$ms_new / $ms_old" | bc -l)" \
      "$(pick old 5 | median) → $(pick new 5 | median)" "$same" "$(pick old 4 | tr '\n' ' ')" \
      "$(pick new 4 | tr '\n' ' ')"
  done
done

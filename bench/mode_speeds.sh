#!/usr/bin/env bash
# Each mode's speed against the default, as the README's "Which mode to
# use" states it: kavmask on every core, alternated rounds, median
# ms/frame, for a film clip (Megamind_bugy.avi frames 30-149) and a street
# clip (vtest.avi frames 1-50), each at 1280x720, 1920x1080 and 3840x2160,
# and how many frames fast mode keyed.
#   [CLIPS="film street"] [SIZES="1280x720 1920x1080 3840x2160"] bench/mode_speeds.sh [ROUNDS]
#   (default 3 rounds; needs a built tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
rounds=${1:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/cpu_line.sh"
echo "$(cpu_line); $rounds alternated rounds, medians"
D=/usr/share/doc/opencv-doc/examples/data
modes=("" "--reset-at-cuts" "--motion-smooth" "--keyframe-interval 4" "--keyframe-interval 4 --motion-smooth")
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for clip in ${CLIPS:-film street}; do
  for size in ${SIZES:-1280x720 1920x1080 3840x2160}; do
    frames=$work/$clip-$size
    if [ $clip = film ]; then
      "$bin/extract_frames" $D/Megamind_bugy.avi "$frames" 149 "${size%x*}" "${size#*x}" >/dev/null
      rm -f "$frames"/0000{01..29}.jpg
    else
      "$bin/extract_frames" $D/vtest.avi "$frames" 50 "${size%x*}" "${size#*x}" >/dev/null
    fi
    rm -f "$work/times"
    for round in $(seq "$rounds"); do
      for i in "${!modes[@]}"; do
        # shellcheck disable=SC2086
        ms=$("$bin/kavmask" --model "$model" --frames "$frames" --out "$work/out" ${modes[$i]} | tail -1 \
             | sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p')
        echo "$i $ms" >> "$work/times"
      done
    done
    base=$(awk '$1 == 0 {print $2}' "$work/times" | median)
    line="$clip $size: default $base ms/frame"
    for i in "${!modes[@]}"; do
      [ "$i" -eq 0 ] && continue
      ms=$(awk -v i="$i" '$1 == i {print $2}' "$work/times" | median)
      line+="; ${modes[$i]} $ms ($(echo "scale=2; $ms / $base" | bc))"
    done
    echo "$line"
  done
done

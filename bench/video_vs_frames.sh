#!/usr/bin/env bash
# kavmask --model "$model" --video against --frames on JPEG frames of the same 1080p clip
# (vtest.avi scaled up, H.264 as x264 makes it by default, a keyframe
# every 250 frames), in every mode: ms/frame from the summary and peak
# RSS, in alternated rounds, then the medians and the ratio video/frames.
#   bench/video_vs_frames.sh [ROUNDS] [FRAMES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
rounds=${1:-3} frames=${2:-150}
kavmask=$root/build/bin/kavmask
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/cpu_line.sh"
cpu_line

ffmpeg -v error -i /usr/share/doc/opencv-doc/examples/data/vtest.avi -frames:v "$frames" -vf scale=1920:1080 \
  -c:v libx264 -preset fast -crf 18 "$work/clip.mp4"
mkdir "$work/jpeg"
ffmpeg -v error -i "$work/clip.mp4" -fps_mode passthrough -q:v 2 "$work/jpeg/%06d.jpg"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
run() {  # prints "MS_PER_FRAME RSS_MB"
  /usr/bin/time -f "%M" -o "$work/rss" "$kavmask" "$@" --out "$work/out" > "$work/log"
  rm -rf "$work/out"
  echo "$(sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p' "$work/log") $(( $(cat "$work/rss") / 1024 ))"
}
modes=("" "--motion-smooth" "--keyframe-interval 4" "--keyframe-interval 8 --motion-smooth" "--reset-at-cuts")
echo "$frames frames at 1920x1080, $rounds alternated rounds, medians"
printf '%-40s %18s %18s %8s %8s\n' mode "frames ms | MB" "video ms | MB" "ms x" "MB +"
for mode in "${modes[@]}"; do
  : > "$work/f"; : > "$work/v"
  for ((r = 0; r < rounds; r++)); do
    # shellcheck disable=SC2086
    run --frames "$work/jpeg" $mode >> "$work/f"
    # shellcheck disable=SC2086
    run --video "$work/clip.mp4" $mode >> "$work/v"
  done
  fm=$(cut -d' ' -f1 "$work/f" | median) fr=$(cut -d' ' -f2 "$work/f" | median)
  vm=$(cut -d' ' -f1 "$work/v" | median) vr=$(cut -d' ' -f2 "$work/v" | median)
  printf '%-40s %11s | %4s %11s | %4s %8.2f %8s\n' "${mode:-default}" "$fm" "$fr" "$vm" "$vr" \
    "$(echo "$vm / $fm" | bc -l)" "$(echo "$vr - $fr" | bc)"
done

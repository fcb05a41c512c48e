#!/usr/bin/env bash
# The smallest address space (ulimit -v, MB) in which kavmask completes on
# a clip's frames as --frames (PNG, as the documented command writes them)
# and as --video (H.264, x264's defaults), at 720p, 1080p, 4K and 8K, on
# the cores given (taskset -c, default all), bisected to STEP MB (default
# 50). Near the edge success is not sharp: read each figure as give or
# take a step or two.
#   bench/video_address_space.sh [CORES] [STEP] [FRAMES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
cores=${1:-0-$(($(nproc) - 1))} step=${2:-50} frames=${3:-8}
kavmask=$root/build/bin/kavmask
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/cpu_line.sh"
cpu_line

completes() {  # limit_mb source-option path
  rm -rf "$work/out"
  (ulimit -v $(($1 * 1024)); exec timeout 600 taskset -c "$cores" "$kavmask" --model "$model" "$2" "$3" \
    --out "$work/out") >/dev/null 2>&1
}

smallest() {  # source-option path: the smallest limit that completes, in MB
  local low=100 high=12000 mid
  completes "$high" "$@" || { echo ">$high"; return; }
  while [ $((high - low)) -gt "$step" ]; do
    mid=$(((low + high) / 2))
    if completes "$mid" "$@"; then high=$mid; else low=$mid; fi
  done
  echo "$high"
}

echo "smallest ulimit -v that completes, MB, $frames frames, taskset -c $cores, kavmask default mode"
printf '%-10s %8s %8s %8s\n' size frames video extra
for size in 1280x720 1920x1080 3840x2160 7680x4320; do
  rm -rf "$work/clip.mp4" "$work/png"
  mkdir "$work/png"
  ffmpeg -v error -i /usr/share/doc/opencv-doc/examples/data/vtest.avi -frames:v "$frames" \
    -vf "scale=${size/x/:}" -c:v libx264 -preset veryfast "$work/clip.mp4"
  ffmpeg -v error -i "$work/clip.mp4" -map 0:V:0 -vf setparams=color_primaries=unknown:color_trc=unknown \
    -fps_mode passthrough -pix_fmt rgb24 "$work/png/%06d.png"
  on_frames=$(smallest --frames "$work/png")
  on_video=$(smallest --video "$work/clip.mp4")
  extra=?
  case "$on_frames$on_video" in *'>'*) ;; *) extra=$((on_video - on_frames)) ;; esac
  printf '%-10s %8s %8s %8s\n' "$size" "$on_frames" "$on_video" "$extra"
done

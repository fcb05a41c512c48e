#!/usr/bin/env bash
# kavmask's fast mode (--keyframe-interval N) against the model on every
# frame: the first FRAMES frames of a film clip with cuts (Megamind.avi) and
# of a street clip with small walkers (vtest.avi), at their own size and
# upscaled to 1920x1080; for N = 2, 4, 8, ms/frame against N = 1 and the
# mattes' IoU (binarised at 128) against N = 1's, all frames.
#   bench/fast_mode.sh [FRAMES]   (default 96; needs a built tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
count=${1:-96}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=/usr/share/doc/opencv-doc/examples/data
printf '%-10s %-9s %2s %9s %7s  %s\n' clip size N ms/frame speed "IoU against N=1"
for clip in Megamind vtest; do
  for size in native 1080p; do
    frames=$work/$clip-$size
    if [ $size = native ]; then
      "$bin/extract_frames" "$data/$clip.avi" "$frames" "$count" >/dev/null
    else
      "$bin/extract_frames" "$data/$clip.avi" "$frames" "$count" 1920 1080 >/dev/null
    fi
    for n in 1 2 4 8; do
      out=$work/out-$clip-$size-$n
      ms=$("$bin/kavmask" --frames "$frames" --out "$out" --keyframe-interval $n | sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p')
      [ $n = 1 ] && base=$ms
      iou=$([ $n = 1 ] && echo - || "$bin/matte_iou" "$work/out-$clip-$size-1" "$out")
      printf '%-10s %-9s %2s %9s %7.2f  %s\n' $clip $size $n "$ms" "$(echo "$ms / $base" | bc -l)" "$iou"
    done
  done
done

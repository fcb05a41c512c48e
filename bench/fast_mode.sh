#!/usr/bin/env bash
# kavmask's fast mode (--keyframe-interval N) against the model on every
# frame, per clip and per N (2, 4, 8):
#   - the fraction of frames keyed (bench/fast_mode_replay on the per-frame
#     mattes: the same planner, fed the per-frame run's masks);
#   - ms/frame against N = 1 in the same run (runs alternate: 1 2 4 8, then
#     8 4 2 1, ...; the mean of REPS runs each);
#   - IoU of the raw mattes (--cut 0 --contrast 0 --smooth 0, binarised at
#     128, frames empty in both skipped) against the per-frame run's: mean,
#     5th percentile, minimum and the worst frames;
#   - at each frame that starts a new shot, N = 4 with smoothing on: the
#     largest difference from the per-frame raw matte (a ghost of the old
#     shot would show there).
#   [OLD=COMMIT | BIN=FOLDER] bench/fast_mode.sh [REPS] [CLIP...]
#     OLD: measure that commit's kavmask and fast_mode_replay instead (built
#          once into build-COMMIT/); BIN: those of another bin/ folder
#          (default build/bin); the other tools are always build/bin's
#     REPS: runs of each N (default 1)
#     CLIP: Megamind, Megamind_bugy, vtest (its first 240 frames), cockatoo,
#           tree, realshort (default: the first three)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
tested=${BIN:-$bin}
reps=${1:-1}
shift || true
clips=("$@")
[ ${#clips[@]} -gt 0 ] || clips=(Megamind Megamind_bugy vtest)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "${OLD:-}" ]; then
  . "$root/bench/old_build.sh"
  old_build "$root" "$OLD" kavmask fast_mode_replay
  tested=$old/bin
fi
opencv=/usr/share/doc/opencv-doc/examples/data
imageio=/usr/lib/python3/dist-packages/imageio/resources/images
raw=(--cut 0 --contrast 0 --smooth 0)

. "$root/bench/cpu_line.sh"
cpu_line
ms_of() { sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p'; }

for clip in "${clips[@]}"; do
  case $clip in
    vtest) video=$opencv/vtest.avi count=240 ;;
    Megamind | Megamind_bugy | tree) video=$opencv/$clip.avi count=300 ;;
    cockatoo | realshort) video=$imageio/$clip.mp4 count=300 ;;
    *) echo "unknown clip $clip" >&2; exit 2 ;;
  esac
  frames=$work/$clip
  "$bin/extract_frames" "$video" "$frames" $count >/dev/null
  declare -A total=()
  for rep in $(seq "$reps"); do
    order="1 2 4 8"
    [ $((rep % 2)) = 0 ] && order="8 4 2 1"
    for n in $order; do
      rm -rf "$work/out-$n"
      ms=$("$tested/kavmask" --model "$model" --frames "$frames" --out "$work/out-$n" "${raw[@]}" --keyframe-interval $n | ms_of)
      total[$n]=$(( ${total[$n]:-0} + ms ))
    done
  done
  echo
  echo "$clip: $(ls "$frames" | wc -l) frames"
  printf '  %2s %6s %9s %6s  %s\n' N keyed ms/frame "vs 1" "IoU against N=1 (mean p5 min, worst frames)"
  printf '  %2s %6s %9s %6s\n' 1 1.000 $(( total[1] / reps )) 1.00
  for n in 2 4 8; do
    keyed=$("$tested/fast_mode_replay" "$frames" "$work/out-1" $n | sed -n 's/^keyed \([0-9.]*\).*/\1/p')
    printf '  %2s %6s %9s %6.2f  %s\n' $n "$keyed" $(( total[$n] / reps )) "$(echo "${total[$n]} / ${total[1]}" | bc -l)" \
      "$("$bin/matte_iou" "$work/out-1" "$work/out-$n" | sed 's/^IoU //')"
  done
  cuts=$("$tested/fast_mode_replay" "$frames" "$work/out-1" 4 | sed -n 's/^cuts //p')
  "$tested/kavmask" --model "$model" --frames "$frames" --out "$work/smooth-4" --cut 0 --contrast 0 --keyframe-interval 4 >/dev/null
  /usr/bin/python3 - "$work/out-1" "$work/smooth-4" "$cuts" <<'PY'
import sys
import numpy as np
from PIL import Image
reference, fast, cuts = sys.argv[1:]
if cuts == "none":
    print("  no new shot")
    sys.exit()
parts = []
for n in map(int, cuts.split(",")):
    a, b = (np.asarray(Image.open(f"{d}/{n:06d}.png"), dtype=int) for d in (reference, fast))
    parts.append(f"{n}:{np.abs(a - b).max()}")
print("  new shots at frame: largest difference from the per-frame raw matte, N=4 smoothed:", " ".join(parts))
PY
  unset total
done

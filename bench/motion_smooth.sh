#!/usr/bin/env bash
# How mattes hold over time with and without --motion-smooth, on synthetic
# clips with a known matte and on real clips.
#   - Cut-outs: the model's own mattes of photos from Debian packages
#     (python3-skimage, opencv-doc, matplotlib's data), moved smoothly or
#     jerkily over real video (opencv-doc's and python3-imageio's clips) by
#     bench/composite_clips, 64 frames each at 720p or 1080p, two clips
#     with a cut. Clips to tune on and clips to check on share no photo.
#   - Per clip: MAD, dtSSD and "out" (bench/matte_scores truth), then the
#     mean of each half.
#   - The same clips with their true mattes as the masks (kavmask-scripted):
#     what the shaping and each filter cost without the model's errors.
#   - Real clips: flicker (bench/matte_scores flicker).
#   - Speed: ms/frame on 96 upscaled 1920x1080 vtest frames, the methods'
#     runs alternating, RUNS rounds (default 3; 0 skips it).
# Backgrounds are videos in which the model finds little of its own:
# Megamind's characters would be found and counted against every method.
# Methods: raw masks (--smooth 0), the default blend, --motion-smooth, and
# fast mode (--keyframe-interval 4) with and without it.
#   [RUNS=N] bench/motion_smooth.sh [KEEP_DIR] [-- EXTRA KAVMASK ARGS FOR motion]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
keep=${1:-}
shift || true
[ "${1:-}" = -- ] && shift
extra=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
opencv=/usr/share/doc/opencv-doc/examples/data
imageio=/usr/lib/python3/dist-packages/imageio/resources/images
skimage=/usr/lib/python3/dist-packages/skimage/data
mpl=/usr/share/matplotlib/mpl-data/sample_data

. "$root/bench/cpu_line.sh"
cpu_line

declare -A photo=(
  [astronaut]=$skimage/astronaut.png [coffee]=$skimage/coffee.png [motorcycle]=$skimage/motorcycle_left.png
  [baboon]=$opencv/baboon.jpg [butterfly]=$opencv/butterfly.jpg [hopper]=$mpl/grace_hopper.jpg
  [messi]=$opencv/messi5.jpg [apple]=$opencv/apple.jpg [chelsea]=$skimage/chelsea.png)
for name in "${!photo[@]}"; do
  mkdir -p "$work/cut/$name"
  cp "${photo[$name]}" "$work/cut/$name/"
  "$bin/kavmask" --model "$model" --frames "$work/cut/$name" --out "$work/cut/$name.alpha" --cut 0 --contrast 0 --smooth 0 >/dev/null
done
declare -A video=([vtest]=$opencv/vtest.avi [tree]=$opencv/tree.avi [Megamind]=$opencv/Megamind.avi
                  [cockatoo]=$imageio/cockatoo.mp4 [realshort]=$imageio/realshort.mp4)
for name in "${!video[@]}"; do
  "$bin/extract_frames" "${video[$name]}" "$work/bg/$name" 1000 >/dev/null
done

shot() { echo "${photo[$1]} $work/cut/$1.alpha/000001.png $work/bg/$2 $3"; }
# name: size, seed, motion, shot [, shot after the cut]
clips=(
  "tune1 1920 1080 11 smooth $(shot astronaut vtest 0)"
  "tune2 1280 720 12 jerky $(shot coffee tree 0)"
  "tune3 1280 720 13 smooth $(shot motorcycle cockatoo 0) $(shot baboon vtest 400)"
  "tune4 1920 1080 14 jerky $(shot baboon realshort 0)"
  "check1 1920 1080 21 jerky $(shot butterfly vtest 500)"
  "check2 1280 720 22 smooth $(shot hopper realshort 0)"
  "check3 1920 1080 23 jerky $(shot messi tree 0) $(shot apple cockatoo 150)"
  "check4 1280 720 24 smooth $(shot chelsea vtest 200)"
)
methods=(raw default motion fast4 fast4motion)
args_of() {
  case $1 in
    raw) echo --smooth 0 ;;
    default) ;;
    motion) echo --motion-smooth "${extra[@]}" ;;
    fast4) echo --keyframe-interval 4 ;;
    fast4motion) echo --keyframe-interval 4 --motion-smooth "${extra[@]}" ;;
  esac
}
declare -A sum=()
printf '\n%-8s %-12s %7s %7s %6s\n' clip method MAD dtSSD out
for clip in "${clips[@]}"; do
  read -r name w h seed motion rest <<<"$clip"
  # shellcheck disable=SC2086
  "$bin/composite_clips" "$work/$name" "$w" "$h" 64 "$seed" "$motion" $rest
  half=${name%%[0-9]*}
  for m in "${methods[@]}"; do
    # shellcheck disable=SC2046
    "$bin/kavmask" --model "$model" --frames "$work/$name/frames" --out "$work/$name/$m" $(args_of $m) >/dev/null
    read -r _ mad _ dt _ out _ <<<"$("$bin/matte_scores" truth "$work/$name/truth" "$work/$name/$m")"
    printf '%-8s %-12s %7s %7s %6s\n' "$name" "$m" "$mad" "$dt" "$out"
    sum[$half,$m]="${sum[$half,$m]:-} $mad $dt $out"
  done
  [ -n "$keep" ] && mkdir -p "$keep" && cp -r "$work/$name" "$keep/"
done

# means_of HALF SUMS METHOD...: the mean MAD, dtSSD and "out" of each
# method over the half's clips, from SUMS (an array of "MAD dtSSD out ..."
# by "half,method").
means_of() {
  local half=$1 m
  local -n sums=$2
  shift 2
  printf '  %-12s %7s %7s %6s\n' method MAD dtSSD out
  for m in "$@"; do
    echo "${sums[$half,$m]}" | awk -v m="$m" '{for (i = 1; i <= NF; i += 3) {a += $i; b += $(i+1); c += $(i+2); n++}
      printf "  %-12s %7.2f %7.2f %6.3f\n", m, a/n, b/n, c/n}'
  done
}
echo
for half in tune check; do
  echo "$half half (mean of 4 clips):"
  means_of "$half" sum "${methods[@]}"
done

# The true mattes as the masks (kavmask-scripted): without the model's
# errors, what remains is what the shaping and each filter cost, the
# flow's misses above all.
truth_methods=(raw default motion)
declare -A truth_sum=()
for clip in "${clips[@]}"; do
  read -r name _ <<<"$clip"
  half=${name%%[0-9]*}
  "$bin/scripted_masks" "$work/$name/frames" "$work/$name/truth" "$work/$name/scripted"
  for m in "${truth_methods[@]}"; do
    # shellcheck disable=SC2046
    "$bin/kavmask-scripted" --frames "$work/$name/scripted" --out "$work/$name/truth-$m" $(args_of $m) >/dev/null
    read -r _ mad _ dt _ out _ <<<"$("$bin/matte_scores" truth "$work/$name/truth" "$work/$name/truth-$m")"
    truth_sum[$half,$m]="${truth_sum[$half,$m]:-} $mad $dt $out"
  done
  rm -rf "$work/$name/scripted"
done
echo
for half in tune check; do
  echo "$half half, the true mattes as the masks:"
  means_of "$half" truth_sum "${truth_methods[@]}"
done

echo
echo "flicker on real clips (x 1e3):"
printf '  %-20s' clip; printf ' %11s' "${methods[@]}"; echo
for clip in "Megamind $opencv/Megamind.avi 101 148" "vtest $opencv/vtest.avi 1 48" "cockatoo $imageio/cockatoo.mp4 1 48"; do
  read -r name file first last <<<"$clip"
  "$bin/extract_frames" "$file" "$work/real/$name" "$last" >/dev/null
  for ((i = 1; i < first; i++)); do rm "$work/real/$name/$(printf '%06d.jpg' $i)"; done
  printf '  %-20s' "$name $first-$last"
  for m in "${methods[@]}"; do
    # shellcheck disable=SC2046
    "$bin/kavmask" --model "$model" --frames "$work/real/$name" --out "$work/real/$name.$m" $(args_of $m) >/dev/null
    printf ' %11s' "$("$bin/matte_scores" flicker "$work/real/$name" "$work/real/$name.$m" | cut -d' ' -f2)"
  done
  echo
done

runs=${RUNS:-3}
[ "$runs" -gt 0 ] || exit 0
echo
echo "ms/frame at 1920x1080 (96 vtest frames, $runs alternated rounds; the model's loading included):"
"$bin/extract_frames" "$opencv/vtest.avi" "$work/speed" 96 1920 1080 >/dev/null
declare -A ms=()
for _ in $(seq "$runs"); do
  for m in "${methods[@]}"; do
    rm -rf "$work/speed-out"
    # shellcheck disable=SC2046
    t=$("$bin/kavmask" --model "$model" --frames "$work/speed" --out "$work/speed-out" $(args_of $m) | sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p')
    ms[$m]="${ms[$m]:-} $t"
  done
done
for m in "${methods[@]}"; do printf '  %-12s %s\n' "$m" "${ms[$m]}"; done

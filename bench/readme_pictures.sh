#!/usr/bin/env bash
# Makes the README's pictures with the built kavmask and side_by_side: a
# portrait (matplotlib's sample photo) with its matte and cut-out, then
# three consecutive frames of a film clip (opencv-doc's Megamind.avi), then
# one frame of a synthetic clip (bench/composite_clips: opencv-doc's
# butterfly moving jerkily over tree.avi) with its true matte, the default
# blend's and --motion-smooth's.
# Last, the model's weak cases, a frame each.
#   bench/readme_pictures.sh   (needs a built tree and the model)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/portrait"
cp /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg "$work/portrait/portrait.jpg"
"$bin/kavmask" --model "$model" --frames "$work/portrait" --out "$work/portrait-mattes" >/dev/null
"$bin/side_by_side" "$root/docs/portrait_example.jpg" 320 "$work/portrait/portrait.jpg" "$work/portrait-mattes/000001.png"

# Frames 61-63 of the clip: a face turning, after the titles.
"$bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/Megamind.avi "$work/clip" 63 >/dev/null
mkdir -p "$work/strip"
for n in 61 62 63; do cp "$(ls "$work"/clip/* | sed -n "${n}p")" "$work/strip/"; done
"$bin/kavmask" --model "$model" --frames "$work/strip" --out "$work/strip-mattes" >/dev/null
args=()
i=1
for frame in "$work"/strip/*; do
  args+=("$frame" "$(printf '%s/%06d.png' "$work/strip-mattes" $i)")
  i=$((i + 1))
done
"$bin/side_by_side" "$root/docs/video_strip.jpg" 200 "${args[@]}"

mkdir -p "$work/cut"
cp /usr/share/doc/opencv-doc/examples/data/butterfly.jpg "$work/cut/"
"$bin/kavmask" --model "$model" --frames "$work/cut" --out "$work/cut-alpha" --cut 0 --contrast 0 --smooth 0 >/dev/null
"$bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/tree.avi "$work/tree" 68 >/dev/null
"$bin/composite_clips" "$work/moving" 960 540 24 5 jerky "$work/cut/butterfly.jpg" "$work/cut-alpha/000001.png" \
  "$work/tree" 0
"$bin/kavmask" --model "$model" --frames "$work/moving/frames" --out "$work/moving-default" >/dev/null
"$bin/kavmask" --model "$model" --frames "$work/moving/frames" --out "$work/moving-motion" --motion-smooth >/dev/null
n=$(printf '%06d' "${MOVING_FRAME:-12}")
"$bin/side_by_side" "$root/docs/motion_smooth.jpg" 200 "$work/moving/frames/$n.jpg" "$work/moving/truth/$n.png" \
  "$work/moving/frames/$n.jpg" "$work/moving-default/$n.png" "$work/moving/frames/$n.jpg" "$work/moving-motion/$n.png"
ls -l "$root/docs/portrait_example.jpg" "$root/docs/video_strip.jpg" "$root/docs/motion_smooth.jpg"

# The model's weak cases, each frame on its own: dark hair against a dark
# background cut away (frame 60 of Megamind.avi), and on a wide street shot
# the walkers lost while a lamp post, its sign and a tripod are kept
# (frame 30 of vtest.avi).
mkdir -p "$work/weak-hair" "$work/weak-street"
cp "$(ls "$work"/clip/* | sed -n 60p)" "$work/weak-hair/"
"$bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/street" 30 >/dev/null
cp "$work/street/000030.jpg" "$work/weak-street/"
for weak in hair street; do
  "$bin/kavmask" --model "$model" --frames "$work/weak-$weak" --out "$work/weak-$weak-matte" >/dev/null
done
"$bin/side_by_side" "$root/docs/weak_cases.jpg" 320 "$work"/weak-hair/*.jpg "$work/weak-hair-matte/000001.png" \
  "$work"/weak-street/*.jpg "$work/weak-street-matte/000001.png"
ls -l "$root/docs/weak_cases.jpg"

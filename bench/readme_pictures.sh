#!/usr/bin/env bash
# Makes the README's pictures with the built kavmask and side_by_side: a
# portrait (matplotlib's sample photo) with its matte and cut-out, then
# three consecutive frames of a film clip (opencv-doc's Megamind.avi).
#   bench/readme_pictures.sh   (needs a built tree and the model)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/portrait"
cp /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg "$work/portrait/portrait.jpg"
"$bin/kavmask" --frames "$work/portrait" --out "$work/portrait-mattes" >/dev/null
"$bin/side_by_side" "$root/docs/portrait_example.jpg" 320 "$work/portrait/portrait.jpg" "$work/portrait-mattes/000001.png"

# Frames 61-63 of the clip: a face turning, after the titles.
"$bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/Megamind.avi "$work/clip" 63 >/dev/null
mkdir -p "$work/strip"
for n in 61 62 63; do cp "$(ls "$work"/clip/* | sed -n "${n}p")" "$work/strip/"; done
"$bin/kavmask" --frames "$work/strip" --out "$work/strip-mattes" >/dev/null
args=()
i=1
for frame in "$work"/strip/*; do
  args+=("$frame" "$(printf '%s/%06d.png' "$work/strip-mattes" $i)")
  i=$((i + 1))
done
"$bin/side_by_side" "$root/docs/video_strip.jpg" 200 "${args[@]}"
ls -l "$root/docs/portrait_example.jpg" "$root/docs/video_strip.jpg"

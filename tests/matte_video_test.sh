#!/usr/bin/env bash
# scripts/matte_video.sh on a short film clip with sound: each video it
# makes has the clip's frames, and the mattes come back from the matte
# video and from the lossless cut-out's alpha byte for byte.
#   tests/matte_video_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ffmpeg -v error -i /usr/share/doc/opencv-doc/examples/data/Megamind.avi -f lavfi -i sine=frequency=440 \
       -map 0:v -map 1:a -frames:v 12 -shortest -c:v mpeg4 -q:v 2 -c:a aac "$work/clip.mp4"
KAVMASK=$build/bin/kavmask "$root/scripts/matte_video.sh" "$work/clip.mp4" "$work/out" \
  --model "$(cat "$root/.deps/model_name")" >/dev/null

frames() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
gray() { ffmpeg -v error "$@" -f rawvideo -pix_fmt gray -; }
status=0
expected=$(frames "$work/clip.mp4")
[ "$expected" -eq 12 ] || { echo "the clip has $expected frames, not 12"; exit 1; }
for video in matte.mkv cutout.mkv cutout.webm composite.mp4; do
  got=$(frames "$work/out/$video")
  [ "$got" -eq "$expected" ] || { echo "$video: $got frames, not $expected"; status=1; }
done
gray -i "$work/out/mattes/%06d.png" > "$work/mattes.raw"
gray -i "$work/out/matte.mkv" > "$work/matte_video.raw"
gray -i "$work/out/cutout.mkv" -vf alphaextract > "$work/alpha.raw"
[ -s "$work/mattes.raw" ] || { echo "no mattes"; exit 1; }
cmp -s "$work/mattes.raw" "$work/matte_video.raw" || { echo "matte.mkv differs from the mattes"; status=1; }
cmp -s "$work/mattes.raw" "$work/alpha.raw" || { echo "cutout.mkv's alpha differs from the mattes"; status=1; }
# A subject in every matte, or the comparison above would hold for nothing.
blank=$(find "$work/out/mattes" -name '*.png' -size -2k | wc -l)
[ "$blank" -lt 12 ] || { echo "every matte is blank"; status=1; }
exit $status

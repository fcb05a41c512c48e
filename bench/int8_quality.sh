#!/usr/bin/env bash
# kavmask's int8 form of the model against its float file, on images kept
# apart from the calibration (tools/calibration_images.txt): each mask at
# the image's size binarised at 0.5, the IoU of the two, and whether each
# finds a subject. Two groups of sets, so that choices made on one are
# checked on the other:
#   tune:  12 photos, 25 street frames (vtest.avi frames 8, 40, ... at
#          1920x1080), 45 film frames (Megamind.avi, every 6th)
#   check: 11 other photos, 25 other street frames (24, 56, ...), 45 frames
#          of another film clip (Megamind_bugy.avi), 24 frames of a bird
#          close-up (cockatoo.mp4, python3-imageio) at 1920x1080
# plus 3 photos and 2 textures without a subject.
#   bench/int8_quality.sh [INT8_MODEL]   (default: the int8 form of the model
#                                         setup fetched; needs a built tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
D=/usr/share/doc/opencv-doc/examples/data
S=/usr/lib/python3/dist-packages/skimage/data
frames() {  # video first step filter folder
  mkdir -p "$work/$4"
  ffmpeg -v error -i "$1" -vf "select=not(mod(n-$2\,$3))$5" -fps_mode passthrough -q:v 2 "$work/$4/%03d.jpg"
}
frames $D/vtest.avi 7 32 street-tune ",scale=1920:1080:flags=bicubic"
frames $D/vtest.avi 23 32 street-check ",scale=1920:1080:flags=bicubic"
frames $D/Megamind.avi 0 6 film-tune ""
frames $D/Megamind_bugy.avi 3 6 film-check ""
frames /usr/lib/python3/dist-packages/imageio/resources/images/cockatoo.mp4 0 12 bird-check ",scale=1920:1080:flags=bicubic"
. "$root/bench/cpu_line.sh"
cpu_line
"$bin/int8_quality" "$float_model" "${1:-$int8_model}" \
  --set photos-tune /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg $S/astronaut.png $S/chelsea.png \
    $S/coffee.png $S/motorcycle_left.png $S/rocket.jpg $D/messi5.jpg $D/butterfly.jpg $D/apple.jpg $D/orange.jpg \
    $D/squirrel_cls.jpg $D/HappyFish.jpg \
  --set street-tune "$work"/street-tune/* --set film-tune "$work"/film-tune/* \
  --set photos-check $D/chicky_512.png $D/Blender_Suzanne2.jpg $D/aero3.jpg $D/ela_modified.jpg $D/aloeL.jpg \
    $D/basketball2.png $D/leuvenB.jpg $S/motorcycle_right.png $D/left.jpg $D/pic1.png $D/graf1.png \
  --set street-check "$work"/street-check/* --set film-check "$work"/film-check/* --set bird-check "$work"/bird-check/* \
  --set without-subject $S/grass.png $S/gravel.png $S/brick.png $S/hubble_deep_field.jpg $D/gradient.png

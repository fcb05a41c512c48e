#!/usr/bin/env bash
# The int8 model against the float one on images kept apart from the
# calibration (tools/calibration_images.txt): photos with a subject, photos
# without, and 12 street frames of vtest.avi upscaled to 1920x1080.
#   bench/int8_quality.sh   (needs a built tree and the models)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
opencv=/usr/share/doc/opencv-doc/examples/data
skimage=/usr/lib/python3/dist-packages/skimage/data
"$bin/extract_frames" $opencv/vtest.avi "$work/street" 12 1920 1080
"$bin/int8_quality" "$root/.deps/model/isnet.onnx" "${INT8_MODEL:-$root/build/share/kavmask/isnet_int8.onnx}" \
  --set photos-with-subject /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg \
    $skimage/astronaut.png $skimage/chelsea.png $skimage/coffee.png $skimage/motorcycle_left.png \
    $skimage/rocket.jpg $opencv/messi5.jpg $opencv/butterfly.jpg $opencv/apple.jpg $opencv/orange.jpg \
    $opencv/squirrel_cls.jpg $opencv/HappyFish.jpg \
  --set photos-without-subject $skimage/grass.png $skimage/gravel.png \
  --set street-1080p "$work"/street/*

#!/usr/bin/env bash
# kavmask with the model on 1920x1080 JPEG frames (vtest.avi from opencv-doc,
# upscaled): per-frame medians of the model's run and of everything else
# under several runtime settings, then whole runs of the program with their
# summary line and peak RSS.
#   bench/model_speed.sh [FRAMES]   (default 12; needs a built tree and the model)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
count=${1:-12}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/frames" "$count" 1920 1080
model=$root/build/share/kavmask/isnet.onnx
fp16=$root/.deps/model/isnet_fp16.onnx
cores=$(nproc)
echo "$count frames 1920x1080, $cores cores"

echo "== runtime settings (model_speed) =="
for threads in "$cores" 6 4 2; do
  [ "$threads" -le "$cores" ] && "$bin/model_speed" "$model" "$work/frames" "$threads"
done
for setting in pattern nospin noarena asrequested opt=1 opt=2; do
  "$bin/model_speed" "$model" "$work/frames" "$cores" $setting
done
if [ -s "$fp16" ]; then
  echo "float16 model as shipped:"
  "$bin/model_speed" "$fp16" "$work/frames" "$cores"
fi

echo "== whole program (kavmask) =="
/usr/bin/time -f "peak RSS %M KB, wall %e s" "$bin/kavmask" --frames "$work/frames" --out "$work/mattes" | tail -1

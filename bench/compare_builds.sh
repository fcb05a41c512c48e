#!/usr/bin/env bash
# Two builds of the same code (compiler flags, say) against each other, runs
# alternating: whether their outputs are the same bytes, and their speed.
# kavtone on 3 minutes of stereo 48 kHz (+3 semitones); kavmask at 8
# threads on upscaled 1080p vtest frames. Each BIN is a bin/ folder laid
# out like build/bin (the runtime found from it). Both run the model
# setup fetched (--model); a build of the former layout, which passes the
# option over and runs bin/../share/kavmask/isnet_int8.onnx, has that file
# linked to the same int8 form first, so the mattes compare under one model
# file.
#   bench/compare_builds.sh OLD_BIN NEW_BIN [RUNS] [FRAMES]   (default 5, 8)
set -euo pipefail
old=$1 new=$2 runs=${3:-5} count=${4:-8}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/cpu_line.sh"
cpu_line
for bin in "$old" "$new"; do
  if [ -e "$bin/../share/kavmask/isnet_int8.onnx" ]; then ln -sf "$int8_model" "$bin/../share/kavmask/isnet_int8.onnx"; fi
done

sounds=/usr/share/sounds/alsa
sox $sounds/Front_Center.wav $sounds/Front_Left.wav $sounds/Rear_Right.wav $sounds/Side_Left.wav \
    $sounds/Noise.wav -c 2 -r 48000 -b 16 "$work/piece.wav"
sox "$work/piece.wav" -t f32 "$work/in.f32" repeat 60 trim 0 180
"$root/build/bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/frames" "$count" 1920 1080 \
  >/dev/null

seconds() { /usr/bin/time -f %e -o "$work/t" "$@" >/dev/null 2>&1; cat "$work/t"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

for i in $(seq "$runs"); do
  for side in old new; do
    bin=${!side}
    seconds sh -c "'$bin/kavtone' --pitch 3 < '$work/in.f32' > '$work/$side.f32'" >> "$work/kavtone-$side"
    rm -rf "$work/mattes-$side"
    "$bin/kavmask" --model "$model" --frames "$work/frames" --out "$work/mattes-$side" --threads 8 | tail -1 \
      | sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p' >> "$work/kavmask-$side"
  done
done
cmp -s "$work/old.f32" "$work/new.f32" && echo "kavtone output: identical" || echo "kavtone output: DIFFERENT"
diff -rq "$work/mattes-old" "$work/mattes-new" >/dev/null && echo "kavmask mattes: identical" \
  || echo "kavmask mattes: DIFFERENT"
for tool in kavtone kavmask; do
  unit=$([ $tool = kavtone ] && echo "s (180 s of audio)" || echo "ms/frame")
  echo "$tool old: $(tr '\n' ' ' < "$work/$tool-old")-> median $(median < "$work/$tool-old") $unit"
  echo "$tool new: $(tr '\n' ' ' < "$work/$tool-new")-> median $(median < "$work/$tool-new") $unit"
done

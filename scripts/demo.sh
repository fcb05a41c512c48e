#!/usr/bin/env bash
# Sets up, builds and runs both tools on real sample data from Debian
# packages. Results go to out/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build"
bin=$root/build/bin
demo=$root/out/demo
mkdir -p "$demo"

# kavtone: a spoken phrase from alsa-utils, up 3 semitones.
speech=/usr/share/sounds/alsa/Front_Center.wav
rm -f "$demo/speech_up3.f32"  # left by earlier versions of this script
sox "$speech" -t f32 -c 2 -r 48000 - \
  | "$bin/kavtone" --pitch 3 --rate 48000 --channels 2 \
  | sox -t f32 -c 2 -r 48000 - "$demo/speech_up3.wav"
sox "$speech" -c 2 -r 48000 "$demo/speech_original.wav"
echo "kavtone: $demo/speech_up3.wav (original: $demo/speech_original.wav); listen with: play $demo/speech_up3.wav"

# kavmask: the first frames of the pedestrian clip from opencv-doc.
video=/usr/share/doc/opencv-doc/examples/data/vtest.avi
rm -rf "$demo/frames" "$demo/mattes"
"$bin/extract_frames" "$video" "$demo/frames" 10
"$bin/kavmask" --frames "$demo/frames" --out "$demo/mattes"
echo "kavmask: mattes in $demo/mattes for the frames in $demo/frames"

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time from the
# committed seeds. New inputs go to a scratch corpus; a crash leaves its
# input in build-fuzz/artifacts/ and fails the run.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_FUZZ=ON >/dev/null
if ! cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi
mkdir -p "$build/artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
# The video target's seeds: small real files made by Debian's ffmpeg.
video_seeds=$scratch/video-seeds
mkdir -p "$video_seeds"
for codec_and_container in "mpeg4 avi" "libx264 mp4" "ffv1 mkv" "mjpeg avi" "libvpx-vp9 webm"; do
  set -- $codec_and_container
  ffmpeg -v error -f lavfi -i testsrc2=size=16x16:rate=25 -frames:v 3 -c:v "$1" "$video_seeds/$1.$2"
done
# Two transport streams end to end (a continuity break at the join), the
# second of another size, and playlists naming files.
ffmpeg -v error -f lavfi -i testsrc2=size=16x16:rate=25 -frames:v 3 -c:v mpeg2video -f mpegts "$scratch/a.ts"
ffmpeg -v error -f lavfi -i testsrc2=size=24x16:rate=25 -frames:v 3 -c:v mpeg2video -f mpegts "$scratch/b.ts"
cat "$scratch/a.ts" "$scratch/a.ts" > "$video_seeds/joined.ts"
cat "$scratch/a.ts" "$scratch/b.ts" > "$video_seeds/resized.ts"
printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n' > "$video_seeds/list.m3u8"
printf 'ffconcat version 1.0\nfile a.ts\n' > "$video_seeds/list.ffconcat"
# And inputs that once failed: a colour tag outside FFmpeg's enum, a live
# playlist that waited for ever.
cp "$root/tests/fuzz/corpus/video/"* "$video_seeds/"
# AddressSanitizer keeps freed memory out of use to catch late reads; at
# its default of 256 MB of quarantine, a target that frees many small
# buffers passes the RSS limit on that alone, depending on the inputs it
# meets. 64 MB still holds the frees of the latest runs.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=64
for target in pitch_args matte_args name_order mask_file decode shape_mask subject_rule carry video model_files; do
  mkdir -p "$scratch/$target"
  # The subject rule works on whole 1024 x 1024 model outputs: with the
  # labels of a million dots it needs more than the other targets.
  rss_limit=512
  [ "$target" = subject_rule ] && rss_limit=1536
  # FFmpeg's decoders take more again, run after run, under the same
  # quarantine (a single input stays under 50 MB without it).
  [ "$target" = video ] && rss_limit=1536
  # A damaged header may make FFmpeg allocate up to its own cap of INT_MAX
  # bytes, untouched: not a finding unless the pages are used (the RSS
  # limit).
  malloc_limit=$rss_limit
  [ "$target" = video ] && malloc_limit=2048
  # A video file is more than a few kilobytes.
  max_len=4096
  [ "$target" = video ] && max_len=32768
  seeds=$root/tests/fuzz/corpus/$target
  [ "$target" = video ] && seeds=$video_seeds
  if "$build/bin/fuzz_$target" "$scratch/$target" "$seeds" \
       -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb="$rss_limit" -malloc_limit_mb="$malloc_limit" -timeout=10 \
       -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 >"$scratch/$target.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$target.log" | grep -o '[0-9]*$')
    echo "fuzz $target: ${seconds}s, $runs runs, no finding"
  else
    echo "fuzz $target: FAILED"
    tail -40 "$scratch/$target.log"
    status=1
  fi
done
exit $status

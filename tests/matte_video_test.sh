#!/usr/bin/env bash
# scripts/matte_video.sh on clips of every kind a person brings: 300
# frames at 24, 29.97, 30, 60 and 10 fps, a variable-rate MP4, the demo's
# film clip, a phone clip stored turned (HEVC with a 90 degree display
# matrix), MPEG-2 in a transport stream, and names FFmpeg would read
# otherwise (a leading dash, a colon, spaces and Vietnamese letters, a % in
# the output folder). kavmask-scripted gives each frame a mask of its own,
# so that a frame paired with another's matte shows. For each clip:
# every video made has the clip's frames; matte.mkv and the lossless
# cut-out's alpha are the mattes byte for byte, frame k with matte k; the
# VP9 cut-out's alpha is nearest matte k of all mattes.
# Then the real model on the demo clip, through the recommended mode.
#   tests/matte_video_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
D=/usr/share/doc/opencv-doc/examples/data

# A clip of `frames` frames at `rate`, 64x48 with a moving picture and a
# tone; extra ffmpeg output options after the name.
clip() {  # path rate frames [option...]
  local path=$1 rate=$2 frames=$3
  shift 3
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=64x48:rate=$rate" -f lavfi -i sine=frequency=440 \
         -map 0:v -map 1:a -frames:v "$frames" -shortest "$@" -- "$path"
}
mkdir -p "$work/clips"
clip "$work/clips/24.mp4" 24 300 -c:v libx264 -c:a aac
clip "$work/clips/29.97.mp4" 30000/1001 300 -c:v libx264 -c:a aac
clip "$work/clips/30.mkv" 30 300 -c:v libx264 -c:a libopus
clip "$work/clips/60.mp4" 60 300 -c:v libx264 -c:a aac
clip "$work/clips/10.mov" 10 300 -c:v mpeg4 -c:a aac
# Variable rate: frames 1/30 and 1/15 s apart in turn.
ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 300 -vf "setpts='N/30/TB+floor(N/2)/30/TB'" \
       -fps_mode passthrough -c:v libx264 "$work/clips/vfr.mp4"
ffmpeg -v error -i $D/Megamind.avi -map 0:v -frames:v 72 -c:v ffv1 "$work/clips/demo.mkv"
clip "$work/clips/mpeg2.ts" 25 300 -c:v mpeg2video -c:a mp2
# A phone's portrait clip: stored 64x48, a display matrix turning it 90 degrees.
clip "$work/clips/portrait.mp4" 30 300 -c:v libx265 -x265-params log-level=error -c:a aac
/usr/bin/python3 - "$work/clips/portrait.mp4" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.find(b"tkhd")
matrix = [0, 1 << 16, 0, -(1 << 16), 0, 0, 0, 0, 1 << 30]
data[at + 44:at + 80] = struct.pack(">9i", *matrix)
open(sys.argv[1], "wb").write(bytes(data))
PY
cp "$work/clips/24.mp4" "$work/clips/-leading dash.mp4"
cp "$work/clips/29.97.mp4" "$work/clips/clip:1.mp4"
cp "$work/clips/30.mkv" "$work/clips/Phim của tôi (bản cuối).mkv"

frames_of() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
                -of default=noprint_wrappers=1:nokey=1 "file:$1" | sed -n 1p; }
size_of() { ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x "file:$1" | sed -n 1p; }

check() {  # clip outdir
  local video=$1 out=$2 name expected upright
  name=$(basename "$video")
  expected=$(frames_of "$video")
  # Each frame's mask: a band at a place of its own, on the frame as
  # shown (turned upright).
  ffmpeg -v error -y -i "file:$video" -frames:v 1 "$work/first.png"
  /usr/bin/python3 - "$video" "$expected" "$(size_of "$work/first.png")" <<'PY'
import struct, sys
video, count, size = sys.argv[1], int(sys.argv[2]), sys.argv[3]
w, h = (int(v) for v in size.split("x"))
for k in range(1, count + 1):
    band = (k * 7) % w
    row = b"".join(struct.pack("<f", 1.0 if abs(x - band) < 4 else 0.02 * (k % 40)) for x in range(w))
    with open(f"{video}.{k:06d}.mask", "wb") as f:
        f.write(f"{w} {h} {w * 4}\n".encode() + row * h)
PY
  if ! KAVMASK=$build/bin/kavmask-scripted "$root/scripts/matte_video.sh" "$video" "$out" --smooth 0 \
       > "$work/log" 2>&1; then
    fail "$name: matte_video.sh failed: $(tail -n 2 "$work/log")"
    return
  fi
  for made in matte.mkv cutout.mkv cutout.webm composite.mp4; do
    got=$(frames_of "$out/$made")
    [ "$got" = "$expected" ] || fail "$name: $made has $got frames, not $expected"
  done
  /usr/bin/python3 - "$out" "$expected" "$name" <<'PY' || status=1
import glob, os, subprocess, sys
import numpy as np
out, count, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def frames(args, fmt):
    # Every frame as it is stored: a rate guessed from millisecond time
    # stamps would repeat some.
    raw = subprocess.run(["ffmpeg", "-v", "error"] + args + ["-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", fmt, "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8)
mattes = frames(["-i", "file:" + out.replace("%", "%%") + "/mattes/%06d.png"], "gray")
n = len(glob.glob(out + "/mattes/*.png"))
mattes = mattes.reshape(n, -1)
ok = n == count
if not ok:
    print(f"FAIL: {name}: {n} mattes for {count} frames")
for video, extract in (("matte.mkv", []), ("cutout.mkv", ["-vf", "alphaextract"])):
    got = frames(["-i", "file:" + out + "/" + video] + extract, "gray")
    if got.size != mattes.size or not np.array_equal(got.reshape(n, -1), mattes):
        bad = [k + 1 for k in range(min(n, got.size // mattes.shape[1])) if not np.array_equal(got.reshape(-1, mattes.shape[1])[k], mattes[k])]
        print(f"FAIL: {name}: {video} differs from the mattes (frames {bad[:8]} of {n})")
        ok = False
webm = frames(["-c:v", "libvpx-vp9", "-i", "file:" + out + "/cutout.webm", "-vf", "alphaextract"], "gray")
webm = webm.reshape(-1, mattes.shape[1]).astype(int)
for k in range(min(len(webm), n)):
    errors = np.abs(mattes.astype(int) - webm[k]).mean(axis=1)
    if errors.argmin() != k and errors[k] > errors.min() + 0.5:
        print(f"FAIL: {name}: cutout.webm frame {k + 1} carries matte {errors.argmin() + 1}")
        ok = False
        break
sys.exit(0 if ok else 1)
PY
}

for video in "$work"/clips/*.{mp4,mkv,mov,ts}; do
  name=$(basename "$video")
  out=$work/out/${name%.*}
  [ "$name" = "30.mkv" ] && out="$work/out/100% ${name%.*}"
  check "$video" "$out"
  echo "$name: $(frames_of "$video") frames, each output with its own matte"
done

# The README's by-hand commands, as they stand there, on the variable-rate
# clip: the same pairing.
mkdir -p "$work/by-hand"
cp "$work/clips/vfr.mp4" "$work/by-hand/my_clip.mp4"
for mask in "$work"/clips/vfr.mp4.*.mask; do cp "$mask" "$work/by-hand/my_clip.mp4.${mask##*.mp4.}"; done
rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of default=nw=1:nk=1 \
         "$work/by-hand/my_clip.mp4" | sed -n 1p)
awk '/^The same by hand/ {found = 1} found && /^```sh$/ {inside = 1; next} inside && /^```$/ {exit} inside' \
  "$root/README.md" | sed -e "s|^kavmask |$build/bin/kavmask-scripted |" -e "s|\bR\b|$rate|g" > "$work/by-hand/commands.sh"
grep -q alphamerge "$work/by-hand/commands.sh" || fail "no by-hand commands found in the README"
(cd "$work/by-hand" && bash -e commands.sh >"$work/by-hand.log" 2>&1) || fail "the README's by-hand commands failed: $(tail -n 3 "$work/by-hand.log")"
for made in matte.mkv cutout.webm composite.mp4; do
  [ "$(frames_of "$work/by-hand/$made")" = 300 ] || fail "the README's $made has $(frames_of "$work/by-hand/$made") frames"
done
echo "README's by-hand commands: 300 frames in each output"

# What fails says so before the long run, in one line.
echo "not a video" > "$work/notes.txt"
if KAVMASK=$build/bin/kavmask-scripted "$root/scripts/matte_video.sh" "$work/notes.txt" "$work/bad" > "$work/log" 2>&1; then
  fail "a text file passed as a video"
fi
[ "$(cat "$work/log")" = "matte_video: ffprobe finds no video stream in $work/notes.txt" ] \
  || fail "the line for a text file: $(cat "$work/log")"
[ ! -d "$work/bad/mattes" ] || fail "kavmask ran for a text file"

# Without KAVMASK, a kavmask on PATH (an installed one) takes over from
# the clone's build/bin.
mkdir -p "$work/path"
printf '#!/bin/sh\ntouch "%s/path/ran"\nexec "%s" "$@"\n' "$work" "$build/bin/kavmask-scripted" > "$work/path/kavmask"
chmod +x "$work/path/kavmask"
env -u KAVMASK PATH="$work/path:$PATH" "$root/scripts/matte_video.sh" "$work/clips/24.mp4" "$work/on-path" \
  --smooth 0 --cut 0 --contrast 0 >/dev/null 2>&1 || fail "the run through kavmask on PATH"
[ -e "$work/path/ran" ] || fail "kavmask on PATH did not take over from build/bin"

# The real model on the demo clip, in the recommended mode: a subject in
# the mattes, or the comparisons above would hold for nothing.
model=$(cat "$root/.deps/model_name")
KAVMASK=$build/bin/kavmask "$root/scripts/matte_video.sh" "$work/clips/demo.mkv" "$work/real" --model "$model" \
  --keyframe-interval 4 --motion-smooth >/dev/null
blank=$(find "$work/real/mattes" -name '*.png' -size -2k | wc -l)
[ "$blank" -lt 72 ] || fail "every matte of the demo clip is blank"
[ "$(frames_of "$work/real/composite.mp4")" = 72 ] || fail "the demo's composite has not 72 frames"
[ $status -eq 0 ] && echo "1 passed, 0 failed"
exit $status

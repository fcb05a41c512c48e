#!/usr/bin/env bash
# A video in; its subject's matte, the subject cut out, and the subject
# over a colour out, as videos, with Debian's ffmpeg around kavmask
# --video (no frames on disk):
#   OUTDIR/mattes/        kavmask's mattes
#   OUTDIR/matte.mkv      the mattes as a video (FFV1, lossless gray)
#   OUTDIR/cutout.mkv     the frames with the mattes as alpha (FFV1 BGRA, lossless)
#   OUTDIR/cutout.webm    the same for browsers and editors (VP9 with alpha, lossy)
#   OUTDIR/composite.mp4  the subject over COLOUR (H.264), with the video's sound
# Each has the video's frames, frame k with matte k.
#
#   scripts/matte_video.sh VIDEO OUTDIR [KAVMASK_OPTION...]
# Without options kavmask runs the mode recommended for people's own videos,
# --keyframe-interval 4 --motion-smooth (no ghost of a shot after a cut, no
# trail behind a walker); options after OUTDIR replace it.
# Environment: KAVMASK (default: kavmask on PATH, else build/bin/kavmask),
# COLOUR (an ffmpeg colour name or 0xRRGGBB, default green), RATE (the
# frame rate of the videos made, N or N/D, where ffprobe cannot tell it).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/matte_video.sh VIDEO OUTDIR [KAVMASK_OPTION...]" >&2
  exit 2
fi
video=$1 out=$2
shift 2
[ $# -gt 0 ] || set -- --keyframe-interval 4 --motion-smooth
root=$(cd "$(dirname "$0")/.." && pwd)
kavmask=${KAVMASK:-$(command -v kavmask || echo "$root/build/bin/kavmask")}
colour=${COLOUR:-green}
fail() { echo "matte_video: $*" >&2; exit 1; }
for tool in ffmpeg ffprobe; do
  command -v $tool >/dev/null || fail "needs $tool (apt-get install ffmpeg)"
done
[ -f "$video" ] || fail "no video file $video"

# FFmpeg takes a name as a protocol (clip:1.mp4), an option (-clip.mp4) or
# an image pattern (a % in it) unless told it is a file: every name goes
# to it as file:ABSOLUTE_PATH, a pattern's own % doubled.
file_url() { echo "file:$(realpath -m -- "$1")"; }
input=$(file_url "$video")
mkdir -p -- "$out"
output=$(file_url "$out")
pattern="${output//%/%%}/mattes/%06d.png"

# The first video stream's first answer: a transport stream lists each
# stream once more for its program, a turned clip adds side data.
probe() {
  { ffprobe -v error -select_streams v:0 -show_entries "stream=$1" -of default=noprint_wrappers=1 "$input" 2>/dev/null \
      || true; } | sed -n "s|^$1=||p" | sed -n 1p
}
is_rate() { [[ $1 =~ ^[1-9][0-9]*(/[1-9][0-9]*)?$ ]]; }
# The videos made play at one rate: the stream's average (a variable-rate
# video's frames are each kept, so its length is kept too), else its base
# rate. Checked before the long run.
size=$(probe width)x$(probe height)
[[ $size =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || fail "ffprobe finds no video stream in $video"
rate=${RATE:-$(probe avg_frame_rate)}
is_rate "$rate" || rate=$(probe r_frame_rate)
is_rate "$rate" || fail "ffprobe cannot tell the frame rate of $video; give it as RATE=N or RATE=N/D (RATE=30000/1001 for 29.97)"

for made in mattes matte.mkv cutout.mkv cutout.webm composite.mp4; do
  [ -e "$out/$made" ] && echo "matte_video: replacing $out/$made from an earlier run"
done
rm -rf -- "$out/mattes"
"$kavmask" --video "$video" --out "$out/mattes" "$@"
count=$(find "$out/mattes" -maxdepth 1 -name '[0-9][0-9][0-9][0-9][0-9][0-9].png' | wc -l)

# The video's frames and the mattes paired by number: both are given the
# same time base and frame k the time stamp k, so that alphamerge pairs
# frame k with matte k exactly, whatever the video's own time stamps (a
# variable rate, a start after 0, a rate such as 30000/1001 that no time
# base holds evenly). The background is made from the frames themselves,
# so that it pairs with them the same way.
numbered="settb=1/($rate),setpts=N"
cutout="[0:v]$numbered[picture];[1:v]$numbered,format=gray[alpha];[picture][alpha]alphamerge"
mattes_in=(-framerate "$rate" -i "$pattern")
each=(-fps_mode passthrough)
ffmpeg -v error -y "${mattes_in[@]}" -vf "$numbered" "${each[@]}" -c:v ffv1 -pix_fmt gray "$output/matte.mkv"
ffmpeg -v error -y -i "$input" "${mattes_in[@]}" -filter_complex "$cutout" "${each[@]}" \
       -c:v ffv1 -pix_fmt bgra "$output/cutout.mkv"
ffmpeg -v error -y -i "$input" "${mattes_in[@]}" -filter_complex "$cutout" "${each[@]}" \
       -c:v libvpx-vp9 -pix_fmt yuva420p -crf 32 -b:v 0 -row-mt 1 "$output/cutout.webm"
ffmpeg -v error -y -i "$input" "${mattes_in[@]}" \
       -filter_complex "$cutout,split[subject][shape];[shape]drawbox=c=$colour:t=fill,format=yuv420p[ground];[ground][subject]overlay=format=auto[composite]" \
       -map '[composite]' -map '0:a:0?' "${each[@]}" -c:v libx264 -pix_fmt yuv420p -crf 18 -c:a aac "$output/composite.mp4"

# Each video has a frame for each matte.
for made in matte.mkv cutout.mkv cutout.webm composite.mp4; do
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
             -of default=noprint_wrappers=1:nokey=1 "$output/$made" | sed -n 1p)
  [ "$frames" = "$count" ] || fail "$out/$made has $frames frames for $count mattes"
done
echo "matte_video: $out/matte.mkv $out/cutout.mkv $out/cutout.webm $out/composite.mp4 ($count frames at $rate fps)"

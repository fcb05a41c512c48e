#!/usr/bin/env bash
# A video in; its subject's matte, the subject cut out, and the subject
# over a colour out, as videos, with Debian's ffmpeg around kavmask
# --video (no frames on disk):
#   OUTDIR/mattes/        kavmask's mattes
#   OUTDIR/matte.mkv      the mattes as a video (FFV1, lossless gray)
#   OUTDIR/cutout.mkv     the frames with the mattes as alpha (FFV1 BGRA, lossless)
#   OUTDIR/cutout.webm    the same for browsers and editors (VP9 with alpha, lossy)
#   OUTDIR/composite.mp4  the subject over COLOUR (H.264), with the video's sound
#
#   scripts/matte_video.sh VIDEO OUTDIR [KAVMASK_OPTION...]
# Environment: KAVMASK (default: kavmask on PATH, else build/bin/kavmask),
# COLOUR (an ffmpeg colour name or 0xRRGGBB, default green).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/matte_video.sh VIDEO OUTDIR [KAVMASK_OPTION...]" >&2
  exit 2
fi
video=$1 out=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
kavmask=${KAVMASK:-$(command -v kavmask || echo "$root/build/bin/kavmask")}
colour=${COLOUR:-green}
for tool in ffmpeg ffprobe; do
  command -v $tool >/dev/null || { echo "matte_video: needs $tool (apt-get install ffmpeg)" >&2; exit 1; }
done

# Images play at one rate: the stream's average (a variable-rate video's
# frames are each kept, so its length is kept too), else its base rate.
rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$video")
case $rate in "" | 0/0 | 0/*)
  rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$video") ;;
esac

rm -rf "$out/mattes"
"$kavmask" --video "$video" --out "$out/mattes" "$@"

# The video's frames and the mattes paired by number: both get the same
# timestamps (a variable-rate video's frames are each kept).
video_in=(-i "$video")
mattes_in=(-framerate "$rate" -i "$out/mattes/%06d.png")
cutout="[0:v]setpts=N/($rate)/TB[picture];[1:v]format=gray[alpha];[picture][alpha]alphamerge"
each=(-fps_mode passthrough)
ffmpeg -v error -y "${mattes_in[@]}" "${each[@]}" -c:v ffv1 -pix_fmt gray "$out/matte.mkv"
ffmpeg -v error -y "${video_in[@]}" "${mattes_in[@]}" -filter_complex "$cutout" "${each[@]}" \
       -c:v ffv1 -pix_fmt bgra "$out/cutout.mkv"
ffmpeg -v error -y "${video_in[@]}" "${mattes_in[@]}" -filter_complex "$cutout" "${each[@]}" \
       -c:v libvpx-vp9 -pix_fmt yuva420p -crf 32 -b:v 0 -row-mt 1 "$out/cutout.webm"
size=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x "$out/mattes/000001.png")
ffmpeg -v error -y "${video_in[@]}" "${mattes_in[@]}" -f lavfi -i "color=c=$colour:s=$size:r=$rate" \
       -filter_complex "$cutout[subject];[2:v][subject]overlay=shortest=1:format=auto[composite]" \
       -map '[composite]' -map '0:a:0?' -c:v libx264 -pix_fmt yuv420p -crf 18 -c:a aac "$out/composite.mp4"
echo "matte_video: $out/matte.mkv $out/cutout.mkv $out/cutout.webm $out/composite.mp4"

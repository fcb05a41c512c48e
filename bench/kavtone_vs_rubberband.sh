#!/usr/bin/env bash
# Times kavtone against Debian's rubberband program on 3 minutes of stereo
# 48 kHz audio made from alsa-utils' recordings, same settings (finer
# engine, formants kept, +3 semitones), runs alternating; then counts both
# programs' instructions on 5 seconds of it (callgrind), which does not
# depend on what else the machine is doing.
#   bench/kavtone_vs_rubberband.sh [RUNS] [KAVTONE]   (default 3, build/bin/kavtone)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
kavtone=${2:-$root/build/bin/kavtone}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sounds=/usr/share/sounds/alsa
sox $sounds/Front_Center.wav $sounds/Front_Left.wav $sounds/Rear_Right.wav $sounds/Side_Left.wav \
    $sounds/Noise.wav -c 2 -r 48000 -b 16 "$work/piece.wav"
sox "$work/piece.wav" "$work/in.wav" repeat 60 trim 0 180
sox "$work/in.wav" -t f32 "$work/in.f32"
. "$root/bench/cpu_line.sh"
cpu_line
echo "input: 180 s stereo 48 kHz, $(stat -c %s "$work/in.f32") bytes as float32"

measure() {  # label, command...: prints "wall cpu rss_kb"
  local label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@"
  read -r wall user sys rss < "$work/time"
  echo "$label $wall $(echo "$user + $sys" | bc) $rss" >> "$work/results"
}

for i in $(seq "$runs"); do
  measure kavtone sh -c "'$kavtone' --pitch 3 --rate 48000 --channels 2 < '$work/in.f32' > '$work/out.f32' 2>/dev/null"
  # rubberband prints its settings on stderr even with -q.
  measure rubberband sh -c "rubberband -q -3 -F -p 3 '$work/in.wav' '$work/out.wav' > /dev/null 2>&1"
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for tool in kavtone rubberband; do
  wall=$(awk -v t=$tool '$1==t {print $2}' "$work/results" | median)
  cpu=$(awk -v t=$tool '$1==t {print $3}' "$work/results" | median)
  rss=$(awk -v t=$tool '$1==t {print $4}' "$work/results" | median)
  printf '%-10s wall %6.2f s  cpu %6.2f s  peak RSS %6.1f MB  (median of %d)\n' "$tool" "$wall" "$cpu" "$(echo "$rss / 1024" | bc -l)" "$runs"
  eval "${tool}_wall=$wall"
  eval "${tool}_rss=$rss"
done
printf 'speed-up, rubberband wall / kavtone wall: %.3f (target >= 1.25)\n' "$(echo "$rubberband_wall / $kavtone_wall" | bc -l)"
budget=$(echo "(2 * $(stat -c %s "$work/in.f32") / 1048576) + 100" | bc -l)
printf 'kavtone peak RSS %.1f MB, budget 2 x input + 100 MB = %.1f MB\n' "$(echo "$kavtone_rss / 1024" | bc -l)" "$budget"
printf 'output frames: kavtone %d, input %d\n' "$(( $(stat -c %s "$work/out.f32") / 8 ))" "$(( $(stat -c %s "$work/in.f32") / 8 ))"

if command -v valgrind >/dev/null; then
  sox "$work/in.wav" "$work/short.wav" trim 0 5
  sox "$work/short.wav" -t f32 "$work/short.f32"
  count() {  # stdin file, command...: instructions executed
    local input=$1; shift
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" < "$input" > /dev/null 2> "$work/cg.log"
    grep -o 'Collected : [0-9]*' "$work/cg.log" | grep -o '[0-9]*$'
  }
  k=$(count "$work/short.f32" "$kavtone" --pitch 3 --rate 48000 --channels 2)
  r=$(count /dev/null rubberband -q -3 -F -p 3 "$work/short.wav" "$work/short_out.wav")
  printf 'instructions on 5 s (callgrind): kavtone %d, rubberband %d, ratio rubberband / kavtone %.3f\n' "$k" "$r" \
    "$(echo "$r / $k" | bc -l)"
fi

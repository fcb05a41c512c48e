#!/usr/bin/env bash
# Sweeps the stretcher over pitch shifts, with kavtone's own range limit
# bypassed (pitch_probe), on 1 s of stereo 48 kHz speech: for each shift it
# prints whether the output has the input's length, whether the sanitizers
# reported anything (from the build-asan tree) and the peak memory (from the
# normal build). kavtone's range must lie inside the shifts marked "ok".
#   bench/pitch_range.sh [SEMITONES...]   (needs build/ and build-asan/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
plain=$root/build/bin/pitch_probe
asan=$root/build-asan/bin/pitch_probe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shifts=("$@")
if [ ${#shifts[@]} -eq 0 ]; then
  shifts=(-120 -100 -96 -88 -72 -60 -54 -48 -36 -24 -12 0 12 24 36 48 54 60 66 72 84 96 120 144 145 160 200 250)
fi

sox /usr/share/sounds/alsa/Front_Center.wav -c 2 -r 48000 -t f32 "$work/in.f32" trim 0 1
in_bytes=$(stat -c %s "$work/in.f32")
budget_kb=$(( (2 * in_bytes + 200 * 1048576) / 1024 ))
printf '%9s %-10s %8s %10s %10s %s\n' semitones formants frames asan peak_MB verdict
for s in "${shifts[@]}"; do
  for mode in kept shifted; do
    opts=(); [ $mode = shifted ] && opts=(--no-formant)
    status=0
    (timeout 300 "$asan" "$s" "${opts[@]}" < "$work/in.f32" > "$work/out.f32" 2> "$work/err") 2>/dev/null || status=$?
    frames=$(( $(stat -c %s "$work/out.f32") / 8 ))
    asan_verdict=clean
    if [ $status -ne 0 ] || grep -qE 'AddressSanitizer|runtime error|LeakSanitizer' "$work/err"; then
      asan_verdict="status$status"
      grep -qE 'AddressSanitizer|runtime error' "$work/err" && asan_verdict=report
    fi
    /usr/bin/time -f %M -o "$work/rss" timeout 300 "$plain" "$s" "${opts[@]}" < "$work/in.f32" > /dev/null 2>&1 || true
    rss=$(tail -1 "$work/rss")
    verdict=ok
    if [ "$asan_verdict" != clean ] || [ "$frames" -ne $(( in_bytes / 8 )) ] || ! [ "${rss:-x}" -le "$budget_kb" ] 2>/dev/null; then
      verdict=FAIL
    fi
    printf '%9s %-10s %8d %10s %10s %s\n' "$s" "$mode" "$frames" "$asan_verdict" "$(( ${rss:-0} / 1024 ))" "$verdict"
  done
done
echo "input $(( in_bytes / 8 )) frames; memory budget 2 x input + 200 MB = $(( budget_kb / 1024 )) MB"

#!/usr/bin/env bash
# What splitting a clip into --range parts costs, by mode, at 2, 4 and 8
# parts (scripts/split_ranges.sh): the frames each part ran before its first
# (the summary's before=), the parts' time summed against one run over the
# whole clip, and whether the parts' mattes are the whole run's. Parts run
# one after another, each with every core.
#   [MODES="OPTIONS;OPTIONS..."] bench/ranges.sh [CLIP [FRAMES]]
#     CLIP: an .avi of opencv-doc (default Megamind); FRAMES: its first N (default 300)
#     MODES: the option sets to run, ";" between them (default: the five modes)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=${BIN:-$root/build/bin}
clip=${1:-Megamind}
count=${2:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/cpu_line.sh"
cpu_line
"$bin/extract_frames" "/usr/share/doc/opencv-doc/examples/data/$clip.avi" "$work/frames" "$count" >/dev/null
echo "$clip: $(ls "$work/frames" | wc -l) frames"
seconds() { sed -n 's/^core done .* frames \([0-9.]*\)s.*/\1/p'; }
printf '%-40s %5s %10s %12s %9s %s\n' mode parts "before" "frames run" "time" "same bytes"
IFS=';' read -r -a modes <<< "${MODES-;--reset-at-cuts;--motion-smooth;--keyframe-interval 4;--keyframe-interval 4 --motion-smooth}"
[ ${#modes[@]} -gt 0 ] || modes=("")
for mode in "${modes[@]}"; do
  read -r -a options <<< "$mode"
  whole=$("$bin/kavmask" --model "$model" --frames "$work/frames" --out "$work/whole" "${options[@]}" | seconds)
  printf '%-40s %5s %10s %12s %8.1fs\n' "${mode:-(per-frame)}" 1 0 "$count" "$whole"
  for parts in 2 4 8; do
    rm -rf "$work/split"
    total=0 before=0 list=""
    while read -r range; do
      line=$("$bin/kavmask" --model "$model" --frames "$work/frames" --out "$work/split" "${options[@]}" --range "$range" | tail -1)
      b=$(sed -n 's/.* before=\([0-9]*\)$/\1/p' <<< "$line")
      before=$((before + b))
      list="$list${list:+,}$b"
      total=$(echo "$total + $(seconds <<< "$line")" | bc -l)
    done < <("$root/scripts/split_ranges.sh" "$count" "$parts")
    same=yes
    diff -rq "$work/whole" "$work/split" >/dev/null || same=NO
    printf '%-40s %5s %10s %12s %8.1fs (%+.1f%%) %s  [before each: %s]\n' "" "$parts" "$before" $((count + before)) \
      "$total" "$(echo "($total - $whole) * 100 / $whole" | bc -l)" "$same" "$list"
  done
  rm -rf "$work/whole"
done

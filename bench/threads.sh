#!/usr/bin/env bash
# kavmask's --threads: ms/frame of whole runs at 1, 2, 4 and every core on
# upscaled 1080p frames; then two jobs side by side (the model alone, via
# model_speed), each with every core and each with half, with the runtime's
# idle threads spinning and not, to choose whether they spin by a lone job's
# time and the total time of both jobs. (kavmask's threads do not spin.)
#   bench/threads.sh [FRAMES]   (default 8; needs a built tree and the model)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
count=${1:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/frames" "$count" 1920 1080
model_file=$int8_model
cores=$(nproc)
. "$root/bench/cpu_line.sh"
cpu_line
echo "$count frames 1920x1080, $cores cores"

echo "== kavmask --threads N =="
for threads in 1 2 4 "$cores"; do
  [ "$threads" -le "$cores" ] || continue
  summary=$("$bin/kavmask" --model "$model" --frames "$work/frames" --out "$work/mattes" --threads "$threads" | tail -1)
  echo "--threads $threads: $summary"
done
echo "no --threads: $("$bin/kavmask" --model "$model" --frames "$work/frames" --out "$work/mattes" | tail -1)"

echo "== one job alone (model only) =="
for spin in spin nospin; do
  setting=($spin)
  "$bin/model_speed" "$model_file" "$work/frames" "$cores" "${setting[@]}" | sed -n "s/.*\(model [0-9.]* ms\).*/$spin: \1/p"
done

echo "== two jobs side by side (model only) =="
side_by_side() {  # threads, settings...: wall seconds for both to finish
  local start end
  start=$(date +%s.%N)
  "$bin/model_speed" "$model_file" "$work/frames" "$@" > "$work/a.txt" &
  "$bin/model_speed" "$model_file" "$work/frames" "$@" > "$work/b.txt" &
  wait
  end=$(date +%s.%N)
  printf '%.2f' "$(echo "$end - $start" | bc -l)"
}
half=$(( cores / 2 > 0 ? cores / 2 : 1 ))
for threads in "$cores" "$half"; do
  for spin in spin nospin; do
    setting=($spin)
    total=$(side_by_side "$threads" "${setting[@]}")
    per=$(sed -n 's/.*model \([0-9.]*\) ms.*/\1/p' "$work/a.txt" "$work/b.txt" | tr '\n' ' ')
    echo "2 jobs x $threads threads, $spin: both done in $total s; model ms/frame per job: $per"
  done
done

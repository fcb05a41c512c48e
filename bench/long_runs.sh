#!/usr/bin/env bash
# Long runs: peak RSS of the scripted build over 200 and 2000 small frames
# (it must stay flat), and LeakSanitizer over 50 real frames of the
# production build compiled with the sanitizers (build-asan).
#   bench/long_runs.sh   (needs build/ and build-asan/, see scripts/test.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/build/bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/one" 1 160 120
for count in 200 2000; do
  dir=$work/frames$count
  mkdir -p "$dir"
  /usr/bin/python3 - "$dir" "$count" "$work/one/000001.jpg" <<'PY'
import shutil, struct, sys
folder, count, frame = sys.argv[1], int(sys.argv[2]), sys.argv[3]
w, h = 160, 120
for i in range(count):
    name = f"{folder}/f{i:05d}.jpg"
    shutil.copyfile(frame, name)
    if i % 7 == 3:
        continue  # some frames without a subject
    level = (i % 10) / 10
    with open(name + ".mask", "wb") as f:
        f.write(f"{w} {h} {4 * w}\n".encode())
        f.write(struct.pack(f"<{w * h}f", *([level] * (w * h))))
PY
  /usr/bin/time -f "%M" -o "$work/rss" "$root/build/bin/kavmask-scripted" --frames "$dir" --out "$work/out$count" | tail -1
  echo "scripted build, $count frames: peak RSS $(( $(cat "$work/rss") / 1024 )) MB"
done

if [ -x "$root/build-asan/bin/kavmask" ]; then
  "$root/build/bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/real" 50
  if LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
     "$root/build-asan/bin/kavmask" --model "$model" --frames "$work/real" --out "$work/real-out" 2>"$work/lsan.log" | tail -1; then
    echo "production build under ASan/LSan, 50 frames: no leak reported"
  else
    echo "production build under ASan/LSan, 50 frames: REPORTS"; cat "$work/lsan.log"; exit 1
  fi
fi

#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, a short fuzzing run
# of every libFuzzer target, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and kavmask's end-to-end runs under
# ThreadSanitizer (its frame loop has helper threads).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# Every test a run skipped, with the reason it gave: a skip must be seen,
# not read off as "100% tests passed".
skipped=()
note_skipped() {  # build folder, label
  local log=$1/Testing/Temporary/LastTest.log line
  while IFS= read -r line; do
    skipped+=("$2: $line")
  done < <(awk '
    /^\[ RUN      \] / { name = $4; reason = ""; next }
    /: Skipped$/ { getline reason; next }
    /^\[  SKIPPED \] / && name != "" { print name " (" reason ")"; name = "" }
  ' "$log")
}

"$root/scripts/setup.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"
note_skipped "$root/build" "normal build"

echo "== fuzzing (smoke) =="
"$root/scripts/fuzz.sh" 10

echo "== sanitizers =="
"$root/scripts/setup.sh" "$root/build-asan" -DKAV_SANITIZE=ON
ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs"
note_skipped "$root/build-asan" "sanitizers"

echo "== thread sanitizer (kavmask's frame loop, scripted runs) =="
"$root/scripts/setup.sh" "$root/build-tsan" -DKAV_TSAN=ON
ctest --test-dir "$root/build-tsan" --output-on-failure -j"$jobs" -R '^(KavmaskRun|KavmaskVideo|FaultMatrix|HostileInput|FastMode|MotionSmooth|ClipRange|FramePipeline)\.'
note_skipped "$root/build-tsan" "thread sanitizer"

echo "== skipped tests =="
if [ ${#skipped[@]} -eq 0 ]; then
  echo "none"
else
  printf '%s\n' "${skipped[@]}"
fi

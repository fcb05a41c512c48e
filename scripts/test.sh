#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, a short fuzzing run
# of every libFuzzer target, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and kavmask's end-to-end runs under
# ThreadSanitizer (its frame loop has helper threads).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

echo "== fuzzing (smoke) =="
"$root/scripts/fuzz.sh" 10

echo "== sanitizers =="
"$root/scripts/setup.sh" "$root/build-asan" -DKAV_SANITIZE=ON
ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs"

echo "== thread sanitizer (kavmask's frame loop, scripted runs) =="
"$root/scripts/setup.sh" "$root/build-tsan" -DKAV_TSAN=ON
ctest --test-dir "$root/build-tsan" --output-on-failure -j"$jobs" -R '^(KavmaskRun|FaultMatrix|HostileInput|FastMode|MotionSmooth)\.'

#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, and a short fuzzing
# run of every libFuzzer target.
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

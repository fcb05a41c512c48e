#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time from the
# committed seeds. New inputs go to a scratch corpus; a crash leaves its
# input in build-fuzz/artifacts/ and fails the run.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_FUZZ=ON >/dev/null
if ! cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi
mkdir -p "$build/artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in pitch_args matte_args name_order mask_file decode shape_mask subject_rule carry; do
  mkdir -p "$scratch/$target"
  # The subject rule works on whole 1024 x 1024 model outputs: with the
  # labels of a million dots and AddressSanitizer's quarantine of freed
  # memory (256 MB) it needs more than the other targets.
  rss_limit=512
  [ "$target" = subject_rule ] && rss_limit=1536
  if "$build/bin/fuzz_$target" "$scratch/$target" "$root/tests/fuzz/corpus/$target" \
       -max_total_time="$seconds" -max_len=4096 -rss_limit_mb="$rss_limit" -timeout=10 \
       -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 >"$scratch/$target.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$target.log" | grep -o '[0-9]*$')
    echo "fuzz $target: ${seconds}s, $runs runs, no finding"
  else
    echo "fuzz $target: FAILED"
    tail -40 "$scratch/$target.log"
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# Prints the --range of each of PARTS parts of a clip, one a line, in order:
# parts of (nearly) equal length that overlap nothing and cover the clip.
#   scripts/split_ranges.sh FRAMES PARTS
#     FRAMES: the clip's frame count, or its frames folder (the names kavmask
#             takes: ending in .jpg or .png)
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 FRAMES|FOLDER PARTS" >&2
  exit 2
fi
if [ -d "$1" ]; then
  # Counted by their terminating nulls, as a name may hold a newline; byte
  # patterns (LC_ALL=C), as a name need not be valid text.
  count=$(LC_ALL=C find "$1" -mindepth 1 -maxdepth 1 \( -name '*.jpg' -o -name '*.png' \) -print0 | tr -cd '\0' | wc -c)
else
  count=$1
fi
parts=$2
case "$count$parts" in
  *[!0-9]*) echo "$0: FRAMES and PARTS are counts" >&2; exit 2 ;;
esac
if [ "$count" -lt 1 ] || [ "$parts" -lt 1 ]; then
  echo "$0: no frames, or no parts" >&2
  exit 2
fi
[ "$parts" -le "$count" ] || parts=$count
first=1
for ((k = 1; k <= parts; k++)); do
  last=$((count * k / parts))
  echo "$first:$last"
  first=$((last + 1))
done

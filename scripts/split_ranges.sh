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
case "$count:$parts" in
  *[!0-9:]* | :* | *:) echo "$0: FRAMES and PARTS are decimal counts" >&2; exit 2 ;;
esac
# Decimal, as written: a leading 0 makes no octal number. Whole numbers of
# any length, in bc: the shell's own arithmetic wraps past 2^63.
count=$(echo "$count" | sed 's/^0*//'); count=${count:-0}
parts=$(echo "$parts" | sed 's/^0*//'); parts=${parts:-0}
if [ "$count" = 0 ] || [ "$parts" = 0 ]; then
  echo "$0: no frames, or no parts" >&2
  exit 2
fi
# kavmask numbers frames in 64 bits.
largest=9223372036854775807
if [ "$(echo "$count > $largest" | bc)" = 1 ]; then
  echo "$0: $count frames are more than kavmask takes (at most $largest)" >&2
  exit 2
fi
[ "$(echo "$parts > $count" | bc)" = 0 ] || parts=$count
BC_LINE_LENGTH=0 bc <<EOF
a = 1
for (k = 1; k <= $parts; k++) {
  b = $count * k / $parts
  print a, ":", b, "\n"
  a = b + 1
}
EOF

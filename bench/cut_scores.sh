#!/usr/bin/env bash
# The cut test on every clip Debian packages ship (opencv-doc's four,
# python3-imageio's two), each also at 0.35 and 1.5 times its brightness:
# per clip and brightness, the pairs that measure above the new-shot level
# (cuts) and the highest pair below it, for the old measure and the new.
#   bench/cut_scores.sh   (needs a built tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
level=0.5
opencv=/usr/share/doc/opencv-doc/examples/data
imageio=/usr/lib/python3/dist-packages/imageio/resources/images
for clip in $opencv/Megamind.avi $opencv/Megamind_bugy.avi $opencv/vtest.avi $opencv/tree.avi \
            $imageio/cockatoo.mp4 $imageio/realshort.mp4; do
  for gain in 1 0.35 1.5; do
    "$root/build/bin/cut_scores" "$clip" "$gain" > "$work/scores"
    cuts=$(awk -v l=$level '$3 > l {printf "%d (%.3f, old %.1f) ", $1, $3, $2}' "$work/scores")
    top=$(awk -v l=$level '$3 <= l' "$work/scores" | sort -k3,3gr | head -1 | awk '{printf "%d: %.3f (old %.1f)", $1, $3, $2}')
    echo "$(basename "$clip") x$gain: cuts ${cuts:-none}; highest within a shot: $top"
  done
done

#!/usr/bin/env bash
# The evaluation set of the "no subject" rule, made from Debian packages, and
# each image's truth, in OUT/list.txt ("SET/PART TRUTH PATH" lines; TRUTH 1:
# a subject, 0: none; PART tune or check, the check part never used to
# choose the rule). Then bench/subject_rule.sh runs both models over it.
#   bench/subject_set.sh OUT   (needs a built tree and the float model)
#
# The truth: vtest.avi has walking people in every frame; Megamind.avi and
# Megamind_bugy.avi frames are taken every 25th from frame 26 on (frame 1
# is black), and each was looked at: all show a person; cockatoo.mp4 shows
# the bird in every frame; the photos are those the model tests already
# use; the small subjects are pasted by construction; flat, gradient,
# noise, sky and texture images hold none.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
out=$1
rm -rf "$out"
mkdir -p "$out"
opencv=/usr/share/doc/opencv-doc/examples/data
skimage=/usr/lib/python3/dist-packages/skimage/data
list=$out/list.txt
: > "$list"

add() {  # set truth files...: tune and check alternate over the files
  local set=$1 truth=$2 n=0; shift 2
  for f in "$@"; do
    echo "$set/$([ $((n % 2)) -eq 0 ] && echo tune || echo check) $truth $f" >> "$list"
    n=$((n + 1))
  done
}

"$bin/extract_frames" $opencv/vtest.avi "$out/street768" 795 0 0 33
"$bin/extract_frames" $opencv/vtest.avi "$out/street1080" 795 1920 1080 66
"$bin/extract_frames" $opencv/Megamind.avi "$out/film" 270 0 0 25
"$bin/extract_frames" $opencv/Megamind_bugy.avi "$out/filmbugy" 270 0 0 25
"$bin/extract_frames" /usr/lib/python3/dist-packages/imageio/resources/images/cockatoo.mp4 "$out/cockatoo" 240 0 0 10
rm -f "$out/film/000001.jpg" "$out/filmbugy/000001.jpg"
add street768 1 "$out"/street768/*.jpg
add street1080 1 "$out"/street1080/*.jpg
# The two film clips are one film: one is tuned on, the other checked.
for f in "$out"/film/*.jpg; do echo "film/tune 1 $f" >> "$list"; done
for f in "$out"/filmbugy/*.jpg; do echo "film/check 1 $f" >> "$list"; done
add closeup 1 "$out"/cockatoo/*.jpg
add photos 1 /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg $skimage/astronaut.png \
  $skimage/chelsea.png $skimage/coffee.png $skimage/motorcycle_left.png $skimage/rocket.jpg $opencv/messi5.jpg \
  $opencv/butterfly.jpg $opencv/apple.jpg $opencv/orange.jpg $opencv/squirrel_cls.jpg $opencv/HappyFish.jpg

"$bin/subject_stats" cutout "$float_model" /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg \
  "$out/cutout_a.png"
"$bin/subject_stats" cutout "$float_model" $skimage/astronaut.png "$out/cutout_b.png"
/usr/bin/python3 "$root/bench/subject_images.py" "$out" "$out/cutout_a.png" "$out/cutout_b.png"
# Cut-out a (the portrait) is tuned on, b (the astronaut) checked.
for f in "$out"/small/a_*.png; do echo "small/tune 1 $f" >> "$list"; done
for f in "$out"/small/b_*.png; do echo "small/check 1 $f" >> "$list"; done
for f in "$out"/none/*.png; do
  case $(basename "$f" .png) in
    flat_gray|gradient_h|noise_gray|sky_day|brick|grass|brick_blurred|hubble_deep_field) part=tune ;;
    *) part=check ;;
  esac
  echo "none/$part 0 $f" >> "$list"
done
echo "$(wc -l < "$list") images in $list"

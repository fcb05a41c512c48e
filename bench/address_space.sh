#!/usr/bin/env bash
# The smallest address space (ulimit -v, MB) in which a run completes, by
# mode and usable cores (taskset): kavmask on 16 frames at 1080p and
# kavmask-scripted on 40, bisected to STEP MB (default 100). Near the edge success is
# not sharp (threads take memory in a different order each run): read each
# figure as give or take a few hundred MB. With OLD_COMMIT, each line of
# build/ follows the same line of that commit's build.
#   bench/address_space.sh [OLD_COMMIT] [STEP]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
old_commit=${1:-} step=${2:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/cpu_line.sh"
. "$root/bench/old_build.sh"
cpu_line

cores=$(nproc)
core_sets=()
for n in 2 4 8 "$cores"; do
  [ "$n" -le "$cores" ] || continue
  case " ${core_sets[*]:-} " in *" 0-$((n - 1)) "*) continue ;; esac
  core_sets+=("0-$((n - 1))")
done
modes=("" "--motion-smooth" "--keyframe-interval 4" "--keyframe-interval 4 --motion-smooth")

"$root/build/bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/model" 16 1920 1080
"$root/build/bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/scripted" 40 1920 1080
# The scripted build's masks: a subject that moves across the frame.
/usr/bin/python3 - "$work/scripted" <<'PY'
import os, sys
import numpy as np
folder = sys.argv[1]
w, h = 1920, 1080
y, x = np.mgrid[0:h, 0:w]
for i, name in enumerate(sorted(os.listdir(folder))):
    cx = 600 + 20 * i
    mask = (((x - cx) / 300.0) ** 2 + ((y - 540) / 420.0) ** 2 < 1).astype("<f4")
    with open(os.path.join(folder, name + ".mask"), "wb") as f:
        f.write(f"{w} {h} {4 * w}\n".encode())
        f.write(mask.tobytes())
PY

completes() {  # bin tool frames cores limit_mb mode...
  local bin=$1 tool=$2 frames=$3 set=$4 mb=$5
  shift 5
  rm -rf "$work/out"
  # A run that does not end counts as failed (an older build could hang on
  # exit after a lack of memory).
  (ulimit -v $((mb * 1024)); exec timeout 300 taskset -c "$set" "$bin/$tool" --model "$model" --frames "$frames" --out "$work/out" "$@") \
    >/dev/null 2>&1
}

smallest() {  # bin tool frames cores mode...: the smallest limit that completes, in MB
  local bin=$1 tool=$2 frames=$3 set=$4 low=100 high=8000 mid
  shift 4
  completes "$bin" "$tool" "$frames" "$set" "$high" "$@" || { echo ">$high"; return; }
  while [ $((high - low)) -gt "$step" ]; do
    mid=$(((low + high) / 2))
    if completes "$bin" "$tool" "$frames" "$set" "$mid" "$@"; then high=$mid; else low=$mid; fi
  done
  echo "$high"
}

# One line a tool and mode, for each build: the figures by core set.
builds=("$root/build/bin")
labels=("build/")
if [ -n "$old_commit" ]; then
  old_build "$root" "$old_commit" kavmask kavmask-scripted
  builds=("$old/bin" "${builds[@]}")
  labels=("$old_commit" "${labels[@]}")
fi
echo "smallest ulimit -v that completes, MB, by taskset -c $(IFS=/; echo "${core_sets[*]}" | sed 's|/| / |g')"
for tool in kavmask kavmask-scripted; do
  frames=$work/model
  [ "$tool" = kavmask ] || frames=$work/scripted
  for mode in "${modes[@]}"; do
    for i in "${!builds[@]}"; do
      row=()
      for set in "${core_sets[@]}"; do
        # shellcheck disable=SC2086  # the mode's words are separate options
        row+=("$(smallest "${builds[$i]}" "$tool" "$frames" "$set" $mode)")
      done
      printf '%-17s %-22s %-9s %s\n' "$tool" "${mode:-default}" "${labels[$i]}" "$(IFS=/; echo "${row[*]}" | sed 's|/| / |g')"
    done
  done
done

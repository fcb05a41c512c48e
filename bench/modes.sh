#!/usr/bin/env bash
# kavmask's four modes (per frame, --motion-smooth, --keyframe-interval 4,
# both) against an older build, in alternated whole runs at 1920x1080:
# frames 30-149 of Megamind_bugy.avi (opencv-doc) upscaled, on every core,
# and frames 30-77 on two cores (taskset 0,1). For each mode and build:
# the median ms/frame, peak RSS (/usr/bin/time %M), cores busy ((user +
# system) / wall) and whether the mattes are the old build's bytes. Then
# intervals 8, 16 and 32, with and without --motion-smooth, once each on
# every core: ms/frame and peak RSS. WHERE=all skips the two-core rounds
# (at 4K, say).
#   RUNS=3 OLD=7f53502 SIZE=1920x1080 WHERE="all two" bench/modes.sh
# The old build is made once into build-OLD/ (a worktree of that commit).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
runs=${RUNS:-3}
old_commit=${OLD:-7f53502}
size=${SIZE:-1920x1080}
wheres=${WHERE:-all two}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/old_build.sh"
old_build "$root" "$old_commit"
"$bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/Megamind_bugy.avi "$work/all" 149 "${size%x*}" "${size#*x}" \
  >/dev/null
rm -f "$work"/all/0000{01..29}.jpg
mkdir -p "$work/two"
for f in $(ls "$work/all" | head -48); do ln -s "$work/all/$f" "$work/two/$f"; done
. "$root/bench/cpu_line.sh"
echo "$(cpu_line); $runs alternated rounds; old build $old_commit"
echo "every core: $(ls "$work/all" | wc -l) frames of Megamind_bugy.avi at $size; two cores: the first 48 of them"

declare -A mode_args=([per-frame]="" [motion]="--motion-smooth" [fast4]="--keyframe-interval 4"
                      [fast4motion]="--keyframe-interval 4 --motion-smooth")
modes="per-frame motion fast4 fast4motion"
run() {  # build, mode, cores (all or two)
  local label=$1 mode=$2 where=$3 program=$bin/kavmask cpus frames
  [ "$label" = old ] && program=$old/bin/kavmask
  if [ "$where" = all ]; then cpus=0-$(($(nproc) - 1)) frames=$work/all; else cpus=0,1 frames=$work/two; fi
  local out=$work/out-$label-$mode-$where
  rm -rf "$out"
  # shellcheck disable=SC2086
  /usr/bin/time -f "%U %S %e %M" -o "$work/time" taskset -c "$cpus" "$program" --model "$model" --frames "$frames" --out "$out" \
    ${mode_args[$mode]} > "$work/log"
  read -r user system wall rss < "$work/time"
  echo "$label $mode $where $(sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p' "$work/log") $((rss / 1024))" \
       "$(echo "($user + $system) / $wall" | bc -l)" >> "$work/results"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for i in $(seq "$runs"); do
  order="old new"
  [ $((i % 2)) = 0 ] && order="new old"
  for where in $wheres; do
    for mode in $modes; do
      for label in $order; do run "$label" "$mode" "$where"; done
    done
  done
done

for where in $wheres; do
  echo
  [ "$where" = all ] && echo "every core" || echo "two cores (taskset -c 0,1)"
  printf '%-12s %-4s %9s %6s %9s %6s  %s\n' mode build ms/frame new/old "RSS (MB)" busy "mattes; each round's ms/frame"
  for mode in $modes; do
    for label in old new; do
      pick() { awk -v l="$label" -v m="$mode" -v w="$where" -v c="$1" '$1==l && $2==m && $3==w {print $c}' \
                 "$work/results"; }
      ms=$(pick 4 | median) rss=$(pick 5 | median) busy=$(pick 6 | median)
      rounds=$(pick 4 | tr '\n' ' ')
      if [ "$label" = old ]; then
        ms_old=$ms ratio="" same=""
      else
        ratio=$(printf '%.2f' "$(echo "$ms / $ms_old" | bc -l)")
        if diff -rq "$work/out-old-$mode-$where" "$work/out-new-$mode-$where" >/dev/null; then
          same="same bytes;"
        else
          same="DIFFERENT;"
        fi
      fi
      printf '%-12s %-4s %9s %6s %9s %6.1f  %s %s\n' "$mode" "$label" "$ms" "$ratio" "$rss" "$busy" "$same" "$rounds"
    done
  done
done

echo
echo "longer intervals, every core, once each: ms/frame, peak RSS (MB), old -> new"
for n in 8 16 32; do
  for extra in "" --motion-smooth; do
    line=""
    for label in old new; do
      program=$bin/kavmask
      [ "$label" = old ] && program=$old/bin/kavmask
      rm -rf "$work/out-n"
      # shellcheck disable=SC2086
      /usr/bin/time -f "%M" -o "$work/time" "$program" --model "$model" --frames "$work/all" --out "$work/out-n" \
        --keyframe-interval "$n" $extra > "$work/log"
      line+="$(sed -n 's/.*(\([0-9]*\) ms\/frame).*/\1/p' "$work/log") $(($(cat "$work/time") / 1024))  "
    done
    printf '  %-40s %s\n' "--keyframe-interval $n $extra" "$line"
  done
done

#!/usr/bin/env bash
# The installed tree and the Debian package: exactly the files meant for a
# host, working when moved or reached through a symlink, and from /usr of
# the unpacked package, on real sample data; from no model to mattes with
# the commands kavmask names; lintian's verdict on the package; and, as
# root on Debian, a real install and purge.
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C
build=$1
work=$(mktemp -d)
installed_here=""
cleanup() {
  if [ -n "$installed_here" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq kavtools >/dev/null 2>&1 || true
  fi
  [ -z "${hub_pid:-}" ] || kill "$hub_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

runtime=lib/kavtools/onnxruntime/libonnxruntime.so.1
video_reader=lib/kavtools/video/kavmask-video-reader
calibration=$(cd "$(dirname "$0")/../tools/calibration" && ls)
tools_files="bin/kavmask
bin/kavtone
lib/kavtools/fetch/kavmask_fetch.so
$runtime
$video_reader
share/doc/kavtools/changelog.gz
share/doc/kavtools/copyright
share/doc/kavtools/onnxruntime/ThirdPartyNotices.txt
share/kavmask/quantizer/calibration/$calibration
share/kavmask/quantizer/calibration_images.txt
share/kavmask/quantizer/quantize_model.py
share/kavmask/quantizer/requirements.txt
share/lintian/overrides/kavtools
share/man/man1/kavmask.1.gz
share/man/man1/kavtone.1.gz"
tools_files=$(echo "$tools_files" | sort)
expected=$tools_files
# The model the tests run (scripts/setup.sh), and its int8 form, made already.
model=$(cat "$(dirname "$0")/../.deps/model_name")
files_in() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort); }

# Real sample data from Debian packages.
frames=$work/frames
mkdir -p "$frames"
cp /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg "$frames/0001.jpg"
"$build/bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/video" 2 >/dev/null
cp "$work"/video/* "$frames/"
sox /usr/share/sounds/alsa/Front_Center.wav -t f32 -c 2 -r 48000 "$work/speech.f32"
ffmpeg -v error -i /usr/share/doc/opencv-doc/examples/data/vtest.avi -frames:v 3 -c:v libx264 "$work/clip.mp4"

run_tools() {  # bin directory
  local bin=$1 out=$work/out-$RANDOM
  "$bin/kavtone" --version | grep -q '^kavtone [0-9.]* (Rubber Band Library 3.3.0)$' || fail "kavtone --version"
  "$bin/kavmask" --model "$model" --version | grep -q "^kavmask [0-9.]* (ONNX Runtime 1.32.0, model .*, int8)$" \
    || fail "kavmask --version"
  "$bin/kavtone" --pitch 3 < "$work/speech.f32" > "$out.f32"
  [ "$(stat -c %s "$out.f32")" -eq "$(stat -c %s "$work/speech.f32")" ] || fail "$bin/kavtone changed the length"
  "$bin/kavmask" --model "$model" --frames "$frames" --out "$out" --threads 2 | tail -1 | grep -q '^core done 3 frames .* empty=0$' \
    || fail "$bin/kavmask did not finish with a subject in every frame"
  [ "$(ls "$out")" = "$(printf '000001.png\n000002.png\n000003.png')" ] || fail "$bin/kavmask mattes"
  "$bin/kavmask" --model "$model" --video "$work/clip.mp4" --out "$out-video" --threads 2 | tail -1 | grep -q '^core done 3 frames ' \
    || fail "$bin/kavmask --video"
  ldd "$bin/kavmask" "$bin/kavtone" "$bin/../$video_reader" "$bin/../lib/kavtools/fetch/kavmask_fetch.so" \
    | grep -q 'not found' && fail "unresolved library"
  # Only Debian's libraries and the shipped runtime.
  ldd "$bin/kavmask" "$bin/kavtone" | grep '=>' | grep -v -E '=> /(usr/)?lib/x86_64-linux-gnu/' \
    | grep -v -F "=> $bin/../$runtime " && fail "a library from elsewhere"
  return 0
}

# 1. cmake --install: the list, then moved and reached through a symlink.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ "$(files_in "$work/prefix")" = "$expected" ] || { files_in "$work/prefix"; fail "installed files"; }
mv "$work/prefix" "$work/moved"
ln -s "$work/moved" "$work/link"
run_tools "$work/link/bin"
echo "install: moved and symlinked tree works"

# 2. The scripted build only on request.
cmake --install "$build" --prefix "$work/scripted" --component scripted >/dev/null
[ "$(files_in "$work/scripted")" = "$(printf 'bin/kavmask-scripted\n%s' "$video_reader")" ] || fail "scripted component"

# 3. The package, unpacked into a root of its own.
debs=$work/debs
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
mkdir -p "$debs"
mv "$work"/cpack/kavtools*.deb "$debs/"
[ "$(ls "$debs")" = "$(cd "$debs" && ls kavtools_*_amd64.deb)" ] || fail "packages: $(ls "$debs")"
tools_deb=$(ls "$debs"/kavtools_*_amd64.deb)
depends=$(dpkg-deb -f "$tools_deb" Depends)
# Debian's libraries (FFmpeg's for the video module, libcurl for the
# fetch module) as dpkg-shlibdeps finds them, and the quantizer's Python.
case "$depends" in "python3, python3-venv, libavcodec"*libc6*libcurl4*libnettle8*) ;; *) fail "kavtools Depends: $depends" ;; esac
dpkg-deb -e "$tools_deb" "$work/control"
[ "$(ls "$work/control")" = "$(printf 'control\nmd5sums')" ] || fail "maintainer scripts: $(ls "$work/control")"
dpkg-deb -x "$tools_deb" "$work/root"
[ "$(files_in "$work/root/usr")" = "$tools_files" ] || { files_in "$work/root/usr"; fail "kavtools files"; }
file "$work/root/usr/bin/kavtone" "$work/root/usr/bin/kavmask" | grep -v -q ', stripped$' && fail "unstripped program"
for page in kavtone kavmask; do
  gzip -t "$work/root/usr/share/man/man1/$page.1.gz" || fail "$page.1.gz"
done
run_tools "$work/root/usr/bin"
# The runtime's network code (its Azure execution provider, its reports on
# its own use) is never used, and kavmask writes nothing but its mattes:
# the runtime's use reports would keep a database of events under the home
# folder. Those start with the runtime, so a short run shows them.
strace -f -e trace=socket,connect,open,openat,creat,mkdir,mkdirat -o "$work/trace" \
  "$work/root/usr/bin/kavmask" --model "$model" --frames "$frames" --out "$work/traced" >/dev/null
grep -E '^[0-9]+ +(socket|connect)\(' "$work/trace" && fail "kavmask opened a socket"
grep -E '^[0-9]+ +(open|openat|creat|mkdir|mkdirat)\(' "$work/trace" | grep -E 'O_WRONLY|O_RDWR|O_CREAT|creat\(|mkdir' \
  | grep -v -F "\"$work/traced" && fail "kavmask wrote outside its output folder"
echo "package: $(basename "$tools_deb") unpacked works; Depends: $depends"

# From no model to mattes, as a user of the package meets it: the run's
# one line names the command that fetches the model; that command fetches
# it (here from a stand-in for the hub that serves the model the tests
# run as onnx-community/ISNet-ONNX) and makes its int8 form, the
# quantizer's Python environment first; then the run works.
export HF_HUB_CACHE=$work/fresh/hub XDG_CACHE_HOME=$work/fresh/cache
[ -d "$model" ] && folder=$model || folder=$(ls -d "$HOME/.cache/huggingface/hub/models--onnx-community--ISNet-ONNX/snapshots/"*)
mkdir -p "$work/standin/onnx-community/ISNet-ONNX/onnx"
ln -s "$(readlink -f "$folder/onnx/model.onnx")" "$work/standin/onnx-community/ISNet-ONNX/onnx/model.onnx"
cp "$folder/preprocessor_config.json" "$work/standin/onnx-community/ISNet-ONNX/"
/usr/bin/python3 "$(dirname "$0")/hub_server.py" "$work/standin" "$work/port" & hub_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
export HF_ENDPOINT=http://127.0.0.1:$(cat "$work/port")
"$work/root/usr/bin/kavmask" --frames "$frames" --out "$work/none" 2> "$work/none.err" && fail "a run without a model"
fetch_command=$(sed -n 's/^kavmask: chưa có mô hình onnx-community\/ISNet-ONNX@main trong .*: tải nó bằng \(.*\)$/\1/p' "$work/none.err")
[ "$fetch_command" = "kavmask --fetch-model" ] || fail "the line without a model: $(cat "$work/none.err")"
PATH=$work/root/usr/bin:$PATH $fetch_command > "$work/fetched" || fail "kavmask --fetch-model"
"$work/root/usr/bin/kavmask" --frames "$frames" --out "$work/fetched-mattes" | tail -1 | grep -q '^core done 3 frames .* empty=0$' \
  || fail "mattes after the fetch"
kill "$hub_pid"; hub_pid=""
unset HF_HUB_CACHE XDG_CACHE_HOME HF_ENDPOINT
echo "from no model to mattes: the run's line named '$fetch_command', which fetched $(cut -d' ' -f1 "$work/fetched")"

# 4. lintian, run as a plain user as a reviewer would: no error, no warning
# that is not overridden with a reason, no hardening tag.
chmod 755 "$work" "$debs"
chmod 644 "$debs"/*.deb
lint=(lintian --display-info --show-overrides "$tools_deb")
if [ "$(id -u)" -eq 0 ]; then lint=(runuser -u nobody -- "${lint[@]}"); fi
report=$("${lint[@]}" 2>&1) || true
echo "$report" | sed 's/^/lintian: /'
echo "$report" | grep -E '^(E|W): ' && fail "lintian errors or warnings"
echo "$report" | grep -E 'hardening-no-' && fail "lintian hardening tags"
echo "$report" | grep -q -E '^O: kavtools: embedded-library curl' || fail "lintian did not read the overrides"

# 5. A real install and purge, where this runs as root on Debian.
if [ "$(id -u)" -ne 0 ] || [ ! -e /etc/debian_version ]; then
  echo "SKIP: apt-get install and purge need root on Debian"
elif dpkg-query -W -f='${Status}' kavtools 2>/dev/null | grep -q 'ok installed'; then
  echo "SKIP: kavtools is installed on this machine already; not touching it"
else
  installed_here=yes
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$tools_deb" >/dev/null \
    || fail "apt-get install"
  ours=$(dpkg -L kavtools | sort -u)
  run_tools /usr/bin
  man -w kavmask >/dev/null || fail "man kavmask"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq kavtools >/dev/null || fail "apt-get purge"
  installed_here=""
  left=""
  while read -r path; do
    case "$path" in /usr|/usr/bin|/usr/lib|/usr/share|/usr/share/doc|/usr/share/man|/usr/share/man/man1|/usr/share/lintian|/usr/share/lintian/overrides|/.) continue ;; esac
    [ -e "$path" ] && left="$left $path"
  done <<< "$ours"
  [ -z "$left" ] || fail "left behind after purge:$left"
  echo "apt-get install: both tools ran from /usr/bin; purge left nothing of ours"
fi
echo "1 passed, 0 failed"

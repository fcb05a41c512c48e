#!/usr/bin/env bash
# The installed tree and the Debian packages: exactly the files meant for a
# host, working when moved or reached through a symlink, and from /usr of
# the unpacked packages, on real sample data; lintian's verdict on the
# packages; and, as root on Debian, a real install and purge.
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C
build=$1
work=$(mktemp -d)
installed_here=""
cleanup() {
  if [ -n "$installed_here" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq kavtools kavtools-model >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

runtime=lib/kavtools/onnxruntime/libonnxruntime.so.1
video_module=lib/kavtools/video/kavmask_video.so
tools_files="bin/kavmask
bin/kavtone
$runtime
$video_module
share/doc/kavtools/changelog.gz
share/doc/kavtools/copyright
share/doc/kavtools/onnxruntime/ThirdPartyNotices.txt
share/lintian/overrides/kavtools
share/man/man1/kavmask.1.gz
share/man/man1/kavtone.1.gz"
model_files="share/doc/kavtools-model/LICENSE.md
share/doc/kavtools-model/ThirdPartyLicenses.json
share/doc/kavtools-model/changelog.gz
share/doc/kavtools-model/copyright
share/kavmask/isnet_int8.onnx"
expected=$(printf '%s\n%s\n' "$tools_files" "$model_files" | sort)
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
  "$bin/kavmask" --version | grep -q '^kavmask [0-9.]* (ONNX Runtime .*, model isnet_int8.onnx)$' || fail "kavmask --version"
  "$bin/kavtone" --pitch 3 < "$work/speech.f32" > "$out.f32"
  [ "$(stat -c %s "$out.f32")" -eq "$(stat -c %s "$work/speech.f32")" ] || fail "$bin/kavtone changed the length"
  "$bin/kavmask" --frames "$frames" --out "$out" --threads 2 | tail -1 | grep -q '^core done 3 frames .* empty=0$' \
    || fail "$bin/kavmask did not finish with a subject in every frame"
  [ "$(ls "$out")" = "$(printf '000001.png\n000002.png\n000003.png')" ] || fail "$bin/kavmask mattes"
  "$bin/kavmask" --video "$work/clip.mp4" --out "$out-video" --threads 2 | tail -1 | grep -q '^core done 3 frames ' \
    || fail "$bin/kavmask --video"
  ldd "$bin/kavmask" "$bin/kavtone" "$bin/../$video_module" | grep -q 'not found' && fail "unresolved library"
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
[ "$(files_in "$work/scripted")" = "$(printf 'bin/kavmask-scripted\n%s' "$video_module")" ] || fail "scripted component"

# 3. The packages, unpacked into a root of their own.
debs=$work/debs
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
mkdir -p "$debs"
mv "$work"/cpack/kavtools*.deb "$debs/"
tools_deb=$(ls "$debs"/kavtools_*_amd64.deb)
model_deb=$(ls "$debs"/kavtools-model_*_all.deb)
version=$(dpkg-deb -f "$tools_deb" Version)
depends=$(dpkg-deb -f "$tools_deb" Depends)
# The model of the same version, and Debian's libraries (FFmpeg's for the video module) as dpkg-shlibdeps finds them.
case "$depends" in "kavtools-model (= $version), libavcodec"*"libc6"*) ;; *) fail "kavtools Depends: $depends" ;; esac
[ "$(dpkg-deb -f "$model_deb" Architecture)" = all ] || fail "the model package is not Architecture: all"
[ "$(dpkg-deb -f "$model_deb" Depends)" = "" ] || fail "the model package depends on something"
dpkg-deb -e "$tools_deb" "$work/control"
[ "$(ls "$work/control")" = "$(printf 'control\nmd5sums')" ] || fail "maintainer scripts: $(ls "$work/control")"
dpkg-deb -x "$tools_deb" "$work/root"
[ "$(files_in "$work/root/usr")" = "$tools_files" ] || { files_in "$work/root/usr"; fail "kavtools files"; }
dpkg-deb -x "$model_deb" "$work/root"
[ "$(files_in "$work/root/usr")" = "$expected" ] || { files_in "$work/root/usr"; fail "package files"; }
file "$work/root/usr/bin/kavtone" "$work/root/usr/bin/kavmask" | grep -v -q ', stripped$' && fail "unstripped program"
for page in kavtone kavmask; do
  gzip -t "$work/root/usr/share/man/man1/$page.1.gz" || fail "$page.1.gz"
done
run_tools "$work/root/usr/bin"
# The runtime's network code (its Azure execution provider, its reports on
# its own use) is never used, and kavmask writes nothing but its mattes:
# the runtime's use reports would log into /tmp and keep a database with a
# device identifier under the home folder. Those start with the runtime,
# so a short run shows them.
strace -f -e trace=socket,connect,open,openat,creat,mkdir,mkdirat -o "$work/trace" \
  "$work/root/usr/bin/kavmask" --frames "$frames" --out "$work/traced" >/dev/null
grep -E '^[0-9]+ +(socket|connect)\(' "$work/trace" && fail "kavmask opened a socket"
grep -E '^[0-9]+ +(open|openat|creat|mkdir|mkdirat)\(' "$work/trace" | grep -E 'O_WRONLY|O_RDWR|O_CREAT|creat\(|mkdir' \
  | grep -v -F "\"$work/traced" && fail "kavmask wrote outside its output folder"
echo "packages: $(basename "$tools_deb") and $(basename "$model_deb") unpacked work; Depends: $depends"

# 4. lintian, run as a plain user as a reviewer would: no error, no warning
# that is not overridden with a reason, no hardening tag.
chmod 755 "$work" "$debs"
chmod 644 "$debs"/*.deb
lint=(lintian --display-info --show-overrides "$tools_deb" "$model_deb")
if [ "$(id -u)" -eq 0 ]; then lint=(runuser -u nobody -- "${lint[@]}"); fi
report=$("${lint[@]}" 2>&1) || true
echo "$report" | sed 's/^/lintian: /'
echo "$report" | grep -E '^(E|W): ' && fail "lintian errors or warnings"
echo "$report" | grep -E 'hardening-no-' && fail "lintian hardening tags"
echo "$report" | grep -q -E '^O: kavtools: embedded-library curl' || fail "lintian did not read the overrides"

# 5. A real install and purge, where this runs as root on Debian.
if [ "$(id -u)" -ne 0 ] || [ ! -e /etc/debian_version ]; then
  echo "SKIP: apt-get install and purge need root on Debian"
elif dpkg-query -W -f='${Status}' kavtools kavtools-model 2>/dev/null | grep -q 'ok installed'; then
  echo "SKIP: kavtools is installed on this machine already; not touching it"
else
  installed_here=yes
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$tools_deb" "$model_deb" >/dev/null \
    || fail "apt-get install"
  ours=$( (dpkg -L kavtools; dpkg -L kavtools-model) | sort -u)
  run_tools /usr/bin
  man -w kavmask >/dev/null || fail "man kavmask"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq kavtools kavtools-model >/dev/null || fail "apt-get purge"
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

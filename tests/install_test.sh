#!/usr/bin/env bash
# The installed tree and the Debian package: exactly the files meant for a
# host, working when moved or reached through a symlink, and from /usr of
# an unpacked package, on real sample data.
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

expected="bin/kavmask
bin/kavtone
lib/libonnxruntime.so.1
share/doc/kavtools/LICENSE
share/doc/kavtools/NOTICE
share/doc/kavtools/isnet-model/LICENSE.md
share/doc/kavtools/isnet-model/ThirdPartyLicenses.json
share/doc/kavtools/onnxruntime/LICENSE
share/doc/kavtools/onnxruntime/ThirdPartyNotices.txt
share/doc/kavtools/rubberband/COPYING
share/kavmask/isnet_int8.onnx
share/man/man1/kavmask.1
share/man/man1/kavtone.1"

# Real sample data from Debian packages.
frames=$work/frames
mkdir -p "$frames"
cp /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg "$frames/0001.jpg"
"$build/bin/extract_frames" /usr/share/doc/opencv-doc/examples/data/vtest.avi "$work/video" 2 >/dev/null
cp "$work"/video/* "$frames/"
sox /usr/share/sounds/alsa/Front_Center.wav -t f32 -c 2 -r 48000 "$work/speech.f32"

run_tools() {  # bin directory
  local bin=$1 out=$work/out-$RANDOM
  "$bin/kavtone" --version | grep -q '^kavtone [0-9.]* (Rubber Band Library 3.3.0)$' || fail "kavtone --version"
  "$bin/kavmask" --version | grep -q '^kavmask [0-9.]* (ONNX Runtime .*, model isnet_int8.onnx)$' || fail "kavmask --version"
  "$bin/kavtone" --pitch 3 < "$work/speech.f32" > "$out.f32"
  [ "$(stat -c %s "$out.f32")" -eq "$(stat -c %s "$work/speech.f32")" ] || fail "$bin/kavtone changed the length"
  "$bin/kavmask" --frames "$frames" --out "$out" --threads 2 | tail -1 | grep -q '^core done 3 frames .* empty=0$' \
    || fail "$bin/kavmask did not finish with a subject in every frame"
  [ "$(ls "$out")" = "$(printf '000001.png\n000002.png\n000003.png')" ] || fail "$bin/kavmask mattes"
  ldd "$bin/kavmask" "$bin/kavtone" | grep -q 'not found' && fail "unresolved library"
  # Only Debian's libraries and the shipped runtime.
  ldd "$bin/kavmask" "$bin/kavtone" | grep '=>' | grep -v -E '=> /(usr/)?lib/x86_64-linux-gnu/' \
    | grep -v -E "=> $bin/../lib/libonnxruntime.so.1 " && fail "a library from elsewhere"
  return 0
}

# 1. cmake --install: the list, then moved and reached through a symlink.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ "$(cd "$work/prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)" = "$expected" ] \
  || { (cd "$work/prefix" && find . -type f | sort); fail "installed files"; }
mv "$work/prefix" "$work/moved"
ln -s "$work/moved" "$work/link"
run_tools "$work/link/bin"
echo "install: moved and symlinked tree works"

# 2. The scripted build only on request.
cmake --install "$build" --prefix "$work/scripted" --component scripted >/dev/null
[ "$(cd "$work/scripted" && find . -type f | sort)" = "./bin/kavmask-scripted" ] || fail "scripted component"

# 3. The package, unpacked into a root of its own.
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
deb=$(ls "$work"/cpack/kavtools_*_amd64.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no computed Depends"
dpkg-deb -x "$deb" "$work/root"
[ "$(cd "$work/root/usr" && find . -type f -o -type l | sed 's|^\./||' | sort)" = "$expected" ] || fail "package files"
run_tools "$work/root/usr/bin"
echo "package: $(basename "$deb") unpacked works; Depends: $(dpkg-deb -f "$deb" Depends)"
echo "1 passed, 0 failed"

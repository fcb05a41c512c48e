#!/usr/bin/env bash
# Installs what the project needs on Debian 12 and builds it. Idempotent:
# installed packages and fetched archives are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  g++ cmake make pkg-config
  libgtest-dev
  libfftw3-dev libsamplerate0-dev
  libopencv-dev libutf8proc-dev libpng-dev libjpeg62-turbo-dev
  libavformat-dev libavcodec-dev libswscale-dev
  # sample data and the tools that read it
  alsa-utils sox rubberband-cli opencv-doc python3-skimage python-matplotlib-data
  # from a video to frames, and from mattes to videos (scripts/matte_video.sh)
  ffmpeg
  # benchmarks
  bc time
  # splitting a clip across processes (tests, the recipe in docs/ranges.md)
  parallel
  # packaging (CPack DEB, dpkg-shlibdeps) and its checks
  dpkg-dev file lintian strace
  # model preparation and checks; ONNX Runtime's packages and its quantizer
  # (scripts/python_env.sh, scripts/fetch_runtime.sh)
  python3-onnx python3-numpy python3-venv curl unzip
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js often comes from elsewhere with its own npm; Debian's would clash.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$root/scripts/python_env.sh" "$root/.deps/python"
"$root/scripts/fetch_runtime.sh" "$root/.deps/python"
"$root/scripts/fetch_model.sh"

build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
if ! cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi
grep -E 'warning:' "$build/build.log" || true

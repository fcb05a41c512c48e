#!/usr/bin/env bash
# Lays out ONNX Runtime for the build in .deps/onnxruntime (not committed),
# all of it from its maker's own packages of one release:
# - the library, its licence and third-party notices from the PyPI wheel
#   `onnxruntime` (installed, hash-checked, in the quantizer's environment,
#   scripts/python_env.sh);
# - the C and C++ headers from the Maven Central package
#   com.microsoft.onnxruntime:onnxruntime-android (the only one of its
#   packages that carries them), checked against its sha256.
# The download is cached in /var/cache/kavtools; every step is skipped
# when its result is there.
#   scripts/fetch_runtime.sh PYTHON_ENV
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
env=${1:?usage: scripts/fetch_runtime.sh PYTHON_ENV}
version=1.32.0
headers_url=https://repo1.maven.org/maven2/com/microsoft/onnxruntime/onnxruntime-android/$version/onnxruntime-android-$version.aar
headers_sha256=8e8dbb412ed4939675a157702f0c1e3621b436a645af7f7244536ac20bfad628
cache=/var/cache/kavtools
deps=$root/.deps/onnxruntime

package=$("$env/bin/python" -c 'import onnxruntime, os; print(os.path.dirname(onnxruntime.__file__))')
[ "$("$env/bin/python" -c 'import onnxruntime; print(onnxruntime.__version__)')" = "$version" ] ||
  { echo "fetch_runtime: $env does not hold ONNX Runtime $version" >&2; exit 1; }

if ! cmp -s "$package/capi/libonnxruntime.so.$version" "$deps/lib/libonnxruntime.so.1"; then
  mkdir -p "$deps/lib"
  # The loader looks for the library's SONAME, libonnxruntime.so.1.
  cp "$package/capi/libonnxruntime.so.$version" "$deps/lib/libonnxruntime.so.1.part"
  mv "$deps/lib/libonnxruntime.so.1.part" "$deps/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$deps/lib/libonnxruntime.so"
  cp "$package/LICENSE" "$package/ThirdPartyNotices.txt" "$deps/"
fi

if [ "$(cat "$deps/include/.version" 2>/dev/null)" != "$version" ]; then
  mkdir -p "$cache"
  aar=$cache/onnxruntime-android-$version.aar
  if ! echo "$headers_sha256  $aar" | sha256sum --check --status 2>/dev/null; then
    echo "fetch_runtime: downloading $headers_url"
    curl --fail --silent --show-error --location --retry 3 -o "$aar.part" "$headers_url"
    echo "$headers_sha256  $aar.part" | sha256sum --check --status ||
      { rm -f "$aar.part"; echo "fetch_runtime: $aar does not match its sha256" >&2; exit 1; }
    mv "$aar.part" "$aar"
  fi
  rm -rf "$deps/include"
  mkdir -p "$deps/include"
  unzip -q -j "$aar" 'headers/*.h' -d "$deps/include"
  echo "$version" > "$deps/include/.version"
fi

#!/usr/bin/env bash
# Sets up and builds, then makes the Debian package from the install rules:
# out/kavtools_VERSION_amd64.deb. Install it with
#   apt-get install ./out/kavtools_VERSION_amd64.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build"
mkdir -p "$root/out"
cpack --config "$root/build/CPackConfig.cmake" -B "$root/out/cpack" >/dev/null
mv "$root"/out/cpack/kavtools_*_amd64.deb "$root/out/"
rm -rf "$root/out/cpack"
ls "$root"/out/kavtools_*_amd64.deb

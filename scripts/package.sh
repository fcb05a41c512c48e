#!/usr/bin/env bash
# Sets up and builds, then makes the Debian package from the install rules:
# out/kavtools_VERSION_amd64.deb (the programs, the runtime, the quantizer;
# no model). Install it with
#   apt-get install ./out/kavtools_*.deb
# then fetch a model: kavmask --fetch-model
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build"
mkdir -p "$root/out"
cpack --config "$root/build/CPackConfig.cmake" -B "$root/out/cpack" >/dev/null
rm -f "$root"/out/kavtools*.deb
mv "$root"/out/cpack/kavtools*.deb "$root/out/"
rm -rf "$root/out/cpack"
ls "$root"/out/kavtools*.deb

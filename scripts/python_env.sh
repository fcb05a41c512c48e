#!/usr/bin/env bash
# Makes the Python environment of ONNX Runtime's quantizer (a venv of
# Debian's Python with the pinned wheels of scripts/quantize_requirements.txt,
# each checked against its sha256). Skipped when DIR already holds the
# environment of these requirements.
#   scripts/python_env.sh DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: scripts/python_env.sh DIR}
requirements=$root/scripts/quantize_requirements.txt
want=$(sha256sum "$requirements" | cut -d' ' -f1)
[ "$(cat "$dir/.requirements" 2>/dev/null)" = "$want" ] && exit 0

echo "python_env: making $dir"
rm -rf "$dir"
/usr/bin/python3 -m venv "$dir"
"$dir/bin/python" -m pip install --quiet --disable-pip-version-check --no-input \
  --require-hashes --only-binary=:all: --no-deps -r "$requirements"
echo "$want" > "$dir/.requirements"

#!/usr/bin/env bash
# The committed activation ranges (tools/isnet_ranges.txt) are what the
# calibration computes now from the listed images, within 1% of each
# tensor's span: the int8 model cannot go stale against its tools.
#   tests/ranges_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$source/scripts/quantize_model.py" calibration "$build/model/optimized.onnx" "$work/calibration.onnx"
mapfile -t images < <(grep -v '^#' "$source/tools/calibration_images.txt")
"$build/bin/isnet_calibrate" ranges "$work/calibration.onnx" "${images[@]}" > "$work/ranges.txt" 2>/dev/null
/usr/bin/python3 - "$source/tools/isnet_ranges.txt" "$work/ranges.txt" <<'PY'
import sys
def read(path):
    return {f[0]: (float(f[1]), float(f[2])) for f in (l.split() for l in open(path) if not l.startswith("#"))}
committed, computed = read(sys.argv[1]), read(sys.argv[2])
if committed.keys() != computed.keys():
    sys.exit(f"FAIL: tensors differ: {sorted(committed.keys() ^ computed.keys())[:5]}")
worst = 0.0
for name, (lo, hi) in committed.items():
    span = max(hi - lo, 1e-6)
    clo, chi = computed[name]
    worst = max(worst, abs(clo - lo) / span, abs(chi - hi) / span)
print(f"{len(committed)} tensors, largest difference {100 * worst:.3f}% of a span")
if worst > 0.01:
    sys.exit("FAIL: the committed ranges are stale: run tools/isnet_calibrate ranges again")
print("1 passed, 0 failed")
PY

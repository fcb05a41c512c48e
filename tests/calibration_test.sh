#!/usr/bin/env bash
# The committed calibration of the model the demo and the tests run
# (tools/calibration/DIGEST.json, DIGEST its float file's sha256) is what
# ONNX Runtime's calibrators compute now from the calibration images, within
# 1% of each tensor's span: kavmask's int8 form of it cannot go stale
# against its tools; and the int8 form made from it is the same bytes each
# time, those kavmask --fetch-model made. A model without one (the hub's
# ISNet, once it is served and differs from the npm copy) fails with what
# to do.
#   tests/calibration_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
model=$(cat "$source/.deps/model_name")
if [ -d "$model" ]; then
  float=$model/onnx/model.onnx
else
  repo=${model%@*}
  float=$(find "${HF_HUB_CACHE:-${HF_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/huggingface}/hub}/models--${repo/\//--}/snapshots" \
          -path '*/onnx/model.onnx' | sed -n 1p)
fi
digest=$(sha256sum "$float" | cut -d' ' -f1)
committed=$source/tools/calibration/$digest.json
if [ ! -f "$committed" ]; then
  echo "FAIL: $model's float file ($digest) has no committed calibration: make it with"
  echo "  $build/bin/model_inputs $model DIR \$(grep -v '^#' $source/tools/calibration_images.txt)"
  echo "  /usr/bin/python3 $source/scripts/quantize_model.py calibrate --env ENV --requirements $source/scripts/quantize_requirements.txt --model $float --inputs DIR --out $committed"
  echo "and measure the int8 form's quality again (bench/int8_quality.sh)"
  exit 1
fi
quantize() {  # out
  ORT_DISABLE_TELEMETRY=1 /usr/bin/python3 "$source/scripts/quantize_model.py" quantize --env "$source/.deps/python" \
    --requirements "$source/scripts/quantize_requirements.txt" --model "$float" --calibration "$committed" --out "$1" \
    >/dev/null 2>&1
}
quantize "$work/a.onnx"
quantize "$work/b.onnx"
cmp -s "$work/a.onnx" "$work/b.onnx" || { echo "FAIL: two int8 forms of one model differ"; exit 1; }
fetched=$(HF_HUB_OFFLINE=1 "$build/bin/kavmask" --fetch-model "$model")
cmp -s "$work/a.onnx" "${fetched##* int8 }" || { echo "FAIL: the int8 form differs from ${fetched##* int8 }"; exit 1; }
echo "int8 form: $(sha256sum "$work/a.onnx" | cut -c1-16)..., the same bytes each time"
mapfile -t images < <(grep -v '^#' "$source/tools/calibration_images.txt")
"$build/bin/model_inputs" "$model" "$work/inputs" "${images[@]}"
ORT_DISABLE_TELEMETRY=1 /usr/bin/python3 "$source/scripts/quantize_model.py" calibrate --env "$source/.deps/python" \
  --requirements "$source/scripts/quantize_requirements.txt" --model "$float" --inputs "$work/inputs" \
  --out "$work/computed.json" >/dev/null 2>&1
"$source/.deps/python/bin/python" - "$committed" "$work/computed.json" <<'PY'
import sys
from onnxruntime.quantization.calibrate import load_tensors_data
committed, computed = load_tensors_data(sys.argv[1]), load_tensors_data(sys.argv[2])
if set(committed.keys()) != set(computed.keys()):
    sys.exit(f"FAIL: the tensors differ: {sorted(set(committed.keys()) ^ set(computed.keys()))[:5]}")
worst = 0.0
for name in committed.keys():
    lo, hi = (float(v) for v in committed[name].range_value)
    clo, chi = (float(v) for v in computed[name].range_value)
    span = max(hi - lo, 1e-6)
    worst = max(worst, abs(clo - lo) / span, abs(chi - hi) / span)
print(f"{len(committed.keys())} tensors, largest difference {100 * worst:.3f}% of a span")
if worst > 0.01:
    sys.exit("FAIL: the committed calibration is stale: make it again (see tests/calibration_test.sh)")
print("1 passed, 0 failed")
PY

#!/usr/bin/env bash
# How much of the int8 form's quality against the float model is chance:
# the committed calibration with every range but the input's (which maps
# pixel levels exactly) scaled by its own factor in 1 +- SPREAD, seeded,
# then quantised as kavmask does and measured by bench/int8_quality.sh.
# Differences between two recipes smaller than the spread these give are
# not the recipes'.
#   [CALIBRATION=JSON] bench/int8_chance.sh [SEEDS [SPREAD]]
#     (default: the committed calibration, 5 seeds, 0.02; needs a built
#     tree and setup's Python venv)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
seeds=${1:-5}
spread=${2:-0.02}
digest=$(sha256sum "$float_model" | cut -d' ' -f1)
calibration=${CALIBRATION:-$root/tools/calibration/$digest.json}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for seed in $(seq 1 "$seeds"); do
  /usr/bin/python3 - "$calibration" "$work/calibration.json" "$seed" "$spread" <<'PY'
import json, random, sys
source, out, seed, spread = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
draw = random.Random(seed)
calibration = json.load(open(source))
for name in sorted(calibration["data"]):
    factor = 1 + spread * (2 * draw.random() - 1)
    if name == "input":
        continue
    for bound in ("lowest", "highest"):
        value = calibration["data"][name][bound]
        if isinstance(value, dict):  # as the quantizer writes a numpy array
            value["data"] *= factor
        else:
            calibration["data"][name][bound] = value * factor
json.dump(calibration, open(out, "w"))
PY
  ORT_DISABLE_TELEMETRY=1 /usr/bin/python3 "$root/scripts/quantize_model.py" quantize --env "$root/.deps/python" \
    --requirements "$root/scripts/quantize_requirements.txt" --model "$float_model" \
    --calibration "$work/calibration.json" --out "$work/int8.onnx" >/dev/null 2>&1
  "$root/bench/int8_quality.sh" "$work/int8.onnx" | sed -n "s/^set /seed $seed: /p"
done

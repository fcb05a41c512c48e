#!/usr/bin/env bash
# Which layers of the int8 model lose what the float one sees, street frames
# against film and photo frames: both models get every quantised tensor as
# an extra output, bench/layer_error compares them, and the mean error per
# tensor is printed in graph order for each group.
#   bench/layer_error.sh   (needs a built tree; about 4 GB of memory)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$root" "$work" <<'PY'
import sys
root, work = sys.argv[1], sys.argv[2]
sys.path.insert(0, root + "/scripts")
import onnx
from onnx import TensorProto, helper
import quantize_model
model = onnx.load(root + "/build/model/optimized.onnx")
names = [n for n in quantize_model.ranged_tensors(model.graph) if n != model.graph.input[0].name]
onnx.save(quantize_model.calibration(model), work + "/float_cal.onnx")
int8 = onnx.load(root + "/build/share/kavmask/isnet_int8.onnx")
for name in names:
    int8.graph.output.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, None))
onnx.save(int8, work + "/int8_cal.onnx")
open(work + "/names.txt", "w").write("\n".join(names) + "\n")
PY
opencv=/usr/share/doc/opencv-doc/examples/data
"$bin/extract_frames" $opencv/vtest.avi "$work/street" 400 1920 1080 133 >/dev/null
"$bin/extract_frames" $opencv/Megamind.avi "$work/film" 200 0 0 50 >/dev/null
"$bin/layer_error" "$work/float_cal.onnx" "$work/int8_cal.onnx" "$work/names.txt" "$work"/street/*.jpg \
  "$work"/film/*.jpg /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg > "$work/errors.tsv"
/usr/bin/python3 - "$work/errors.tsv" <<'PY'
import collections, sys
street, other, info = collections.defaultdict(list), collections.defaultdict(list), {}
for line in open(sys.argv[1]):
    path, index, name, dims, error = line.rstrip("\n").split("\t")
    info[int(index)] = (name, dims)
    (street if "/street/" in path else other)[int(index)].append(float(error))
print("%3s %-40s %-10s %8s %8s" % ("#", "tensor", "channels", "street", "others"))
for i in sorted(info):
    print("%3d %-40s %-10s %8.4f %8.4f" % (i, info[i][0][:40], info[i][1], sum(street[i]) / len(street[i]),
                                          sum(other[i]) / len(other[i])))
PY

#!/usr/bin/env bash
# The "no subject" rule on the evaluation set of bench/subject_set.sh, for
# the float and the int8 model: per set and part (tune, check), the
# decisions (right, wrong, and which), whether the two models decide alike,
# the int8 mask's IoU against the float one, and the rule's margins.
#   bench/subject_rule.sh [SET_DIR]   (default: a fresh set in a temporary folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/model.sh"
model_files "$root"
bin=$root/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set_dir=${1:-$work/set}
[ -f "$set_dir/list.txt" ] || "$root/bench/subject_set.sh" "$set_dir" >/dev/null
. "$root/bench/cpu_line.sh"
echo "$(cpu_line); rule: see outputShowsSubject"
"$bin/subject_stats" "$float_model" "${INT8_MODEL:-$int8_model}" \
  "$set_dir/list.txt" > "$work/stats.tsv"
/usr/bin/python3 - "$work/stats.tsv" <<'PY'
import collections, csv, sys
MIN_BLOB, LEVEL, MAX_LENGTH, LINE_THICKNESS = 200, 0.9, 8.0, 30.0
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
by = collections.defaultdict(list)
for r in rows:
    by[(r["set"], r["model"])].append(r)
name = lambda r: "/".join(r["path"].split("/")[-2:])
compact = lambda r: float(r["coreThickness"]) ** 2 / max(1, int(r["coreRegion"]))
print("%-18s %-6s %5s %5s  %-12s %s" % ("set/part", "model", "right", "wrong", "IoU mean/min", "wrong ones"))
for (s, m), group in sorted(by.items()):
    wrong = [r for r in group if int(r["subject"]) != int(r["truth"])]
    ious = [float(r["iou"]) for r in group]
    iou = "%.3f/%.3f" % (sum(ious) / len(ious), min(ious)) if group[0]["truth"] == "1" else "-"
    print("%-18s %-6s %5d %5d  %-12s %s" % (s, m, len(group) - len(wrong), len(wrong), iou,
                                            " ".join(name(r) for r in wrong)))
pairs = collections.defaultdict(dict)
for r in rows:
    pairs[r["path"]][r["model"]] = r["subject"]
differ = [p for p, d in pairs.items() if d["float"] != d["int8"]]
print("int8 decides as float on %d of %d images%s" % (len(pairs) - len(differ), len(pairs),
      "; differs on " + " ".join(differ) if differ else ""))
for part in ("tune", "check"):
    found = [r for r in rows if r["set"].endswith(part) and r["truth"] == "1" and r["subject"] == "1"]
    if found:
        weakest = min(found, key=lambda r: int(r["blob90"]))
        print("%s, subjects found: smallest blob at %.1f %s px (%.1fx the %d needed, %s %s)"
              % (part, LEVEL, weakest["blob90"], int(weakest["blob90"]) / MIN_BLOB, MIN_BLOB, weakest["model"],
                 name(weakest)))
        longest = max(found, key=lambda r: float(r["length90"]))
        print("%s, subjects found: longest best blob %.2f (%.2fx under the %.0f allowed, %s %s)"
              % (part, float(longest["length90"]), MAX_LENGTH / float(longest["length90"]), MAX_LENGTH,
                 longest["model"], name(longest)))
    none = [r for r in rows if r["set"].endswith(part) and r["truth"] == "0" and r["subject"] == "0"]
    if none:
        top = max(none, key=lambda r: float(r["peak"]))
        print("%s, no subject: highest peak %.3f (level %.1f, %s %s); largest blob at %.1f: %d px"
              % (part, float(top["peak"]), LEVEL, top["model"], name(top), LEVEL, max(int(r["blob90"]) for r in none)))
        lined = [r for r in none if float(r["length90"]) > 0]
        if lined:
            shortest = min(lined, key=lambda r: float(r["length90"]))
            thickest = max(lined, key=lambda r: float(r["thick90"]))
            print("%s, no subject: blobs of %d px or more are lines, the shortest %.2f (%.2fx the %.0f allowed, %s %s),"
                  " the thickest %.1f px (%.2fx under %.0f, %s %s)"
                  % (part, MIN_BLOB, float(shortest["length90"]), float(shortest["length90"]) / MAX_LENGTH,
                     MAX_LENGTH, shortest["model"], name(shortest), float(thickest["thick90"]),
                     LINE_THICKNESS / float(thickest["thick90"]), LINE_THICKNESS, thickest["model"], name(thickest)))
PY

#!/bin/sh
# Times the Heisenberg ring (S.S on a periodic chain, Sz = 0) with the SciPy
# peer and with talvo_bench in one run, and prints the ratios (peer time over
# ours: above 1 means we are faster). The machine may be shared: compare
# only figures of one run, and mind the load printed first.
#
#   bench/compare_scipy.sh [build dir] [sizes...]     (default: build 22 24)
# Sizes up to 16 also time the dense eigensystem (eigh_model, every
# eigenvalue with its residual) against NumPy's eigh with eigenvectors
# (bench/dense_eigh_scipy.py), e.g. bench/compare_scipy.sh build 12 14 20.
# TALVO_SCIPY_PEER names the peer script (default ../shared/bench/heisenberg_scipy.py
# beside the repository); TALVO_PYTHON the interpreter (default /usr/bin/python3).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
sizes=${*:-22 24}
python=${TALVO_PYTHON:-/usr/bin/python3}
peer=${TALVO_SCIPY_PEER:-$here/../shared/bench/heisenberg_scipy.py}
bench=$build/bench/talvo_bench
[ -x "$bench" ] || { echo "no talvo_bench in $build/bench (build it first)" >&2; exit 1; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg); CPUs: $(nproc)"
peer_out=$(mktemp)
dense_out=$(mktemp)
ours=$(mktemp)
trap 'rm -f "$peer_out" "$dense_out" "$ours"' EXIT
dense_sizes=""
for L in $sizes; do
  if [ "$L" -le 16 ]; then dense_sizes="$dense_sizes $L"; fi
done
if [ -f "$peer" ] && "$python" -c 'import scipy' 2>/dev/null; then
  OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "$python" "$peer" $sizes | tee "$peer_out"
  if [ -n "$dense_sizes" ]; then
    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "$python" "$here/bench/dense_eigh_scipy.py" "$peer" $dense_sizes |
      tee "$dense_out"
  fi
else
  echo "SciPy is not importable by $python (or the peer $peer is missing): timing talvo_bench alone"
fi

filter=""
for L in $sizes; do
  filter="$filter|BM_BuildHeisenberg/$L/(1|0)/|BM_BuildHeisenbergGeneralWalk/$L/(1|0)/|BM_Apply(Real)?Heisenberg/$L(/8)?/|BM_GroundStateHeisenberg/$L/(40|0)/"
done
for L in $dense_sizes; do
  filter="$filter|BM_EighModelHeisenberg/$L/(1|0)/"
done
"$bench" --benchmark_filter="^(${filter#|})" --benchmark_format=json --benchmark_out="$ours" \
  --benchmark_out_format=json >/dev/null

echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
"$python" - "$peer_out" "$ours" "$dense_out" $sizes <<'PY'
import json, re, sys
peer_file, ours_file, dense_file, sizes = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
peer = {}
for name in (peer_file, dense_file):
    for line in open(name):
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if "L" in fields:
            peer.setdefault(fields["L"], {}).update(fields)
ours = {}
counters = {}
for b in json.load(open(ours_file))["benchmarks"]:
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    name = re.sub(r"/real_time$|/iterations:\d+", "", b["name"])
    ours[name] = b["real_time"] * unit
    counters[name] = b
rows = [
    ("build csr, 1 thread", "BM_BuildHeisenberg/{L}/1", "build_s", 1.0),
    ("build csr, default threads", "BM_BuildHeisenberg/{L}/0", "build_s", 1.0),
    ("build csr, general walk, 1 thread", "BM_BuildHeisenbergGeneralWalk/{L}/1", "build_s", 1.0),
    ("build csr, general walk, default", "BM_BuildHeisenbergGeneralWalk/{L}/0", "build_s", 1.0),
    ("real matvec, 1 thread", "BM_ApplyRealHeisenberg/{L}", "matvec_ms", 1e-3),
    ("real matvec, 8 threads", "BM_ApplyRealHeisenberg/{L}/8", "matvec_ms", 1e-3),
    ("complex matvec, 1 thread", "BM_ApplyHeisenberg/{L}", "matvec_ms", 1e-3),
    ("complex matvec, 8 threads", "BM_ApplyHeisenberg/{L}/8", "matvec_ms", 1e-3),
    ("ground state, Krylov dimension 40", "BM_GroundStateHeisenberg/{L}/40", "eigsh_s", 1.0),
    ("dense eigh_model, 1 thread", "BM_EighModelHeisenberg/{L}/1", "eigh_s", 1.0),
    ("dense eigh_model, default threads", "BM_EighModelHeisenberg/{L}/0", "eigh_s", 1.0),
]
for L in sizes:
    print(f"L={L}")
    for label, name, key, scale in rows:
        t = ours.get(name.format(L=L))
        if t is None:
            continue
        p = peer.get(L, {}).get(key)
        line = f"  {label:36s} talvo {t:9.4f} s"
        if p is not None:
            ps = float(p) * scale
            line += f"   peer {ps:9.4f} s   ratio peer/talvo {ps / t:6.2f}"
        print(line)
    for m, label in (("40", "Krylov dimension 40"), ("0", "default route")):
        b = counters.get(f"BM_GroundStateHeisenberg/{L}/{m}")
        if b and "over_floor" in b:
            floor = b["floor_chains_s"] + b["products_s"]
            print(f"  ground state, {label}: time over (dependent-sum floor {b['floor_chains_s']:.2f} s"
                  f" + products {b['products_s']:.2f} s) = {b['over_floor']:.2f}")
    one, eight = ours.get(f"BM_ApplyRealHeisenberg/{L}"), ours.get(f"BM_ApplyRealHeisenberg/{L}/8")
    if one and eight:
        print(f"  real matvec speed-up, 8 threads over 1: {one / eight:.2f}")
PY

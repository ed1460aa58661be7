"""Advice followed to its answer: a refusal names a change, the change is
made and the request asked again, a bounded number of times, until it
answers. The advice must never go round in a circle and never name a
route that is itself refused for the same reason.

- A Hermiticity refusal whose mirror element exists with the wrong value
  names the mirror's coupling and the coefficient it needs; giving it
  that coefficient, term by term, ends in a Hermitian operator.
- Eigenpairs that take a Krylov run of the whole space, where a dense
  solve would not fit either, are advised a count (and budget) that fits,
  not the dense solve.
- A Krylov basis that cannot be held beside the operator is refused before
  the operator is built, naming a krylov_dimension that fits.
"""

import json
import os
import re
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402

MIRROR = re.compile(r'has its mirror from term (\d+), "[^"]*" on sites \[([0-9, ]+)\], with coefficient '
                    r'\[[^\]]*\] where the conjugate needs [^;]*; give that coupling the coefficient '
                    r'\[([-0-9.e+]+), ([-0-9.e+]+)\], or give "checks"')


def check_mirror_coefficients(talvo):
    # Hopping on an 8-site ring written with the wrong sign on every
    # backward bond: each round fixes the coupling named, at most one round
    # a coupling.
    sites = 8
    couplings = []
    for i in range(sites):
        j = (i + 1) % sites
        couplings.append({"coefficient": [0.5, 0.0], "sites": [i, j]})
        couplings.append({"coefficient": [-0.5, 0.0], "sites": [j, i]})
    terms = [{"product": {"local": ["raising", "lowering"]}, "couplings": couplings}]
    basis = {"kind": "spin", "sites": sites, "up": 2}
    request = {"operation": "materialize", "basis": basis, "terms": terms, "format": "dense"}
    first = talvo.command(request)["error"]
    assert first.startswith(
        'a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "+-" on '
        'sites [0, 1] (its element between basis states '), first
    assert ('has its mirror from term 0, "+-" on sites [1, 0], with coefficient [-0.5, 0] where the conjugate '
            'needs conj([0.5, 0]) = [0.5, 0]); give that coupling the coefficient [0.5, 0], or give "checks": '
            '{"hermiticity": false} for a non-Hermitian operator') in first, first
    for _ in range(len(couplings) + 1):
        answer = talvo.command(request)
        if answer["status"] == "ok":
            break
        found = MIRROR.search(answer["error"])
        assert found, answer["error"]
        term, named, re_part, im_part = found.groups()
        named = [int(s) for s in named.split(",")]
        changed = [c for c in terms[int(term)]["couplings"] if c["sites"] == named]
        assert len(changed) == 1, (named, answer["error"])
        assert changed[0]["coefficient"] != [float(re_part), float(im_part)], answer["error"]
        changed[0]["coefficient"] = [float(re_part), float(im_part)]
    else:
        raise AssertionError("the advice did not end in an answer: " + answer["error"])
    result = answer["result"]
    dense = np.array([[complex(*v) for v in row] for row in result["matrix"]["values"]]) \
        if "values" in result.get("matrix", {}) else None
    if dense is not None:
        assert np.allclose(dense, dense.conj().T), dense
    # A mirror that is truly missing keeps the old advice.
    lone = [{"product": {"local": ["raising", "lowering"]},
             "couplings": [{"coefficient": [0.5, 0.0], "sites": [0, 1]}]}]
    missing = talvo.command(dict(request, terms=lone))["error"]
    assert "has no conjugate mirror); add the conjugate term, or give" in missing, missing


# Each child limits its address space to its size plus a margin, then asks
# and follows. The Krylov child also reports how far the refused call
# raised its peak resident size (the operator is not built).
CHILD = r"""
import json, re, resource, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import Talvo, peak_growth
talvo = Talvo(sys.argv[1])
case = sys.argv[3]
margin = int(sys.argv[4]) << 20

def bonds(sites, ring):
    out = []
    for a in ("x", "y", "z"):
        out.append({"product": {"local": [a, a]}, "couplings": [
            {"coefficient": [1.0, 0.0], "sites": [i, (i + 1) % sites]} for i in range(sites if ring else sites - 1)]})
    return out

steps = []
if case == "dense":
    # 25 sites with 3 up: 2300 states, above the dense fallback. An open
    # chain with a field that grows along it has no degenerate levels.
    sites = 25
    terms = bonds(sites, False) + [{"product": {"local": ["z"]}, "couplings": [
        {"coefficient": [0.05 * i, 0.0], "sites": [i]} for i in range(sites)]}]
    solver = {"eigenpairs": 1200, "target": {"kind": "smallest_algebraic"}}
    request = {"operation": "eigsh", "basis": {"kind": "spin", "sites": sites, "up": 3}, "terms": terms,
               "solver": solver}
    held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (held + margin, resource.RLIM_INFINITY))
    for _ in range(4):
        answer = talvo.command(request)
        steps.append(answer.get("error", "ok"))
        if answer["status"] == "ok":
            steps.append(len(answer["result"]["eigenvalues"]))
            break
        advice = re.search(r"ask for at most (\d+) eigenpairs a solve \(now \d+\), with max_iterations (\d+)",
                           answer["error"])
        dense = "`eigh`" in answer["error"].split(":", 2)[-1] and "answers all" in answer["error"]
        if advice is None or dense:
            break
        solver["eigenpairs"] = int(advice.group(1))
        solver["max_iterations"] = int(advice.group(2))
else:
    sites = 20
    model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": 10},
                           "terms": bonds(sites, True)})["result"]["handle"]
    solver = {"eigenpairs": 1, "krylov_dimension": 200, "max_iterations": 5000,
              "target": {"kind": "smallest_algebraic"}}
    request = {"operation": "eigsh_model", "handle": model, "format": "csc", "solver": solver}
    held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (held + margin, resource.RLIM_INFINITY))
    for _ in range(4):
        answer, grown = peak_growth(lambda: talvo.command(request))
        steps.append([answer.get("error", "ok"), grown])
        if answer["status"] == "ok":
            steps.append(answer["result"]["eigenvalues"])
            break
        advice = re.search(r"a krylov_dimension of (\d+) \(now \d+\) fits", answer["error"])
        if advice is None:
            break
        solver["krylov_dimension"] = int(advice.group(1))
print(json.dumps(steps))
"""


def run_child(path, case, margin_mib):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CHILD, path, os.path.dirname(os.path.abspath(__file__)), case,
                          str(margin_mib)], capture_output=True, text=True, timeout=600, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout.splitlines()[-1])


def cpus():
    return len(os.sched_getaffinity(0))


def check_dense_share_advice(path):
    # A dense solve of 2300 states holds about 300 MB (and the dense
    # library's workspace): beyond a margin of 250 MB. The advice names a
    # count whose run fits; followed, it answers.
    steps = run_child(path, "dense", 250)
    first = steps[0]
    assert first.startswith(
        "invalid options: the effective Krylov dimension must exceed eigenpairs; it is min(max(8k + 64, 256), n, "
        "max_iterations) = 1000 for eigenpairs 1200: 1200 eigenpairs of 2300 states take a Krylov run of the whole "
        "space (8k + 64 vectors, at most n), slower than diagonalising it, and a dense solve"), first
    assert "ask for at most 279 eigenpairs a solve (now 1200), with max_iterations 9184 (now 1000)" in first, first
    assert "answers all" not in first, first
    assert steps[-2:] == ["ok", 279], steps


def check_krylov_before_build(path):
    # The 20-site ring at Sz = 0 (184756 states): its csc operator is about
    # 30 MB, 200 Krylov vectors about 300 MB. The margin leaves room for the
    # workers' stacks and heaps and the operator, not for the vectors.
    workers = min(cpus(), 184756 // 4096)
    margin = 72 * max(workers - 1, 0) + 160
    steps = run_child(path, "krylov", margin)
    (first, grown), *rest = steps
    assert first.startswith("invalid options: a Krylov basis of 200 vectors of length 184756 cannot be held: the "
                            "run would hold "), first
    fitted = re.search(r"a krylov_dimension of (\d+) \(now 200\) fits, at the cost of more restarts$", first)
    assert fitted and int(fitted.group(1)) < 200, first
    # Refused before the operator (tens of megabytes) was built.
    assert grown < 8 << 10, grown
    assert rest[-2][0] == "ok", steps
    ground = rest[-1][0]
    assert abs(ground - (-8.6824733306)) < 1e-6, ground


def main(path):
    talvo = Talvo(path)
    check_mirror_coefficients(talvo)
    check_dense_share_advice(path)
    check_krylov_before_build(path)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

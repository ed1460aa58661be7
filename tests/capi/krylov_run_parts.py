"""The refusal of a first Krylov run that cannot be held, over a table of
krylov_dimension values at one address-space limit: it names the dimension
asked, and lists each part with its own bytes (the Krylov vectors, the
dense library's workspace, the room beside them, what the call holds
beside the run), summing to the bytes it quotes. Those bytes, and the
Krylov vectors' own, grow with the dimension; the vectors of a real
operator take 8 bytes an entry and the workspace is never folded into
them. The advice names a smaller dimension that the same limit holds.
A shift-invert solve whose LU does not fit beside the operator names the
LU with its bytes, and a route without it only where that route fits.
"""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import PYTHON, failure  # noqa: E402

# The 20-site Heisenberg ring at Sz = 0: 184756 states, real entries.
STATES = 184756
DIMENSIONS = [20, 26, 40, 47, 95]

# One CPU, so that the workers (and what they map) do not depend on the
# machine; the limit leaves room for the operator, not for any of the runs.
CHILD = r"""
import json, os, resource, sys
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
sys.path.insert(0, sys.argv[2])
from talvo_host import Talvo
talvo = Talvo(sys.argv[1])
sites = 20
bonds = [{"product": {"local": [a, a]}, "couplings": [
    {"coefficient": [1.0, 0.0], "sites": [i, (i + 1) % sites]} for i in range(sites)]} for a in "xyz"]
model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": 10},
                       "terms": bonds})["result"]["handle"]
held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (held + (int(sys.argv[3]) << 20), resource.RLIM_INFINITY))
answers = []
for m in json.loads(sys.argv[4]):
    solver = {"eigenpairs": 2, "krylov_dimension": m, "target": {"kind": "smallest_algebraic"}}
    answer = talvo.command({"operation": "eigsh_model", "handle": model, "format": "csc", "solver": solver})
    answers.append(answer.get("error", "ok"))
# Shift-invert beside a short run: the operator and the run fit, the LU of
# (A - shift I) does not.
resource.setrlimit(resource.RLIMIT_AS, (held + (int(sys.argv[5]) << 20), resource.RLIM_INFINITY))
solver = {"eigenpairs": 2, "krylov_dimension": 8, "target": {"kind": "shift", "value": -8.5}}
answer = talvo.command({"operation": "eigsh_model", "handle": model, "format": "csc", "solver": solver})
answers.append(answer.get("error", "ok"))
print(json.dumps(answers))
"""

REFUSAL = re.compile(r"invalid options: a Krylov basis of (\d+) vectors of length (\d+) cannot be held: the run "
                     r"would hold (\d+) bytes at once \((.*)\), more than the (\d+) bytes this process may still "
                     r"allocate; (.*)$")
PART = re.compile(r"(.+?) of (\d+) bytes")


def parts_of(listed):
    parts = {}
    for item in listed.split(", "):
        found = PART.fullmatch(item)
        assert found, listed
        parts[found.group(1)] = int(found.group(2))
    return parts


def check_lu(text):
    # The LU's own part with its bytes, more than what is left.
    found = re.match(r"unsupported backend: the LU of \(A - shift I\) for the shift -8.5 would take (\d+) bytes "
                     r"\((the entries it gathers into columns before any factor|the sparse library's estimate of "
                     r"its factors and their work)\), more than the (\d+) bytes this process may still allocate; "
                     r"(.*)$", text)
    assert found, text
    assert int(found.group(1)) > int(found.group(3)), text
    advice = found.group(4)
    assert advice.endswith("a particle or symmetry sector of the basis, whose states are fewer, makes the LU "
                           "smaller"), text
    # The route without an LU is named only where its vectors fit.
    gmres = re.match(r'the "matrix_free" format factorises nothing: .* hold (\d+) bytes, within the (\d+) bytes left',
                     advice)
    assert gmres is None or int(gmres.group(1)) <= int(gmres.group(2)), text
    assert gmres is not None or "matrix_free" not in advice, text


def main(path):
    out = subprocess.run([*PYTHON, "-c", CHILD, path, os.path.dirname(os.path.abspath(__file__)), "120",
                          json.dumps(DIMENSIONS), "125"],
                         capture_output=True, text=True, timeout=600, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert out.returncode == 0, failure(out)
    answers = json.loads(out.stdout.splitlines()[-1])
    totals, vectors = [], []
    *answers, lu = answers
    check_lu(lu)
    for m, text in zip(DIMENSIONS, answers):
        found = REFUSAL.match(text)
        assert found, (m, text)
        named, length, total, listed, available, advice = found.groups()
        # The dimension asked, not the size of one of the run's blocks.
        assert int(named) == m and int(length) == STATES, (m, text)
        parts = parts_of(listed)
        # Each part on its own; together the bytes quoted.
        assert sum(parts.values()) == int(total) > int(available), (m, text)
        values = list(parts.values())
        assert values == sorted(values, reverse=True), (m, text)
        krylov = parts["the Krylov vectors"]
        # Whole vectors of doubles: the operator is real.
        assert krylov % (8 * STATES) == 0, (m, text)
        # A sixteenth of the run beside them; the workspace of the dense
        # library (where it is not mapped yet) only for runs of more than 25
        # vectors, and never inside the vectors' bytes.
        workspace = parts.get("the dense library's workspace", 0)
        assert workspace == 0 or m > 25, (m, text)
        assert parts["the room beside the Krylov vectors"] == (krylov + workspace) // 16, (m, text)
        assert parts.get("the model's operator", 0) > 0, (m, text)
        # A smaller dimension that the same limit holds.
        fitted = re.fullmatch(r"a krylov_dimension of (\d+) \(now %d\) fits, at the cost of more restarts" % m, advice)
        assert fitted and 2 < int(fitted.group(1)) < m, (m, text)
        totals.append(int(total))
        vectors.append(krylov // (8 * STATES))
    # The bytes grow with the dimension, the run's own and the whole.
    assert all(a < b for a, b in zip(totals, totals[1:])), totals
    assert all(a < b for a, b in zip(vectors, vectors[1:])), vectors
    # A run holds more vectors than its dimension (the images of the cycle's
    # vectors and the locked pairs), but fewer than four times as many.
    assert all(m < v < 4 * m for m, v in zip(DIMENSIONS, vectors)), vectors
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

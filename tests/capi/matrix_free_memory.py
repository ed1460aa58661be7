"""A partial solve in the "matrix_free" format holds the basis, its Krylov
vectors and per-thread buffers, not the operator: the eigsh of an x field on
every site of a full chain of 20 spins one-half (every state changes, so
the stored operator would hold 20 entries a state) peaks, in a child process,
below what the solver's vectors and a margin allow over the engine's own
resident size, and answers the field's ground energy, -L/2."""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import PYTHON, failure  # noqa: E402

SITES = 20
KRYLOV = 5
MEGABYTE = 1 << 20

CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import Talvo
talvo = Talvo(sys.argv[1])
print(json.dumps(talvo.command(json.loads(sys.argv[3]))))
"""


def field_request(sites, fmt, tolerance=None):
    solver = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "krylov_dimension": KRYLOV}
    if tolerance is not None:
        solver["tolerance"] = tolerance
    return {"operation": "eigsh", "basis": {"kind": "spin", "sites": sites},
            "terms": [{"product": {"local": ["x"]},
                       "couplings": [{"coefficient": [1, 0], "sites": [i]} for i in range(sites)]}],
            "format": fmt, "solver": solver}


def run_child(path, request):
    """The answer and the peak resident bytes of a child that loads the
    library and sends the one request."""
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        command = [*PYTHON, "-c", CHILD, path, here, json.dumps(request)]
        child = subprocess.Popen(command, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        ended = subprocess.CompletedProcess(command, child.returncode, out.read().decode(), err.read().decode())
    assert ended.returncode == 0, failure(ended)
    return json.loads(ended.stdout), usage.ru_maxrss * 1024


def main(path):
    # The engine's own resident size: the same solve on a chain small enough
    # to need nothing to speak of.
    small, baseline = run_child(path, field_request(12, "matrix_free"))
    assert small["status"] == "ok", small
    answer, peak = run_child(path, field_request(SITES, "matrix_free", tolerance=1e-8))
    assert answer["status"] == "ok", answer
    result = answer["result"]
    assert result["dimension"] == 1 << SITES, result
    assert abs(result["eigenvalues"][0] + SITES / 2) <= 1e-7, result
    # The solver's vectors as complex numbers: the restart basis and its
    # images (krylov_dimension + 1 each), the locked and spare vectors and
    # the answered eigenvector; a margin for scratch and allocator slack.
    # The stored operator alone would take 20 entries of 16 bytes a state.
    n = 1 << SITES
    vectors = 2 * (KRYLOV + 1) + 4
    bound = baseline + vectors * n * 16 + 32 * MEGABYTE
    assert peak <= bound, "peak %.1f MB over the bound %.1f MB (the engine alone %.1f MB)" % (
        peak / MEGABYTE, bound / MEGABYTE, baseline / MEGABYTE)
    print("ok: peak %.1f MB, bound %.1f MB, the engine alone %.1f MB" % (
        peak / MEGABYTE, bound / MEGABYTE, baseline / MEGABYTE))


if __name__ == "__main__":
    main(sys.argv[1])

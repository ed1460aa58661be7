"""Solves under an address-space limit stepped through the margin where
they start to fit: each answers or is refused, never hangs, and what it
answers is right.

For each family below a child process does the family's setup, then limits
its own address space to its size at that moment plus a margin, then runs
the probe. The margin starts at 0 and grows by STEP_MIB until the probe has
answered at more than WORKSPACE_MIB of margins in a row (so every margin
where the dense library's workspace cannot be mapped next to the solve is
crossed). Every step must answer or be refused before HANG_GUARD seconds
(the only clock); every answer must agree with an unlimited run of the same
child and, for the ground states, with SciPy's eigsh on the same matrix.
"""

import ctypes
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla

here = os.path.dirname(os.path.abspath(__file__))
repository = os.path.normpath(os.path.join(here, "..", ".."))

SITES = 16
STEP_MIB = 20
WORKSPACE_MIB = 160
MAX_MARGIN_MIB = 2000
HANG_GUARD = 120


def heisenberg_terms(sites):
    return [{"product": {"local": [a, a]},
             "couplings": [{"coefficient": [1.0, 0.0], "sites": [i, (i + 1) % sites]} for i in range(sites)]}
            for a in ("x", "y", "z")]


def start_vector(n):
    """A fixed start vector with no symmetry of the ring."""
    state, values = 12345, []
    for _ in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        values.append([((state >> 11) / float(1 << 53)) - 0.5, 0.0])
    return values


def scipy_ground_energy(sites):
    """The smallest eigenvalue of the spin-1/2 Heisenberg ring on every
    state (its ground state lies at Sz = 0)."""
    sx = sp.csr_matrix([[0, 0.5], [0.5, 0]])
    sy = sp.csr_matrix([[0, -0.5j], [0.5j, 0]])
    sz = sp.csr_matrix([[0.5, 0], [0, -0.5]])

    def on(op, site):
        return sp.kron(sp.kron(sp.identity(1 << site), op), sp.identity(1 << (sites - site - 1)), format="csr")

    h = sp.csr_matrix((1 << sites, 1 << sites), dtype=complex)
    for s in (sx, sy, sz):
        for i in range(sites):
            h = h + on(s, i) @ on(s, (i + 1) % sites)
    return float(sla.eigsh(h, k=1, which="SA", return_eigenvectors=False)[0])


SOLVER = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}


def family_run(command, run, archive):
    request = {"basis": {"kind": "spin", "sites": SITES, "up": SITES // 2}, "terms": heisenberg_terms(SITES),
               "solver": SOLVER}
    return run, request, lambda result: result["eigenvalues"]


def family_lanczos(command, run, archive):
    model = command({"operation": "create_model", "basis": {"kind": "spin", "sites": SITES, "up": SITES // 2},
                     "terms": heisenberg_terms(SITES)})
    dimension = model["dimension"]
    request = {"operation": "lanczos_operator", "expression": {"kind": "model", "handle": model["handle"]},
               "initial": start_vector(dimension), "krylov_dimension": 60}
    return command, request, lambda result: result["eigenvalues"]


def family_archive(command, run, archive):
    model = command({"operation": "load_operator_archive", "path": archive})
    request = {"operation": "eigsh_model", "handle": model["handle"], "solver": SOLVER}
    return command, request, lambda result: result["eigenvalues"]


def family_dense(command, run, archive):
    model = command({"operation": "create_model", "basis": {"kind": "spin", "sites": DENSE_SITES},
                     "terms": heisenberg_terms(DENSE_SITES)})
    return command, {"operation": "eigh_model", "handle": model["handle"]}, lambda result: result["eigenvalues"]


DENSE_SITES = 10

# (name, setup answering (call, probe request, values of its result), the
# ring whose ground energy is the lowest value)
FAMILIES = [
    ("one-shot solve", family_run, SITES),
    ("Lanczos decomposition", family_lanczos, SITES),
    ("eigsh_model of a loaded archive", family_archive, SITES),
]


def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()


def child(library, index, margin, archive):
    lib = ctypes.CDLL(library)
    for name in ("talvo_run_json", "talvo_command_json"):
        getattr(lib, name).argtypes = [ctypes.c_char_p]
        getattr(lib, name).restype = ctypes.c_void_p
    lib.talvo_string_free.argtypes = [ctypes.c_void_p]

    def call(function, request):
        pointer = function(request)
        try:
            return json.loads(ctypes.string_at(pointer).decode())
        finally:
            lib.talvo_string_free(pointer)

    def command(request):
        answer = call(lib.talvo_command_json, json.dumps(request).encode())
        assert answer["status"] == "ok", answer
        return answer["result"]

    run = lib.talvo_run_json
    _, setup, _ = FAMILIES[index]
    function, request, values = setup(command, run, archive)
    if function is command:
        function = lib.talvo_command_json
    text = json.dumps(request).encode()
    if margin >= 0:
        limit = address_space() + (margin << 20)
        # The soft limit alone, so that it can be lifted again below.
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    pointer = function(text)
    answer = ctypes.string_at(pointer)
    lib.talvo_string_free(pointer)
    # Past the limit only the answer's text is read; it is parsed unlimited.
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    answer = json.loads(answer.decode())
    if answer["status"] == "ok":
        print(json.dumps({"values": values(answer["result"])}), flush=True)
    else:
        print(json.dumps({"refusal": answer["error"]}), flush=True)


def run_child(library, index, margin, archive):
    """(the child's answer record or None, what went wrong or None)"""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), library, "--child", str(index), str(margin), archive],
            stdout=out, stderr=err)
        # The hang guard is the only clock.
        guard = threading.Timer(HANG_GUARD, process.kill)
        guard.start()
        status = process.wait()
        hung = not guard.is_alive()
        guard.cancel()
        out.seek(0)
        err.seek(0)
        lines = [line for line in out.read().decode().splitlines() if line.startswith("{")]
        if hung:
            return None, f"still running after {HANG_GUARD} s"
        if not lines:
            return None, f"no answer (status {status}): {err.read().decode()[-400:]}"
        return json.loads(lines[-1]), None


def write_archive(library, path):
    sys.path[:0] = [os.path.join(repository, "examples")]
    from talvo_client import Talvo  # noqa: E402

    talvo = Talvo(library)
    model = talvo.command({"operation": "create_operator_model", "basis": {"kind": "spin", "sites": SITES},
                           "components": [{"name": "h", "terms": heisenberg_terms(SITES), "default": [1.0, 0.0]}]})
    talvo.command({"operation": "save_operator_archive", "handle": model["handle"], "path": path})


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repository, "build", "libtalvo.so")
    if len(sys.argv) > 5 and sys.argv[2] == "--child":
        child(library, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
        return 0
    only = os.environ.get("TALVO_PROPERTY_ONLY", "")
    directory = tempfile.TemporaryDirectory()
    archive = os.path.join(directory.name, "ring.zip")
    write_archive(library, archive)
    failures = []
    for index, (name, _, sites) in enumerate(FAMILIES):
        if only not in name:
            continue
        reference, fault = run_child(library, index, -1, archive)
        if fault or "values" not in reference:
            failures.append(f"{name} without a limit: {fault or reference}")
            continue
        expected = np.array(reference["values"])
        ground = scipy_ground_energy(sites)
        if abs(expected.min() - ground) > 1e-9 * abs(ground):
            failures.append(f"{name} without a limit: {expected.min()!r}, SciPy {ground!r}")
        margin, answered_from, refused = 0, None, 0
        while margin <= MAX_MARGIN_MIB:
            record, fault = run_child(library, index, margin, archive)
            where = f"{name} at +{margin} MiB"
            if fault is None and "values" in record:
                got = np.array(record["values"])
                if got.shape != expected.shape or np.max(np.abs(got - expected)) > 1e-9 * np.max(np.abs(expected)):
                    fault = f"answered {got.tolist()}, unlimited {expected.tolist()}"
                if answered_from is None:
                    answered_from = margin
            elif fault is None:
                refused += 1
                answered_from = None
            print(f"{'FAIL' if fault else 'ok  '} {where}: {'answered' if record and 'values' in record else 'refused'}",
                  flush=True)
            if fault:
                failures.append(f"{where}: {fault}")
            if answered_from is not None and margin - answered_from > WORKSPACE_MIB:
                break
            margin += STEP_MIB
        if refused == 0:
            failures.append(f"{name}: no margin was refused")
        if answered_from is None:
            failures.append(f"{name}: no margin up to {MAX_MARGIN_MIB} MiB answered")
    for failure in failures:
        print("FAILED", failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

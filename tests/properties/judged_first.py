"""Requests of a few hundred bytes that declare large work are judged before
the work: each runs alone in a child process under an address-space limit
well below that work, and must answer its refusal with the child's peak
resident memory small; controls beside them still answer.

One line a case in CASES: a name, the setup commands (their "handle"
answers are substituted for "$1", "$2", ... in later requests), the probe
(an export and its request) and a fragment of the intended answer (the
refusal text, or "ok" for a control that must answer). Every case runs
under each of LIMITS. The peak resident memory of the child, read from the
operating system after it ends, must stay under PEAK_MIB; a child still
running after HANG_GUARD seconds fails the case.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import threading

here = os.path.dirname(os.path.abspath(__file__))
repository = os.path.normpath(os.path.join(here, "..", ".."))

GIB = 1 << 30
LIMITS = (1 * GIB, 8 * GIB)
PEAK_MIB = 400
HANG_GUARD = 120


def term(local, sites_list, coefficient=1.0):
    return {"product": {"local": list(local)},
            "couplings": [{"coefficient": [coefficient, 0.0], "sites": list(sites)} for sites in sites_list]}


def x_field(sites):
    return term(["x"], [[i] for i in range(sites)])


def z_field(sites):
    return term(["z"], [[i] for i in range(sites)])


def spin(sites, **fields):
    return dict({"kind": "spin", "sites": sites}, **fields)


def lazy_model(sites):
    return {"operation": "create_model", "basis": spin(sites), "terms": [x_field(sites)]}


def translated(sites):
    return [(i + 1) % sites for i in range(sites)]


def swapped(sites):
    return [1, 0] + list(range(2, sites))


def every_permutation(sites):
    """A one-dimensional representation of the group a translation and one
    exchange of two sites make: every permutation of the sites."""
    return {"dimension": 1, "selected_row": 0,
            "generators": [{"destinations": translated(sites), "matrix": [[[1.0, 0.0]]]},
                           {"destinations": swapped(sites), "matrix": [[[1.0, 0.0]]]}]}


def one(v=1.0):
    return [[[v, 0.0]]]


# (name, setup, export, probe, fragment). The export is "command" or "run".
CASES = [
    # Controls: the same commands at a size that fits answer as before.
    ("apply at a size that fits", [lazy_model(4)], "command",
     {"operation": "apply_model", "handle": "$1", "vectors": [[[1.0, 0.0]] * 16]}, "ok"),
    ("eigsh at a size that fits", [], "command",
     {"operation": "eigsh", "basis": spin(8), "terms": [x_field(8)],
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}}, "ok"),
    # --- model operations ---
    # --- bases, sectors and term models ---
    # The terms are judged on the basis's shell before anything is listed.
    ("a momentum sector's broken symmetry", [], "command",
     {"operation": "materialize", "basis": spin(30, up=15, momentum=0), "terms": [term(["z"], [[0]])]},
     "the terms do not commute with the momentum symmetry"),
    ("a particle sector's broken number", [], "command",
     {"operation": "materialize", "basis": spin(30, up=15), "terms": [term(["x"], [[0]])]},
     "operator sum does not preserve the selected particle sector"),
    ("a raising operator alone", [], "command",
     {"operation": "materialize", "basis": spin(26), "terms": [term(["raising"], [[0]])]},
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0"),
    ("a site beyond a momentum chain", [], "command",
     {"operation": "materialize", "basis": spin(26, momentum=1), "terms": [term(["z"], [[99]])]},
     "site 99 is outside a lattice with 26 sites"),
    ("a coupling of the wrong arity", [], "command",
     {"operation": "create_model", "basis": spin(26, momentum=1), "terms": [term(["z", "z"], [[0]])]},
     "has arity 2, but a coupling has 1 sites"),
    ("a letter the spin chain lacks", [], "run",
     {"basis": spin(26, momentum=1), "terms": [term(["number"], [[0]])],
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}},
     "invalid or unregistered operator: n; this basis accepts"),
    # A momentum sector streams over its chain and keeps its
    # representatives: what fits is built.
    ("a momentum sector whose representatives fit", [], "command",
     {"operation": "describe_basis", "basis": spin(24, momentum=0)}, "ok"),
    ("a momentum model whose representatives fit", [], "command",
     {"operation": "create_model", "basis": spin(30, up=15, momentum=0),
      "terms": [term(["z", "z"], [[i, (i + 1) % 30] for i in range(30)])]}, "ok"),
    # Groups and orbits beyond what can be held are refused before they grow.
    ("a matrix symmetry of every permutation", [], "command",
     {"operation": "describe_basis", "basis": spin(100, up=2, matrix_symmetry=every_permutation(100))},
     "matrix symmetry group exceeds the finite closure limit"),
    ("a matrix symmetry of every permutation on a large sector", [], "command",
     {"operation": "describe_basis", "basis": spin(30, up=15, matrix_symmetry=every_permutation(30))},
     "matrix symmetry group exceeds the finite closure limit"),
    ("an orbit of every permutation", [{"operation": "create_basis_plan", "basis": spin(
        128, symmetries=[{"destinations": translated(128), "sector": 0},
                         {"destinations": swapped(128), "sector": 0}])}], "command",
     {"operation": "reduce_states_plan", "plan_handle": "$1", "states": [str((1 << 64) - 1)]},
     "the orbit of a state under the symmetry maps holds more than"),
    # --- operator, block, archive, expression, Floquet commands ---
    # --- dynamics ---
]


def substitute(value, handles):
    if isinstance(value, str) and value.startswith("$") and value[1:].isdigit():
        return handles[int(value[1:]) - 1]
    if isinstance(value, list):
        return [substitute(v, handles) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, handles) for k, v in value.items()}
    return value


def child(library, index):
    """Runs one case in this process and prints the probe's answer."""
    sys.path[:0] = [os.path.join(repository, "examples")]
    from talvo_client import Talvo, TalvoRefusal  # noqa: E402

    talvo = Talvo(library)
    _, setup, export, probe, _ = CASES[index]
    handles = []
    for request in setup:
        handles.append(talvo.command(substitute(request, handles)).get("handle"))
    call = talvo.command if export == "command" else talvo.run
    try:
        call(substitute(probe, handles))
        answer = "ok"
    except TalvoRefusal as refusal:
        answer = str(refusal)
    print(json.dumps({"answer": answer}), flush=True)


def run_case(library, index, limit):
    """Runs case `index` in a child under an address-space limit of `limit`
    bytes: answers (the child's answer or None, its peak resident MiB read
    from the operating system once it ended, what went wrong or None)."""
    def restrict():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen([sys.executable, os.path.abspath(__file__), library, "--child", str(index)],
                                   stdout=out, stderr=err, preexec_fn=restrict, env=env)
        # The hang guard is the only clock.
        guard = threading.Timer(HANG_GUARD, process.kill)
        guard.start()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = status
        hung = not guard.is_alive()
        guard.cancel()
        out.seek(0)
        err.seek(0)
        lines = [line for line in out.read().decode().splitlines() if line.startswith("{")]
        peak = usage.ru_maxrss / 1024.0
        if hung:
            return None, peak, f"still running after {HANG_GUARD} s"
        if not lines:
            return None, peak, f"no answer (status {status}): {err.read().decode()[-400:]}"
        return json.loads(lines[-1])["answer"], peak, None


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repository, "build", "libtalvo.so")
    if len(sys.argv) > 3 and sys.argv[2] == "--child":
        child(library, int(sys.argv[3]))
        return 0
    only = os.environ.get("TALVO_PROPERTY_ONLY", "")
    failures = []
    for index, (name, _, _, _, fragment) in enumerate(CASES):
        if only not in name:
            continue
        for limit in LIMITS:
            answer, peak, fault = run_case(library, index, limit)
            where = f"{name} under {limit >> 30} GiB"
            if fault is None and fragment == "ok" and answer != "ok":
                fault = f"refused: {answer}"
            elif fault is None and fragment != "ok" and fragment not in answer:
                fault = f"answered {answer!r}, expected {fragment!r}"
            elif fault is None and peak > PEAK_MIB:
                fault = f"peak {peak:.0f} MiB, more than {PEAK_MIB} MiB"
            print(f"{'FAIL' if fault else 'ok  '} {where}: peak {peak:.0f} MiB", flush=True)
            if fault:
                failures.append(f"{where}: {fault}")
    for failure in failures:
        print("FAILED", failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

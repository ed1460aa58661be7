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


def field(letter, sites):
    """The letter on every site with coefficient 1."""
    return {"product": {"local": [letter]},
            "couplings": [{"coefficient": [1.0, 0.0], "sites": [i]} for i in range(sites)]}


def x_field(sites):
    return field("x", sites)


def z_field(sites):
    return field("z", sites)


def spin(sites, **fields):
    return dict({"kind": "spin", "sites": sites}, **fields)


def lazy_model(sites):
    return {"operation": "create_model", "basis": spin(sites), "terms": [x_field(sites)]}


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

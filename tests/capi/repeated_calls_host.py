"""Identical calls in one process under one address-space limit get the
same verdict: what a call leaves behind (a workspace it mapped, an operator
it kept) never takes the room its repetition needs.

For each family a child first measures, without a limit, how far the call
takes its address space (VmPeak less VmSize before it); then children limit
their address space once, after their setup, to their size plus that growth
times a factor stepped from MARGINS (across the room where the call starts
to fit; GROWTH_FACTOR alone for the families marked so), and make the same
call four times: once one has answered, every later one answers the same
text, and under GROWTH_FACTOR times the growth every one answers. The
families in PLANNED are refused, where they are, by their plan before any
work ("the request would hold ..."), never by a check after it. The
families in AGREED get one verdict at every margin: what the first call
keeps (a model's cache, heap it freed) is given back or counted by its own
plan, so a refused first call is refused again and an answered one is
answered again. The families in RELEASED are cycles: the handle each call
answers is released before the next call, which then meets the room the
first one met. No call ever answers the containment's panic text.
"""

import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from talvo_host import GROWTH_FACTOR, HANG_SECONDS, PYTHON, failure  # noqa: E402

REPEATS = 4
MARGINS = (0.6, 0.8, 0.9, 1.0, 1.05, 1.1, 1.15, 1.2, 1.25, 1.5, GROWTH_FACTOR)
FINE_MARGINS = tuple(round(1.0 + 0.02 * k, 2) for k in range(41)) + (GROWTH_FACTOR,)
# A build's plan counts the arrays it joins beside the chunks they come
# from, whose share of the growth seen depends on how many threads built
# them: judged for one verdict only, up to a wider margin.
JOINED_MARGINS = tuple(round(1.0 + 0.05 * k, 2) for k in range(31))


def ring(sites):
    return [{"product": {"local": [a, a]},
             "couplings": [{"coefficient": [1.0, 0.0], "sites": [i, (i + 1) % sites]} for i in range(sites)]}
            for a in ("x", "y", "z")]


def model(sites):
    return {"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": sites // 2},
            "terms": ring(sites)}


def start(dimension):
    return [[1.0 if i == 0 else 0.0, 0.0] for i in range(dimension)]


# name, the model, the call on its handle ("$0"), and whether the repeats
# are judged at every margin (the dense solve runs on the calling thread
# alone) or at GROWTH_FACTOR only (the Krylov runs share the workers, whose
# heaps may grow by the schedule), or the margins they are judged at.
FAMILIES = [
    ("eigh_model with eigenvectors", model(12), {"operation": "eigh_model", "handle": "$0", "eigenvectors": True},
     MARGINS + tuple(round(1.3 + 0.02 * k, 2) for k in range(10))),
    ("evolve_model", model(16),
     {"operation": "evolve_model", "handle": "$0", "vectors": [start(12870)],
      "evolution": {"times": [0.0, 1.0, 2.0]}}, False),
    ("eigsh_model csr", model(18),
     {"operation": "eigsh_model", "handle": "$0", "format": "csr",
      "solver": {"eigenpairs": 1, "krylov_dimension": 30, "target": {"kind": "smallest_algebraic"}}}, False),
    # The first call builds the operator the model keeps, which takes room
    # its repetitions no longer have: stepped finely across the edge.
    ("materialize_model", model(14), {"operation": "materialize_model", "handle": "$0", "format": "csc"},
     FINE_MARGINS),
    ("measure_model quantum_fluctuation", model(18),
     {"operation": "measure_model", "handle": "$0", "measurement": "quantum_fluctuation",
      "samples": [{"kind": "pure", "values": start(48620)}]}, JOINED_MARGINS),
]

def spread(dimension):
    """A state with every amplitude written at full length, as the text
    the plans count for it."""
    state, values = 12345, []
    for _ in range(dimension):
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        values.append([(state >> 11) / float(1 << 53) - 0.5, (state & 0x7ff) / 4096.0 - 0.25])
    return values


def floquet_models():
    basis = {"kind": "spin", "sites": 9, "up": 4}
    return [{"operation": "create_model", "basis": basis, "terms": ring(9)},
            {"operation": "create_model", "basis": basis,
             "terms": [{"product": {"local": ["z"]},
                        "couplings": [{"coefficient": [0.3 * (i % 3), 0.0], "sites": [i]} for i in range(9)]}]}]


def projector_models(sites):
    return [{"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": sites // 2, "momentum": 0},
             "terms": ring(sites)}, model(sites)]


FAMILIES += [
    # The answer's text is claimed whole once the plan has passed.
    ("analyze_floquet", floquet_models(),
     {"operation": "analyze_floquet", "steps": [{"expression": {"kind": "model", "handle": "$0"}, "duration": 0.7},
                                                {"expression": {"kind": "model", "handle": "$1"}, "duration": 0.3}]},
     tuple(round(0.7 + 0.02 * k, 2) for k in range(31)) + (GROWTH_FACTOR,)),
    # The first call builds and keeps the projector of every orbit's states.
    ("apply_projector_model lift", projector_models(20),
     {"operation": "apply_projector_model", "handle": "$0", "parent_handle": "$1",
      "vectors": [spread(9252)]}, tuple(round(1.0 + 0.05 * k, 2) for k in range(21))),
]


def chain(sites):
    return {"operation": "create_model", "basis": {"kind": "spin", "sites": sites}, "terms": ring(sites)}


PHOTON = {"operation": "create_model",
          "basis": {"kind": "photon", "matter": {"kind": "spin", "sites": 12}, "photon_cutoff": 15},
          "terms": [{"product": {"local": ["z", "number"], "split": 1},
                     "couplings": [{"coefficient": [1.0, 0.0], "sites": [i, 0]} for i in range(12)]}]}
CYCLE_MARGINS = tuple(round(0.9 + 0.1 * k, 2) for k in range(7))
FAMILIES += [
    # Its basis is judged by a bound above what it holds: stepped up to it.
    ("create_model photon, released", [], PHOTON, tuple(round(1.0 + 0.4 * k, 2) for k in range(8))),
    # The second action finds the model's operator cached.
    ("create_expm_action, released", chain(12),
     {"operation": "create_expm_action", "handle": "$0", "coefficient": [0.0, -0.1]}, CYCLE_MARGINS),
    ("expm_operator_expression", chain(12),
     {"operation": "expm_operator_expression", "expression": {"kind": "model", "handle": "$0"},
      "coefficient": [0.0, -0.1], "vectors": [start(4096)]}, CYCLE_MARGINS),
]
# A sum of a model with itself: the first call builds the operator the
# model keeps, which its plan counts, so its repetitions, which find it,
# plan that much less.
SUM = {"kind": "binary", "operation": "add", "left": {"kind": "model", "handle": "$0"},
       "right": {"kind": "scale", "coefficient": [0.5, 0.0], "operand": {"kind": "model", "handle": "$0"}}}
FAMILIES += [
    ("expm_operator_expression of a sum", model(14),
     {"operation": "expm_operator_expression", "expression": SUM, "coefficient": [0.0, -0.5],
      "vectors": [spread(3432), start(3432), spread(3432)[::-1]]}, tuple(round(1.0 + 0.08 * k, 2) for k in range(26))),
]
PLANNED = {"eigh_model with eigenvectors", "analyze_floquet", "apply_projector_model lift"}
RELEASED = {"create_model photon, released": {"operation": "release_model", "handle": "$h"},
            "create_expm_action, released": {"operation": "release_expm_action", "expm_handle": "$h"}}
AGREED = {name for name, *_ in FAMILIES[-4:]}
PANIC = "the binding panicked"
PLAN_REFUSAL = '{"status":"error","error":"unsupported backend: the request would hold '

CHILD = r"""
import ctypes, hashlib, json, resource, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import Talvo, address_space_growth, vm_bytes
PANIC = "the binding panicked"
talvo = Talvo(sys.argv[1])
setups, call, release, growth, repeats = json.loads(sys.stdin.read())
text = json.dumps(call)
for i, setup in enumerate(setups if isinstance(setups, list) else [setups]):
    text = text.replace('"$%d"' % i, json.dumps(talvo.command(setup)["result"]["handle"]))
text = text.encode()
strlen = ctypes.CDLL(None).strlen
strlen.argtypes, strlen.restype = [ctypes.c_void_p], ctypes.c_size_t
def once():
    # Under the limit the answer is read in place: its status and a digest,
    # so that the host's copies take none of the room the calls share.
    pointer = talvo.lib.talvo_command_json(text)
    answer = (ctypes.c_char * strlen(pointer)).from_address(pointer)
    verdict = (bytes(answer[:80]).decode(errors="replace"), hashlib.sha256(answer).hexdigest(),
               PANIC in bytes(answer[:400]).decode(errors="replace"))
    if release is not None and verdict[0].startswith('{"status":"ok"'):
        # A cycle: the handle is released, and the answer judged without it.
        result = json.loads(bytes(answer))["result"]
        handle = result.pop("handle")
        verdict = (verdict[0][:verdict[0].index('"result"')], hashlib.sha256(json.dumps(result).encode()).hexdigest(),
                   False)
        talvo.lib.talvo_string_free(pointer)
        freed = talvo.lib.talvo_command_json(json.dumps(release).replace('"$h"', json.dumps(handle)).encode())
        assert b'"status":"ok"' in ctypes.string_at(freed, 20), ctypes.string_at(freed)
        talvo.lib.talvo_string_free(freed)
        return verdict
    talvo.lib.talvo_string_free(pointer)
    return verdict
if growth is None:
    answer, grown = address_space_growth(once)
    print(json.dumps({"growth": grown, "answers": [answer]}))
else:
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes("VmSize") + growth, resource.RLIM_INFINITY))
    answers = [once() for _ in range(repeats)]
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps({"answers": answers}))
"""


def run(library, setup, call, growth, release=None):
    out = subprocess.run([*PYTHON, "-c", CHILD, library, here],
                         input=json.dumps([setup, call, release, growth, REPEATS]), capture_output=True, text=True,
                         timeout=HANG_SECONDS * REPEATS, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert out.returncode == 0, failure(out, setup, call, growth)
    return json.loads(out.stdout.splitlines()[-1])


def main(library):
    failures = []
    for name, setup, call, every_margin in FAMILIES:
        measured = run(library, setup, call, None, RELEASED.get(name))
        (head, _, _), = measured["answers"]
        assert head.startswith('{"status":"ok"'), (name, head)
        margins = every_margin if isinstance(every_margin, tuple) else MARGINS if every_margin else (GROWTH_FACTOR,)
        for margin in margins:
            answers = run(library, setup, call, int(measured["growth"] * margin), RELEASED.get(name))["answers"]
            statuses = ["ok" if h.startswith('{"status":"ok"') else "refused" for h, _, _ in answers]
            print(f"{name} at {margin} x {measured['growth']} bytes: {statuses}", flush=True)
            # Once a call has answered, every repetition answers the same
            # text (the room a call leaves never shrinks the next one's). A
            # refusal's text counts the room left, which may move by a page.
            answered = [a for a, s in zip(answers, statuses) if s == "ok"]
            if any(panicked for _, _, panicked in answers):
                failures.append(f"{name} at {margin} x growth: the panic text: {answers}")
            elif name in AGREED and len(set(statuses)) > 1:
                failures.append(f"{name} at {margin} x growth: verdicts differ: {answers}")
            elif (answered and statuses[statuses.index("ok"):] != ["ok"] * (len(statuses) - statuses.index("ok"))) or \
                    any(a != answered[0] for a in answered):
                failures.append(f"{name} at {margin} x growth: {answers}")
            elif name in PLANNED and any(s == "refused" and not h.startswith(PLAN_REFUSAL)
                                         for (h, _, _), s in zip(answers, statuses)):
                failures.append(f"{name} at {margin} x growth: refused after its plan passed: {answers}")
            elif margin == GROWTH_FACTOR and name not in AGREED and statuses != ["ok"] * REPEATS:
                failures.append(f"{name} at {margin} x growth: {answers[0]}")
    assert not failures, "\n".join(failures)


if __name__ == "__main__":
    main(sys.argv[1])

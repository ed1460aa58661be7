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
- Many pairs that do not fit name fewer, with a Krylov dimension and a
  budget they converge within, counting the check that confirms them;
  followed at once, they answer.
- A thick-restart run of krylov_dimension 95 that does not fit names a
  smaller dimension; followed at the same limit, it answers.
- A one-shot solve whose stored operator does not fit names the
  "matrix_free" route only where that route's own plan fits, with its
  cost; followed at the same limit, it answers as the stored operator does
  without a limit.
- A one-shot solve whose stored operator leaves no room for any Krylov
  run names, in its first refusal, the "matrix_free" route at a Krylov
  dimension that fits, with its cost, and of the symmetries only those the
  basis does not give; followed at once, it answers.
- An evolution whose answer does not fit names the output times a call
  may have; followed at once, it answers them as without a limit.
- A refusal whose plan names no other change ends with the bytes the
  limit lacks (a Floquet analysis, a dense materialisation whose csc form
  does not fit either); raised by that much in the same process, the call
  answers as it does without a limit. A basis whose list does not fit is
  refused by the whole plan of a solve, and, in a listing of its states,
  with the bytes that plan lacks; raised by that much, it answers. A dense
  materialisation whose csc form fits names that format, which answers
  the same entries.
"""

import json
import os
import re
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import PYTHON, Talvo, failure  # noqa: E402

MIRROR = re.compile(r'has its mirror from term (\d+), "[^"]*" on sites \[([0-9, ]+)\], with coefficient '
                    r'\[[^\]]*\] where the conjugate needs [^;]*; give that coupling the coefficient '
                    r'\[([-0-9.e+]+), ([-0-9.e+]+)\](?: \([^)]*\))?, or give "checks"')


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
    named = re.match(r'a Hermitian operator is required: the first term without its Hermitian conjugate is term '
                     r'0, "\+-" on sites \[(\d+), (\d+)\] \(its element between basis states \d+ and \d+ has its '
                     r'mirror from term 0, "\+-" on sites \[(\d+), (\d+)\], with coefficient \[-0.5, 0\] where the '
                     r'conjugate needs conj\(\[0.5, 0\]\) = \[0.5, 0\]\); give that coupling the coefficient '
                     r'\[0.5, 0\], or give "checks": \{"hermiticity": false\} for a non-Hermitian operator$', first)
    # The culprit is a forward bond, the mirror its backward one.
    assert named, first
    i, j, b, a = (int(x) for x in named.groups())
    assert j == (i + 1) % sites and (a, b) == (i, j), first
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
    h = np.zeros(result["shape"], dtype=complex)
    for entry in result["entries"]:
        h[entry["row"], entry["column"]] += complex(*entry["value"])
    # Every backward bond now carries the conjugate of its forward one.
    assert np.allclose(h, h.conj().T) and np.abs(h).max() == 0.5, h
    assert all(c["coefficient"] == [0.5, 0.0] for c in couplings), couplings
    # Written as two terms, a wrong sign on every backward bond is named for
    # the whole term at once, and followed in one round it answers.
    forward = [{"coefficient": [0.5, 0.0], "sites": [i, (i + 1) % sites]} for i in range(sites)]
    backward = [{"coefficient": [-0.5, 0.0], "sites": [(i + 1) % sites, i]} for i in range(sites)]
    split = [{"product": {"local": ["raising", "lowering"]}, "couplings": forward},
             {"product": {"local": ["raising", "lowering"]}, "couplings": backward}]
    ring = dict(request, terms=split)
    error = talvo.command(ring)["error"]
    whole = re.search(r"term (\d+)'s 8 couplings all have \[[^\]]*\], as term \d+'s have \[[^\]]*\]: if they are "
                      r"their mirrors, give them all \[([-0-9.e+]+), ([-0-9.e+]+)\]\)", error)
    assert whole, error
    for coupling in split[int(whole.group(1))]["couplings"]:
        coupling["coefficient"] = [float(whole.group(2)), float(whole.group(3))]
    assert talvo.command(ring)["status"] == "ok", talvo.command(ring)
    # On a momentum sector a hop and its mirror meet on the diagonal as well,
    # each with the sector's phase: the advice names the written conjugate,
    # never a coefficient carrying that phase, for the whole term alone (a
    # single bond changed would break the translation), and followed it
    # answers.
    backward = [{"coefficient": [-0.5, 0.0], "sites": [(i + 1) % sites, i]} for i in range(sites)]
    split = [{"product": {"local": ["raising", "lowering"]}, "couplings": forward},
             {"product": {"local": ["raising", "lowering"]}, "couplings": backward}]
    sector = dict(request, terms=split, basis={"kind": "spin", "sites": sites, "momentum": 2})
    error = talvo.command(sector)["error"]
    # A single bond changed would break the translation, so no coupling
    # is named, only the whole term.
    assert "give that coupling" not in error, error
    whole = re.search(r"give term (\d+)'s (?:8 )?couplings the coefficient \[([-0-9.e+]+), ([-0-9.e+]+)\], or give",
                      error)
    assert whole, error
    assert [float(whole.group(2)), float(whole.group(3))] == [0.5, 0.0], error
    for coupling in split[int(whole.group(1))]["couplings"]:
        coupling["coefficient"] = [0.5, 0.0]
    assert talvo.command(sector)["status"] == "ok", talvo.command(sector)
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
from talvo_host import Talvo, hang_guard, peak_growth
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


def limit_above(room, held=None):
    # Limits the address space to what is mapped (or `held`) and `room`;
    # answers what was mapped.
    if held is None:
        held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (held + room, resource.RLIM_INFINITY))
    return held


def follow(ask, change, rounds=2):
    # Asks, and makes the change the refusal names, at most `rounds` times.
    for _ in range(rounds):
        answer = ask()
        steps.append(answer.get("error", "ok"))
        if answer["status"] == "ok":
            steps.append(answer["result"]["eigenvalues"])
            return
        if not change(answer["error"]):
            return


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
elif case == "edge":
    # A banded solve of two eigenvectors with the Krylov dimension unset,
    # under limits stepped a quarter MiB at a time across the edge where
    # its run starts to fit: each refusal that names a krylov_dimension is
    # followed at once, in the same process, and answers.
    sites = 14
    model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": 7},
                           "terms": bonds(sites, True)})["result"]["handle"]
    request = {"operation": "eigsh_model", "handle": model, "format": "dia",
               "solver": {"eigenpairs": 2, "eigenvectors": True, "target": {"kind": "smallest_algebraic"}}}
    talvo.command(request)
    held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    for quarter in range(int(sys.argv[5])):
        limit_above(margin + (quarter << 18), held)
        answer = talvo.command(request)
        advice = re.search(r"a krylov_dimension of (\d+) \(now unset\) fits", answer.get("error", ""))
        if advice is None:
            steps.append([answer.get("error", "ok")])
            continue
        followed = dict(request, solver=dict(request["solver"], krylov_dimension=int(advice.group(1))))
        steps.append([answer["error"], talvo.command(followed).get("error", "ok")])
elif case == "dimension":
    sites = 18
    model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": 9},
                           "terms": bonds(sites, True)})["result"]["handle"]
    solver = {"eigenpairs": 2, "krylov_dimension": 95, "target": {"kind": "smallest_algebraic"}}
    request = {"operation": "eigsh_model", "handle": model, "format": "csc", "solver": solver}

    def smaller_dimension(error):
        advice = re.search(r"; a krylov_dimension of (\d+) \(now \d+\) fits", error)
        if advice:
            solver["krylov_dimension"] = int(advice.group(1))
        return advice is not None

    limit_above(margin)
    follow(lambda: talvo.command(request), smaller_dimension)
    # The same pairs by the default route, without a limit.
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    del solver["krylov_dimension"]
    steps.append(talvo.command(request)["result"]["eigenvalues"])
elif case == "one_shot":
    # 14 sites coupled all to all: 92 stored entries a column, a csc
    # operator of about 18 MB (and as much while its build joins its
    # columns), beside a run of krylov_dimension 20 (about 8 MB).
    request = json.loads(sys.argv[5])

    def matrix_free(error):
        advice = error.split("; ")
        if len(advice) > 1 and advice[1].startswith('a "matrix_free" format'):
            request["format"] = "matrix_free"
            return True
        return False

    # With 1 MiB to spare nothing fits: the matrix_free route is not named.
    # The request is written and the calling thread's storage claimed
    # first, so that the host takes none of that room.
    encoded = json.dumps(request).encode()
    talvo.command({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 2}})
    held = limit_above(1 << 20)
    steps.append(talvo.run(encoded).get("error", "ok"))
    limit_above(margin, held)
    follow(lambda: talvo.run(request), matrix_free)
elif case == "sector":
    # The 22-site ring at Sz = 0 and momentum 0 (32066 states): its basis
    # tables every state of the Sz = 0 sector (some 34 MB), its csc
    # operator and the chunks its build joins some 12 MB more. At the
    # margin given neither fits beside any Krylov run; the first refusal
    # names, at once, what does.
    sites = 22
    basis = {"kind": "spin", "sites": sites, "up": 11, "momentum": 0}
    solver = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}
    request = {"operation": "eigsh", "basis": basis, "terms": bonds(sites, True), "format": "csc", "solver": solver}
    held = limit_above(margin)
    answer = talvo.command(request)
    steps.append(answer.get("error", "ok"))
    advice = re.search(r'; a "matrix_free" format with a krylov_dimension of (\d+) \(now unset\) fits: ',
                       answer.get("error", ""))
    if advice:
        followed = dict(request, format="matrix_free", solver=dict(solver, krylov_dimension=int(advice.group(1))))
        with hang_guard(600):
            answer = talvo.command(followed)
        steps.append(answer.get("error", "ok"))
        steps.append(answer.get("result", {}).get("eigenvalues"))
    # With nothing to spare only sectors are named, and only symmetries
    # the basis does not already give.
    limit_above(1 << 20, held)
    for sector in ({"momentum": 0}, {"momentum": 1}, {"momentum": 0, "parity": 1}, {"parity": -1}, {}):
        given = dict(request, basis={**{k: v for k, v in basis.items() if k != "momentum"}, **sector})
        steps.append(talvo.command(given).get("error", "ok"))
elif case == "pairs":
    # The 18-site ring at Sz = 0 (48620 states): 600 pairs take runs of
    # some 2 GB; the margin holds a few pairs, whose run and deflated
    # check are both counted. The advice names the pairs, a Krylov
    # dimension whose restarts converge and the budget they take; followed
    # at once, in the same process, it answers.
    model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 18, "up": 9},
                           "terms": bonds(18, True)})["result"]["handle"]
    solver = {"eigenpairs": 600, "target": {"kind": "smallest_algebraic"}}
    request = {"operation": "eigsh_model", "handle": model, "solver": solver}

    def fewer_pairs(error):
        advice = re.search(r"; at most (\d+) eigenpairs \(now \d+\) with a krylov_dimension of (\d+)"
                           r"(?: and max_iterations (\d+) \(now \d+\))?, or ", error)
        if advice:
            solver.update(eigenpairs=int(advice.group(1)), krylov_dimension=int(advice.group(2)))
            if advice.group(3):
                solver["max_iterations"] = int(advice.group(3))
        return advice is not None

    limit_above(margin)
    with hang_guard(600):
        follow(lambda: talvo.command(request), fewer_pairs)
    # The same pairs by the default route, without a limit.
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    steps.append(talvo.command({"operation": "eigsh_model", "handle": model, "solver": {
        "eigenpairs": solver["eigenpairs"], "target": {"kind": "smallest_algebraic"}}})["result"]["eigenvalues"])
elif case in ("floquet", "dense_answer", "trajectory", "listing"):
    import ctypes

    def lifted(call):
        # call() without the limit, which is then set again.
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        try:
            return call()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    def answer_of(request):
        # The engine's answer under the limit, the request written and the
        # answer decoded without it: the host's texts and objects take
        # several times the answer's text, which the engine's plan does not
        # count.
        pointer = talvo.lib.talvo_command_json(lifted(lambda: json.dumps(request).encode()))
        try:
            return lifted(lambda: json.loads(ctypes.string_at(pointer).decode()))
        finally:
            talvo.lib.talvo_string_free(pointer)

    def raise_limit(error):
        # Raises the limit by exactly the bytes named.
        advice = re.search(r"; raise the address-space limit by at least (\d+) bytes$", error)
        if advice:
            soft = resource.getrlimit(resource.RLIMIT_AS)[0]
            resource.setrlimit(resource.RLIMIT_AS, (soft + int(advice.group(1)), resource.RLIM_INFINITY))
        return advice is not None

    def compressed(error):
        advice = re.search(r'; give "format": "csc", which answers the same entries and holds \d+ bytes at once$',
                           error)
        if advice:
            request["format"] = "csc"
        return advice is not None

    def fewer_times(error):
        advice = re.search(r"; name at most (\d+) output times a call \(now \d+\), the same vectors evolved to "
                           r"the others in further calls", error)
        if advice:
            request["evolution"]["times"] = request["evolution"]["times"][:int(advice.group(1))]
        return advice is not None

    sites = {"floquet": 8, "dense_answer": 12, "listing": 20, "trajectory": 14}[case]
    ring = [[i, (i + 1) % sites] for i in range(sites)]
    if case == "trajectory":
        # The 14-site ring at Sz = 0 (3432 states) evolved to 1000 times:
        # some 55 MB of states and 150 MB of text. The plan names the times
        # a call may have, which answer those times as without a limit
        # (the reference is asked after, for the times followed).
        model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 14, "up": 7},
                               "terms": bonds(14, True)})["result"]["handle"]
        start = [[1.0, 0.0]] + [[0.0, 0.0]] * 3431
        request = {"operation": "evolve_model", "handle": model, "vectors": [start],
                   "evolution": {"times": [0.01 * (i + 1) for i in range(1000)]}}
        key = "states"
    elif case == "listing":
        # The ring at Sz = 0, 184756 states: with nothing to spare a solve
        # is refused by its plan, not by its basis alone, and the listing
        # of its states by its basis, with the room the listing's plan lacks.
        basis = {"kind": "spin", "sites": sites, "up": sites // 2}
        solve = {"operation": "eigsh", "basis": basis, "terms": bonds(sites, True),
                 "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}}
        limit_above(margin)
        steps.append(answer_of(solve).get("error", "ok"))
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        request = {"operation": "describe_basis", "basis": basis}
        key = "states"
    elif case == "floquet":
        # A kicked Ising chain on the whole space: its dense analysis and
        # answer (some 35 MB) are all its plan holds.
        basis = {"kind": "spin", "sites": sites, "normalization": "pauli"}
        kick = [{"product": {"local": ["z", "z"]},
                 "couplings": [{"coefficient": [-1.0, 0.0], "sites": b} for b in ring]},
                {"product": {"local": ["x"]}, "couplings": [{"coefficient": [-0.7, 0.0], "sites": [i]}
                                                             for i in range(sites)]}]
        drive = [{"expression": {"kind": "model", "handle": talvo.command(
            {"operation": "create_model", "basis": basis, "terms": [term]})["result"]["handle"]}, "duration": 1.0}
                 for term in kick]
        request = {"operation": "analyze_floquet", "steps": drive}
        key = "quasienergies"
    else:
        # The Heisenberg ring at Sz = 0, 924 states: dense, the operator and
        # its copy take 27 MB; csc some 2 MB.
        request = {"operation": "materialize", "basis": {"kind": "spin", "sites": sites, "up": 6},
                   "terms": bonds(sites, True), "format": "dense"}
        if sys.argv[5:] == ["model"]:
            model = talvo.command({"operation": "create_model", "basis": request.pop("basis"),
                                   "terms": request.pop("terms")})["result"]["handle"]
            request.update(operation="materialize_model", handle=model)
        key = "entries"
    steps.append(answer_of(request)["result"][key] if case != "trajectory" else None)
    limit_above(margin)
    for _ in range(3):
        answer = answer_of(request)
        steps.append(answer.get("error", "ok"))
        if answer["status"] == "ok":
            steps.append(answer["result"][key])
            break
        if not (compressed(answer["error"]) or fewer_times(answer["error"]) or raise_limit(answer["error"])):
            break
    if case == "trajectory":
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        steps.append(answer_of(request)["result"][key])
else:
    sites = 20
    model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": 10},
                           "terms": bonds(sites, True)})["result"]["handle"]
    solver = {"eigenpairs": 1, "krylov_dimension": 600, "max_iterations": 5000,
              "target": {"kind": "smallest_algebraic"}}
    request = {"operation": "eigsh_model", "handle": model, "format": "csc", "solver": solver}
    held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (held + margin, resource.RLIM_INFINITY))
    for step in range(4):
        # Only the refused first call's growth is judged; the solves that
        # follow the advice run under the parent's hang guard, which leaves
        # them the time a busy machine takes.
        answer, grown = peak_growth(lambda: talvo.command(request)) if step == 0 else (talvo.command(request), 0)
        steps.append([answer.get("error", "ok"), grown])
        if answer["status"] == "ok":
            steps.append(answer["result"]["eigenvalues"])
            break
        advice = re.search(r"a krylov_dimension of (\d+) \(now \d+\) fits", answer["error"])
        if advice is None:
            break
        solver["krylov_dimension"] = int(advice.group(1))
# The steps are written without the limit: a large answer's text takes the
# host several times its size.
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(steps))
"""


# The ground-state energy of the spin one-half Heisenberg ring of 20 sites.
GROUND_20 = -8.904386507634


def run_child(path, case, margin_mib, *extra, one_cpu=False):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    cpu = {sorted(os.sched_getaffinity(0))[0]} if one_cpu else None
    out = subprocess.run([*PYTHON, "-c", CHILD, path, os.path.dirname(os.path.abspath(__file__)), case,
                          str(margin_mib), *extra], capture_output=True, text=True, timeout=600, env=env,
                         preexec_fn=(lambda: os.sched_setaffinity(0, cpu)) if one_cpu else None)
    assert out.returncode == 0, failure(out, "case " + case)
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
    # At most 279, whose run of 8k + 64 = 2296 vectors stays below the
    # space, and as many as fit.
    advised = re.search(r"ask for at most (\d+) eigenpairs a solve \(now 1200\), with max_iterations (\d+) "
                        r"\(now 1000\), four times their run of (\d+) vectors", first)
    assert advised, first
    k, budget, run = (int(x) for x in advised.groups())
    assert 200 < k <= 279 and run == 8 * k + 64 and budget == 4 * run, first
    assert "answers all" not in first, first
    assert steps[1:] == ["ok", k], steps


def check_krylov_before_build(path):
    # The 20-site ring at Sz = 0 (184756 states): its csc operator is about
    # 30 MB, 600 Krylov vectors about 890 MB. The margin leaves room for the
    # operator and for the workers' stacks and heaps (72 MiB a worker at
    # most), not for the vectors.
    workers = min(cpus(), 184756 // 4096)
    margin = 72 * max(workers - 1, 0) + 250
    steps = run_child(path, "krylov", margin)
    (first, grown), *rest = steps
    assert first.startswith("invalid options: a Krylov basis of 600 vectors of length 184756 cannot be held: the "
                            "run would hold "), first
    held, available = (int(x) for x in re.search(r"the run would hold (\d+) bytes at once \(.*\), more than the (\d+) bytes",
                                                  first).groups())
    assert held > available, first
    fitted = re.search(r"a krylov_dimension of (\d+) \(now 600\) fits, at the cost of more restarts$", first)
    assert fitted and 1 < int(fitted.group(1)) < 600, first
    # Refused before the operator (tens of megabytes) was built.
    assert grown < 8 << 10, grown
    assert len(rest) == 2 and rest[0][0] == "ok", steps
    ground = rest[1][0]
    assert abs(ground - GROUND_20) < 1e-6, ground


def check_fewer_pairs_advice(path):
    # Fewer pairs are named with the Krylov dimension and budget that make
    # them converge, counted with the check that confirms them; followed,
    # they answer the default route's eigenvalues.
    steps = run_child(path, "pairs", 120, one_cpu=True)
    first = steps[0]
    assert first.startswith("invalid options: a Krylov basis of 1000 vectors of length 48620 cannot be held"), first
    advised = re.search(r"; at most (\d+) eigenpairs \(now 600\) with a krylov_dimension of (\d+)", first)
    assert advised and 1 <= int(advised.group(1)) < 600, first
    pairs, dimension = int(advised.group(1)), int(advised.group(2))
    assert dimension == max(2 * pairs, pairs + 16), first
    assert len(steps) == 4 and steps[1] == "ok" and len(steps[2]) == pairs, steps
    assert max(abs(a - b) for a, b in zip(steps[2], steps[3])) < 1e-8, steps


def check_dimension_advice(path):
    # The 18-site ring at Sz = 0 (48620 states): 95 vectors of thick restart
    # hold some 250 Krylov vectors of 389 kB; 60 MiB holds the operator and
    # a shorter run. One CPU, so that what the workers map does not depend
    # on the machine.
    steps = run_child(path, "dimension", 60, one_cpu=True)
    first = steps[0]
    assert first.startswith("invalid options: a Krylov basis of 95 vectors of length 48620 cannot be held: the "
                            "run would hold "), first
    fitted = re.search(r"a krylov_dimension of (\d+) \(now 95\) fits, at the cost of more restarts$", first)
    assert fitted and 2 < int(fitted.group(1)) < 95, first
    # Answered in the second round trip, as the default route answers.
    assert len(steps) == 4 and steps[1] == "ok", steps
    assert max(abs(a - b) for a, b in zip(steps[2], steps[3])) < 1e-8, steps


def all_to_all(sites):
    # Couplings of distinct strengths and a field that grows along the
    # sites: no level is degenerate.
    pairs = [[i, j] for i in range(sites) for j in range(i + 1, sites)]
    terms = [{"product": {"local": [a, a]}, "couplings": [
        {"coefficient": [1.0 + 0.01 * ((7 * i + 13 * j) % 17), 0.0], "sites": [i, j]} for i, j in pairs]}
             for a in ("x", "z")]
    terms.append({"product": {"local": ["z"]}, "couplings": [
        {"coefficient": [0.1 * (i + 1), 0.0], "sites": [i]} for i in range(sites)]})
    return terms


def check_advice_at_the_edge(path):
    # The run of the default dimension (256 vectors of 3432 states, about
    # 14 MB) is refused below some margin and names a dimension that fits;
    # followed at once it answers at every step.
    steps = run_child(path, "edge", 2, "64")
    advised = [s for s in steps if len(s) == 2]
    assert advised, steps
    for refused, followed in advised:
        assert followed == "ok", (refused, followed)


def check_sector_advice(path, talvo):
    # Under the limit, the first refusal names the matrix_free route at a
    # Krylov dimension whose run fits, with its cost, and of the symmetries
    # only parity (momentum is given); followed at once it answers as the
    # stored operator does without a limit.
    first, followed, values, *texts = run_child(path, "sector", 40, one_cpu=True)
    assert first.startswith("unsupported backend: the request would hold "), first
    assert first.endswith("; choose a smaller particle sector (`up`, `particles`, ...) or reduce the basis by its "
                          "symmetries (`parity`)"), first
    assert followed == "ok", (first, followed)
    sites = 22
    stored = talvo.command({"operation": "eigsh", "basis": {"kind": "spin", "sites": sites, "up": 11, "momentum": 0},
                            "terms": [{"product": {"local": [a, a]}, "couplings": [
                                {"coefficient": [1.0, 0.0], "sites": [i, (i + 1) % sites]} for i in range(sites)]}
                                for a in ("x", "y", "z")],
                            "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}})
    assert abs(values[0] - stored["result"]["eigenvalues"][0]) < 1e-8, (values, stored)
    # The symmetries named beside each basis's own: momentum 1 rules out
    # parity, and general symmetries go with neither built-in one.
    left = ["(`parity`)", "", "", "(`momentum`)", "(`momentum`, `parity`, `symmetries`)"]
    for text, named in zip(texts, left):
        # A basis without momentum lists more states than the room holds,
        # and is refused for that before any plan.
        if text.startswith("unsupported backend: a basis of "):
            assert named != "(`parity`)" and "states is too large to hold" in text, (named, text)
            continue
        assert text.startswith("unsupported backend: the request would hold "), text
        ending = "; choose a smaller particle sector (`up`, `particles`, ...)"
        ending += " or reduce the basis by its symmetries " + named if named else ""
        assert text.endswith(ending), (named, text)


def check_one_shot_advice(path, talvo):
    request = {"basis": {"kind": "spin", "sites": 14}, "terms": all_to_all(14), "format": "csc",
               "solver": {"eigenpairs": 1, "krylov_dimension": 20, "target": {"kind": "smallest_algebraic"}}}
    steps = run_child(path, "one_shot", 25, json.dumps(request), one_cpu=True)
    tight, first, *rest = steps
    # Nothing fits in 1 MiB, the matrix_free route either: only a sector
    # is named.
    assert tight.startswith("unsupported backend: the request would hold "), tight
    assert "matrix_free" not in tight and "choose a smaller particle sector" in tight, tight
    # The stored operator does not fit in 25 MiB; the route without it
    # does, is named first, and answers in the second round trip.
    assert first.startswith("unsupported backend: the request would hold "), first
    assert first.split("; ")[1] == ('a "matrix_free" format applies the terms without storing them, at some 20 to 40 '
                                     'times the time a product takes on a stored format'), first
    assert len(rest) == 2 and rest[0] == "ok", steps
    # The stored operator's answer, without a limit.
    stored = talvo.run(request)
    assert stored["status"] == "ok", stored
    assert abs(rest[1][0] - stored["result"]["eigenvalues"][0]) < 1e-8, (rest, stored)


RAISE = re.compile(r"^unsupported backend: the request would hold (\d+) bytes at once \(.*\), more than the (\d+) "
                   r"bytes this process may still allocate; raise the address-space limit by at least (\d+) bytes$")


def check_raise_ends_refusals(path):
    # With nothing to spare beyond what the process holds, neither the
    # Floquet analysis nor the dense or csc materialisation (2.3 MB) fits:
    # each refusal ends with the bytes the limit lacks, and raised by exactly
    # that much the call answers at once, as it does
    # without a limit.
    for case in ("floquet", "dense_answer"):
        free, refused, *rest = run_child(path, case, 0, one_cpu=True)
        lacking = RAISE.match(refused)
        assert lacking, refused
        peak, available, raised = (int(x) for x in lacking.groups())
        # The plan's excess, with the margin advice keeps for what the
        # process maps between the calls (a thirty-second of the plan, at
        # least 1 MiB).
        assert raised == peak - available + max(peak // 32, 1 << 20) and peak > available, refused
        assert rest == ["ok", free], (case, rest[:1])


def check_trajectory_advice(path):
    # An evolution whose answer does not fit is refused by its plan, which
    # names the output times a call may have (the trajectory's own size is
    # no refusal of its own); followed at once, it answers those times as
    # the unlimited call does.
    _, refused, followed, limited, free = run_child(path, "trajectory", 40, one_cpu=True)
    advised = re.search(r"; name at most (\d+) output times a call \(now 1000\)", refused)
    assert "the request would hold " in refused and advised, refused
    assert followed == "ok" and 0 < len(limited) == int(advised.group(1)) < 1000 and limited == free, followed


def check_basis_refusals_followed(path):
    # With 1 MiB to spare, a one-shot solve of a basis whose list does
    # not fit is refused by its whole plan, with that plan's advice; the
    # listing of that basis names the basis, and the bytes its plan lacks:
    # raised by that much at once, it answers the states it answers without
    # a limit.
    solved, free, refused, *rest = run_child(path, "listing", 1, one_cpu=True)
    assert solved.startswith("unsupported backend: the request would hold ") and solved.endswith(
        "; choose a smaller particle sector (`up`, `particles`, ...) or reduce the basis by its symmetries "
        "(`momentum`, `parity`, `symmetries`)"), solved
    assert re.match(r"^unsupported backend: a basis of 184756 states is too large to hold: they take \d+ bytes, "
                    r"more than the \d+ bytes this process may still allocate; raise the address-space limit by "
                    r"at least \d+ bytes$", refused), refused
    assert len(free) == 184756 and rest == ["ok", free], rest[:1]


def check_compressed_format_advice(path):
    # With 8 MiB to spare the dense operator and its copy (27 MB) do not
    # fit, the csc form (2 MB) does: the refusal names that format first,
    # with its plan's bytes; followed, it answers the same entries.
    # The same for a registered model's materialisation.
    for extra in ((), ("model",)):
        free, refused, *rest = run_child(path, "dense_answer", 8, *extra, one_cpu=True)
        named = re.match(r'^unsupported backend: the request would hold (\d+) bytes at once \(.*\), more than the '
                         r'(\d+) bytes this process may still allocate; give "format": "csc", which answers the same '
                         r'entries and holds (\d+) bytes at once$', refused)
        assert named and "13660416 bytes" in refused, refused
        peak, available, compressed = (int(x) for x in named.groups())
        assert compressed <= available < peak, refused
        assert rest == ["ok", free], (extra, rest[:1])


NEAREST_ZERO = re.compile(r'the eigenvalues nearest 0 lie inside the spectrum, where Lanczos converges slowest: ask '
                          r'for target \{"kind": "shift", "value": 0\} \(shift-invert(, with a stored format '
                          r'\([^)]*\) in place of "matrix_free")?(?:, with max_iterations \(now (\d+)\) raised to '
                          r'(\d+))?\)$')


def check_nearest_zero_advice(talvo):
    """The eigenvalues nearest 0 of a 14-site Heisenberg ring (3432 states)
    under budgets below the first Lanczos run: the advice names the shift
    and, where the shifted run needs more, the budget; followed as written
    it answers the six eigenvalues nearest 0 (SciPy's shift-invert at 0 on
    the same matrix)."""
    from scipy.sparse import csr_matrix
    from scipy.sparse.linalg import eigsh
    sites = 14
    terms = [{"product": {"local": letters}, "couplings": [
        {"coefficient": [value, 0], "sites": [i, (i + 1) % sites]} for i in range(sites)]}
        for letters, value in ((["z", "z"], 1.0), (["raising", "lowering"], 0.5), (["lowering", "raising"], 0.5))]
    model = {"basis": {"kind": "spin", "sites": sites, "up": sites // 2}, "terms": terms}
    stored = talvo.command({"operation": "materialize", **model, "format": "csr"})["result"]
    rows = [e["row"] for e in stored["entries"]]
    columns = [e["column"] for e in stored["entries"]]
    values = [e["value"][0] for e in stored["entries"]]
    h = csr_matrix((values, (rows, columns)), shape=tuple(stored["shape"]))
    nearest = np.sort(eigsh(h, k=6, sigma=0.0, which="LM", return_eigenvectors=False))
    for budget in (30, 60, 95, 200):
        for fmt in ("csr", "matrix_free"):
            request = {**model, "format": fmt,
                       "solver": {"eigenpairs": 6, "target": {"kind": "smallest_magnitude"}, "max_iterations": budget}}
            answer = talvo.run(request)
            assert answer["status"] == "error", (budget, fmt, answer)
            advice = NEAREST_ZERO.search(answer["error"])
            assert advice and (advice[1] is not None) == (fmt == "matrix_free"), answer
            solver = dict(request["solver"], target={"kind": "shift", "value": 0.0})
            if advice[2] is not None:
                assert int(advice[2]) == budget, answer
                solver["max_iterations"] = int(advice[3])
            followed = talvo.run(dict(request, solver=solver, format="csr" if advice[1] else fmt))
            assert followed["status"] == "ok", (budget, fmt, followed)
            assert np.allclose(np.sort(followed["result"]["eigenvalues"]), nearest, atol=1e-9), followed


def main(path):
    talvo = Talvo(path)
    check_mirror_coefficients(talvo)
    check_dense_share_advice(path)
    check_krylov_before_build(path)
    check_dimension_advice(path)
    check_fewer_pairs_advice(path)
    check_advice_at_the_edge(path)
    check_one_shot_advice(path, talvo)
    check_sector_advice(path, talvo)
    check_raise_ends_refusals(path)
    check_trajectory_advice(path)
    check_basis_refusals_followed(path)
    check_compressed_format_advice(path)
    check_nearest_zero_advice(talvo)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

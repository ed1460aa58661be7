"""Commands under an address-space limit stepped through the margin where
they start to fit: each answers or is refused with its bytes, never hangs,
aborts or panics, and what it answers is right.

For each family below a child process does the family's setup, then limits
its own address space to its size at that moment plus a margin, then runs
the probe. An unlimited child first measures the probe's address-space
growth (VmPeak less the size before the probe, the dense library's
workspace included); the margins then step from 0 to twice that growth
(on, if need be, until the probe has answered), so every margin where the
workspace cannot be mapped next to the work is crossed.
The steps take turns on one CPU, two CPUs and every CPU (the engine sizes
its workers when it is loaded). Every step must answer or be refused with
a count of bytes, and the child must exit, before HANG_GUARD seconds (the
only clock); every answer must agree with the unlimited run and, for the
ground states, with SciPy's eigsh on the same matrix. The children load
no NumPy, so the library is alone with its own BLAS.
"""

import ctypes
import json
import math
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
repository = os.path.normpath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(repository, "tests"))
from child_process import PYTHON, ending  # noqa: E402

SITES = 16
STEPS = 8
MIN_STEP_MIB = 8
MAX_MARGIN_MIB = 2000
HANG_GUARD = 120
EXIT_GUARD = 30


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
    import scipy.sparse as sp
    import scipy.sparse.linalg as sla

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


def family_fluctuation(command, run, archive):
    basis = {"kind": "spin", "sites": 18, "up": 9}
    model = command({"operation": "create_model", "basis": basis, "terms": heisenberg_terms(18)})
    state = start_vector(model["dimension"])
    request = {"operation": "measure_model", "handle": model["handle"], "measurement": "quantum_fluctuation",
               "samples": [{"kind": "pure", "values": state}]}
    return command, request, lambda result: [v[0] for v in result["values"]]


def family_projector(command, run, archive):
    sector = command({"operation": "create_model", "basis": {"kind": "spin", "sites": 18, "up": 9, "momentum": 0},
                      "terms": heisenberg_terms(18)})
    parent = command({"operation": "create_model", "basis": {"kind": "spin", "sites": 18, "up": 9},
                      "terms": heisenberg_terms(18)})
    request = {"operation": "apply_projector_model", "handle": sector["handle"], "parent_handle": parent["handle"],
               "vectors": [start_vector(sector["dimension"])]}
    return command, request, lambda result: [sum(abs(x) + abs(y) for x, y in result["vectors"][0])]


def family_floquet(command, run, archive):
    basis = {"kind": "spin", "sites": 9, "up": 4}
    h1 = command({"operation": "create_model", "basis": basis, "terms": heisenberg_terms(9)})
    h2 = command({"operation": "create_model", "basis": basis,
                  "terms": [{"product": {"local": ["z"]},
                             "couplings": [{"coefficient": [0.3 * (i % 3), 0.0], "sites": [i]} for i in range(9)]}]})
    steps = [{"expression": {"kind": "model", "handle": h["handle"]}, "duration": 0.5} for h in (h1, h2)]
    return command, {"operation": "analyze_floquet", "steps": steps}, lambda result: sorted(result["quasienergies"])


def family_subsystem(command, run, archive):
    sites = 14
    chain = command({"operation": "create_model", "basis": {"kind": "spin", "sites": sites},
                     "terms": heisenberg_terms(sites)})
    request = {"operation": "analyze_subsystem_model", "handle": chain["handle"], "parent_handle": chain["handle"],
               "local_dimensions": [2] * sites, "retained_sites": list(range(sites // 2)),
               "samples": [{"kind": "pure", "values": start_vector(1 << sites)}]}
    return command, request, lambda result: [result["samples"][0]["entropy_a"]]


def family_evolve(command, run, archive):
    """A basis state of the open transverse-field Ising chain in Pauli
    matrices at 41 times: an answer of tens of megabytes, whose copy handed
    over is the call's last allocation."""
    sites = 14
    terms = [{"product": {"local": ["z", "z"]},
              "couplings": [{"coefficient": [-1.0, 0.0], "sites": [i, i + 1]} for i in range(sites - 1)]},
             {"product": {"local": ["x"]},
              "couplings": [{"coefficient": [-1.0, 0.0], "sites": [i]} for i in range(sites)]}]
    model = command({"operation": "create_model", "terms": terms,
                     "basis": {"kind": "spin", "sites": sites, "normalization": "pauli"}})
    state = [[0.0, 0.0]] * model["dimension"]
    state[0] = [1.0, 0.0]
    request = {"operation": "evolve_model", "handle": model["handle"], "vectors": [state],
               "evolution": {"times": [0.25 * k for k in range(41)]}}
    return command, request, lambda result: [x for entry in result["states"][-1][0][:8] for x in entry]


def field_ring(sites):
    """The Heisenberg ring with z on every site (a coefficient with an
    imaginary part, so the matrix is complex and not Hermitian)."""
    return heisenberg_terms(sites) + [{"product": {"local": ["z"]},
                                      "couplings": [{"coefficient": [0.05, 0.005], "sites": [i]}
                                                    for i in range(sites)]}]


def family_shift(command, run, archive):
    """Shift-invert at -3 of a sector held as csc: its sparse LU runs out of
    memory, never makes the shift singular."""
    model = command({"operation": "create_model", "basis": {"kind": "spin", "sites": 14, "up": 7},
                     "terms": field_ring(14), "checks": {"hermiticity": False}})
    request = {"operation": "eigsh_model", "handle": model["handle"], "format": "csc",
               "solver": {"eigenpairs": 4, "target": {"kind": "shift", "value": -3.0}}}
    return command, request, lambda result: sorted(v if isinstance(v, float) else v[0]
                                                   for v in result["eigenvalues"])


def family_banded(command, run, archive):
    """A sector held as "dia": the plan counts every diagonal its storage
    holds whole."""
    model = command({"operation": "create_model", "basis": {"kind": "spin", "sites": SITES, "up": SITES // 2},
                     "terms": heisenberg_terms(SITES)})
    request = {"operation": "eigsh_model", "handle": model["handle"], "format": "dia", "solver": SOLVER}
    return command, request, lambda result: result["eigenvalues"]


def family_densities(command, run, archive):
    n = 240
    vectors = [[[1.0 if i == k else 0.0, 0.0] for i in range(n)] for k in range(n)]
    request = {"operation": "analyze_diagonal_ensemble", "eigenvalues": [0.01 * k for k in range(n)],
               "eigenvectors": vectors, "reconstruct_density": True,
               "input": {"kind": "probabilities", "columns": [[1.0 / n] * n, [2.0 / n] * (n // 2) + [0.0] * (n // 2),
                                                              [0.0] * (n - 1) + [1.0]]}}
    return command, request, lambda result: [sum(x for x, _ in d) for d in result["density_matrices"]]


def family_banded_load(command, run, archive):
    return command, {"operation": "load_operator_archive", "path": archive + ".dia.zip"}, \
        lambda result: [result["dimension"]]


def family_banded_save(command, run, archive):
    model = command({"operation": "load_operator_archive", "path": archive + ".dia.zip"})
    target = archive + f".{os.getpid()}.zip"
    request = {"operation": "save_operator_archive", "handle": model["handle"], "path": target,
               "formats": {"Z": "dia"}}
    return command, request, lambda result: [float(os.path.getsize(target))]


def family_samples(command, run, archive):
    """41 samples of the Heisenberg chain: the answer's densities dominate,
    and a refusal names the samples a call that fit."""
    request = family_subsystem(command, run, archive)[1]
    request["samples"] = request["samples"] * 41
    return command, request, lambda result: [result["samples"][0]["entropy_a"]]


def family_lifts(command, run, archive):
    """Eight vectors lifted at once: their answer dominates."""
    request = family_projector(command, run, archive)[1]
    request["vectors"] = request["vectors"] * 8
    return command, request, lambda result: [sum(abs(x) + abs(y) for x, y in result["vectors"][0])]


# The counts a memory refusal names, and how a caller follows them: the
# request with that count (the last output times, the first samples,
# vectors or columns, so that the values read stay those of the unlimited
# call, or a prefix of them).
COUNTS = [
    (re.compile(r"name at most (\d+) output times a call \(now \d+\)"),
     lambda r, k: r["evolution"].update(times=r["evolution"]["times"][-k:])),
    (re.compile(r"a krylov_dimension of (\d+) \(now \d+\) fits"),
     lambda r, k: r["evolution"].update(krylov_dimension=k)),
    (re.compile(r"give at most (\d+) vectors a call \(now \d+\)"),
     lambda r, k: r.update(vectors=r["vectors"][:k])),
    (re.compile(r"name at most (\d+) samples a call \(now \d+\)"),
     lambda r, k: r.update(samples=r["samples"][:k])),
    (re.compile(r"give at most (\d+) input columns a call \(now \d+\)"),
     lambda r, k: r["input"].update(columns=r["input"]["columns"][:k])),
]
# Round trips a followed advice may take to its answer.
FOLLOWED_TRIPS = 2


def first_advice(text):
    """The first change a refusal names: its clause after the figures."""
    return text.split("; ", 1)[1].split("; ", 1)[0] if "; " in text else ""


def follow(request, text):
    """The request with every count of the refusal's first advice made, or
    None where it names none."""
    advice = first_advice(text)
    found = [(pattern.search(advice), change) for pattern, change in COUNTS]
    found = [(m, change) for m, change in found if m]
    if not found:
        return None
    for match, change in found:
        change(request, int(match.group(1)))
    return request


def entry_sums(result):
    """The count of an operator answer's entries, and the sums of their
    rows, columns and values' moduli: what its matrix is, read short."""
    entries = result["entries"]
    return [float(len(entries)), float(sum(e["row"] for e in entries)), float(sum(e["column"] for e in entries)),
            sum(abs(complex(*e["value"])) for e in entries)]


def dihedral_sector(sites, m):
    """The sector of a two-dimensional irreducible representation of the
    ring's dihedral group: rotation by 2 pi m / sites with the translation,
    diag(1, -1) with the reflection."""
    angle = 2.0 * math.pi * m / sites
    c, s = math.cos(angle), math.sin(angle)
    return {"dimension": 2, "selected_row": 0,
            "generators": [{"destinations": [(i + 1) % sites for i in range(sites)],
                            "matrix": [[[c, 0.0], [-s, 0.0]], [[s, 0.0], [c, 0.0]]]},
                           {"destinations": [(sites - i) % sites for i in range(sites)],
                            "matrix": [[[1.0, 0.0], [0.0, 0.0]], [[0.0, 0.0], [-1.0, 0.0]]]}]}


def family_matrix_sector(command, run, archive):
    """A one-shot materialisation in a matrix-valued sector: its parent's
    operator built and projected, then answered."""
    sites = 16
    request = {"operation": "materialize", "terms": heisenberg_terms(sites),
               "basis": {"kind": "spin", "sites": sites, "matrix_symmetry": dihedral_sector(sites, 3)}}
    return command, request, entry_sums


def family_materialize_banded(command, run, archive):
    """A one-shot materialisation as "dia" of a sector, whose many
    diagonals are held whole."""
    request = {"operation": "materialize", "basis": {"kind": "spin", "sites": 14, "up": 7},
               "terms": heisenberg_terms(14), "format": "dia"}
    return command, request, entry_sums


def family_materialize_dense(command, run, archive):
    request = {"operation": "materialize", "basis": {"kind": "spin", "sites": DENSE_SITES + 1},
               "terms": heisenberg_terms(DENSE_SITES + 1), "format": "dense"}
    return command, request, entry_sums


# (name, setup answering (call, probe request, values of its result), the
# ring whose ground energy is the lowest value, or None)
FAMILIES = [
    ("one-shot solve", family_run, SITES),
    ("Lanczos decomposition", family_lanczos, SITES),
    ("eigsh_model of a loaded archive", family_archive, SITES),
    ("dense eigh_model", family_dense, DENSE_SITES),
    ("measure_model fluctuation", family_fluctuation, None),
    ("apply_projector_model lift", family_projector, None),
    ("analyze_floquet", family_floquet, None),
    ("analyze_subsystem_model", family_subsystem, None),
    ("evolve_model of a basis state", family_evolve, None),
    ("eigsh_model shift-invert of csc", family_shift, None),
    ("eigsh_model of dia", family_banded, SITES),
    ("analyze_diagonal_ensemble densities", family_densities, None),
    ("load_operator_archive of dia", family_banded_load, None),
    ("save_operator_archive as dia", family_banded_save, None),
    ("analyze_subsystem_model of 41 samples", family_samples, None),
    ("apply_projector_model lift of 8 vectors", family_lifts, None),
    ("materialize of a matrix-valued sector", family_matrix_sector, None),
    ("materialize as dia", family_materialize_banded, None),
    ("materialize as dense", family_materialize_dense, None),
]

# Families whose memory refusals name a count the caller chooses: the first
# advice, followed at the same limit, answers within FOLLOWED_TRIPS round
# trips (a plan refusal on the way naming the count that answers).
FOLLOWED = ("evolve_model of a basis state", "analyze_subsystem_model of 41 samples",
            "apply_projector_model lift of 8 vectors", "analyze_diagonal_ensemble densities")

# Families whose failures lie in a narrow band below their growth (an
# answer's copy, a library's work): besides the steps, margins at these
# fractions of the unlimited growth.
FINE = {"evolve_model of a basis state": (0.7, 0.8, 0.85, 0.9, 0.95, 0.99),
        "eigsh_model shift-invert of csc": (0.3, 0.5, 0.7, 0.9),
        "eigsh_model of dia": (0.5, 0.8, 0.95),
        "analyze_diagonal_ensemble densities": (0.5, 0.8),
        "load_operator_archive of dia": (0.5, 0.9),
        "save_operator_archive as dia": (0.5, 0.9),
        "materialize of a matrix-valued sector": (0.25, 0.5, 0.8),
        "materialize as dia": (0.5, 0.9),
        "materialize as dense": (0.5, 0.9)}

# Families whose plan is held to the address space they take: the figure a
# refusal names ("the request would hold N bytes") is at least the unlimited
# run's growth and at most RATIO_SLACK times it.
RATIO = {"load_operator_archive of dia", "save_operator_archive as dia", "materialize of a matrix-valued sector",
         "materialize as dia", "materialize as dense"}
RATIO_SLACK = 1.5

# Texts that are never a refusal: a containment that caught what the plan
# should have counted.
GENERIC = ("the binding panicked", "internal error")


def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()


def peak_address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmPeak:"):
                return int(line.split()[1]) * 1024
    return 0


def child(library, index, margin, archive, cpus):
    every = sorted(os.sched_getaffinity(0))
    if cpus > 0:
        os.sched_setaffinity(0, every[:cpus])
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
    followed = FAMILIES[index][0] in FOLLOWED and margin >= 0
    text = json.dumps(request).encode()
    if not followed:
        del request
    before = address_space()
    # The unlimited run, under a limit far above any growth, allocates as a
    # limited call does.
    limit = address_space() + (margin << 20 if margin >= 0 else 1 << 40)

    def limited(text):
        # The soft limit alone, so that it can be lifted again below.
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        pointer = function(text)
        answer = ctypes.string_at(pointer)
        lib.talvo_string_free(pointer)
        # Past the limit only the answer's text is read; it is parsed unlimited.
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        return json.loads(answer.decode())

    answer = limited(text)
    growth = peak_address_space() - before
    record = {}
    # The advice followed at the same limit, the request remade without it.
    trips = []
    while followed and answer["status"] != "ok" and len(trips) < FOLLOWED_TRIPS:
        del text
        if follow(request, answer["error"]) is None:
            break
        trips.append(answer["error"])
        text = json.dumps(request).encode()
        answer = limited(text)
    if trips:
        record["followed"] = trips
    if answer["status"] == "ok":
        record.update(values=values(answer["result"]), growth=growth)
    else:
        record["refusal"] = answer["error"]
    print(json.dumps(record), flush=True)


# The environment as a host has it: the suite's own pin of OpenBLAS's
# threads is left out.
CHILD_ENVIRONMENT = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}


def _read_all(stream):
    # Read without moving the offset, which the child's descriptor shares.
    fd = stream.fileno()
    return os.pread(fd, os.fstat(fd).st_size, 0)


# What the Fortran runtime prints when its start-up allocation fails.
FORTRAN_START_UP = "Operating system error: Cannot allocate memory"


def load_child(library, margin, cpus):
    """Loads the library under a limit set before loading, then asks one
    small question: the load fails cleanly, or the call answers or is
    refused, and the process exits."""
    if cpus > 0:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (margin << 20), resource.RLIM_INFINITY))
    try:
        lib = ctypes.CDLL(library)
    except OSError as error:
        print(json.dumps({"refusal": f"not loaded {len(str(error))}"}), flush=True)
        return
    lib.talvo_command_json.argtypes = [ctypes.c_char_p]
    lib.talvo_command_json.restype = ctypes.c_void_p
    lib.talvo_string_free.argtypes = [ctypes.c_void_p]
    pointer = lib.talvo_command_json(b'{"operation": "describe_basis", "basis": {"kind": "spin", "sites": 12}}')
    answer = ctypes.string_at(pointer).decode()
    lib.talvo_string_free(pointer)
    print(json.dumps({"values": [json.loads(answer)["result"]["dimension"]]} if '"ok"' in answer
                     else {"refusal": answer}), flush=True)


def run_child(library, index, margin, archive, cpus=0, mode="--child"):
    """(the child's answer record or None, what went wrong or None)"""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(
            [*PYTHON, os.path.abspath(__file__), library, mode, str(index), str(margin), archive,
             str(cpus)], stdout=out, stderr=err, env=CHILD_ENVIRONMENT)
        # The hang guard is the only clock: the child answers and exits
        # within it, and exits within EXIT_GUARD of its answer.
        started = time.monotonic()
        answered_at = None
        while process.poll() is None:
            now = time.monotonic()
            if answered_at is None and b"{" in _read_all(out):
                answered_at = now
            if now - started > HANG_GUARD or (answered_at is not None and now - answered_at > EXIT_GUARD):
                process.kill()
                process.wait()
                if answered_at is None:
                    return None, f"still running after {HANG_GUARD} s"
                return None, f"answered but still running {EXIT_GUARD} s later"
            time.sleep(0.05)
        status = process.returncode
        lines = [line for line in _read_all(out).decode().splitlines() if line.startswith("{")]
        errors = _read_all(err).decode()[-400:]
        if not lines:
            return None, f"no answer (it {ending(status)}): {errors}"
        if status != 0:
            return None, f"answered, then {ending(status)}: {errors}"
        return json.loads(lines[-1]), None


def write_archive(library, path):
    sys.path[:0] = [os.path.join(repository, "examples")]
    from talvo_client import Talvo  # noqa: E402

    talvo = Talvo(library)
    model = talvo.command({"operation": "create_operator_model", "basis": {"kind": "spin", "sites": SITES},
                           "components": [{"name": "h", "terms": heisenberg_terms(SITES), "default": [1.0, 0.0]}]})
    talvo.command({"operation": "save_operator_archive", "handle": model["handle"], "path": path})
    # A sector's ring whose diagonal part is its own component, saved as
    # "dia": one diagonal, as many entries as the sector has states.
    flips = [{"product": {"local": local}, "couplings": [{"coefficient": [0.5, 0.0], "sites": [i, (i + 1) % SITES]}
                                                          for i in range(SITES)]}
             for local in (["raising", "lowering"], ["lowering", "raising"])]
    zz = [{"product": {"local": ["z", "z"]},
           "couplings": [{"coefficient": [1.0 + 0.1 * i, 0.0], "sites": [i, (i + 1) % SITES]} for i in range(SITES)]}]
    banded = talvo.command({"operation": "create_operator_model",
                            "basis": {"kind": "spin", "sites": SITES, "up": SITES // 2},
                            "components": [{"name": "flips", "terms": flips, "default": [1.0, 0.0]},
                                           {"name": "Z", "terms": zz, "default": [1.0, 0.0]}]})
    talvo.command({"operation": "save_operator_archive", "handle": banded["handle"], "path": path + ".dia.zip",
                   "formats": {"Z": "dia"}})


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repository, "build", "libtalvo.so")
    if len(sys.argv) > 6 and sys.argv[2] == "--child":
        child(library, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
        return 0
    if len(sys.argv) > 6 and sys.argv[2] == "--load":
        load_child(library, int(sys.argv[4]), int(sys.argv[6]))
        return 0
    import numpy as np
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
        if name in RATIO:
            # The growth the plan is weighed against is the least of three
            # runs: beside a busy machine a run at times maps a further
            # allocator heap (up to 64 MiB of address space) that the call
            # does not need.
            for _ in range(2):
                again, fault = run_child(library, index, -1, archive)
                if not fault and again.get("growth", 0) > 0:
                    reference["growth"] = min(reference["growth"], again["growth"])
        expected = np.array(reference["values"])
        if sites is not None:
            ground = scipy_ground_energy(sites)
            if abs(expected.min() - ground) > 1e-9 * abs(ground):
                failures.append(f"{name} without a limit: {expected.min()!r}, SciPy {ground!r}")
        growth_mib = reference["growth"] >> 20
        step = max(MIN_STEP_MIB, 2 * growth_mib // STEPS)
        margin, answered_from, refused, turn, followed_to, figure = 0, None, 0, 0, 0, None
        fine = sorted({int(f * reference["growth"]) >> 20 for f in FINE.get(name, ())})
        margins = fine + list(range(0, MAX_MARGIN_MIB + 1, step))
        while margins:
            margin = margins.pop(0)
            cpus = (1, 2, 0)[turn % 3]
            turn += 1
            record, fault = run_child(library, index, margin, archive, cpus)
            where = f"{name} at +{margin} MiB on {cpus or 'every'} CPU{'s' if cpus != 1 else ''}"
            if fault is None and "followed" in record:
                followed_to += "values" in record
                if "values" not in record:
                    fault = f"the advice followed {len(record['followed'])} times did not answer: {record['followed']}"
            if fault is None and "values" in record:
                got = np.array(record["values"])
                # A followed advice answers fewer columns: a prefix.
                want = expected[:len(got)] if "followed" in record else expected
                if got.shape != want.shape or np.max(np.abs(got - want)) > 1e-9 * np.max(np.abs(want)):
                    fault = f"answered {got.tolist()}, unlimited {expected.tolist()}"
                if "followed" in record:
                    refused += 1
                    answered_from = None
                elif answered_from is None:
                    answered_from = margin
            elif fault is None:
                refused += 1
                answered_from = None
                text = record["refusal"]
                held = re.search(r"the request would hold (\d+) bytes", text)
                if held and figure is None:
                    figure = int(held.group(1))
                if (any(g in text for g in GENERIC) or text.endswith("the request is too large to hold")
                        or not any(c.isdigit() for c in text)):
                    fault = f"refused without its count: {text}"
                elif not (text.startswith("unsupported backend: ")
                          or "bytes this process may still allocate" in text):
                    # Memory is refused as memory (a Krylov basis that does
                    # not fit as a settings fault naming the bytes): a fault
                    # of the request's content would come without a limit.
                    fault = f"a fault the unlimited call does not give: {text}"
            print(f"{'FAIL' if fault else 'ok  '} {where}: {'answered' if record and 'values' in record else 'refused'}",
                  flush=True)
            if fault:
                failures.append(f"{where}: {fault}")
            if answered_from is not None and margin >= 2 * growth_mib:
                break
        if refused == 0:
            failures.append(f"{name}: no margin was refused")
        if name in FOLLOWED and followed_to == 0:
            failures.append(f"{name}: no refusal named a count that was followed to an answer")
        if name in RATIO:
            ratio = figure / reference["growth"] if figure and reference["growth"] > 0 else None
            print(f"     {name}: plan {figure}, growth {reference['growth']}, ratio {ratio}", flush=True)
            if ratio is None or not 1.0 <= ratio <= RATIO_SLACK:
                failures.append(f"{name}: the plan's {figure} bytes against a growth of {reference['growth']}")
        if answered_from is None:
            failures.append(f"{name}: no margin up to {MAX_MARGIN_MIB} MiB answered")
    # A limit set before the library is loaded: from below what loading maps
    # to well above it, on one CPU and on every CPU.
    if only in "load":
        for margin in (8, 32, 64, 128, 256, 512):
            for cpus in (1, 0):
                record, fault = run_child(library, 0, margin, archive, cpus, mode="--load")
                # Where the libraries' mappings leave only a few KiB, the
                # Fortran runtime that the dense library loads can fail its
                # own start-up allocation and end the process inside the
                # load, before the engine runs (the README says so): a
                # failed load, not a fault of the engine.
                if fault is not None and FORTRAN_START_UP in fault:
                    record, fault = {"refusal": "not loaded"}, None
                if fault is None and "values" in record and record["values"] != [4096]:
                    fault = f"answered {record['values']}"
                print(f"{'FAIL' if fault else 'ok  '} loading at +{margin} MiB on {cpus or 'every'} CPU(s)", flush=True)
                if fault:
                    failures.append(f"loading at +{margin} MiB: {fault}")
    for failure in failures:
        print("FAILED", failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""Krylov step counts the caller chooses, against SciPy: evolve_model at
krylov_dimension 1, 2 and 3 answers exp(-i t H) v within its tolerance or
refuses, and a refusal of dimension 1 (a projection of the state alone,
which turns it by one phase) names its cause and a dimension that answers;
so do refusals of a short dimension whose path needs more substeps than
max_substeps can hold.
A Lanczos decomposition of m = 1 or 2 steps answers its documented Krylov
exponential ||v|| V exp(c T) e_0, which is exp(c A) v when the run stops at
an invariant subspace."""

import functools
import json
import os
import re
import sys
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
from scipy.linalg import expm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402

SIGMA_X = np.array([[0, 1], [1, 0]], dtype=complex)
HOPPING4 = np.diag(np.ones(3), 1) + np.diag(np.ones(3), -1)
ZERO_DIAGONAL3 = np.array([[0, 1 - 0.5j, 0.3], [1 + 0.5j, 0, -0.7j], [0.3, 0.7j, 0]])
SIGMA_Z = np.diag([1.0, -1.0]).astype(complex)
RS = 1 / np.sqrt(2)

# (name, H, v, t). Every row but the last has <v, H v> = 0, where a projection
# of one state sees no phase at all; the last is an eigenvector, which a
# projection of one state evolves exactly.
ROWS = [
    ("sigma_x from (1, 0)", SIGMA_X, [1, 0], 1.0),
    ("sigma_x from (1, i)/sqrt2", SIGMA_X, [RS, 1j * RS], 0.5),
    ("2.5 sigma_x from (0, 1)", 2.5 * SIGMA_X, [0, 1], 1.3),
    ("hopping chain from site 1", HOPPING4, [0, 1, 0, 0], 0.7),
    ("zero-diagonal 3 x 3 from site 2", ZERO_DIAGONAL3, [0, 0, 1], 2.0),
    ("sigma_z eigenvector", SIGMA_Z, [1, 0], 3.0),
]
TOLERANCE = 1e-10
NO_SUBSTEP = " no substep meets its error bound, down to steps too short to turn any phase (2^-48 / ||H||)"
SINGLE_STATE = ("at krylov_dimension 1 a projection holds only the state itself and turns it by one phase, which "
                "misses the evolution by about ")


def pairs(v):
    return [[complex(z).real, complex(z).imag] for z in v]


def matrix(h):
    n = len(h)
    return {"shape": [n, n], "entries": [{"row": i, "column": j, "value": [h[i, j].real, h[i, j].imag]}
                                         for i in range(n) for j in range(n) if h[i, j] != 0]}


def evolve(talvo, handle, v, t, k):
    return talvo.command({"operation": "evolve_model", "handle": handle, "vectors": [pairs(v)],
                          "evolution": {"times": [t], "krylov_dimension": k, "tolerance": TOLERANCE}})


def check_evolution(talvo):
    for name, h, v, t in ROWS:
        v = np.array(v, dtype=complex)
        exact = expm(-1j * t * h) @ v
        handle = talvo.command({"operation": "create_operator_model", "static_operator": matrix(h)})
        handle = handle["result"]["handle"]
        for k in (1, 2, 3):
            answer = evolve(talvo, handle, v, t, k)
            if answer["status"] == "ok":
                got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
                error = np.linalg.norm(got - exact)
                assert error <= TOLERANCE, (name, k, error, got, exact)
                continue
            # Dimension 1 is refused at once; a longer projection whose path
            # needs more substeps than the budget after its first one. Each
            # names a dimension to raise it to, which answers.
            text = answer["error"]
            if k == 1:
                assert text.startswith("solver did not converge after 0 iterations; residual=") and \
                    SINGLE_STATE in text, (name, text)
            else:
                assert text.startswith("solver did not converge after 1 iterations; residual=") and \
                    ("; at krylov_dimension %d the path takes about " % k in text or
                     "; at krylov_dimension %d%s" % (k, NO_SUBSTEP) in text), (name, text)
            raised = int(text.split("e.g. to ", 1)[1].split(")")[0])
            followed = evolve(talvo, handle, v, t, raised)
            got = np.array([complex(*z) for z in followed["result"]["states"][0][0]])
            assert np.linalg.norm(got - exact) <= TOLERANCE, (name, raised, got, exact)
        talvo.command({"operation": "release_model", "handle": handle})
    # The first row's refusal, whole.
    handle = talvo.command({"operation": "create_operator_model", "static_operator": matrix(SIGMA_X)})
    answer = talvo.command({"operation": "evolve_model", "handle": handle["result"]["handle"],
                            "vectors": [[[1, 0], [0, 0]]], "evolution": {"times": [1.0], "krylov_dimension": 1}})
    assert answer == {"status": "error", "error": (
        "solver did not converge after 0 iterations; residual=1e0; " + SINGLE_STATE + "1.3 per unit of time however "
        "short the substeps (1.25 times the state's energy spread), more than the tolerance (now 1e-10) allows over "
        "this path of length 1: raise krylov_dimension (now 1, e.g. to 2)")}, answer


# Refusals at a krylov_dimension below the operator's dimension, whose path
# at that dimension takes more substeps than max_substeps could hold: the
# text names the dimension that answers (the whole space, exact) and no
# budget beyond 2^64 - 1. (name, H, v, evolution, text after the
# iteration count, changes that answer within their tolerance.)
PATH3 = 6e4 * np.array([[0, 1, 0], [1, 0, 1], [0, 1, 0]], dtype=complex)
RANDOM5 = np.random.default_rng(5).normal(size=(2, 5, 5))
RANDOM5 = 1e4 * ((RANDOM5[0] + 1j * RANDOM5[1]) + (RANDOM5[0] + 1j * RANDOM5[1]).conj().T)
START5 = [0.3 - 0.2j, 1.1, -0.4 + 0.9j, 0.05j, -0.7]
REMEDY_ROWS = [
    ("6e4 path of 3 sites at dimension 2", PATH3, [1, 0, 0], {"times": [1.0], "krylov_dimension": 2},
     "1 iterations; residual=1e0; at krylov_dimension 2" + NO_SUBSTEP + ", so no max_substeps (now 10000) covers "
     "the path: raise krylov_dimension (now 2, e.g. to 3), or loosen the tolerance (now 1e-10)",
     [{"krylov_dimension": 3}]),
    ("random 5 x 5 at dimension 4", RANDOM5, START5, {"times": [1.0], "krylov_dimension": 4},
     "1 iterations; residual=1e0; at krylov_dimension 4" + NO_SUBSTEP + ", so no max_substeps (now 10000) covers "
     "the path: raise krylov_dimension (now 4, e.g. to 5), or loosen the tolerance (now 1e-10)", [{"krylov_dimension": 5}]),
    ("random 5 x 5 at dimension 2", RANDOM5, START5, {"times": [1.5], "krylov_dimension": 2},
     "1 iterations; residual=1.5e0; at krylov_dimension 2" + NO_SUBSTEP + ", so no max_substeps (now 10000) "
     "covers the path: raise krylov_dimension (now 2, e.g. to 5), or loosen the tolerance (now 1e-10)", [{"krylov_dimension": 5}]),
    ("random 5 x 5 below the floor", RANDOM5, START5, {"times": [3.5], "krylov_dimension": 2},
     "0 iterations; residual=3.5e0; the tolerance (now 1e-10) lies below what double precision can reach over this "
     "path of length 3.5: its phases carry rounding of about 4 * 2^-52 * ||H|| per unit of time (||H|| ~ 59000), "
     "1.9e-10 over the path; ask for a tolerance of 4e-10 or more; so changed, at krylov_dimension 2" + NO_SUBSTEP +
     ": also raise krylov_dimension (now 2, e.g. to 5)", [{"tolerance": 4e-10, "krylov_dimension": 5}]),
]


def check_named_remedies(talvo):
    for name, h, v, evolution, expected, changes in REMEDY_ROWS:
        v = np.array(v, dtype=complex)
        handle = talvo.command({"operation": "create_operator_model", "static_operator": matrix(h)})
        handle = handle["result"]["handle"]

        def evolve(settings):
            return talvo.command({"operation": "evolve_model", "handle": handle, "vectors": [pairs(v)],
                                  "evolution": settings})
        answer = evolve(evolution)
        assert answer == {"status": "error", "error": "solver did not converge after " + expected}, (name, answer)
        for change in changes:
            settings = dict(evolution, **change)
            answer = evolve(settings)
            assert answer["status"] == "ok", (name, settings, answer)
            got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
            exact = expm(-1j * settings["times"][0] * h) @ v
            allowed = settings.get("tolerance", TOLERANCE) * np.linalg.norm(v)
            assert np.linalg.norm(got - exact) <= allowed, (name, settings, np.linalg.norm(got - exact))
        talvo.command({"operation": "release_model", "handle": handle})


# e^{-i x} for an exact rational x, with x reduced modulo 2 pi at 100
# digits: the reference of phases far beyond double precision's reach.
PI = Decimal("3.14159265358979323846264338327950288419716939937510582097494459230781640628620899862803482534211706798"
             "2148086513282306647093844609550582231725359408128481117450")


@functools.lru_cache(maxsize=None)
def machin_pi(digits):
    """pi to `digits` digits: 16 atan(1/5) - 4 atan(1/239)."""
    with localcontext() as context:
        context.prec = digits + 10

        def atan_inverse(m):
            total, term, k = Decimal(0), Decimal(1) / m, 0
            while term != 0:
                total += term / (2 * k + 1) if k % 2 == 0 else -term / (2 * k + 1)
                term /= m * m
                k += 1
            return total
        return 16 * atan_inverse(5) - 4 * atan_inverse(239)


def exact_phase(x):
    # Phases far beyond 1e60 (up to the largest double) need pi to as many
    # digits as their size before reduction.
    size = len(str(abs(x.numerator))) - len(str(x.denominator))
    with localcontext() as context:
        context.prec = 100 + max(size, 0)
        pi = PI if size < 50 else machin_pi(context.prec + 10)
        y = (Decimal(x.numerator) / Decimal(x.denominator)) % (2 * pi)
        term, total, k = y, Decimal(0), 1
        sine, cosine = Decimal(0), Decimal(1)
        while abs(term) > Decimal(10) ** -90:
            sine += term if k % 4 == 1 else -term
            term = term * y / (k + 1)
            cosine += -term if k % 4 == 1 else term
            term = term * y / (k + 2)
            k += 2
        return complex(float(cosine), -float(sine))


def diagonal_reference(diagonal, v, t):
    """exp(-i t diag) v, each phase reduced exactly."""
    return np.array([z * exact_phase(Fraction(d) * Fraction(t)) for d, z in zip(diagonal, v)])


def advice(text):
    """The changes a refusal names, as evolution settings ("path": the
    length the times are to be shortened to)."""
    change = {}
    for pattern, key, kind in ((r"tolerance of ([0-9.e+-]+) or more", "tolerance", float),
                               (r"e\.g\. to (\d+)", "krylov_dimension", int),
                               (r"max_substeps (?:to )?at least (\d+)", "max_substeps", int),
                               (r"path of length ([0-9.e+-]+) or less", "path", float)):
        found = re.findall(pattern, text)
        if found:
            change[key] = kind(found[-1])
    return change


# Starts in an invariant space of one state, at long times, against the
# phase reduced exactly: an eigenvector on one basis vector (a 1 x 1 model,
# a spin state of a diagonal model) turns by its exact phase at any time; a
# spread-out eigenvector's Ritz value is a rounded Rayleigh quotient, so it
# is answered within the tolerance or refused naming a tolerance that,
# followed, answers within it. Where the diagonal's constant dominates (a
# = 3333 beside b = 0.7) it turns by its exact phase and only b's Ritz
# value rounds, so the path answers at once. (name, matrix, start, exact
# eigenvalue, t, tolerance, answered at once.)
A, B = 3333.3333333333335, 0.7
INVARIANT_ROWS = [
    ("1 x 1 of 10000/3 to 1e10", [[A]], [0.7 + 0.2j], Fraction(A), 1e10, 1e-3, True),
    ("1 x 1 of 10000/3 at 1e-4", [[A]], [0.7 + 0.2j], Fraction(A), 1e10, 1e-4, True),
    ("1 x 1 of 0.94 to 1e6", [[0.9416973142605981]], [0.7 + 0.2j], Fraction(0.9416973142605981), 1e6, 1e-10,
     True),
    ("eigenvector (1, 1) of [[a, b], [b, a]]", [[A, B], [B, A]], [0.6 + 0.8j, 0.6 + 0.8j],
     Fraction(A) + Fraction(B), 1e10, 1e-3, True),
    ("eigenvector (1, 1) at 1e-10", [[0.9416973142605981, 0.3], [0.3, 0.9416973142605981]], [0.7 + 0.2j] * 2,
     Fraction(0.9416973142605981) + Fraction(0.3), 1e6, 1e-10, False),
]


def check_invariant_starts(talvo):
    for name, h, v, value, t, tolerance, at_once in INVARIANT_ROWS:
        handle = talvo.command({"operation": "create_operator_model", "static_operator": matrix(np.array(h))})
        handle = handle["result"]["handle"]
        settings = {"times": [t], "tolerance": tolerance}
        answer = talvo.command({"operation": "evolve_model", "handle": handle, "vectors": [pairs(v)],
                                "evolution": settings})
        assert (answer["status"] == "ok") == at_once, (name, answer)
        if not at_once:
            assert "lies below what double precision can reach" in answer["error"], (name, answer)
            settings = dict(settings, **advice(answer["error"]))
            answer = talvo.command({"operation": "evolve_model", "handle": handle, "vectors": [pairs(v)],
                                    "evolution": settings})
            assert answer["status"] == "ok", (name, settings, answer)
        got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
        exact = np.array(v) * exact_phase(value * Fraction(t))
        assert np.linalg.norm(got - exact) <= settings["tolerance"] * np.linalg.norm(v), (name, got, exact)
        talvo.command({"operation": "release_model", "handle": handle})
    # The all-up state of a 6-site ring with a large field, times a phase, to
    # t = 1e10: its eigenvalue is the model's own diagonal entry.
    sites = 6
    terms = [{"product": {"local": ["z", "z"]},
              "couplings": [{"coefficient": [1.3, 0], "sites": [i, (i + 1) % sites]} for i in range(sites)]},
             {"product": {"local": ["z"]},
              "couplings": [{"coefficient": [1000 / 3, 0], "sites": [i]} for i in range(sites)]}]
    handle = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": sites},
                            "terms": terms})["result"]["handle"]
    states = [int(x) for x in talvo.command({"operation": "describe_model", "handle": handle})["result"]["states"]]
    up = states.index(2 ** sites - 1)
    unit = [[1.0 if i == up else 0.0, 0.0] for i in range(len(states))]
    image = talvo.command({"operation": "apply_model", "handle": handle, "vectors": [unit]})["result"]["vectors"][0]
    assert all(z == [0, 0] for i, z in enumerate(image) if i != up) and image[up][1] == 0, image
    start = [[0.6, 0.8] if i == up else [0.0, 0.0] for i in range(len(states))]
    answer = talvo.command({"operation": "evolve_model", "handle": handle, "vectors": [start],
                            "evolution": {"times": [1e10], "tolerance": 1e-3}})
    got = complex(*answer["result"]["states"][0][0][up])
    assert abs(got - (0.6 + 0.8j) * exact_phase(Fraction(image[up][0]) * Fraction(1e10))) <= 1e-3, got
    talvo.command({"operation": "release_model", "handle": handle})


# Refusals whose advice, followed at once and whole, answers within the
# advised tolerance: a projection of the state alone names the dimension
# and the tolerance its floor needs; a batch names the tolerance that every
# column's floor meets, not the first column's. (name, diagonal or sigma_x,
# starts, evolution, text the refusal holds.)
ADVICE_ROWS = [
    ("sigma_x at dimension 1 to 3e5", "sigma_x", [[1, 0]], {"times": [3e5], "krylov_dimension": 1,
                                                           "tolerance": 1e-12},
     "raise krylov_dimension (now 1, e.g. to 2 with a tolerance of 6e-10 or more)"),
    ("a batch whose second column turns faster", [0.1, 0.2, 5.0], [[1, 1, 0], [1, 1, 1]],
     {"times": [-1e6, 1e-9], "krylov_dimension": 3, "tolerance": 1e-12},
     "(||H|| ~ 5), 8.9e-09 over the path; ask for a tolerance of 2e-08 or more"),
]


def hermitian_reference(h, v, t):
    """exp(-i t h) v from NumPy's eigenvectors, each eigenvalue their
    Rayleigh quotient formed exactly (an error of the eigenvector's square)
    and each phase reduced exactly: accurate at any time."""
    _, q = np.linalg.eigh(h)
    out = np.zeros(len(v), dtype=complex)
    for k in range(len(v)):
        x = q[:, k]
        re = [Fraction(z.real) for z in x]
        im = [Fraction(z.imag) for z in x]
        value = Fraction(0)
        for i in range(len(v)):
            for j in range(len(v)):
                a, b = Fraction(h[i, j].real), Fraction(h[i, j].imag)
                # Re(conj(x_i) h_ij x_j)
                value += (re[i] * re[j] + im[i] * im[j]) * a - (re[i] * im[j] - im[i] * re[j]) * b
        value /= sum(r * r + m * m for r, m in zip(re, im))
        out += x * (np.vdot(x, v) * exact_phase(value * Fraction(t)))
    return out


# Models of the followed-advice rows beyond sigma_x and diagonals.
F1_MATRIX = np.array([[1, 0.5, 0], [0.5, -1, 0.25], [0, 0.25, 0.5]], dtype=complex)
NEAR_EIGEN_MATRIX = np.array([
    [0.00401624903701056, -0.0010302365371988211 - 0.0007581471281213677j,
     -0.00028261594857041346 - 0.0011111823910501437j],
    [-0.0010302365371988211 + 0.0007581471281213677j, -0.0003480890309535777,
     0.0023823612267370457 + 0.0002463858865260311j],
    [-0.00028261594857041346 + 0.0011111823910501437j, 0.0023823612267370457 - 0.0002463858865260311j,
     -0.005091800753045805]])
NEAR_EIGEN_START = [-261.51760963585974 + 81.86981648050458j, -296.0692450535536 + 592.1017449537808j,
                    -112.24857977756835 + 227.76281630825142j]
WIDE_MATRIX = np.array([
    [421.9482953883105, -37.751935481522615 + 8.050602201281121j, 270.32742954881877 - 946.2904321423493j],
    [-37.751935481522615 - 8.050602201281121j, -235.65285086966034, -623.0844926666903 - 384.7864260314236j],
    [270.32742954881877 + 946.2904321423493j, -623.0844926666903 + 384.7864260314236j, 270.8677840182237]])
WIDE_START = [0.618178687750891, -0.21127287029208247 + 0.7120440226104691j,
              -0.09815414178520188 - 0.2378612171083049j]
LOWEST = np.linalg.eigh(F1_MATRIX)[1][:, 0]
TILTED = np.array([[1, 0.1], [0.1, -1]], dtype=complex)

# Further rows (a dense matrix: the reference is hermitian_reference; held
# None: answered at once): a batch names the dimension its most demanding
# column needs whichever column comes first; a projection of one state
# whose first output time is very near judges that step without the
# rounding of a split substep; a dimension named beside a floor that no
# tolerance meets carries the path length that floor allows.
ADVICE_ROWS += [
    ("batch of an eigenvector and e_0", F1_MATRIX, [LOWEST, [1, 0, 0]],
     {"times": [1e8], "krylov_dimension": 2, "tolerance": 1e-12},
     "ask for a tolerance of 3e-07 or more; so changed, at krylov_dimension 2"),
    ("batch of e_0 and an eigenvector", F1_MATRIX, [[1, 0, 0], LOWEST],
     {"times": [1e8], "krylov_dimension": 2, "tolerance": 1e-12},
     "ask for a tolerance of 3e-07 or more; so changed, at krylov_dimension 2"),
    ("near eigenvector at dimension 1, a near first time", NEAR_EIGEN_MATRIX, [NEAR_EIGEN_START],
     {"times": [-0.002442733540742614, 1713214.6858926653], "krylov_dimension": 1,
      "tolerance": 2.514806725065511e-08}, None),
    ("dimension 1 to 1.5e11", WIDE_MATRIX, [WIDE_START],
     {"times": [743.0417109281192, 153032352276.0173], "krylov_dimension": 1, "max_substeps": 29},
     "e.g. to 3 with the times shortened to a path of length 37 or less"),
    # An operator whose squared norms overflow is evolved scaled by a power
    # of two: answered where ||H|| t is moderate, its refusal's tolerance
    # followed elsewhere.
    ("1e160 times a 2 x 2 to 1e-160", 1e160 * TILTED, [[1, 1]], {"times": [1e-160, 3e-160]}, None),
    ("1e160 times a 2 x 2 to 1e-150", 1e160 * TILTED, [[1, 1]], {"times": [1e-150]},
     "the path is refused: the tolerance (now 1e-10) lies below what double precision can reach"),
    # A start on one basis vector whose phase d t overflows names the
    # times whose phases are finite, which its exact phase answers.
    ("1 x 1 of 1e300 to 1e10", [1e300], [[1]], {"times": [1e10]},
     "overflows at these times; shorten the times to a path of length 1.7e+08 or less"),
    ("1 x 1 of 1e10 to 1e300", [1e10], [[0.6 + 0.8j]], {"times": [1e300]},
     "overflows at these times; shorten the times to a path of length 1.7e+298 or less"),
]


def shortened(times, length):
    """The times scaled down to a path (from 0 through each) of at most
    `length`."""
    path = abs(times[0]) + sum(abs(b - a) for a, b in zip(times, times[1:]))
    return [t * (length / path) * (1 - 1e-12) for t in times]


def check_followed_advice(talvo):
    for name, h, starts, evolution, held in ADVICE_ROWS:
        if isinstance(h, str):
            dense = SIGMA_X
        elif isinstance(h, np.ndarray):
            dense = h
        else:
            dense = np.diag(h).astype(complex)
        handle = talvo.command({"operation": "create_operator_model", "static_operator": matrix(dense)})
        handle = handle["result"]["handle"]

        def evolve(settings):
            return talvo.command({"operation": "evolve_model", "handle": handle,
                                  "vectors": [pairs(v) for v in starts], "evolution": settings})
        answer = evolve(evolution)
        settings = dict(evolution)
        if held is not None:
            assert answer["status"] == "error" and held in answer["error"], (name, answer)
            settings.update(advice(answer["error"]))
            if "path" in settings:
                settings["times"] = shortened(settings["times"], settings.pop("path"))
            answer = evolve(settings)
        assert answer["status"] == "ok", (name, settings, answer)
        settings.setdefault("tolerance", TOLERANCE)
        for i, t in enumerate(settings["times"]):
            for c, v in enumerate(starts):
                got = np.array([complex(*z) for z in answer["result"]["states"][i][c]])
                if isinstance(h, np.ndarray):
                    exact = hermitian_reference(h, np.array(v, dtype=complex), t)
                elif isinstance(h, str):
                    # exp(-i t sigma_x) (1, 0) = (cos t, -i sin t).
                    turn = exact_phase(Fraction(t))
                    exact = np.array([turn.real, 1j * turn.imag])
                else:
                    exact = diagonal_reference(h, v, t)
                assert np.linalg.norm(got - exact) <= settings["tolerance"] * np.linalg.norm(v), (name, t, c)
        talvo.command({"operation": "release_model", "handle": handle})


def krylov_exponential(h, v, m, c):
    """||v|| V exp(c T) e_0 from a Lanczos run of at most m steps (stopped at
    an invariant subspace), computed here with NumPy."""
    basis = [v / np.linalg.norm(v)]
    alphas, betas = [], []
    for j in range(m):
        w = h @ basis[j]
        alphas.append(np.vdot(basis[j], w).real)
        for q in basis:
            w = w - np.vdot(q, w) * q
        beta = np.linalg.norm(w)
        if j + 1 == m or beta <= 1e-13 * max(1.0, np.abs(h).max()):
            break
        betas.append(beta)
        basis.append(w / beta)
    t = np.diag(alphas) + np.diag(betas, 1) + np.diag(betas, -1)
    return np.linalg.norm(v) * (np.array(basis).T @ expm(c * t)[:, 0]), len(alphas)


def check_lanczos_exponential(talvo):
    for name, h, v, t in ROWS:
        v = np.array(v, dtype=complex)
        for m in (1, 2):
            run = talvo.command({"operation": "lanczos_operator", "expression": {"kind": "matrix",
                                                                                 "operator": matrix(h)},
                                 "initial": pairs(v), "krylov_dimension": m})["result"]
            answer = talvo.command({"operation": "lanczos_exponential", "lanczos_handle": run["handle"],
                                    "coefficient": [0, -t]})
            got = np.array([complex(*z) for z in answer["result"]["vectors"][0]])
            expected, steps = krylov_exponential(h, v, m, -1j * t)
            assert run["krylov_dimension"] == steps, (name, m, run)
            assert np.linalg.norm(got - expected) <= 1e-12, (name, m, got, expected)
            # A run that spans an invariant subspace (fewer steps than asked,
            # or the whole space) is the exponential itself.
            if steps < m or steps == len(h):
                assert np.linalg.norm(got - expm(-1j * t * h) @ v) <= 1e-12, (name, m)


def main(path):
    talvo = Talvo(path)
    check_evolution(talvo)
    check_named_remedies(talvo)
    check_invariant_starts(talvo)
    check_followed_advice(talvo)
    check_lanczos_exponential(talvo)


if __name__ == "__main__":
    main(sys.argv[1])

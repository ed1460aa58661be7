"""Krylov evolution of random Hermitian operator models from the host's
side, against the dense spectral exponential of NumPy's eigh (itself checked
against SciPy's expm on the smaller spaces): "evolve_model" on a
"create_operator_model" handle, for spaces smaller than, equal to and larger
than the Krylov dimension; and times near the overflow range, which are
refused with the time named, never answered as null entries; and a vector
whose squared norm overflows, which evolves as its scaled-down multiple."""

import os
import sys

import numpy as np
import scipy.linalg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_operations_host import Host  # noqa: E402

SIZES = (2, 40, 63, 64, 65, 200)
DIMENSIONS = (8, 30, 64, 300)
TIMES = (0.1, 5.0, 20.0, 50.0)


def random_hermitian(rng, n, complex_entries):
    a = rng.uniform(-1, 1, (n, n))
    if complex_entries:
        a = a + 1j * rng.uniform(-1, 1, (n, n))
    return (a + a.conj().T) / (2 * np.sqrt(n))


def matrix(h):
    n = h.shape[0]
    return {"shape": [n, n],
            "entries": [{"row": r, "column": c, "value": [h[r, c].real, h[r, c].imag]}
                        for r in range(n) for c in range(n) if h[r, c] != 0]}


def pairs(v):
    return [[z.real, z.imag] for z in v]


def table(host):
    rng = np.random.default_rng(20261214)
    worst = 0.0
    for n in SIZES:
        for complex_entries in (False, True):
            h = random_hermitian(rng, n, complex_entries)
            v = rng.uniform(-1, 1, n) + (1j * rng.uniform(-1, 1, n) if complex_entries else 0)
            w, vectors = np.linalg.eigh(h)
            overlaps = vectors.conj().T @ v
            expected = [vectors @ (np.exp(-1j * t * w) * overlaps) for t in TIMES]
            if n <= 64:
                check = scipy.linalg.expm(-5j * h) @ v
                assert np.linalg.norm(check - expected[1]) < 1e-11 * np.linalg.norm(check)
            handle = host.operator_model(matrix(h))
            for dimension in DIMENSIONS:
                result = host.ok({"operation": "evolve_model", "handle": handle, "vectors": [pairs(v)],
                                  "evolution": {"times": list(TIMES), "krylov_dimension": dimension,
                                                "tolerance": 1e-10, "max_substeps": 100000}})
                assert result["times"] == list(TIMES) and result["dimension"] == n
                for t, states, reference in zip(TIMES, result["states"], expected):
                    got = np.array([complex(*z) for z in states[0]])
                    error = np.linalg.norm(got - reference) / np.linalg.norm(reference)
                    worst = max(worst, error)
                    assert error < 1e-9, (n, complex_entries, dimension, t, error)
            host.ok({"operation": "release_model", "handle": handle})
    return worst


def huge_times(host):
    rng = np.random.default_rng(7)
    h = 4 * random_hermitian(rng, 40, True)
    v = rng.uniform(-1, 1, 40) + 1j * rng.uniform(-1, 1, 40)
    handle = host.operator_model(matrix(h))
    for t, text in ((1e300, "1e+300"), (1e308, "1e+308")):
        for dimension in (8, 64):
            answer = host.talvo.command({"operation": "evolve_model", "handle": handle, "vectors": [pairs(v)],
                                  "evolution": {"times": [t], "krylov_dimension": dimension}})
            # Refused, naming the time: either the state at t overflowed, or
            # no budget of projections covers (almost) all of t, because
            # the steps are too short or, over the whole space, because the
            # rounding of the phases alone (eps t ||H||) exceeds the tolerance.
            assert answer["status"] == "error", answer
            error = answer["error"]
            if error.startswith("solver did not converge"):
                assert float(error.split("residual=")[1].split(";")[0]) > 0.999 * t, answer
            else:
                assert error == "unsupported backend: time evolution to t = %s produced non-finite values" % text, answer
    host.ok({"operation": "release_model", "handle": handle})


def huge_vectors(host):
    h = np.array([[1.0, 0.5], [0.5, 0.0]])
    v = np.array([0.6, 0.8j])
    w, vectors = np.linalg.eigh(h)
    for operator, expected in ((np.zeros((2, 2)), v), (h, vectors @ (np.exp(-2j * w) * (vectors.conj().T @ v)))):
        handle = host.operator_model(matrix(operator))
        for size in (1e200, 1e-20):
            result = host.ok({"operation": "evolve_model", "handle": handle, "vectors": [pairs(size * v)],
                              "evolution": {"times": [2.0]}})
            got = np.array([complex(*z) for z in result["states"][0][0]]) / size
            assert np.linalg.norm(got - expected) < 1e-10, (operator, size, got, expected)
        host.ok({"operation": "release_model", "handle": handle})


def budget_texts(host):
    # A budget of projections that does not reach the last time: the text
    # keeps its start and names the settings to change with their values;
    # raising the budget as it says answers the reference.
    rng = np.random.default_rng(11)
    h = random_hermitian(rng, 50, False)
    handle = host.operator_model(matrix(h))
    v = np.zeros(50)
    v[0] = 1.0
    evolution = {"times": [100.0], "max_substeps": 3, "krylov_dimension": 16, "tolerance": 1e-9}
    answer = host.talvo.command({"operation": "evolve_model", "handle": handle, "vectors": [pairs(v)],
                                 "evolution": evolution})
    start, end = answer["error"].split("; residual=")
    # The count is of the substeps taken; the number needed is predicted.
    assert start == "solver did not converge after 1 iterations", answer
    assert 0 < float(end.split(";")[0]) <= 100 and end.split(";", 1)[1] == (
        " at krylov_dimension 16 the path takes about 24 substeps, more than max_substeps (now 3) allows: raise "
        "krylov_dimension (now 16, e.g. to 50), or max_substeps to at least 31, or loosen the tolerance (now "
        "1e-09)"), answer
    w, vectors = np.linalg.eigh(h)
    expected = vectors @ (np.exp(-100j * w) * (vectors.conj().T @ v))
    for raised in ({"max_substeps": 10000}, {"max_substeps": 31}, {"krylov_dimension": 50}):
        result = host.ok({"operation": "evolve_model", "handle": handle, "vectors": [pairs(v)],
                          "evolution": {**evolution, **raised}})
        got = np.array([complex(*z) for z in result["states"][0][0]])
        assert np.linalg.norm(got - expected) < 1e-7, (raised, np.linalg.norm(got - expected))
    host.ok({"operation": "release_model", "handle": handle})


if __name__ == "__main__":
    host = Host(sys.argv[1])
    worst = table(host)
    huge_times(host)
    huge_vectors(host)
    budget_texts(host)
    print("largest relative error %.2e" % worst)

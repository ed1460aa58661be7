"""Level statistics, diagonal ensembles and Floquet analyses, from the host."""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_expressions import cvec, error, from_cvec, matrix_leaf, ok  # noqa: E402
from talvo_host import Talvo  # noqa: E402


def check_level_spacing(talvo):
    def spacing(values):
        return talvo.command({"operation": "mean_level_spacing", "eigenvalues": values})

    assert spacing([0, 1, 3]) == {"status": "ok", "result": {"kind": "statistic", "value": 0.5}}
    assert spacing([0, 1, 1, 2])["result"]["value"] is None
    assert spacing([0, 1])["error"] == "invalid options: level-spacing statistics require at least three finite values"
    assert spacing([0, 2, 1])["error"] == "invalid options: level spectrum must be sorted in ascending order"


def check_diagonal_ensemble(talvo):
    r = 2 ** -0.5
    base = {"operation": "analyze_diagonal_ensemble", "eigenvalues": [0, 1],
            "eigenvectors": [[[1, 0], [0, 0]], [[0, 0], [1, 0]]]}
    pure = dict(base, input={"kind": "pure", "values": [[r, 0], [r, 0]]}, reconstruct_density=True)
    result = ok(talvo, pure)
    assert np.allclose(result["probabilities"], [[0.5, 0.5]])
    assert np.allclose(result["mean_energies"], [0.5]) and np.allclose(result["energy_variances"], [0.25])
    assert np.allclose(result["von_neumann_entropies"], [math.log(2)])
    assert np.allclose(result["diagonal_entropies"], [math.log(2)])
    assert np.allclose(from_cvec(result["density_matrices"][0]), [0.5, 0, 0, 0.5], atol=1e-15)
    assert "observables" not in result

    given = ok(talvo, dict(base, input={"kind": "probabilities", "columns": [[2, 2]]}))
    assert given["probabilities"] == [[0.5, 0.5]]
    for key in ["observables", "temporal_fluctuations", "quantum_fluctuations", "density_matrices"]:
        assert key not in given

    # A rotated eigenbasis and an observable, against the formulas.
    rng = np.random.default_rng(9)
    n = 4
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    energies, vectors = np.linalg.eigh(a + a.conj().T)
    o = rng.normal(size=(n, n))
    o = o + o.T
    states = [rng.normal(size=n) + 1j * rng.normal(size=n) for _ in range(2)]
    request = dict(base, eigenvalues=energies.tolist(), eigenvectors=[cvec(vectors[:, k]) for k in range(n)],
                   input={"kind": "pure_columns", "vectors": [cvec(s) for s in states]},
                   observable=matrix_leaf(o), alpha=2.0, reconstruct_density=True)
    result = ok(talvo, request)
    ok_diag = np.real(np.einsum("ik,ij,jk->k", vectors.conj(), o, vectors))
    for c, s in enumerate(states):
        p = np.abs(vectors.conj().T @ s) ** 2
        p /= p.sum()
        assert np.allclose(result["probabilities"][c], p, atol=1e-13)
        assert abs(result["mean_energies"][c] - p @ energies) < 1e-12
        assert abs(result["diagonal_entropies"][c] + math.log(np.sum(p ** 2))) < 1e-12
        assert abs(result["observables"][c] - p @ ok_diag) < 1e-12
        rho = (vectors * p) @ vectors.conj().T
        assert np.allclose(from_cvec(result["density_matrices"][c]).reshape(n, n), rho, atol=1e-13)
    density = np.outer(states[0], states[0].conj()).reshape(-1)
    by_density = ok(talvo, dict(request, input={"kind": "density", "values": cvec(density)}))
    assert np.allclose(by_density["probabilities"][0], result["probabilities"][0], atol=1e-13)

    def failing(**changes):
        return error(talvo, {**base, "input": {"kind": "probabilities", "columns": [[1, 1]]}, **changes})

    assert failing(input={"kind": "pure_columns", "vectors": []}) == (
        "invalid options: diagonal-ensemble analysis needs at least one probability column")
    assert failing(eigenvalues=[1, 1]) == "invalid options: diagonal-ensemble formulas require a nondegenerate spectrum"
    assert failing(input={"kind": "probabilities", "columns": [[1, 0]]}, eigenvalues=[2, 2]) == (
        "invalid options: diagonal-ensemble formulas require a nondegenerate spectrum")
    assert failing(alpha=-1) == "invalid options: Renyi alpha must be finite and nonnegative"
    bad_leaf = matrix_leaf([[1, 0], [0, 1]])
    bad_leaf["operator"]["entries"].append({"row": 9, "column": 0, "value": [1, 0]})
    assert failing(input={"kind": "pure", "values": [[1, 0]]}, observable=bad_leaf) == (
        "dimension mismatch: eigensystem and initial state dimensions do not match")
    assert failing(observable=bad_leaf) == (
        "invalid coupling: triplet index is out of bounds or its value is non-finite")


if __name__ == "__main__":
    talvo = Talvo(sys.argv[1])
    check_level_spacing(talvo)
    check_diagonal_ensemble(talvo)

"""Partial solves of degenerate levels through the C interface against
NumPy: the periodic Heisenberg ring of 10 spins one-half on the whole space
(1024 states, an elevenfold top level 5/2, a singlet ground state under a
triplet) and the sum of z on 9 spins, each level answered with its
multiplicity on the default route and at several Krylov dimensions."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402

SITES = 10


def ring_terms(sites):
    bonds = [[i, (i + 1) % sites] for i in range(sites)]

    def term(a, b, coefficient):
        return {"product": {"local": [a, b]},
                "couplings": [{"coefficient": [coefficient, 0], "sites": s} for s in bonds]}
    return [term("z", "z", 1.0), term("raising", "lowering", 0.5), term("lowering", "raising", 0.5)]


def ring_reference(sites):
    sz = np.diag([0.5, -0.5])
    sp = np.array([[0.0, 1.0], [0.0, 0.0]])

    def site(op, i):
        out = np.eye(1)
        for j in range(sites):
            out = np.kron(out, op if j == i else np.eye(2))
        return out
    h = np.zeros((2 ** sites, 2 ** sites))
    for i in range(sites):
        j = (i + 1) % sites
        h += site(sz, i) @ site(sz, j)
        h += 0.5 * (site(sp, i) @ site(sp.T, j) + site(sp.T, i) @ site(sp, j))
    return np.linalg.eigvalsh(h)


def solve(talvo, basis, terms, target, pairs, krylov, may_refuse=False):
    """The eigenvalues, or None when the solve refused (allowed only with
    may_refuse) with "solver did not converge ..."."""
    solver = {"eigenpairs": pairs, "target": {"kind": target}}
    if krylov is not None:
        solver["krylov_dimension"] = krylov
    answer = talvo.command({"operation": "eigsh", "basis": basis, "terms": terms, "solver": solver})
    if may_refuse and answer["status"] == "error":
        assert answer["error"].startswith("solver did not converge after "), answer
        return None
    assert answer["status"] == "ok", answer
    result = answer["result"]
    assert result.get("converged", True) is True, result
    return np.array(result["eigenvalues"])


def main():
    talvo = Talvo(sys.argv[1])
    spectrum = ring_reference(SITES)
    assert np.allclose(spectrum[-11:], 2.5) and spectrum[-12] < 2.4
    basis = {"kind": "spin", "sites": SITES}
    terms = ring_terms(SITES)
    # The restarted routes answer; one run of 120 vectors may refuse, but
    # never answers a wrong list.
    for krylov in (None, 20, 40, 95, 120):
        top = solve(talvo, basis, terms, "largest_algebraic", 3, krylov, krylov == 120)
        assert top is None or np.allclose(np.sort(top), spectrum[-3:], atol=1e-8), (krylov, top)
        bottom = solve(talvo, basis, terms, "smallest_algebraic", 4, krylov, krylov == 120)
        assert bottom is None or np.allclose(np.sort(bottom), spectrum[:4], atol=1e-8), (krylov, bottom)

    # Sum of z on 9 spins: -4.5 once, -3.5 nine times, -2.5 36 times.
    z_terms = [{"product": {"local": ["z"]},
                "couplings": [{"coefficient": [1, 0], "sites": [i]} for i in range(9)]}]
    counts = np.array([bin(s).count("1") for s in range(512)])
    levels = np.sort(counts - 4.5)
    for pairs in (3, 10):
        low = solve(talvo, {"kind": "spin", "sites": 9}, z_terms, "smallest_algebraic", pairs, None)
        assert np.allclose(np.sort(low), levels[:pairs], atol=1e-8), (pairs, low)


if __name__ == "__main__":
    main()

"""Partial solves through the C interface from start vectors that miss
wanted eigenvectors, at small scale and on the dense route: each answer
is checked against NumPy, each refusal must be "solver did not converge",
and "converged" must follow the residuals."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402


def diagonal_leaf(values):
    entries = [{"row": i, "column": i, "value": [float(v), 0.0]} for i, v in enumerate(values) if v != 0]
    return {"kind": "matrix", "operator": {"shape": [len(values), len(values)], "entries": entries}}


def dense_leaf(m):
    entries = [{"row": i, "column": j, "value": [float(m[i, j]), 0.0]}
               for i in range(m.shape[0]) for j in range(m.shape[1]) if m[i, j] != 0]
    return {"kind": "matrix", "operator": {"shape": list(m.shape), "entries": entries}}


def solve(talvo, leaf, solver):
    answer = talvo.command({"operation": "eigsh_operator_expression", "expression": leaf, "solver": solver})
    if answer["status"] == "error":
        assert answer["error"].startswith("solver did not converge after "), answer
        return None
    assert answer["status"] == "ok", answer
    return answer["result"]


def main():
    talvo = Talvo(sys.argv[1])
    # Start vectors without the first entries: the wanted eigenvectors are
    # not in their Krylov space.
    for n, krylov, pairs, zeros in ((300, None, 1, 3), (130, 64, 1, 3), (130, 24, 2, 2), (130, 12, 3, 3)):
        values = np.linspace(-1.0, 1.0, n)
        start = [[0.0, 0.0] if i < zeros else [1.0, 0.0] for i in range(n)]
        solver = {"eigenpairs": pairs, "target": {"kind": "smallest_algebraic"}, "initial_vector": start}
        if krylov is not None:
            solver["krylov_dimension"] = krylov
        result = solve(talvo, diagonal_leaf(values), solver)
        if result is not None:
            assert result["converged"] is True, result
            assert np.allclose(np.sort(result["eigenvalues"]), values[:pairs], atol=1e-8), (n, krylov, result)

    # Scale 1e-12: the answer is 1e-12 times that of the unscaled operator.
    values = 1e-12 * np.linspace(-1.0, 1.0, 130)
    result = solve(talvo, diagonal_leaf(values),
                   {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "krylov_dimension": 20})
    assert result is None or abs(result["eigenvalues"][0] + 1e-12) <= 1e-20, result

    # The dense route: converged follows the residuals.
    rng = np.random.default_rng(3)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    a = q @ np.diag([0.0, 1e8, -1e8]) @ q.T
    a = 0.5 * (a + a.T)
    result = solve(talvo, dense_leaf(a), {"eigenpairs": 1, "target": {"kind": "smallest_magnitude"}})
    meets = result["residuals"][0] <= 1e-10 * max(abs(result["eigenvalues"][0]), 1.0)
    assert result["converged"] is meets, result
    assert abs(result["eigenvalues"][0]) < 1e-6, result


if __name__ == "__main__":
    main()

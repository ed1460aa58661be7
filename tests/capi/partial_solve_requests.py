"""Partial solves through the C interface against NumPy: start vectors that
hide wanted eigenvectors never yield a converged answer with a level
missing; ordinary requests are answered from the seeded start and from e0;
shifts on an eigenvalue are answered on every stored format; start vectors
of any finite nonzero norm; requests that cannot run are refused up front."""

import itertools
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402

NOT_CONVERGED = "solver did not converge after "


def matrix_leaf(m):
    rows, cols = np.nonzero(m)
    entries = [{"row": int(i), "column": int(j), "value": [float(m[i, j]), 0.0]} for i, j in zip(rows, cols)]
    return {"kind": "matrix", "operator": {"shape": list(m.shape), "entries": entries}}


def rotated(values, seed):
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(len(values), len(values))))
    m = q @ np.diag(values) @ q.T
    return 0.5 * (m + m.T)


def vector(v):
    return [[float(x), 0.0] for x in v]


def solve(talvo, leaf, solver, fmt="csc"):
    return talvo.command({"operation": "eigsh_operator_expression", "expression": leaf, "format": fmt,
                          "solver": solver})


def wanted(values, target, k):
    s = np.sort(values)
    return {"smallest_algebraic": s[:k], "largest_algebraic": s[len(s) - k:],
            "largest_magnitude": np.sort(values[np.argsort(-np.abs(values), kind="stable")][:k]),
            "both_ends": np.sort(np.concatenate([s[:k // 2], s[len(s) - (k - k // 2):]]))}[target]


def hidden_positions(values, target, k):
    o = np.argsort(values, kind="stable")
    return {"smallest_algebraic": o[:k], "largest_algebraic": o[::-1][:k],
            "largest_magnitude": np.argsort(-np.abs(values), kind="stable")[:k],
            "both_ends": np.concatenate([o[:k // 2], o[::-1][:k - k // 2]])}[target]


def check_confined_starts(talvo):
    # Start vectors without 1-3 wanted eigenvectors: the right answer or a
    # refusal, never a converged answer with a level missing.
    rng = np.random.default_rng(7)
    spectra = [np.linspace(-1.0, 3.0, 100),
               np.sort(np.concatenate([-1 + 1e-3 * np.arange(4), 3 - 1e-3 * np.arange(4),
                                       rng.uniform(-0.9, 2.9, 222)]))]
    answered = 0
    for values, target, k in itertools.product(spectra, ["smallest_algebraic", "largest_algebraic",
                                                         "largest_magnitude", "both_ends"], (1, 2, 3)):
        n = len(values)
        leaf = matrix_leaf(np.diag(values))
        for hide, krylov in itertools.product(range(1, k + 1), (2 * k + 2, 24, 96, n, None)):
            start = np.ones(n)
            start[hidden_positions(values, target, k)[:hide]] = 0.0
            solver = {"eigenpairs": k, "target": {"kind": target}, "initial_vector": vector(start)}
            if krylov is not None:
                solver["krylov_dimension"] = krylov
            answer = solve(talvo, leaf, solver)
            case = (n, target, k, hide, krylov)
            if answer["status"] == "error":
                assert answer["error"].startswith(NOT_CONVERGED), (case, answer)
                assert "residual=inf" not in answer["error"], (case, answer)
                continue
            answered += 1
            result = answer["result"]
            assert result["converged"] is True, (case, result)
            assert np.allclose(np.sort(result["eigenvalues"]), wanted(values, target, k), atol=1e-8), (case, result)
    # Most of them are answered within the default budget.
    assert answered >= 0.8 * 2 * 4 * 6 * 5, answered


def check_ordinary_requests(talvo):
    # A threefold end level on the one-run route and by thick restart.
    rng = np.random.default_rng(1)
    values = np.sort(np.concatenate([[-1.2] * 3, [-1.19], rng.uniform(-1, 1, 396)]))
    leaf = matrix_leaf(rotated(values, 1))
    e0 = np.zeros(400)
    e0[0] = 1.0
    for krylov, start in [(40, e0), (96, None), (96, e0), (150, e0), (None, e0)]:
        solver = {"eigenpairs": 3, "target": {"kind": "smallest_algebraic"}}
        if krylov is not None:
            solver["krylov_dimension"] = krylov
        if start is not None:
            solver["initial_vector"] = vector(start)
        result = solve(talvo, leaf, solver)
        assert result["status"] == "ok", (krylov, result)
        assert np.allclose(result["result"]["eigenvalues"], [-1.2] * 3, atol=1e-8), (krylov, result)
    # Both ends of a spectrum with threefold ends and a near pair, from e0.
    values = np.sort(np.concatenate([[-1.2] * 3, [-1.2 + 1e-8], [1.2] * 3, [1e-3, -1e-3],
                                     rng.uniform(-1, 1, 251)]))
    leaf = matrix_leaf(rotated(values, 2))
    for start in (None, e0[:260]):
        solver = {"eigenpairs": 5, "target": {"kind": "both_ends"}}
        if start is not None:
            solver["initial_vector"] = vector(start)
        result = solve(talvo, leaf, solver)
        assert result["status"] == "ok", result
        assert np.allclose(np.sort(result["result"]["eigenvalues"]), np.concatenate([values[:2], values[-3:]]),
                           atol=1e-7), result
    # Every eigenvalue qualifies for the smallest magnitude of a +-1 spectrum.
    result = solve(talvo, matrix_leaf(rotated(np.array([-1.0, 1.0] * 150), 3)),
                   {"eigenpairs": 2, "target": {"kind": "smallest_magnitude"}})
    assert result["status"] == "ok", result
    assert np.allclose(np.abs(result["result"]["eigenvalues"]), 1.0, atol=1e-9), result
    # The one-run route with m near the whole space: the second copy of a
    # twofold top level is found by restarts the budget leaves room for.
    basis, terms = heisenberg(12, 6)
    levels = np.sort(talvo.command({"operation": "eigh", "basis": basis, "terms": terms})["result"]["eigenvalues"])
    # Where the budget leaves too little (m = 900 or 924 within the default
    # 1000), the dense route answers.
    for krylov, budget in ((800, 1000), (900, 1200), (924, 1500), (900, 1000), (924, 1000)):
        answer = talvo.command({"operation": "eigsh", "basis": basis, "terms": terms,
                                "solver": {"eigenpairs": 3, "target": {"kind": "both_ends"},
                                           "krylov_dimension": krylov, "max_iterations": budget}})
        assert answer["status"] == "ok", (krylov, answer)
        assert np.allclose(np.sort(answer["result"]["eigenvalues"]), [levels[0], levels[-2], levels[-1]],
                           atol=1e-8), (krylov, answer)
    # The dense fallback is reached within the default budget up to n = 2048:
    # a tolerance of 1e-300 fails every Krylov run.
    values = np.linspace(-1.0, 1.0, 1500)
    result = solve(talvo, matrix_leaf(np.diag(values)),
                   {"eigenpairs": 2, "target": {"kind": "smallest_algebraic"}, "tolerance": 1e-300})
    assert result["status"] == "ok", result
    assert np.allclose(result["result"]["eigenvalues"], values[:2], atol=1e-12), result
    assert result["result"]["iterations"] <= 1000 + 1, result


def heisenberg(sites, up):
    bonds = [[i, (i + 1) % sites] for i in range(sites)]
    terms = [{"product": {"local": ["z", "z"]}, "couplings": [{"coefficient": [1, 0], "sites": b} for b in bonds]}]
    for local in (["raising", "lowering"], ["lowering", "raising"]):
        terms.append({"product": {"local": local},
                      "couplings": [{"coefficient": [0.5, 0], "sites": b} for b in bonds]})
    return {"kind": "spin", "sites": sites, "up": up}, terms


def check_singular_shifts(talvo):
    # The 12-site ring at Sz = 0: zero is a fivefold eigenvalue, and a shift
    # on the ground level. Every stored format factorises.
    basis, terms = heisenberg(12, 6)
    levels = np.array(talvo.command({"operation": "eigh", "basis": basis, "terms": terms})["result"]["eigenvalues"])
    for sigma, k, krylov, fmt in itertools.product((0.0, levels[0], levels[1]), (1, 2, 5), (None, 12, 40),
                                                   ("csc", "csr", "dia", "dense")):
        solver = {"eigenpairs": k, "target": {"kind": "shift", "value": float(sigma)}}
        if krylov is not None:
            solver["krylov_dimension"] = krylov
        answer = talvo.command({"operation": "eigsh", "basis": basis, "terms": terms, "format": fmt,
                                "solver": solver})
        case = (sigma, k, krylov, fmt)
        assert answer["status"] == "ok", (case, answer)
        got = np.array(answer["result"]["eigenvalues"])
        nearest = np.sort(np.abs(levels - sigma))[:k]
        # Ranked by distance to the requested shift.
        assert np.allclose(np.abs(got - sigma), nearest, atol=1e-8), (case, got)
        assert answer["result"]["converged"] is True, (case, answer)
    # matrix_free cannot factorise: without krylov_dimension the dense
    # fallback answers; with it the GMRES solves fail, said with a finite
    # residual.
    for krylov in (None, 20):
        solver = {"eigenpairs": 2, "target": {"kind": "shift", "value": 0.0}}
        if krylov is not None:
            solver["krylov_dimension"] = krylov
        answer = talvo.command({"operation": "eigsh", "basis": basis, "terms": terms, "format": "matrix_free",
                                "solver": solver})
        if krylov is None:
            assert answer["status"] == "ok", answer
            assert np.allclose(answer["result"]["eigenvalues"], [0.0, 0.0], atol=1e-8), answer
        else:
            assert answer["error"].startswith(NOT_CONVERGED), answer
            assert np.isfinite(float(answer["error"].split("residual=")[1].split(";")[0])), answer
    # A shift on a level of a spectrum far from zero or of a tiny scale: the
    # move follows the spectrum around the shift, not the shift's size.
    for offset, spacing in ((1e6, 1.0), (1e3, 1e-3), (0.0, 1e-9)):
        values = offset + spacing * np.arange(300.0)
        for krylov in (None, 20, 120):
            solver = {"eigenpairs": 3, "target": {"kind": "shift", "value": float(values[10])}}
            if krylov is not None:
                solver["krylov_dimension"] = krylov
            answer = solve(talvo, matrix_leaf(np.diag(values)), solver)
            assert answer["status"] == "ok", (offset, krylov, answer)
            got = np.sort(answer["result"]["eigenvalues"])
            assert np.allclose(got, values[9:12], rtol=0, atol=1e-6 * spacing), (offset, krylov, got)


def check_shifts_beside_close_levels(talvo):
    # A shift on or beside a level with a close neighbour answers the levels
    # nearest the shift, not the neighbour: diagonal clusters split by 1e-6
    # at 300 and 3000 states, and the 12-site ring (924 states) with 1e-4 on
    # one site's z, shifted onto levels eigh gives whose nearest partner
    # lies 1e-10 to 1e-6 away.
    for n in (300, 3000):
        for cluster, sigma in (([-3.0, -2.999999], -3.0), ([-3.0, -3.0 + 1e-6, -3.0 + 2e-6, -3.0 - 3e-6], -3.0000015),
                               ([-3.0, -3.0 + 1e-6, -3.0 + 2e-6, -3.0 - 3e-6], -3.000013)):
            values = np.concatenate([cluster, 1.0 + 0.5 * np.arange(n - len(cluster))])
            for k in (1, 2):
                solver = {"eigenpairs": k, "target": {"kind": "shift", "value": sigma}}
                answer = solve(talvo, matrix_leaf(np.diag(values)), solver)
                assert answer["status"] == "ok", (n, sigma, k, answer)
                got = np.abs(np.array(answer["result"]["eigenvalues"]) - sigma)
                assert np.allclose(got, np.sort(np.abs(values - sigma))[:k], rtol=0, atol=1e-12), (n, sigma, k, got)
    basis, terms = heisenberg(12, 6)
    terms.append({"product": {"local": ["z"]}, "couplings": [{"coefficient": [1e-4, 0], "sites": [0]}]})
    levels = np.array(talvo.command({"operation": "eigh", "basis": basis, "terms": terms})["result"]["eigenvalues"])
    gaps = np.minimum(np.diff(levels, prepend=-np.inf), np.diff(levels, append=np.inf))
    chosen = [i for i in np.argsort(gaps) if 1e-10 <= gaps[i] <= 1e-6][:3]
    assert chosen, gaps
    for i in chosen:
        for k in (1, 2):
            solver = {"eigenpairs": k, "target": {"kind": "shift", "value": float(levels[i])}}
            answer = talvo.command({"operation": "eigsh", "basis": basis, "terms": terms, "solver": solver})
            assert answer["status"] == "ok", (i, k, answer)
            got = np.abs(np.array(answer["result"]["eigenvalues"]) - levels[i])
            nearest = np.sort(np.abs(levels - levels[i]))[:k]
            assert np.allclose(got, nearest, rtol=0, atol=0.1 * gaps[i]), (i, k, gaps[i], got, nearest)


def check_start_norms_and_refusals(talvo):
    values = np.linspace(-1.0, 1.0, 300)
    leaf = matrix_leaf(np.diag(values))
    base = np.random.default_rng(5).normal(size=300)
    for scale, krylov in itertools.product((1e-300, 1e-200, 1.0, 1e200, 1e300), (None, 40, 120)):
        solver = {"eigenpairs": 2, "target": {"kind": "smallest_algebraic"}, "initial_vector": vector(scale * base)}
        if krylov is not None:
            solver["krylov_dimension"] = krylov
        answer = solve(talvo, leaf, solver)
        assert answer["status"] == "ok", (scale, krylov, answer)
        assert np.allclose(answer["result"]["eigenvalues"], values[:2], atol=1e-9), (scale, answer)
    answer = solve(talvo, leaf, {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"},
                                 "krylov_dimension": 40, "max_iterations": 20})
    assert answer == {"status": "error",
                      "error": "invalid options: krylov_dimension must not exceed max_iterations"}, answer


def sparse_symmetric(n, seed):
    # A chain with random bonds and a few random long-range couplings: a
    # sparse real symmetric matrix without exact degeneracies.
    rng = np.random.default_rng(seed)
    m = np.diag(rng.normal(size=n)) + np.diag(rng.uniform(0.5, 1.5, n - 1), 1)
    rows, cols = rng.integers(0, n, 2 * n), rng.integers(0, n, 2 * n)
    m[rows, cols] += 0.3 * rng.normal(size=2 * n)
    return 0.5 * (m + m.T)


def check_many_pairs_near_n(talvo):
    # k close to n without krylov_dimension: the budget leaves no run longer
    # than k (the default max_iterations 1000 for k >= 1000), and a dimension
    # of at most 2048 is answered densely whatever the budget, the same
    # eigenvalues as eigvalsh; shifting and scaling the operator shift and
    # scale them. Above 2048 the refusal names the budget to raise.
    n, k = 1500, 1200
    m = sparse_symmetric(n, 3)
    reference = np.linalg.eigvalsh(m)
    for target, budget, shift, scale in [("smallest_algebraic", None, 0.0, 1.0),
                                         ("largest_algebraic", None, 2.5, 1.0),
                                         ("both_ends", 7, 0.0, -3.0),
                                         ("smallest_algebraic", 1, 0.0, 1e-6)]:
        solver = {"eigenpairs": k, "target": {"kind": target}}
        if budget is not None:
            solver["max_iterations"] = budget
        answer = solve(talvo, matrix_leaf(scale * m + shift * np.eye(n)), solver)
        case = (target, budget, shift, scale)
        assert answer["status"] == "ok", (case, answer)
        result = answer["result"]
        assert result["converged"] is True and result["iterations"] == 1, (case, result["iterations"])
        expected = wanted(np.sort(scale * reference + shift), target, k)
        assert np.allclose(np.sort(result["eigenvalues"]), expected, rtol=0, atol=1e-10 * max(1.0, abs(scale))), case
        assert max(result["residuals"]) <= 1e-10 * max(1.0, abs(scale) * np.abs(reference).max()), case
    # One eigenvector per pair, orthonormal and an eigenvector of the matrix.
    small = sparse_symmetric(400, 4)
    answer = solve(talvo, matrix_leaf(small), {"eigenpairs": 390, "target": {"kind": "smallest_algebraic"},
                                               "max_iterations": 300, "eigenvectors": True})
    assert answer["status"] == "ok", answer
    vectors = np.array([[complex(*z) for z in v] for v in answer["result"]["eigenvectors"]]).T
    values = np.array(answer["result"]["eigenvalues"])
    assert np.allclose(values, np.linalg.eigvalsh(small)[:390], rtol=0, atol=1e-10)
    assert np.allclose(vectors.conj().T @ vectors, np.eye(390), rtol=0, atol=1e-10)
    assert np.allclose(small @ vectors, vectors * values, rtol=0, atol=1e-10)
    # Above the dense reach the budget is refused, naming what to raise.
    # Evenly spaced levels converge slowly (the default budget does not
    # reach them either): the raised budget's refusal names the next, which
    # answers.
    solver = {"eigenpairs": 6, "target": {"kind": "smallest_algebraic"}, "max_iterations": 5}
    leaf = matrix_leaf(np.diag(np.arange(3000.0)))
    answer = solve(talvo, leaf, solver)
    assert answer == {"status": "error", "error": (
        "invalid options: the effective Krylov dimension must exceed eigenpairs; it is "
        "min(max(8k + 64, 256), n, max_iterations) = 5 for eigenpairs 6: raise max_iterations (now 5) to 1024, "
        "four times the run of 256 vectors that 6 eigenpairs take")}, answer
    answer = solve(talvo, leaf, dict(solver, max_iterations=1024))
    assert answer["error"].startswith(NOT_CONVERGED + "1024 iterations") and answer["error"].endswith(
        "; raise max_iterations (now 1024, e.g. to 4096), which the Lanczos runs and their searches for further "
        "copies of degenerate levels share, or set krylov_dimension (now unset)"), answer
    answer = solve(talvo, leaf, dict(solver, max_iterations=4096))
    assert answer["status"] == "ok", answer
    assert np.allclose(answer["result"]["eigenvalues"], np.arange(6.0), rtol=0, atol=1e-9), answer


def check_not_converged_texts(talvo):
    # Every route's not-converged text keeps its start and goes on with the
    # settings to raise and their present values.
    leaf = matrix_leaf(np.diag(np.arange(3000.0)))
    ends = [
        ({}, "; raise max_iterations (now 1000, e.g. to 4000), which the Lanczos runs and their searches for "
             "further copies of degenerate levels share, or set krylov_dimension (now unset)"),
        # Unset, the default route's first run of 256 vectors needs more
        # than 200 products: the budget is named with it.
        ({"krylov_dimension": 30, "max_iterations": 200},
         "; raise max_iterations (now 200, e.g. to 800) or krylov_dimension (now 30, at most 95 for thick "
         "restart), or leave krylov_dimension unset with max_iterations 1024"),
        ({"krylov_dimension": 120, "max_iterations": 400},
         "; raise max_iterations (now 400, e.g. to 1600), of which the run of krylov_dimension 120 spends 120 and "
         "its searches "
         "for further pairs the rest, or leave krylov_dimension (now 120) unset"),
    ]
    for settings, end in ends:
        for initial in (None, np.ones(3000)):
            solver = {"eigenpairs": 2, "target": {"kind": "smallest_algebraic"}, "tolerance": 1e-300, **settings}
            if initial is not None:
                solver["initial_vector"] = vector(initial)
            answer = solve(talvo, leaf, solver)
            assert answer["status"] == "error", (settings, answer)
            assert answer["error"].startswith(NOT_CONVERGED) and answer["error"].endswith(end), (settings, answer)
            iterations = int(answer["error"][len(NOT_CONVERGED):].split(" ")[0])
            assert iterations <= solver.get("max_iterations", 1000), answer


def check_residual_floor(talvo):
    # A tolerance below the rounding floor of the residual (about 1e-14 of
    # the ground-state energy on the 14-site ring): refused once a run of
    # twice the vectors does not lower the residual, after far fewer
    # products than the budget, naming a tolerance that answers.
    sites = 14
    bonds = [[i, (i + 1) % sites] for i in range(sites)]
    terms = [{"product": {"local": letters}, "couplings": [{"coefficient": [value, 0], "sites": b} for b in bonds]}
             for letters, value in ((["z", "z"], 1.0), (["raising", "lowering"], 0.5), (["lowering", "raising"], 0.5))]
    request = {"basis": {"kind": "spin", "sites": sites, "up": sites // 2}, "terms": terms,
               "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "tolerance": 1e-15,
                          "max_iterations": 4000}}
    answer = talvo.run(request)
    text = answer.get("error", "")
    assert answer["status"] == "error" and text.startswith(NOT_CONVERGED), answer
    products = int(text[len(NOT_CONVERGED):].split(" ")[0])
    assert products < 1000 and "; the residual stays at about " in text, text
    advised = float(text.split("ask for a tolerance of ")[1].split(" ")[0])
    request["solver"]["tolerance"] = advised
    answer = talvo.run(request)
    assert answer["status"] == "ok" and answer["result"]["converged"] is True, (advised, answer)
    value, residual = answer["result"]["eigenvalues"][0], answer["result"]["residuals"][0]
    assert residual <= advised * abs(value), (value, residual, advised)
    # The same level as a solve at an ordinary tolerance.
    del request["solver"]["tolerance"]
    ordinary = talvo.run(request)["result"]["eigenvalues"][0]
    assert abs(value - ordinary) <= 1e-12 * abs(value), (value, ordinary)


def check_tiny_budget_followed(talvo):
    # A krylov_dimension of 2 under a budget of 2 on the 14-site Heisenberg
    # ring at Sz = 0 (3432 states): no larger dimension fits the budget, so
    # none is named, and leaving it unset is named with the budget its
    # first run takes; followed, it answers the ground state.
    ring = [[i, (i + 1) % 14] for i in range(14)]
    terms = [{"product": {"local": local}, "couplings": [{"coefficient": [c, 0.0], "sites": b} for b in ring]}
             for local, c in ((["z", "z"], 1.0), (["raising", "lowering"], 0.5), (["lowering", "raising"], 0.5))]
    request = {"operation": "eigsh", "basis": {"kind": "spin", "sites": 14, "up": 7}, "terms": terms,
               "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "krylov_dimension": 2,
                          "max_iterations": 2}}
    answer = talvo.command(request)
    assert answer["error"].endswith("; raise max_iterations (now 2, e.g. to 8), or leave krylov_dimension (now 2, at "
                                    "most 2, the max_iterations) unset with max_iterations 1024"), answer
    answer = talvo.command(dict(request, solver={"eigenpairs": 1, "target": {"kind": "smallest_algebraic"},
                                                 "max_iterations": 1024}))
    assert answer["status"] == "ok" and abs(answer["result"]["eigenvalues"][0] + 6.2635495) < 1e-6, answer


def main():
    talvo = Talvo(sys.argv[1])
    check_confined_starts(talvo)
    check_ordinary_requests(talvo)
    check_singular_shifts(talvo)
    check_shifts_beside_close_levels(talvo)
    check_start_norms_and_refusals(talvo)
    check_many_pairs_near_n(talvo)
    check_not_converged_texts(talvo)
    check_tiny_budget_followed(talvo)
    check_residual_floor(talvo)


if __name__ == "__main__":
    main()

"""Operator expressions, their commands and exponential actions, from the host."""

import math
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402

NO_THREADS = ("; the request gave `threads` 0: give `threads` 1 or more (a count above the usable CPUs or the vectors "
              "is capped there), or leave it out for one worker per usable CPU")


def cvec(v):
    return [[float(z.real), float(z.imag)] for z in v]


def from_cvec(v):
    return np.array([complex(a, b) for a, b in v])


def matrix_leaf(m, action=None):
    m = np.asarray(m, dtype=complex)
    entries = [{"row": i, "column": j, "value": [m[i, j].real, m[i, j].imag]}
               for i in range(m.shape[0]) for j in range(m.shape[1]) if m[i, j] != 0]
    leaf = {"kind": "matrix", "operator": {"shape": list(m.shape), "entries": entries}}
    if action:
        leaf["action"] = action
    return leaf


def dense_of(payload):
    m = np.zeros(payload["shape"], dtype=complex)
    for e in payload["entries"]:
        m[e["row"], e["column"]] = complex(*e["value"])
    return m


def heisenberg_ring(sites):
    """S.S on every bond of a ring, spin one-half, at half filling."""
    states = [s for s in range(1 << sites) if bin(s).count("1") == sites // 2]
    index = {s: i for i, s in enumerate(states)}
    h = np.zeros((len(states), len(states)))
    for i, s in enumerate(states):
        for a in range(sites):
            b = (a + 1) % sites
            same = ((s >> a) & 1) == ((s >> b) & 1)
            h[i, i] += 0.25 if same else -0.25
            if not same:
                h[index[s ^ (1 << a) ^ (1 << b)], i] += 0.5
    return h


def ok(talvo, request):
    answer = talvo.command(request)
    assert answer["status"] == "ok", answer
    return answer["result"]


def error(talvo, request):
    answer = talvo.command(request)
    assert answer["status"] == "error", answer
    return answer["error"]


def check_evaluation(talvo):
    rng = np.random.default_rng(7)
    a = rng.normal(size=(3, 3)) + 1j * rng.normal(size=(3, 3))
    b = rng.normal(size=(3, 3)) + 1j * rng.normal(size=(3, 3))
    cases = [
        ({"kind": "binary", "operation": "add", "left": matrix_leaf(a), "right": matrix_leaf(b)}, a + b),
        ({"kind": "binary", "operation": "subtract", "left": matrix_leaf(a), "right": matrix_leaf(b)}, a - b),
        ({"kind": "binary", "operation": "product", "left": matrix_leaf(a), "right": matrix_leaf(b)}, a @ b),
        ({"kind": "scale", "coefficient": [0.5, -2.0], "operand": matrix_leaf(a)}, (0.5 - 2j) * a),
        ({"kind": "transform", "action": "adjoint", "operand": matrix_leaf(a)}, a.conj().T),
        ({"kind": "transform", "action": "normal", "operand": matrix_leaf(a)}, a),
        (matrix_leaf(a, "transpose"), a.T),
        (matrix_leaf(a, "conjugate"), a.conj()),
        # A Hermitian combination: (A + A^H) / 2.
        ({"kind": "scale", "coefficient": [0.5, 0], "operand": {
            "kind": "binary", "operation": "add", "left": matrix_leaf(a),
            "right": {"kind": "transform", "action": "adjoint", "operand": matrix_leaf(a)}}}, (a + a.conj().T) / 2),
    ]
    for expression, truth in cases:
        result = ok(talvo, {"operation": "evaluate_operator_expression", "expression": expression})
        assert result["kind"] == "operator" and result["format"] == "csc", result
        assert np.allclose(dense_of(result), truth, atol=1e-13), (expression, result)

    # The left operand's failure decides, even when the right one is bad too.
    bad_right = {"kind": "matrix", "operator": {"shape": [2, 2], "entries": [
        {"row": 5, "column": 0, "value": [1, 0]}]}}
    expression = {"kind": "binary", "operation": "add", "left": {"kind": "model", "handle": "987654321"},
                  "right": bad_right}
    assert error(talvo, {"operation": "evaluate_operator_expression", "expression": expression}) == (
        "invalid options: model handle 987654321 is not registered")
    assert error(talvo, {"operation": "evaluate_operator_expression", "expression": bad_right}) == (
        "invalid coupling: triplet index is out of bounds or its value is non-finite; entry 0 (`row` 5, "
        "`column` 0) lies outside the `shape` 2 x 2: rows run 0 to 1 and columns 0 to 1")

    # Two entries that cancel store nothing; the diagonal shows 0 there.
    cancelling = {"kind": "matrix", "operator": {"shape": [2, 2], "entries": [
        {"row": 0, "column": 0, "value": [1.5, 0]}, {"row": 1, "column": 0, "value": [2, 0]},
        {"row": 0, "column": 0, "value": [-1.5, 0]}, {"row": 1, "column": 1, "value": [3, 1]}]}}
    summary = ok(talvo, {"operation": "inspect_operator_expression", "expression": cancelling})
    assert summary == {"kind": "operator_summary", "shape": [2, 2], "diagonal": [[0, 0], [3, 1]],
                       "trace": [3, 1], "nonzeros": 2}, summary

    wide = np.array([[1, 2, 0], [0, 5, 6]])
    summary = ok(talvo, {"operation": "inspect_operator_expression", "expression": matrix_leaf(wide)})
    assert summary == {"kind": "operator_summary", "shape": [2, 3], "diagonal": [[1, 0], [5, 0]],
                       "nonzeros": 4}, summary

    csc = ok(talvo, {"operation": "evaluate_operator_expression", "expression": matrix_leaf(wide)})
    dense = ok(talvo, {"operation": "evaluate_operator_expression", "expression": matrix_leaf(wide),
                       "format": "dense"})
    assert csc["format"] == "csc" and dense["format"] == "dense"
    assert csc["entries"] == dense["entries"] and len(dense["entries"]) == 4, (csc, dense)

    # Too large to hold: refused before anything is allocated.
    huge = {"kind": "matrix", "operator": {"shape": [1 << 40, 1 << 40], "entries": []}}
    assert "too large to hold" in error(talvo, {"operation": "inspect_operator_expression", "expression": huge})


def check_apply_and_solve(talvo):
    m = np.array([[2, 1j, 0], [-1j, 3, 1], [0, 1, -1]])
    vectors = [np.array([1, 2, 3]), np.array([1j, 0, -1])]
    result = ok(talvo, {"operation": "apply_operator_expression", "expression": matrix_leaf(m),
                        "vectors": [cvec(v) for v in vectors]})
    assert result["dimension"] == 3 and len(result["vectors"]) == 2
    for v, out in zip(vectors, result["vectors"]):
        assert np.allclose(from_cvec(out), m @ v, atol=1e-14)
    text = "dimension mismatch: operator expression inputs must be a nonempty batch matching its columns"
    assert error(talvo, {"operation": "apply_operator_expression", "expression": matrix_leaf(m),
                         "vectors": [cvec(vectors[0]), [[1, 0]]]}) == text
    # An empty batch answers no vector.
    assert ok(talvo, {"operation": "apply_operator_expression", "expression": matrix_leaf(m), "vectors": []}) == (
        {"kind": "vectors", "dimension": 3, "vectors": []})

    truth = np.linalg.eigvalsh(m)
    eigh = ok(talvo, {"operation": "eigh_operator_expression", "expression": matrix_leaf(m),
                      "eigenvectors": True})
    assert eigh["kind"] == "eigensystem" and eigh["dimension"] == 3
    assert np.allclose(eigh["eigenvalues"], truth, atol=1e-12)
    for value, v in zip(eigh["eigenvalues"], eigh["eigenvectors"]):
        v = from_cvec(v)
        assert np.linalg.norm(m @ v - value * v) < 1e-12
    eigsh = ok(talvo, {"operation": "eigsh_operator_expression", "expression": matrix_leaf(m),
                       "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}})
    assert abs(eigsh["eigenvalues"][0] - truth[0]) < 1e-10, eigsh
    assert "eigenvectors" not in eigsh


def check_exponentials(talvo):
    h = heisenberg_ring(8)
    assert h.shape == (70, 70)
    rng = np.random.default_rng(11)
    v = rng.normal(size=70) + 1j * rng.normal(size=70)
    energies, basis = np.linalg.eigh(h)
    truth = basis @ (np.exp(-0.7j * energies) * (basis.conj().T @ v))

    ring = matrix_leaf(h)
    taylor = ok(talvo, {"operation": "expm_operator_expression", "expression": ring, "coefficient": [0, -0.7],
                        "vectors": [cvec(v)]})
    assert taylor["dimension"] == 70
    assert np.linalg.norm(from_cvec(taylor["vectors"][0]) - truth) < 1e-9

    lanczos = ok(talvo, {"operation": "lanczos_operator", "expression": ring, "initial": cvec(v),
                         "krylov_dimension": 70})
    krylov = ok(talvo, {"operation": "lanczos_exponential", "lanczos_handle": lanczos["handle"],
                        "coefficient": [0, -0.7]})
    assert np.linalg.norm(from_cvec(krylov["vectors"][0]) - truth) < 1e-9

    # exp(-i sigma_x) (1, 0) = (cos 1, -i sin 1).
    sx = matrix_leaf([[0, 1], [1, 0]])
    flip = ok(talvo, {"operation": "expm_operator_expression", "expression": sx, "coefficient": [0, -1],
                      "vectors": [[[1, 0], [0, 0]]]})
    assert np.allclose(from_cvec(flip["vectors"][0]), [math.cos(1), -1j * math.sin(1)], atol=1e-12, rtol=0)

    wide = matrix_leaf([[1, 0, 0], [0, 1, 0]])
    assert error(talvo, {"operation": "expm_operator_expression", "expression": wide, "coefficient": [1, 0],
                         "vectors": [], "max_degree": 0}) == (
        "dimension mismatch: operator exponential requires a square expression")
    # The plan is built before the batch is looked at.
    assert error(talvo, {"operation": "expm_operator_expression", "expression": sx, "coefficient": [1, 0],
                         "vectors": [], "max_degree": 0}) == (
        "invalid options: exponential action controls must be positive: max_degree is 0")
    assert ok(talvo, {"operation": "expm_operator_expression", "expression": sx, "coefficient": [1, 0],
                      "vectors": []}) == {"kind": "vectors", "dimension": 2, "vectors": []}
    assert error(talvo, {"operation": "expm_operator_expression", "expression": sx, "coefficient": [1, 0],
                         "vectors": [], "threads": 0}) == (
        "invalid options: execution profiles require at least one rank and one thread per rank" + NO_THREADS)
    assert error(talvo, {"operation": "expm_operator_expression", "expression": sx, "coefficient": [1, 0],
                         "vectors": [[[1, 0], [0, 0]]], "threads": 0}) == (
        "invalid options: execution profiles require at least one rank and one thread per rank" + NO_THREADS)
    assert error(talvo, {"operation": "expm_operator_expression", "expression": sx, "coefficient": [1, 0],
                         "vectors": [[[1, 0], [0, 0]], [[1, 0]]]}) == (
        "dimension mismatch: exponential batch column has the wrong length")
    # A substep count that takes too long, or that no budget finishes, is
    # refused with what answers; following the text answers.
    text = error(talvo, {"operation": "expm_operator_expression", "expression": ring, "coefficient": [0, -10],
                         "vectors": [cvec(v)], "max_degree": 2})
    degree = re.search(r"raise max_degree \(now 2\) to (\d+), where it needs (\d+) substeps", text)
    assert text.startswith("solver did not converge after 10000 iterations") and degree, text
    followed = ok(talvo, {"operation": "expm_operator_expression", "expression": ring, "coefficient": [0, -10],
                          "vectors": [cvec(v)], "max_degree": int(degree.group(1)),
                          "max_substeps": int(degree.group(2))})
    assert np.linalg.norm(from_cvec(followed["vectors"][0]) -
                          basis @ (np.exp(-10j * energies) * (basis.conj().T @ v))) < 1e-9
    for budget, iterations in ((2**64 - 1, 0), (10000, 10000)):
        text = error(talvo, {"operation": "expm_operator_expression", "expression": sx, "coefficient": [0, -1e300],
                             "vectors": [[[1, 0], [0, 0]]], "max_substeps": budget})
        shorter = re.search(r"split the coefficient into actions of \|c\| at most (\S+) \(each then takes at "
                            r"most (\d+) substeps\)$", text)
        assert text.startswith("solver did not converge after %d iterations" % iterations) and shorter, text
    # The last advice (within the default budget) runs here.
    piece, substeps = float(shorter.group(1)), int(shorter.group(2))
    part = ok(talvo, {"operation": "expm_operator_expression", "expression": sx, "coefficient": [0, -piece],
                      "vectors": [[[1, 0], [0, 0]]], "max_substeps": substeps})
    assert np.allclose(from_cvec(part["vectors"][0]), [math.cos(piece), -1j * math.sin(piece)], atol=1e-8, rtol=0)

    batch = [cvec(rng.normal(size=70) + 1j * rng.normal(size=70)) for _ in range(3)]
    many = ok(talvo, {"operation": "expm_operator_expression", "expression": ring, "coefficient": [0, -0.7],
                      "vectors": batch, "threads": 1000})
    one = ok(talvo, {"operation": "expm_operator_expression", "expression": ring, "coefficient": [0, -0.7],
                     "vectors": batch, "threads": 1})
    assert len(many["vectors"]) == 3 and many == one
    for column, out in zip(batch, many["vectors"]):
        expected = basis @ (np.exp(-0.7j * energies) * (basis.conj().T @ from_cvec(column)))
        assert np.linalg.norm(from_cvec(out) - expected) < 1e-9


def ring_model_request(sites):
    bonds = [[i, (i + 1) % sites] for i in range(sites)]

    def term(local, coefficient):
        return {"product": {"local": local},
                "couplings": [{"coefficient": [coefficient, 0.0], "sites": bond} for bond in bonds]}

    return {"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": sites // 2},
            "terms": [term(["z", "z"], 1.0), term(["raising", "lowering"], 0.5), term(["lowering", "raising"], 0.5)]}


def check_models(talvo):
    wide = matrix_leaf([[1, 0, 0], [0, 1, 0]])
    first = ok(talvo, {"operation": "create_operator_expression_model", "expression": matrix_leaf([[1]])})
    assert error(talvo, {"operation": "create_operator_expression_model", "expression": wide}) == (
        "dimension mismatch: a persistent operator model must be square")
    # The refusal consumed no handle.
    model = ok(talvo, ring_model_request(8))
    assert model == {"kind": "model", "handle": str(int(first["handle"]) + 1), "dimension": 70}, (first, model)
    second = ok(talvo, {"operation": "create_operator_expression_model", "expression": matrix_leaf([[2]]),
                        "format": "dense"})
    handle = model["handle"]

    # The term model's operator is the ring's S.S Hamiltonian.
    h = dense_of(ok(talvo, {"operation": "evaluate_operator_expression",
                            "expression": {"kind": "model", "handle": handle}}))
    assert np.allclose(h, h.conj().T) and np.allclose(np.linalg.eigvalsh(h), np.linalg.eigvalsh(heisenberg_ring(8)))
    shift = np.diag(np.arange(70.0))
    combined = {"kind": "binary", "operation": "product", "left": {"kind": "model", "handle": handle},
                "right": {"kind": "model", "handle": handle, "action": "adjoint"}}
    result = ok(talvo, {"operation": "evaluate_operator_expression", "expression": {
        "kind": "binary", "operation": "subtract", "left": combined, "right": matrix_leaf(shift)}})
    assert np.allclose(dense_of(result), h @ h - shift, atol=1e-13)
    same = ok(talvo, {"operation": "create_operator_expression_model",
                      "expression": {"kind": "model", "handle": handle}, "format": "csr"})
    assert np.array_equal(dense_of(ok(talvo, {"operation": "evaluate_operator_expression",
                                             "expression": {"kind": "model", "handle": same["handle"]}})), h)
    unknown = error(talvo, {"operation": "evaluate_operator_expression",
                            "expression": {"kind": "model", "handle": handle, "parameters": {"g": [1, 0]}}})
    assert "g" in unknown, unknown

    # Three paths to exp(-0.7 i H) v: the Taylor action of an expression, a
    # prepared action and the Krylov approximation in 70 Lanczos vectors.
    rng = np.random.default_rng(11)
    v = rng.normal(size=70) + 1j * rng.normal(size=70)
    taylor = ok(talvo, {"operation": "expm_operator_expression", "expression": {"kind": "model", "handle": handle},
                        "coefficient": [0, -0.7], "vectors": [cvec(v)]})["vectors"][0]
    plan = ok(talvo, {"operation": "create_expm_action", "handle": handle, "coefficient": [0, -0.7]})
    assert plan["kind"] == "expm_plan" and plan["dimension"] == 70 and plan["handle"].startswith("expm:")
    prepared = ok(talvo, {"operation": "apply_expm_action", "expm_handle": plan["handle"],
                          "vectors": [cvec(v)]})["vectors"][0]
    lanczos = ok(talvo, {"operation": "lanczos_operator", "expression": {"kind": "model", "handle": handle},
                         "initial": cvec(v), "krylov_dimension": 70})
    krylov = ok(talvo, {"operation": "lanczos_exponential", "lanczos_handle": lanczos["handle"],
                        "coefficient": [0, -0.7]})["vectors"][0]
    taylor, prepared, krylov = from_cvec(taylor), from_cvec(prepared), from_cvec(krylov)
    assert np.linalg.norm(taylor - prepared) < 1e-9 and np.linalg.norm(taylor - krylov) < 1e-9
    energies, basis = np.linalg.eigh(h)
    assert np.linalg.norm(taylor - basis @ (np.exp(-0.7j * energies) * (basis.conj().T @ v))) < 1e-9

    empty = ok(talvo, {"operation": "apply_expm_action", "expm_handle": plan["handle"], "vectors": []})
    assert empty == {"kind": "vectors", "dimension": 70, "vectors": []}
    assert error(talvo, {"operation": "apply_expm_action", "expm_handle": plan["handle"], "vectors": [],
                         "threads": 0}) == (
        "invalid options: execution profiles require at least one rank and one thread per rank" + NO_THREADS)
    assert error(talvo, {"operation": "create_expm_action", "handle": handle, "coefficient": [0, -1],
                         "max_degree": 0}) == "invalid options: exponential action controls must be positive: max_degree is 0"
    assert error(talvo, {"operation": "create_expm_action", "handle": handle, "coefficient": [0, -1],
                         "parameters": {"g": [1, 0]}}) == unknown
    # An action no budget finishes is refused when it is prepared.
    hopeless = error(talvo, {"operation": "create_expm_action", "handle": handle, "coefficient": [1e300, 0],
                             "max_substeps": 2**64 - 1})
    assert hopeless.startswith("solver did not converge after 0 iterations") and (
        "substeps at max_degree 55, more work than can be finished: split the coefficient" in hopeless), hopeless
    # The prepared action owns its operator: releasing the model leaves it working.
    ok(talvo, {"operation": "release_model", "handle": handle})
    after = ok(talvo, {"operation": "apply_expm_action", "expm_handle": plan["handle"], "vectors": [cvec(v)],
                       "threads": 3})
    assert np.array_equal(from_cvec(after["vectors"][0]), prepared)
    released = ok(talvo, {"operation": "release_expm_action", "expm_handle": plan["handle"]})
    assert released["handle"] == plan["handle"]
    assert error(talvo, {"operation": "apply_expm_action", "expm_handle": plan["handle"], "vectors": []}) == (
        f"invalid options: exponential-action handle {plan['handle']} is not registered")
    # A failed preparation registers nothing: the next handle follows the last one.
    again = ok(talvo, {"operation": "create_expm_action", "handle": second["handle"], "coefficient": [0, -1]})
    assert int(again["handle"][5:]) == int(plan["handle"][5:]) + 1, (plan, again)
    flip = ok(talvo, {"operation": "apply_expm_action", "expm_handle": again["handle"], "vectors": [[[1, 0]]]})
    assert np.allclose(from_cvec(flip["vectors"][0]), [np.exp(-2j)], atol=1e-14, rtol=0)


def sparse_leaf(n, entries):
    """A matrix leaf of n x n from (row, column, real value) entries."""
    return {"kind": "matrix", "operator": {"shape": [n, n], "entries": [
        {"row": i, "column": j, "value": [float(x), 0.0]} for i, j, x in entries]}}


def tridiagonal(n, s):
    """s T with T_ii = sqrt(i) and T_i,i+1 = T_i+1,i = 1/2."""
    entries = [(i, i, s * math.sqrt(i)) for i in range(n)]
    entries += [(i, i + 1, s / 2) for i in range(n - 1)] + [(i + 1, i, s / 2) for i in range(n - 1)]
    return sparse_leaf(n, entries)


def check_scales(talvo):
    """Operator scales s and vector norms t across the double range: every
    answer is s or t times the unscaled one, never zeros, nulls or a refusal
    of a result that fits."""
    rng = np.random.default_rng(5)
    a = rng.normal(size=(12, 12)) + 1j * rng.normal(size=(12, 12))
    a = (a + a.conj().T) / 2
    x = rng.normal(size=12) + 1j * rng.normal(size=12)
    # exp(c A) v of the unscaled A, from its eigenvectors (sigma_x and the
    # diagonal in closed form).
    for m, c, v in ((np.array([[0.0, 1.0], [1.0, 0.0]]), -10j, np.array([1.0, 0.0])),
                    (a, -1j, x / np.abs(x).max()),
                    (np.diag([1.0, 1.5, 2.0]), -100, np.ones(3) / math.sqrt(3))):
        energies, basis = np.linalg.eigh(m)
        reference = basis @ (np.exp(c * energies) * (basis.conj().T @ v))
        if m.shape[0] == 2:
            assert np.allclose(reference, [math.cos(10), -1j * math.sin(10)], atol=1e-14)
        largest = np.abs(reference).max()
        norms = [t for t in (1e-300, 1e-150, 1.0, 1e155, 1e300) if t * largest > 1e-290]
        for s in (1e-8, 1.0, 1e8, 1e100, 1e200):
            leaf = matrix_leaf(m * s)
            coefficient = [(c / s).real, (c / s).imag]
            batch = [cvec(t * v) for t in norms]
            direct = ok(talvo, {"operation": "expm_operator_expression", "expression": leaf,
                                "coefficient": coefficient, "vectors": batch})["vectors"]
            model = ok(talvo, {"operation": "create_operator_expression_model", "expression": leaf})
            plan = ok(talvo, {"operation": "create_expm_action", "handle": model["handle"],
                              "coefficient": coefficient})
            prepared = ok(talvo, {"operation": "apply_expm_action", "expm_handle": plan["handle"],
                                  "vectors": batch})["vectors"]
            ok(talvo, {"operation": "release_expm_action", "expm_handle": plan["handle"]})
            for t, one, other in zip(norms, direct, prepared):
                for out in (one, other):
                    error_norm = np.abs(from_cvec(out) - t * reference).max()
                    assert error_norm <= 1e-11 * t * largest, (m.shape, s, t, error_norm / (t * largest))

    # Partial solves of s T on the Krylov route with its dense fallback (300
    # states) and without it (3000), and the full spectrum with eigenvectors:
    # s times the unscaled answer, with written residuals that meet the
    # criterion.
    solver = {"eigenpairs": 2, "target": {"kind": "smallest_algebraic"}}
    for n in (300, 3000):
        unit = ok(talvo, {"operation": "eigsh_operator_expression", "expression": tridiagonal(n, 1.0),
                          "solver": solver})
        for s in (1e-8, 1e100, 1e155, 1e200):
            r = ok(talvo, {"operation": "eigsh_operator_expression", "expression": tridiagonal(n, s),
                           "solver": solver})
            assert r["converged"] is True, (n, s, r)
            assert np.allclose(np.array(r["eigenvalues"]) / s, unit["eigenvalues"], rtol=0, atol=1e-9 * n), (n, s)
            for value, residual in zip(r["eigenvalues"], r["residuals"]):
                assert residual is not None and residual <= 1e-10 * max(abs(value), 1.0), (n, s, r)
    truth = np.linalg.eigvalsh(np.diag(np.sqrt(np.arange(300.0))) + np.diag(np.full(299, 0.5), 1) +
                               np.diag(np.full(299, 0.5), -1))
    for s in (1e-8, 1e100, 1e155, 1e200):
        r = ok(talvo, {"operation": "eigh_operator_expression", "expression": tridiagonal(300, s),
                       "eigenvectors": True})
        assert r["converged"] is True
        assert np.allclose(np.array(r["eigenvalues"]) / s, truth, rtol=0, atol=1e-12 * 20), s
        assert all(res is not None and res <= 1e-12 * 20 * s for res in r["residuals"]), (s, max(r["residuals"]))


def check_shifts(talvo):
    """exp(c (A + mu I)) v = exp(c mu) exp(c A) v for shifts mu to 1e13 over
    times to 1000, where |c mu| reaches 1e16: the phase exp(c mu) from its
    exact value (c mu is a double here, reduced exactly by the C library)
    times the unshifted action, on the expression and on a prepared action
    of a model whose identity component carries the shift."""
    sx = np.array([[0.0, 1.0], [1.0, 0.0]])
    sz = np.diag([1.0, -1.0])
    v = np.array([0.6, 0.8])
    for m in (sz, sx):
        energies, basis = np.linalg.eigh(m)
        for mu, t in ((1e8, 100.0), (1e12, 1000.0), (1e13, 1000.0), (-3e14, 10.0)):
            assert float(mu * t) == mu * t
            coefficient = [0.0, -t]
            # The unshifted action, against its closed form within the
            # rounding its substeps carry at |c| ||A|| = t.
            unshifted = from_cvec(ok(talvo, {"operation": "expm_operator_expression", "expression": matrix_leaf(m),
                                             "coefficient": coefficient, "vectors": [cvec(v)]})["vectors"][0])
            exact = basis @ (np.exp(-1j * t * energies) * (basis.T @ v))
            assert np.abs(unshifted - exact).max() <= 1e-7, (t, unshifted, exact)
            phase = complex(math.cos(mu * t), -math.sin(mu * t))
            reference = phase * unshifted
            leaf = matrix_leaf(m + mu * np.eye(2))
            direct = ok(talvo, {"operation": "expm_operator_expression", "expression": leaf,
                                "coefficient": coefficient, "vectors": [cvec(v)]})["vectors"][0]
            model = ok(talvo, {"operation": "create_operator_model", "components": [
                {"name": "a", "operator": matrix_leaf(m)["operator"]},
                {"name": "one", "operator": matrix_leaf(np.eye(2))["operator"]}]})
            plan = ok(talvo, {"operation": "create_expm_action", "handle": model["handle"],
                              "parameters": {"a": [1.0, 0.0], "one": [mu, 0.0]}, "coefficient": coefficient})
            prepared = ok(talvo, {"operation": "apply_expm_action", "expm_handle": plan["handle"],
                                  "vectors": [cvec(v)]})["vectors"][0]
            ok(talvo, {"operation": "release_expm_action", "expm_handle": plan["handle"]})
            ok(talvo, {"operation": "release_model", "handle": model["handle"]})
            for out in (direct, prepared):
                got = from_cvec(out)
                assert np.abs(got - reference).max() <= 1e-12, (mu, t, got, reference)


def check_default_accuracy(talvo):
    """At the default controls the whole action is within 1e-15 |c|
    ||A - mu I||_1 of exp(c A) v, relative to ||exp(c A)|| ||v||, up to
    |c| ||A - mu I||_1 = 1e4: sigma_x against cos and sin, random Hermitian
    matrices against a 40-digit mpmath exponential, real and imaginary c,
    and a shift of 1e12 that keeps the moduli 0.6 and 0.8."""
    import mpmath
    mpmath.mp.dps = 40
    rng = np.random.default_rng(5)

    def exact(a, c, v):
        e = mpmath.expm(mpmath.matrix(a.tolist()) * mpmath.mpc(c.real, c.imag)) * mpmath.matrix(list(v))
        return np.array([complex(e[i]) for i in range(len(v))])

    sx = np.array([[0.0, 1.0], [1.0, 0.0]])
    cases = [(sx, w * -1j, np.array([1.0, 0.0])) for w in (1, 10, 100, 1000, 3000, 10000)]
    for n in (2, 4, 6):
        x = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
        a = (x + x.conj().T) / 2
        width = np.abs(a - np.trace(a).real / n * np.eye(n)).sum(axis=0).max()
        v = rng.normal(size=n) + 1j * rng.normal(size=n)
        cases += [(a, w / width * -1j, v) for w in (10, 1000, 10000)]
        cases += [(a, w / width * sign, v) for w in (10, 100) for sign in (-1, 1)]
    for a, c, v in cases:
        n = len(v)
        w = abs(c) * np.abs(a - np.trace(a).real / n * np.eye(n)).sum(axis=0).max()
        got = from_cvec(ok(talvo, {"operation": "expm_operator_expression", "expression": matrix_leaf(a),
                                   "coefficient": [c.real, c.imag], "vectors": [cvec(v)]})["vectors"][0])
        reference = np.array([math.cos(abs(c)), -1j * math.sin(abs(c))]) if a is sx else exact(a, c, v)
        scale = np.exp((c * np.linalg.eigvalsh(a)).real).max() * np.linalg.norm(v)
        assert np.linalg.norm(got - reference) <= 1e-15 * max(w, 4.0) * scale, (w, c, got, reference)
    shifted = from_cvec(ok(talvo, {"operation": "expm_operator_expression",
                                   "expression": matrix_leaf(np.diag([1e12 + 1, 1e12 - 1])),
                                   "coefficient": [0, -1000], "vectors": [cvec([0.6, 0.8])]})["vectors"][0])
    assert np.abs(np.abs(shifted) - [0.6, 0.8]).max() <= 1e-15 * 1000, shifted


def check_overflowing_products(talvo):
    """A product or a combination that cannot be written as doubles is
    refused naming it; one whose input alone is large is answered."""
    row = matrix_leaf([[1.0, 1.0]])
    text = error(talvo, {"operation": "apply_operator_expression", "expression": row,
                         "vectors": [[[1.7e308, 0.0], [1.7e308, 0.0]]]})
    assert "vector 0: the product overflows at entry 0" in text and "scale the vector down" in text, text
    fits = ok(talvo, {"operation": "apply_operator_expression", "expression": matrix_leaf([[1.0, -1.0]]),
                      "vectors": [[[1.7e308, 0.0], [1.6e308, 0.0]]]})["vectors"][0]
    assert math.isclose(fits[0][0], 1e307, rel_tol=1e-12), fits
    decomposition = ok(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf(np.diag([1.0, 2.0])),
                               "initial": [[1.0, 0.0], [1.0, 0.0]], "krylov_dimension": 2})
    text = error(talvo, {"operation": "lanczos_combine", "lanczos_handle": decomposition["handle"],
                         "coefficients": [[1.7e308, 0.0], [1.7e308, 0.0]]})
    assert "the combination: the product overflows at entry" in text and "scale the coefficients down" in text, text
    combined = ok(talvo, {"operation": "lanczos_combine", "lanczos_handle": decomposition["handle"],
                          "coefficients": [[1e300, 0.0], [0.0, 0.0]]})["vectors"][0]
    assert math.isclose(math.hypot(combined[0][0], combined[1][0]), 1e300, rel_tol=1e-12), combined


if __name__ == "__main__":
    talvo = Talvo(sys.argv[1])
    check_evaluation(talvo)
    check_apply_and_solve(talvo)
    check_exponentials(talvo)
    check_models(talvo)
    check_scales(talvo)
    check_shifts(talvo)
    check_overflowing_products(talvo)
    check_default_accuracy(talvo)

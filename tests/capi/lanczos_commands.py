"""Lanczos decompositions under handles, from the host."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_expressions import cvec, error, from_cvec, matrix_leaf, ok  # noqa: E402
from talvo_host import Talvo, peak_growth  # noqa: E402


def hermitian(rng, n):
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    return (a + a.conj().T) / 2


def check_decomposition(talvo):
    rng = np.random.default_rng(3)
    h = hermitian(rng, 12)
    v = rng.normal(size=12) + 1j * rng.normal(size=12)
    built = ok(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf(h), "initial": cvec(v),
                       "krylov_dimension": 6})
    assert built["kind"] == "lanczos" and built["handle"].startswith("lanczos:")
    assert built["dimension"] == 12 and built["krylov_dimension"] == 6
    assert abs(built["initial_norm"] - np.linalg.norm(v)) < 1e-12
    assert built["eigenvalues"] == sorted(built["eigenvalues"]) and len(built["eigenvectors"]) == 6
    handle = built["handle"]

    basis = ok(talvo, {"operation": "export_lanczos_basis", "lanczos_handle": handle})
    q = np.array([from_cvec(x) for x in basis["vectors"]])
    assert basis["dimension"] == 12 and q.shape == (6, 12)
    assert np.allclose(q.conj() @ q.T, np.eye(6), atol=1e-12)
    assert np.allclose(q[0] * built["initial_norm"], v, atol=1e-12)

    # Ritz pairs: T s_k = theta_k s_k with T = Q A Q^H.
    t = q.conj() @ h @ q.T
    for theta, s in zip(built["eigenvalues"], built["eigenvectors"]):
        assert np.linalg.norm(t @ np.array(s) - theta * np.array(s)) < 1e-10

    coefficients = [1, 0, 2j, 0, 0, -1]
    combined = ok(talvo, {"operation": "lanczos_combine", "lanczos_handle": handle,
                          "coefficients": cvec(coefficients)})
    assert np.allclose(from_cvec(combined["vectors"][0]), np.array(coefficients) @ q, atol=1e-12)
    start = ok(talvo, {"operation": "lanczos_exponential", "lanczos_handle": handle, "coefficient": [0, 0]})
    assert start["dimension"] == 12 and np.allclose(from_cvec(start["vectors"][0]), v, atol=1e-12)

    assert error(talvo, {"operation": "lanczos_combine", "lanczos_handle": handle, "coefficients": []}) == (
        "dimension mismatch: basis and coefficient counts must be equal and nonzero")
    assert error(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf(h), "initial": cvec(v),
                         "krylov_dimension": 0}) == (
        "invalid options: Lanczos dimension and tolerance must be positive: krylov_dimension is 0")
    # The expression is evaluated before the controls are judged.
    bad = {"kind": "scale", "coefficient": [1, 0], "operand": {"kind": "model", "handle": "0"}}
    assert error(talvo, {"operation": "lanczos_operator", "expression": bad, "initial": cvec(v),
                         "krylov_dimension": 0}) == "invalid options: model handle must be positive"
    zero = error(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf(h), "initial": cvec(0 * v),
                         "krylov_dimension": 4})
    assert zero == "invalid options: Lanczos start vector must be nonzero", zero

    # The recursion ends early on a 2 x 2 operator.
    small = ok(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf([[1, 2], [2, -1]]),
                       "initial": [[1, 0], [0.5, 0]], "krylov_dimension": 10})
    assert small["krylov_dimension"] == 2 and len(small["eigenvalues"]) == 2
    assert np.allclose(small["eigenvalues"], [-5 ** 0.5, 5 ** 0.5], atol=1e-12)

    released = ok(talvo, {"operation": "release_lanczos", "lanczos_handle": handle})
    assert released["handle"] == handle
    assert error(talvo, {"operation": "lanczos_exponential", "lanczos_handle": handle,
                         "coefficient": [0, 0]}) == f"invalid options: Lanczos handle {handle} is not registered"


def check_thermal(talvo):
    rng = np.random.default_rng(5)
    n = 10
    h = hermitian(rng, n)
    o = hermitian(rng, n)
    v = rng.normal(size=n) + 1j * rng.normal(size=n)
    built = ok(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf(h), "initial": cvec(v),
                       "krylov_dimension": 5})
    m = built["krylov_dimension"]
    handle = built["handle"]
    # The answer lists Ritz vector k as entry k; the request takes them as columns.
    rows = np.array(built["eigenvectors"]).T.tolist()
    basis = ok(talvo, {"operation": "export_lanczos_basis", "lanczos_handle": handle})["vectors"]
    applied = ok(talvo, {"operation": "apply_operator_expression", "expression": matrix_leaf(o),
                         "vectors": basis})["vectors"]
    q = np.array([from_cvec(x) for x in basis])
    oq = np.array([from_cvec(x) for x in applied])
    betas = [0.0, 0.5, 2.0]
    for method, sources in [("ftlm", [0]), ("ltlm", range(m))]:
        projected = [np.vdot(q[b], oq[a]) for a in sources for b in range(m)]
        request = {"operation": "lanczos_thermal", "lanczos_handle": handle, "method": method,
                   "eigenvalues": built["eigenvalues"], "eigenvectors": rows, "inverse_temperatures": betas,
                   "observables": [{"name": "native", "expression": matrix_leaf(o), "matrix_elements": []},
                                   {"name": "host", "matrix_elements": cvec(projected)}]}
        result = ok(talvo, request)
        assert list(result["values"]) == ["host", "native"] and len(result["identity"]) == 3
        native, host = from_cvec(result["values"]["native"]), from_cvec(result["values"]["host"])
        assert np.all(np.abs(native - host) <= 1e-12 * np.maximum(1, np.abs(host))), (method, result)
    # ftlm at beta = 0: <v|O|v> / <v|v> as the ratio of value and identity.
    ftlm = ok(talvo, dict(request, method="ftlm", observables=[{"name": "o", "expression": matrix_leaf(o)}]))
    ratio = from_cvec(ftlm["values"]["o"])[0] / ftlm["identity"][0]
    assert abs(ratio - np.vdot(v, o @ v) / np.vdot(v, v)) < 1e-10

    base = {"operation": "lanczos_thermal", "method": "ftlm", "eigenvalues": built["eigenvalues"],
            "eigenvectors": rows, "inverse_temperatures": betas}
    pre = [{"name": "p", "matrix_elements": cvec(np.ones(m))}]
    ok(talvo, dict(base, lanczos_handle="not a handle", observables=pre))
    bad_leaf = matrix_leaf([[1, 0], [0, 1]])
    bad_leaf["operator"]["entries"].append({"row": 9, "column": 0, "value": [1, 0]})
    assert error(talvo, dict(base, observables=[{"name": "a", "expression": matrix_leaf(o)},
                                                {"name": "b", "expression": bad_leaf}])) == (
        "invalid coupling: triplet index is out of bounds or its value is non-finite; entry 2 (`row` 9, "
        "`column` 0) lies outside the `shape` 2 x 2: rows run 0 to 1 and columns 0 to 1")
    assert error(talvo, dict(base, observables=[{"name": "a", "expression": matrix_leaf(o)}])) == (
        "invalid options: native thermal observables require a Lanczos handle")
    assert error(talvo, dict(base, eigenvectors=[[1, 0], [0, 1], [0, 0]], eigenvalues=[0, 1, 2],
                             observables=[{"name": "a", "expression": bad_leaf}])) == (
        "dimension mismatch: Lanczos Ritz eigenvectors must be a square row-major matrix")
    assert error(talvo, dict(base, observables=[{"name": "a"}])) == (
        "invalid options: each thermal observable needs exactly one expression or projected matrix")
    # A name given twice is named with both places, before any observable
    # is looked at: the expressions after it are never judged (an
    # unregistered model, a leaf out of bounds), whatever their number, and
    # the text stays short whatever the name.
    unique = "dimension mismatch: thermal observables require unique names: "
    projected = lambda name: {"name": name, "matrix_elements": cvec(np.ones(m))}  # noqa: E731
    native = lambda name: {"name": name, "expression": matrix_leaf(o)}  # noqa: E731
    unbuilt = {"name": "z", "expression": {"kind": "model", "handle": "999999"}}
    long_name = "n" * 100000
    table = [
        (pre + pre, 'observable 1 repeats the name "p" of observable 0'),
        ([native("a"), native("a")], 'observable 1 repeats the name "a" of observable 0'),
        ([projected("a"), native("b"), projected("c"), native("d"), projected("e"), native("c")],
         'observable 5 repeats the name "c" of observable 2'),
        ([native("a"), {"name": "b", "expression": bad_leaf}, native("a")],
         'observable 2 repeats the name "a" of observable 0'),
        ([projected("a"), projected("b")] + [unbuilt] * 100000, 'observable 3 repeats the name "z" of observable 2'),
        ([projected(str(i)) for i in range(50000)] + [unbuilt, native("49999")],
         'observable 50001 repeats the name "49999" of observable 49999'),
    ]
    for observables, text in table:
        answer, _ = peak_growth(lambda: talvo.command(dict(base, lanczos_handle=handle, observables=observables)))
        assert answer == {"status": "error", "error": unique + text}, (len(observables), answer)
    answer = talvo.command(dict(base, lanczos_handle=handle, observables=[projected(long_name)] * 2))
    assert answer["status"] == "error" and answer["error"].startswith(unique + 'observable 1 repeats the name "n')
    assert len(answer["error"]) < 1000 and "(100000 bytes in all)" in answer["error"], answer
    # Names that differ only past the shown part are distinct; shapes and
    # projections are still judged after the names.
    assert ok(talvo, dict(base, lanczos_handle=handle, observables=[projected(long_name + "1"),
                                                                    projected(long_name + "2")]))
    assert error(talvo, dict(base, lanczos_handle=handle, observables=[
        {"name": "a", "expression": matrix_leaf(np.eye(n + 1))}])) == (
        "dimension mismatch: thermal observables require unique names and matching square shapes")


def check_thermal_from_handle(talvo):
    """With a handle the Ritz data may be left out (read from it, the same
    answer as the explicit request), and Ritz data that are not its Ritz
    pairs are refused: the list lanczos_operator answers, passed unchanged,
    with a text that says to transpose it. In a complete Krylov space ftlm
    is the exact <v|e^{-beta H} O|v> / <v|e^{-beta H}|v> of a full
    diagonalisation, whatever common shift the eigenvalues carry."""
    rng = np.random.default_rng(17)
    n = 6
    h = hermitian(rng, n)
    o = hermitian(rng, n)
    v = rng.normal(size=n) + 1j * rng.normal(size=n)
    betas = [0.0, 0.7, 3.0]
    w, u = np.linalg.eigh(h)
    c = u.conj().T @ v
    o_eigen = u.conj().T @ o @ u
    # ftlm: <v|e^{-beta H} O|v>, ltlm: <v|e^{-beta H/2} O e^{-beta H/2}|v>, over <v|e^{-beta H}|v>.
    exact = {method: [np.vdot(np.exp(-b * w * left) * c, o_eigen @ (np.exp(-b * w * (1 - left)) * c)) /
                      np.sum(np.exp(-b * w) * np.abs(c) ** 2) for b in betas]
             for method, left in (("ftlm", 1.0), ("ltlm", 0.5))}
    observables = [{"name": "o", "expression": matrix_leaf(o)}]
    for m in (n, 3):
        built = ok(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf(h), "initial": cvec(v),
                           "krylov_dimension": m})
        handle, theta = built["handle"], np.array(built["eigenvalues"])
        listed = np.array(built["eigenvectors"])  # listed[k]: Ritz vector k
        base = {"operation": "lanczos_thermal", "lanczos_handle": handle, "inverse_temperatures": betas,
                "observables": observables}

        def ratios(answer):
            return from_cvec(answer["values"]["o"]) / np.array(answer["identity"])

        for method in ("ftlm", "ltlm"):
            explicit = ok(talvo, dict(base, method=method, eigenvalues=theta.tolist(),
                                      eigenvectors=listed.T.tolist()))
            assert ok(talvo, dict(base, method=method)) == explicit, method
            assert ok(talvo, dict(base, method=method, eigenvalues=None, eigenvectors=None)) == explicit
            if m == n:
                assert np.allclose(ratios(explicit), exact[method], atol=1e-10), (method, ratios(explicit), exact)
            # Any order, any signs and one common shift of the energies pass.
            order = rng.permutation(m)
            signs = rng.choice([-1.0, 1.0], size=m)
            for shift in (0.0, -theta[0], 100.0):
                moved = ok(talvo, dict(base, method=method, eigenvalues=(theta[order] + shift).tolist(),
                                       eigenvectors=(listed[order] * signs[:, None]).T.tolist()))
                assert np.allclose(ratios(moved), ratios(explicit), atol=1e-10), (method, shift)
            one_given = ok(talvo, dict(base, method=method, eigenvalues=(theta + 1.0).tolist()))
            assert np.allclose(ratios(one_given), ratios(explicit), atol=1e-10)
            one_given = ok(talvo, dict(base, method=method, eigenvectors=listed.T.tolist()))
            assert one_given == explicit

        not_pairs = "invalid options: Lanczos Ritz eigenvalues and eigenvectors are not the Ritz pairs of the " \
                    "handle's tridiagonal matrix"
        swapped = theta.copy()
        swapped[[0, 1]] = swapped[[1, 0]]
        skewed = listed.copy()
        skewed[0] = skewed[0] + 1e-6 * skewed[1]
        cases = [
            # (eigenvalues, eigenvectors as passed, what the refusal goes on with)
            (theta, listed, ", but their transpose is: eigenvectors[i][k] is component i of Ritz vector k, so "
                            "transpose the list of Ritz vectors that lanczos_operator answers, or leave "
                            "eigenvalues and eigenvectors out to read them from the handle"),
            (swapped, listed.T, " (within 1e-8 of its norm, energies up to one common shift): eigenvalue 1 is "),
            (theta, 2 * listed.T, " (within 1e-8 of its norm, energies up to one common shift): Ritz vector 0 "
                                  "has squared norm 4"),
            (theta, skewed.T, " (within 1e-8 of its norm, energies up to one common shift): Ritz vectors 0 and "
                              "1 are not orthogonal"),
            (theta, np.eye(m), " (within 1e-8 of its norm, energies up to one common shift): Ritz vector 0 is "
                               "not an eigenvector of the tridiagonal matrix"),
        ]
        for values, vectors, rest in cases:
            for method in ("ftlm", "ltlm"):
                refused = error(talvo, dict(base, method=method, eigenvalues=values.tolist(),
                                            eigenvectors=vectors.tolist()))
                assert refused.startswith(not_pairs + rest), (m, refused)
                # Pre-projected observables are judged the same.
                projected = dict(base, method=method, eigenvalues=values.tolist(), eigenvectors=vectors.tolist(),
                                 observables=[{"name": "p", "matrix_elements": cvec(np.ones(m * m if
                                                                                     method == "ltlm" else m))}])
                assert error(talvo, projected) == refused
                # Without a handle the data are used as given.
                ok(talvo, {k: x for k, x in projected.items() if k != "lanczos_handle"})
        assert error(talvo, dict(base, method="ftlm", eigenvalues=theta[:-1].tolist())) == (
            "dimension mismatch: Lanczos handle and supplied Ritz eigensystem dimensions differ")
        ok(talvo, {"operation": "release_lanczos", "lanczos_handle": handle})
        assert error(talvo, dict(base, method="ftlm")) == (
            f"invalid options: Lanczos handle {handle} is not registered")
    assert error(talvo, {"operation": "lanczos_thermal", "method": "ftlm", "inverse_temperatures": betas,
                         "observables": [{"name": "p", "matrix_elements": [[1, 0]]}],
                         "eigenvalues": [0.0]}) == (
        "invalid options: lanczos_thermal needs eigenvalues and eigenvectors, or a lanczos_handle to read them "
        "from")


def check_scale(talvo):
    """An exactly Hermitian complex 7 x 7 of scale 1e6 passes the Hermitian
    tests from any start vector, in lanczos_operator and evolve_model; and
    lanczos_thermal answers a spectrum shifted by 700 / beta with the ratio
    of the unshifted one, and refuses a shift by 760 / beta (weights below
    the normal range) naming the inverse temperature."""
    rng = np.random.default_rng(11)
    h = 1e6 * hermitian(rng, 7)
    w, vectors = np.linalg.eigh(h)
    model = ok(talvo, {"operation": "create_operator_model",
                       "static_operator": matrix_leaf(h)["operator"]})["handle"]
    for _ in range(20):
        v = rng.normal(size=7) + 1j * rng.normal(size=7)
        built = ok(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf(h), "initial": cvec(v),
                           "krylov_dimension": 7, "tolerance": 1e-10})
        assert np.allclose(built["eigenvalues"], w, rtol=1e-12, atol=1e-12 * np.abs(w).max()), built
        ok(talvo, {"operation": "release_lanczos", "lanczos_handle": built["handle"]})
        evolved = ok(talvo, {"operation": "evolve_model", "handle": model, "vectors": [cvec(v)],
                             "evolution": {"times": [1e-7, 1e-6], "krylov_dimension": 4}})
        for t, states in zip([1e-7, 1e-6], evolved["states"]):
            expected = vectors @ (np.exp(-1j * t * w) * (vectors.conj().T @ v))
            got = from_cvec(states[0])
            assert np.linalg.norm(got - expected) < 1e-10 * np.linalg.norm(expected), (t, got, expected)
    ok(talvo, {"operation": "release_model", "handle": model})

    n = 6
    theta = np.linspace(0.0, 2.0, n)
    ritz = np.linalg.qr(rng.normal(size=(n, n)))[0]
    o = hermitian(rng, n)
    request = {"operation": "lanczos_thermal", "method": "ftlm", "eigenvectors": ritz.tolist(),
               "inverse_temperatures": [2.0], "observables": [{"name": "o", "matrix_elements": cvec(o[0])}]}
    ratios = []
    for shift in (0.0, 350.0):
        result = ok(talvo, dict(request, eigenvalues=(theta + shift).tolist()))
        ratios.append(from_cvec(result["values"]["o"])[0] / result["identity"][0])
    assert abs(ratios[0] - ratios[1]) < 1e-12 * abs(ratios[0]), ratios
    refused = error(talvo, dict(request, eigenvalues=(theta + 380.0).tolist()))
    assert refused.startswith("invalid options: thermal Lanczos contraction underflowed at inverse temperature 2:"), refused


if __name__ == "__main__":
    talvo = Talvo(sys.argv[1])
    check_decomposition(talvo)
    check_thermal(talvo)
    check_thermal_from_handle(talvo)
    check_scale(talvo)

"""Driven evolution, Lanczos decompositions, thermal sums and exponentials
against references computed here: norms change where the equation changes
them, non-Hermitian operators are refused from any start, answers do not
depend on units, energy origins or start norms, and every refusal names its
cause."""

import ctypes
import json
import os
import re
import sys

import numpy as np
from scipy.integrate import solve_ivp
from scipy.linalg import expm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_expressions import cvec, error, from_cvec, matrix_leaf, ok  # noqa: E402
from talvo_host import DRIVE, Talvo  # noqa: E402

SX = np.array([[0, 1], [1, 0]], dtype=complex)
SZ = np.array([[1, 0], [0, -1]], dtype=complex)
NOT_HERMITIAN = "a Hermitian operator is required"


def norm(v):
    """The 2-norm without underflow or overflow of the squares."""
    largest = np.abs(v).max()
    return largest * np.linalg.norm(v / largest) if largest else 0.0


def operator(m):
    return matrix_leaf(m)["operator"]


def drive_answer(talvo, handle, names, coefficients, start, times, imaginary=False, tolerance=1e-11,
                 substeps=100000):
    def call(user_data, out, n, t):
        for k, c in enumerate(coefficients(t)):
            out[2 * k], out[2 * k + 1] = c.real, c.imag
        return 0
    request = {"handle": handle, "component_names": names, "vectors": [cvec(start)], "initial_time": 0,
               "evolution": {"times": list(times), "imaginary_time": imaginary, "tolerance": tolerance,
                             "max_substeps": substeps}}
    return talvo.raw("talvo_evolve_model_with_drive_json", json.dumps(request).encode(), DRIVE(call), None)[1]


def check_driven(talvo):
    """H(t) = a(t) sx + b(t) sz against DOP853 at rtol 1e-12: real time keeps
    the norm of the exact solution (1 for Hermitian H, anything for complex
    coefficients), imaginary time the initial norm."""
    handle = ok(talvo, {"operation": "create_operator_model", "components": [
        {"name": "x", "operator": operator(SX)}, {"name": "z", "operator": operator(SZ)}]})["handle"]
    cases = [  # (a(t), b(t), start)
        (lambda t: 1.0 + 0.5 * np.cos(t), lambda t: 0.3 * t, [1, 0]),
        (lambda t: 1.0, lambda t: -0.5j, [1, 0]),  # H = sx - 0.5i sz: |psi(1)| = 0.9039
        (lambda t: 0.7 + 0.2j * np.sin(t), lambda t: 1j, [0.6, 0.8j]),  # grows like e^t
        (lambda t: np.cos(3 * t) * (1 - 0.4j), lambda t: 0.5, [1e-200, 2e-200]),
        (lambda t: 0.0, lambda t: -20j * (1 + 0.1 * t), [1, 0]),  # decays to e^-44, answered to 1e-8 of itself
    ]
    times = [0.5, 1.0, 2.0]
    for a, b, start in cases:
        start = np.array(start, dtype=complex)
        for imaginary in (False, True):
            factor = -1.0 if imaginary else -1j

            def rhs(t, y):
                return factor * ((a(t) * SX + b(t) * SZ) @ y)
            scale = norm(start)
            reference = solve_ivp(rhs, (0, 2), start / scale, method="DOP853", rtol=1e-12, atol=1e-30,
                                  t_eval=times).y.T * scale
            answer = drive_answer(talvo, handle, ["x", "z"], lambda t: [complex(a(t)), complex(b(t))],
                                  start, times, imaginary)
            assert answer["status"] == "ok", answer
            for k, states in enumerate(answer["result"]["states"]):
                got = from_cvec(states[0])
                expected = reference[k]
                if imaginary:
                    expected = expected / norm(expected) * scale
                assert norm(got - expected) <= 1e-8 * norm(expected), (
                    imaginary, times[k], got, expected)
    # The example of a non-Hermitian generator: exact norms 0.9039 and 1.3537.
    answer = drive_answer(talvo, handle, ["x", "z"], lambda t: [1.0, -0.5j], np.array([1, 0]), [1.0, 2.0])
    norms = [np.linalg.norm(from_cvec(s[0])) for s in answer["result"]["states"]]
    exact = [np.linalg.norm(expm(-1j * t * (SX - 0.5j * SZ)) @ [1, 0]) for t in (1.0, 2.0)]
    assert np.allclose(norms, exact, rtol=1e-9) and abs(exact[0] - 0.9039) < 1e-4, (norms, exact)

    # Refusals name their cause.
    huge = drive_answer(talvo, handle, ["x", "z"], lambda t: [1e300, 0.0], np.array([1, 0]), [1.0])
    assert huge["error"].startswith("invalid options: the generator's scale 1e+300 at time 0 and the tolerance"), huge
    beyond = drive_answer(talvo, handle, ["x", "z"], lambda t: [1.7e308, 1.7e308], np.array([1, 0]), [1.0])
    assert beyond["error"] == ("invalid options: the generator's scale at time 0 is beyond the double range; "
                               "rescale the coefficients"), beyond
    fine = drive_answer(talvo, handle, ["x", "z"], lambda t: [1.0, 0.3], np.array([1, 0]), [1.0],
                        tolerance=1e-300)
    assert fine["error"].startswith("invalid options: the generator's scale"), fine
    assert "loosen the tolerance" in fine["error"], fine
    shifted = ok(talvo, {"operation": "create_operator_model", "components": [
        {"name": "x", "operator": operator(SX + 1e6 * np.eye(2))}]})["handle"]
    # Its trace shift 1e6 is taken out before it rounds the rest: the
    # normalised state is that of sigma_x alone, to the tolerance.
    precision = drive_answer(talvo, shifted, ["x"], lambda t: [1.0], np.array([1, 0]), [1.0], imaginary=True,
                             tolerance=1e-11, substeps=10000)
    expected = expm(-SX) @ [1, 0]
    got = from_cvec(precision["result"]["states"][0][0])
    assert norm(got - expected / norm(expected)) <= 1e-10, (got, expected)


def check_driven_constant_parts(talvo):
    """Imaginary time of sigma_x + c I, the identity a component (or the
    fixed part) of coefficient c: the normalised state is e^{-tau sigma_x}
    (1, 0) for every real c, and carries the phase e^{-i b tau} of an
    imaginary part b, however large c; entries of 1e300 over tau = 1e-298
    relax as those of 1 over tau = 100."""
    identity = np.eye(2, dtype=complex)
    parts = ok(talvo, {"operation": "create_operator_model", "components": [
        {"name": "x", "operator": operator(SX)}, {"name": "i", "operator": operator(identity)}]})["handle"]

    def reference(tau, phase=0.0):
        v = expm(-tau * SX) @ [1, 0]
        return np.exp(-1j * phase * tau) * v / norm(v)

    cases = [(c, 1.0, 0.0) for c in (0.0, -1.0, 1e15, 1e16, 1e21, 1e25, 1e100, 1e300, 1e308, -1e308)]
    cases += [(complex(1e21, 1.0), 1.0, 1.0), (complex(-1e300, -0.5), 1.0, -0.5)]
    for c, tau, phase in cases:
        for tolerance in (1e-6, 1e-10):
            answer = drive_answer(talvo, parts, ["x", "i"], lambda t, c=c: [1.0, complex(c)], np.array([1, 0]),
                                  [tau], imaginary=True, tolerance=tolerance)
            assert answer["status"] == "ok", (c, answer)
            got = from_cvec(answer["result"]["states"][0][0])
            assert norm(got - reference(tau, phase)) <= tolerance, (c, tolerance, got, reference(tau, phase))
    for s in (1.0, 1e200, 1e300, 1e307):
        answer = drive_answer(talvo, parts, ["x", "i"], lambda t, s=s: [s, s], np.array([1, 0]), [100.0 / s],
                              imaginary=True, tolerance=1e-8)
        assert answer["status"] == "ok", (s, answer)
        got = from_cvec(answer["result"]["states"][0][0])
        assert norm(got - reference(100.0)) <= 1e-8, (s, got)
    # A generator with no shift to take out, 1e8 [[1, 1], [1, -1]] over
    # tau = 1e-3: where the steps run out the budget is named, and the budget
    # named answers the ground state.
    stiff = ok(talvo, {"operation": "create_operator_model", "components": [
        {"name": "h", "operator": operator(1e8 * np.array([[1, 1], [1, -1]]))}]})["handle"]
    # e^{-tau H} (1, 0) is the ground state to e^{-2.8e5}: the lower
    # eigenvector, with the sign of its overlap with (1, 0).
    _, vectors = np.linalg.eigh(np.array([[1.0, 1.0], [1.0, -1.0]]))
    expected = vectors[:, 0] * np.sign(vectors[0, 0])
    for tolerance in (1e-6, 1e-8, 1e-10):
        substeps = 2000
        for _ in range(3):
            answer = drive_answer(talvo, stiff, ["h"], lambda t: [1.0], np.array([1, 0]), [1e-3], imaginary=True,
                                  tolerance=tolerance, substeps=substeps)
            if answer["status"] == "ok":
                break
            advised = re.search(r"raise max_substeps \(now (\d+),[^)]*\) to at least (\d+) ", answer["error"])
            assert advised and int(advised[1]) == substeps, answer
            substeps = int(advised[2])
        got = from_cvec(answer["result"]["states"][0][0])
        assert norm(got - expected) <= 10 * tolerance, (tolerance, got, expected)
    ok(talvo, {"operation": "release_model", "handle": stiff})
    # The fixed part's trace shift as well.
    for c in (1e6, 1e21, -1e300):
        fixed = ok(talvo, {"operation": "create_operator_model", "static_operator": operator(c * identity),
                           "components": [{"name": "x", "operator": operator(SX)}]})["handle"]
        answer = drive_answer(talvo, fixed, ["x"], lambda t: [1.0], np.array([1, 0]), [1.0], imaginary=True,
                              tolerance=1e-10)
        got = from_cvec(answer["result"]["states"][0][0])
        assert norm(got - reference(1.0)) <= 1e-10, (c, got)
        ok(talvo, {"operation": "release_model", "handle": fixed})


FLOOR_ADVICE = re.compile(r"ask for a tolerance of (\S+) or more(?:; so changed, raise max_substeps \(now (\d+)\) to "
                          r"at least (\d+))?$")


def check_driven_floor_advice(talvo):
    """Real-time drives whose tolerance lies below the rounding floor of
    their path: the tolerance advised, with the budget it needs where the
    present one falls short, answers as given, within that tolerance of the
    exact state (sigma_x) or of DOP853 at rtol 1e-12 (a drive of sigma_x
    and sigma_z)."""
    handle = ok(talvo, {"operation": "create_operator_model", "components": [
        {"name": "x", "operator": operator(SX)}, {"name": "z", "operator": operator(SZ)}]})["handle"]
    cases = [  # (a(t), b(t), times)
        (lambda t: 1.0, lambda t: 0.0, [10.0]),
        (lambda t: 1.0, lambda t: 0.0, [100.0]),
        (lambda t: 1.0, lambda t: 0.0, [250.0, 1000.0]),
        (lambda t: 1.0 + 0.5 * np.cos(t), lambda t: 0.3, [50.0, 100.0]),
    ]
    for a, b, times in cases:
        def coefficients(t, a=a, b=b):
            return [complex(a(t)), complex(b(t))]
        refused = drive_answer(talvo, handle, ["x", "z"], coefficients, np.array([1, 0]), times, tolerance=1e-14,
                               substeps=10000)
        advice = FLOOR_ADVICE.search(refused.get("error", ""))
        assert advice, refused
        tolerance = float(advice[1])
        substeps = 10000
        if advice[2] is not None:
            assert int(advice[2]) == 10000 and int(advice[3]) > 10000, refused
            substeps = int(advice[3])
        answer = drive_answer(talvo, handle, ["x", "z"], coefficients, np.array([1, 0]), times, tolerance=tolerance,
                              substeps=substeps)
        assert answer["status"] == "ok", (times, tolerance, substeps, answer)
        reference = solve_ivp(lambda t, y: -1j * ((a(t) * SX + b(t) * SZ) @ y), (0, times[-1]),
                              np.array([1, 0], dtype=complex), method="DOP853", rtol=1e-13, atol=1e-16,
                              t_eval=times).y.T
        for k, states in enumerate(answer["result"]["states"]):
            got = from_cvec(states[0])
            # DOP853's own error over the longest path is below 1e-9.
            assert norm(got - reference[k]) <= tolerance + 1e-9, (times[k], got, reference[k])


def lanczos(talvo, m, start, dimension=None, tolerance=None):
    request = {"operation": "lanczos_operator", "expression": matrix_leaf(m), "initial": cvec(start),
               "krylov_dimension": dimension or len(start)}
    if tolerance is not None:
        request["tolerance"] = tolerance
    return talvo.command(request)


def check_lanczos_hermiticity(talvo):
    """Symmetric and Hermitian operators pass from real, complex and
    eigenvector starts with the exact spectrum; non-symmetric and
    non-Hermitian ones are refused from every start."""
    rng = np.random.default_rng(7)
    g = rng.normal(size=(5, 5)) + 1j * rng.normal(size=(5, 5))
    skewed = np.array([[1, 2, 0], [0, -1, 1], [0.5, 0, 0.3]])
    operators = [
        ("symmetric", (g.real + g.real.T) / 2, True),
        ("hermitian", (g + g.conj().T) / 2, True),
        ("non-symmetric", skewed, False),
        ("non-symmetric 5", g.real, False),
        ("non-hermitian", g, False),
        ("complex symmetric", (g + g.T) / 2, False),
        ("nearly hermitian", (g + g.conj().T) / 2 + 1e-6 * np.triu(g.real, 1), False),
    ]
    for name, m, accepted in operators:
        n = m.shape[0]
        w, vectors = np.linalg.eig(m)
        starts = [rng.normal(size=n), rng.normal(size=n) + 1j * rng.normal(size=n), [1, 0.7, -0.4] + [0] * (n - 3),
                  vectors[:, np.argmin(w.real)]]
        for start in starts:
            answer = lanczos(talvo, m, np.array(start, dtype=complex))
            if accepted:
                assert answer["status"] == "ok", (name, answer)
                result = answer["result"]
                if result["krylov_dimension"] == n:
                    assert np.allclose(result["eigenvalues"], np.linalg.eigvalsh(m), atol=1e-12), name
            else:
                assert answer["status"] == "error" and answer["error"] == NOT_HERMITIAN, (name, start, answer)


def check_lanczos_scale(talvo):
    """s H for s from 1e-10 to 1e8 and start norms 1e-200 .. 1e200 give the
    same Krylov dimension, Ritz values s theta and exponential answers."""
    rng = np.random.default_rng(9)
    a = rng.normal(size=(6, 6))
    h = (a + a.T) / 2
    cases = [(np.diag([0.0, 1.0]), np.array([1, 1e-6], dtype=complex)),
             (h, rng.normal(size=6) + 1j * rng.normal(size=6))]
    for m, v in cases:
        reference = None
        for s in (1e-10, 1e-3, 1.0, 1e4, 1e8):
            for norm in (1e-200, 1.0, 1e200):
                start = v / np.linalg.norm(v) * norm
                result = ok(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf(s * m),
                                    "initial": cvec(start), "krylov_dimension": len(v)})
                assert abs(result["initial_norm"] / norm - 1) < 1e-14, result
                shape = (result["krylov_dimension"], np.array(result["eigenvalues"]) / s)
                if reference is None:
                    reference = shape
                    assert shape[0] == len(v), result
                assert shape[0] == reference[0] and np.allclose(shape[1], reference[1], atol=1e-12), (s, norm)
                c = -3j / s
                got = from_cvec(ok(talvo, {"operation": "lanczos_exponential", "lanczos_handle": result["handle"],
                                           "coefficient": [c.real, c.imag]})["vectors"][0])
                expected = expm(c * s * m) @ start
                assert np.linalg.norm((got - expected) / norm) <= 1e-11, (s, norm, got, expected)
                ok(talvo, {"operation": "release_lanczos", "lanczos_handle": result["handle"]})
    # Entries of 1e160 give images whose squared norm overflows: their norms
    # are formed at order one and the run answers the eigenvalues; an image
    # whose norm itself is beyond the doubles is refused, never a one-step
    # run answered ok.
    m = np.array([[1, 0.5], [0.5, -1]])
    huge = lanczos(talvo, 1e160 * m, np.array([1, 0.3], dtype=complex))
    assert huge["status"] == "ok" and huge["result"]["krylov_dimension"] == 2, huge
    assert np.allclose(np.array(huge["result"]["eigenvalues"]) / 1e160, np.linalg.eigvalsh(m), rtol=0,
                       atol=1e-14), huge
    beyond = lanczos(talvo, 1e308 * np.ones((2, 2)), np.array([1, 1], dtype=complex))
    assert beyond["error"] == ("invalid options: Lanczos image overflowed: the norm of A q is beyond the double "
                               "range; rescale the operator"), beyond


def thermal(talvo, method, theta, ritz, matrix, betas):
    return talvo.command({"operation": "lanczos_thermal", "method": method, "eigenvalues": list(theta),
                          "eigenvectors": ritz.tolist(), "inverse_temperatures": betas,
                          "observables": [{"name": "o", "matrix_elements": cvec(matrix)}]})


def check_thermal(talvo):
    """values / identity under E -> E + c and O -> 1e-12 O is the exact
    Krylov ratio wherever answered, and refused (naming the cause) beyond."""
    rng = np.random.default_rng(13)
    n = 6
    a = rng.normal(size=(n, n))
    h = (a + a.T) / 2
    b = rng.normal(size=(n, n))
    o = 1e-12 * (b + b.T) / 2
    theta, ritz = np.linalg.eigh(h)  # full Krylov space with q_a = e_a
    beta = 1.0
    for method in ("ftlm", "ltlm"):
        weights = np.exp(-beta * (theta - theta.min()))
        if method == "ftlm":
            matrix = o[:, 0]
            exact = (ritz[0] * weights) @ ritz.T @ matrix / (weights @ ritz[0] ** 2)
        else:
            matrix = o.T.reshape(-1)
            u = np.exp(-beta * (theta - theta.min()) / 2) * ritz[0]
            exact = u @ (ritz.T @ o @ ritz) @ u / (u @ u)
        answered = 0
        for shift in (-700.0, -300.0, 0.0, 300.0, 650.0, 700.0, 705.0, 708.0, 711.0, 740.0, 800.0):
            answer = thermal(talvo, method, theta + shift, ritz, matrix, [beta])
            if answer["status"] == "ok":
                result = answer["result"]
                ratio = from_cvec(result["values"]["o"])[0] / result["identity"][0]
                assert abs(ratio - exact) <= 1e-12 * abs(exact), (method, shift, ratio, exact)
                answered += 1
            else:
                assert answer["error"].startswith(
                    "invalid options: thermal Lanczos contraction underflowed at inverse temperature 1: "), answer
                assert shift >= 700.0, (method, shift, answer)
        assert answered >= 5, method

    # ltlm keeps the cross terms of the states it keeps: H = diag(0, 1),
    # v = (1, 1)/sqrt 2, O = sx, full Krylov space:
    # <v|e^{-bH/2} O e^{-bH/2}|v> / <v|e^{-bH}|v> = 2 e^{-b/2} / (1 + e^{-b}).
    for beta, expected in [(36, 3.05e-8), (37, 1.85e-8), (60, 1.87e-13), (10, None)]:
        exact = 2 * np.exp(-beta / 2) / (1 + np.exp(-beta))
        # Ritz data in the Lanczos basis q_0 = v, q_1: T = Q^T H Q.
        q = np.array([[1, 1], [1, -1]]).T / np.sqrt(2)
        t = q.T @ np.diag([0.0, 1.0]) @ q
        theta, rotated = np.linalg.eigh(t)
        projected = (q.T @ SX.real @ q).T.reshape(-1)
        answer = thermal(talvo, "ltlm", theta, rotated, projected, [beta])
        result = answer["result"]
        ratio = from_cvec(result["values"]["o"])[0] / result["identity"][0]
        assert abs(ratio - exact) <= 1e-12 * exact, (beta, ratio, exact)
        if expected:
            assert abs(ratio / expected - 1) < 0.01, (beta, ratio)

    zero = thermal(talvo, "ltlm", [0.0, 1.0], np.array([[0.0, 0.0], [1.0, 1.0]]), np.ones(4), [1.0])
    assert zero["error"] == ("invalid options: thermal Lanczos contraction has no weight: every Ritz vector is "
                             "orthogonal to the start vector"), zero


def check_exponentials(talvo):
    """Results near the bottom of the double range answer the subnormal
    values; results wholly below it are refused, as overflow is."""
    d = np.diag([1.0, 1.5, 2.0])
    v = np.ones(3) / np.sqrt(3)
    built = ok(talvo, {"operation": "lanczos_operator", "expression": matrix_leaf(d), "initial": cvec(v),
                       "krylov_dimension": 3})
    # e^-744.5 / sqrt 3 is 0.54 of the smallest subnormal, e^-745 / sqrt 3 0.33.
    for c, expected in [(-700.0, np.exp(-700 * np.diag(d)) / np.sqrt(3)), (-744.5, [5e-324, 0, 0])]:
        for request in ({"operation": "expm_operator_expression", "expression": matrix_leaf(d),
                         "coefficient": [c, 0], "vectors": [cvec(v)]},
                        {"operation": "lanczos_exponential", "lanczos_handle": built["handle"],
                         "coefficient": [c, 0]}):
            got = from_cvec(ok(talvo, request)["vectors"][0]).real
            assert np.linalg.norm(got - expected) <= 1e-12 * np.linalg.norm(expected) + 5e-324, (request, got)
    refused = [
        ({"operation": "expm_operator_expression", "expression": matrix_leaf(d), "coefficient": [-745, 0],
          "vectors": [cvec(v)]},
         "unsupported backend: exponential action underflowed: every entry of the result is below the smallest "
         "double"),
        ({"operation": "lanczos_exponential", "lanczos_handle": built["handle"], "coefficient": [-800, 0]},
         "invalid options: Lanczos exponential underflowed: every entry of exp(c A) v is below the smallest "
         "double"),
        ({"operation": "lanczos_exponential", "lanczos_handle": built["handle"], "coefficient": [800, 0]},
         "invalid options: Lanczos exponential overflowed"),
    ]
    for request, text in refused:
        assert error(talvo, request) == text, request

    unitary = 1.1 * expm(-1j * np.array([[0.3, 0.2], [0.2, -0.1]]))
    assert error(talvo, {"operation": "analyze_floquet_unitary", "period": 1, "unitary": operator(unitary)}
                 ).startswith("invalid options: the Floquet propagator is not unitary: an eigenvalue of modulus 1.1")


def check_evolution_refusal_scale(talvo):
    """An operator whose scale overflows the recurrence's squares is evolved
    as H / 2^e; the refusal of a path too long for its phases quotes the
    operator's scale and the scaled one, the same text for every multiple
    of the state."""
    m = np.array([[1.0, 0.5], [0.5, -1.0]])
    for s, t in ((1e160, 1e-147), (1e300, 1e-290)):
        model = ok(talvo, {"operation": "create_operator_model", "static_operator": operator(s * m)})["handle"]
        texts = set()
        for norm in (1.0, 1.5, 1e-3, 1e-200, 1e200):
            texts.add(error(talvo, {"operation": "evolve_model", "handle": model,
                                    "vectors": [cvec(norm * np.array([1.0, 0.3]))],
                                    "evolution": {"times": [t], "tolerance": 1e-12}}))
        assert len(texts) == 1, texts
        text = texts.pop()
        assert f"(the operator's scale, about 1.2e+{round(np.log10(s))}," in text, text
        ok(talvo, {"operation": "release_model", "handle": model})


if __name__ == "__main__":
    talvo = Talvo(sys.argv[1])
    check_evolution_refusal_scale(talvo)
    check_driven(talvo)
    check_driven_constant_parts(talvo)
    check_driven_floor_advice(talvo)
    check_lanczos_hermiticity(talvo)
    check_lanczos_scale(talvo)
    check_thermal(talvo)
    check_exponentials(talvo)

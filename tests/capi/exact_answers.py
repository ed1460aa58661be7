"""Answers that neither rounding nor overflow decides, from the host against
references computed here.

- Large terms that cancel exactly leave the small entry beside them in
  every storage format, in the one-shot spectrum, and in products walked on
  the fly: identities of +-c on two sites with a zz coupling (c from 6e13 to
  1e300, powers of two and decimals), and a uniform field that vanishes at
  Sz = 0 beside a small exchange, in both term orders; while rounded
  couplings that cancel only to their rounding (1000.1 + 2000.2 - 3000.3)
  leave nothing, and a pair of mirror entries that differ stays refused as
  not Hermitian beside any exact cancellation.
- The Floquet analyses answer s H over t / s with s times the quasienergies
  and s H as the effective Hamiltonian, at every scale, from explicit
  matrices and scaled expressions alike, and keep the entries of a unitary
  near the identity: durations and periods from 1e-300 to 1e300 against the
  analytic 2 x 2 answer, or a refusal where rounding would decide it.
- measure_model's fluctuation of H + cI equals that of H for shifts c up to
  1e15, for states and densities; a complex Hermitian operator answers
  a state's expectation and fluctuation as real numbers.
- A large constant c I changes nothing but the constant: measure_model's
  fluctuation of 2 x 2 and random operators plus c I (c up to 1e300,
  fixed or carried by components),
  the diagonal ensemble's value and fluctuations of O + c I, a trace whose
  diagonal cancels or sums past the double range, and the exponential of
  diag(1e308, 1e308), all against exact references of the given entries;
  and evolve_model of H + cI answers e^{-ict} times H's evolution at a
  tolerance far below the constant's own rounding.
- Vectors from 1e-300 to 1e308 give measure_model and apply_model answers
  equal to the scaled reference, or a refusal naming the overflow; the
  diagonal ensemble's variance likewise at eigenvalue scales up to 1e200.
"""

import itertools
import math
import os
import sys
from fractions import Fraction

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_expressions import cvec, dense_of, error, from_cvec, matrix_leaf, ok  # noqa: E402
from talvo_host import Talvo  # noqa: E402

FORMATS = ["dense", "csc", "csr", "dia", "matrix_free"]


def terms(spec):
    return [{"product": {"local": list(local)},
             "couplings": [{"coefficient": [float(c), 0.0], "sites": list(s)} for c, s in couplings]}
            for local, couplings in spec]


def matrix(m):
    m = np.asarray(m, dtype=complex)
    return {"shape": list(m.shape),
            "entries": [{"row": i, "column": j, "value": [m[i, j].real, m[i, j].imag]}
                        for i in range(m.shape[0]) for j in range(m.shape[1]) if m[i, j] != 0]}


def dense(result):
    out = np.zeros(result["shape"], dtype=complex)
    for e in result["entries"]:
        out[e["row"], e["column"]] += complex(*e["value"])
    return out


def exchange(j, bonds):
    return [(["z", "z"], [(j, b) for b in bonds]), (["raising", "lowering"], [(j / 2, b) for b in bonds]),
            (["lowering", "raising"], [(j / 2, b) for b in bonds])]


def field(h, sites):
    return [(["z"], [(h, [i]) for i in range(sites)])]


def check_exact_cancellations(talvo):
    # (basis, terms, reference matrix, the field's scale): the large parts
    # cancel exactly on every diagonal entry, the small ones stay.
    spin2 = {"kind": "spin", "sites": 2}
    dimer = {"kind": "spin", "sites": 2, "up": 1}
    cases = []
    for c in (1e14, 6e13, 1e15, 1e16, 2.0 ** 98, 2.0 ** 100, 2.0 ** 120, 1e200, 1e300):
        spec = [(["identity"], [(c, [0])]), (["identity"], [(-c, [1])]), (["z", "z"], [(1.0, [0, 1])])]
        cases.append((spin2, spec, np.diag([0.25, -0.25, -0.25, 0.25]), c))
    # A rounded coupling beside rounded parts that cancel exactly, before it
    # or after it, and a ring's rounded exchange beside a uniform field.
    for c in (1e20, 1e300):
        for g in (0.7, 0.1):
            pair = [(["identity"], [(c, [0])]), (["identity"], [(-c, [1])])]
            zz = [(["z", "z"], [(g, [0, 1])])]
            for spec in (pair + zz, zz + pair):
                cases.append((spin2, spec, g * np.diag([0.25, -0.25, -0.25, 0.25]), c))
    ring = {"kind": "spin", "sites": 4, "up": 2}
    ring_zz = [(["z", "z"], [(0.1, [i, (i + 1) % 4]) for i in range(4)])]
    ring_reference = 0.1 * np.diag([0.0, -1.0, 0.0, 0.0, -1.0, 0.0])
    for h in (1e30, 1e300):
        for spec in (field(h, 4) + ring_zz, ring_zz + field(h, 4)):
            cases.append((ring, spec, ring_reference, h))
    # A pair that cancels exactly, a rounded part that does not and an exact
    # one on one diagonal.
    for c in (1e20, 1e300):
        spec = [(["identity"], [(c, [0]), (0.1, [0])]), (["z", "z"], [(1.0, [0, 1])]), (["identity"], [(-c, [1])])]
        cases.append((spin2, spec, np.diag([0.35, -0.15, -0.15, 0.35]), c))
    # Rounded couplings that cancel to their rounding (4.5e-13 here) give 0.
    spec = [(["identity"], [(1000.1, [0]), (2000.2, [1]), (-3000.3, [0])])]
    cases.append((spin2, spec, np.zeros((4, 4)), 3000.3))
    for h, j in ((1e8, 1e-7), (1e16, 1.0), (2.0 ** 100, 1.0), (1e200, 0.5), (1e300, 1.0)):
        reference = j * np.array([[-0.25, 0.5], [0.5, -0.25]])
        for order in (field(h, 2) + exchange(j, [[0, 1]]), exchange(j, [[0, 1]]) + field(h, 2)):
            cases.append((dimer, order, reference, h))
    for basis, spec, reference, scale in cases:
        want = np.linalg.eigvalsh(reference)
        for fmt in FORMATS:
            built = dense(ok(talvo, {"operation": "materialize", "basis": basis, "terms": terms(spec),
                                     "format": fmt}))
            assert np.abs(built - reference).max() <= 1e-12 * np.abs(reference).max(), (scale, fmt, built)
        solved = ok(talvo, {"operation": "eigh", "basis": basis, "terms": terms(spec)})
        assert np.allclose(solved["eigenvalues"], want, rtol=1e-9, atol=0), (scale, solved["eigenvalues"], want)
        model = ok(talvo, {"operation": "create_model", "basis": basis, "terms": terms(spec)})["handle"]
        got = ok(talvo, {"operation": "eigh_model", "handle": model})["eigenvalues"]
        assert np.allclose(got, want, rtol=1e-9, atol=0), (scale, got, want)
        ok(talvo, {"operation": "release_model", "handle": model})

    # On a momentum sector, whose phases round, a uniform field that cancels
    # exactly at half filling leaves the rounded exchange's spectrum.
    ring6 = {"kind": "spin", "sites": 6, "up": 3, "momentum": 1}
    bonds6 = [[i, (i + 1) % 6] for i in range(6)]
    bare = ok(talvo, {"operation": "eigh", "basis": ring6, "terms": terms(exchange(0.1, bonds6))})["eigenvalues"]
    for h in (1e20, 1e300):
        for spec in (field(h, 6) + exchange(0.1, bonds6), exchange(0.1, bonds6) + field(h, 6)):
            got = ok(talvo, {"operation": "eigh", "basis": ring6, "terms": terms(spec)})["eigenvalues"]
            assert np.allclose(got, bare, rtol=1e-12, atol=1e-15), (h, got, bare)

    # Mirror entries 1 and 2 are no Hermitian pair, beside an exact
    # cancellation of any size.
    for c in (1.0, 2.0 ** 100, 1e300):
        spec = [(["identity"], [(c, [0])]), (["identity"], [(-c, [1])]), (["raising", "lowering"], [(1.0, [0, 1])]),
                (["lowering", "raising"], [(2.0, [0, 1])])]
        answer = talvo.command({"operation": "materialize", "basis": spin2, "terms": terms(spec)})
        assert answer["status"] == "error" and "Hermitian" in answer["error"], (c, answer)

    # Past 2048 states a model's products walk the terms on the fly: a
    # Heisenberg ring of 14 sites at Sz = 0 in a uniform field of 1e16 (zero
    # there, exactly) acts as the ring alone. The reference is built from
    # the basis's states (the ring is symmetric under reflection and spin
    # flip, so neither the site order nor the bit of an up spin matters).
    sites, h, j = 14, 1e16, 1.0
    basis = {"kind": "spin", "sites": sites, "up": sites // 2}
    states = [int(s) for s in ok(talvo, {"operation": "describe_basis", "basis": basis})["states"]]
    index = {s: k for k, s in enumerate(states)}
    bonds = [[i, (i + 1) % sites] for i in range(sites)]
    rng = np.random.default_rng(3)
    x = rng.normal(size=len(states))
    want = np.zeros(len(states))
    for k, s in enumerate(states):
        for a, b in bonds:
            same = ((s >> a) & 1) == ((s >> b) & 1)
            want[k] += j * (0.25 if same else -0.25) * x[k]
            if not same:
                want[index[s ^ (1 << a) ^ (1 << b)]] += j / 2 * x[k]
    for spec in (field(h, sites) + exchange(j, bonds), exchange(j, bonds) + field(h, sites)):
        model = ok(talvo, {"operation": "create_model", "basis": basis, "terms": terms(spec)})["handle"]
        got = from_cvec(ok(talvo, {"operation": "apply_model", "handle": model, "vectors": [cvec(x)]})["vectors"][0])
        assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max(), np.abs(got - want).max()
        ok(talvo, {"operation": "release_model", "handle": model})


H2 = np.array([[1.0, 0.5], [0.5, -1.0]])
ROOT = np.sqrt(1.25)


def wrapped(phase):
    """The phase folded into (-pi, pi]."""
    return math.atan2(math.sin(phase), math.cos(phase))


def check_floquet_scales(talvo):
    # One step s H over t: quasienergies +-sqrt(5/4) s folded into the zone
    # of the period t, H_F = (folded phase / t) H / sqrt(5/4). Given as an
    # explicit matrix s H and as the expression s x H; the answer's unitary
    # and H_F keep their entries in csc whatever their size. Phases past
    # about 1.1e7 rad are refused, not answered.
    rounding = "invalid options: Floquet quasienergies would be decided by rounding: "
    for s, t in ((1.0, 1e-300), (1.0, 1e-200), (1.0, 1e-100), (1.0, 1e-20), (1.0, 1e-8), (1.0, 1.0), (1.0, 1e6),
                 (1.0, 1e16), (1e-16, 1e16), (2.0 ** -60, 2.0 ** 60), (1e-20, 1e20), (1e-300, 1e300),
                 (1e-300, 1e-8), (1e100, 1e-100), (1e-16, 1e22)):
        phase = ROOT * s * t
        steps = [[{"expression": matrix_leaf(s * H2), "duration": t}],
                 [{"expression": {"kind": "scale", "coefficient": [s, 0.0], "operand": matrix_leaf(H2)},
                   "duration": t}]]
        for step in steps:
            answer = talvo.command({"operation": "analyze_floquet", "steps": step, "format": "csc"})
            if 4 * 2.0 ** -52 * phase > 1e-8:
                assert answer["status"] == "error" and answer["error"].startswith(rounding), (s, t, answer)
                continue
            assert answer["status"] == "ok", (s, t, answer)
            got = answer["result"]
            folded = wrapped(phase)
            want = sorted([-folded / t, folded / t])
            # Within 1e-8 min(1, phase) rad, and the last digits where the
            # rounding of the phases allows them (4 2^-52 per radian).
            tolerance = max(1e-8 * min(1.0, phase), 64 * 2.0 ** -52 * phase) / t
            assert np.allclose(got["quasienergies"], want, rtol=0, atol=tolerance), (s, t, got["quasienergies"], want)
            if phase < 1.0:
                assert np.allclose(got["quasienergies"], [-ROOT * s, ROOT * s], rtol=1e-12, atol=0), (s, t)
            effective = got["effective_hamiltonian"]
            assert len(effective["entries"]) == 4, (s, t, effective)
            reference = (folded / t) * H2 / ROOT
            assert np.abs(dense_of(effective) - reference).max() <= 2 * tolerance, (s, t, effective)
            assert len(got["unitary"]["entries"]) == 4, (s, t, got["unitary"])

    # A given unitary exp(-i H t) = cos(x) - i sin(x) H / sqrt(5/4), x =
    # sqrt(5/4) t, read over the period t: its eigenphases -+x folded give
    # the quasienergies, H_F = (folded x / t) H / sqrt(5/4); none of its
    # entries is left out, however near the identity it lies.
    for t in (1e-300, 1e-200, 1e-100, 1e-20, 1e-8, 1.0, 1e6, 1e16):
        x = ROOT * t
        u = math.cos(x) * np.eye(2) - 1j * math.sin(x) * H2 / ROOT
        got = ok(talvo, {"operation": "analyze_floquet_unitary", "unitary": matrix(u), "period": t})
        folded = wrapped(x)
        tolerance = max(1e-12 * abs(folded), 8 * 2.0 ** -52) / t
        assert np.allclose(got["quasienergies"], sorted([-folded / t, folded / t]), rtol=0, atol=tolerance), (
            t, got["quasienergies"])
        effective = got["effective_hamiltonian"]
        assert len(effective["entries"]) == 4, (t, effective)
        assert np.abs(dense_of(effective) - (folded / t) * H2 / ROOT).max() <= 2 * tolerance, (t, effective)
        assert len(got["unitary"]["entries"]) == 4 and np.abs(dense_of(got["unitary"]) - u).max() == 0, (t, got)


def operator_model(h):
    return ok(talvo_instance, {"operation": "create_operator_model", "static_operator": matrix(h)})["handle"]


def measure(talvo, handle, kind, sample):
    return talvo.command({"operation": "measure_model", "handle": handle, "measurement": kind,
                          "samples": [sample]})


def check_fluctuation_shifts(talvo):
    # diag(c +- 1) in the uniform state: every product is exact, and so is
    # the answer 1 at every shift. A random H with entries in eighths and
    # states of entries +-1/4: H + cI holds its entries exactly for every c
    # below, so its fluctuation is that of H, within the rounding of the
    # products (H + cI - mu) x with mu taken into the diagonal first, about
    # n 2^-52 |H| times the spread, whatever the shift.
    rng = np.random.default_rng(11)
    a = rng.integers(-16, 17, size=(16, 16)) / 8.0
    a = (a + a.T) / 2
    v = rng.choice([-0.25, 0.25], size=16)
    u = rng.choice([-0.25, 0.25], size=16)
    cases = [
        (np.diag([1.0, -1.0, 1.0, -1.0]), [np.full(4, 0.5)], [1.0], True),
        (a, [v], [1.0], False),
        (a, [v, u], [0.5, 0.5], False),
    ]
    for h, states, weights, exact in cases:
        n = h.shape[0]
        rho = sum(w * np.outer(s, s) for w, s in zip(weights, states))
        mean = np.trace(rho @ h)
        truth = np.trace(rho @ (h - mean * np.eye(n)) @ (h - mean * np.eye(n))).real
        for c in (0.0, 1e4, 1e8, 1e12, 1e15):
            handle = operator_model(h + c * np.eye(n))
            samples = [{"kind": "density", "values": cvec(rho.reshape(-1))}]
            if len(states) == 1:
                samples.append({"kind": "pure", "values": cvec(states[0])})
            for sample in samples:
                answer = measure(talvo, handle, "quantum_fluctuation", sample)
                assert answer["status"] == "ok", answer
                got = complex(*answer["result"]["values"][0])
                scale = np.abs(h).sum(axis=0).max()
                tolerance = 0.0 if exact else 1e-12 * truth + n * 2.0 ** -52 * scale * np.sqrt(truth)
                assert abs(got - truth) <= tolerance, (n, c, sample["kind"], got, truth)
            ok(talvo, {"operation": "release_model", "handle": handle})


def check_hermitian_answers_real(talvo):
    # A complex Hermitian operator (plus a constant) measured on a complex
    # state: the expectation and the fluctuation are real numbers, so their
    # imaginary part is exactly 0 and their real part that of the
    # reference. A non-Hermitian operator keeps its complex answers.
    rng = np.random.default_rng(7)
    n = 6
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    h = a + a.conj().T
    v = rng.normal(size=n) + 1j * rng.normal(size=n)
    norm = np.vdot(v, v).real
    mean = np.vdot(v, h @ v).real / norm
    spread = np.linalg.norm((h - mean * np.eye(n)) @ v) ** 2 / norm
    for c in (0.0, 1e3, 1e8):
        handle = operator_model(h + c * np.eye(n))
        for kind, want in (("expectation", (mean + c) * norm), ("quantum_fluctuation", spread * norm)):
            answer = measure(talvo, handle, kind, {"kind": "pure", "values": cvec(v)})
            assert answer["status"] == "ok", answer
            got = complex(*answer["result"]["values"][0])
            assert got.imag == 0.0 and abs(got.real - want) <= 1e-12 * (abs(want) + c * norm), (c, kind, got, want)
        ok(talvo, {"operation": "release_model", "handle": handle})
    g = h + 0.5j * np.eye(n)
    handle = operator_model(g)
    answer = measure(talvo, handle, "expectation", {"kind": "pure", "values": cvec(v)})
    got = complex(*answer["result"]["values"][0])
    assert abs(got - np.vdot(v, g @ v)) <= 1e-12 * np.abs(g).sum() * norm, (got, np.vdot(v, g @ v))
    ok(talvo, {"operation": "release_model", "handle": handle})


def check_evolution_constants(talvo):
    # evolve_model of H + cI answers e^{-ict} e^{-iHt} v for H as the entries
    # hold it (H + cI less c, exact here): the constant turns the states by
    # its phase and adds no rounding of its own, so a tolerance far below
    # 2^-52 c t answers. Every c t is an exact double, so NumPy's phase is
    # exact to its last bit.
    rng = np.random.default_rng(5)
    n = 8
    for complex_entries in (False, True):
        a = rng.normal(size=(n, n)) + (1j * rng.normal(size=(n, n)) if complex_entries else 0)
        h = (a + a.conj().T) / 2
        vs = [rng.normal(size=n) + 1j * rng.normal(size=n), rng.normal(size=n)]
        for c in (0.0, 1e3, 1e8, 1e12, -1e15):
            given = h + c * np.eye(n)
            rest = given - c * np.eye(n)
            handle = operator_model(given)
            answer = talvo.command({"operation": "evolve_model", "handle": handle, "vectors": [cvec(v) for v in vs],
                                    "evolution": {"times": [1.0, 100.0], "tolerance": 1e-10}})
            assert answer["status"] == "ok", (c, answer)
            for i, t in enumerate((1.0, 100.0)):
                for j, v in enumerate(vs):
                    want = np.exp(-1j * c * t) * evolved(rest, t, v)
                    got = from_cvec(answer["result"]["states"][i][j])
                    assert np.linalg.norm(got - want) <= 1e-10 * np.linalg.norm(v), (complex_entries, c, t, j)
            ok(talvo, {"operation": "release_model", "handle": handle})


def evolved(h, t, v):
    """e^{-iHt} v for a Hermitian H, from its eigenpairs."""
    w, u = np.linalg.eigh(h)
    return u @ (np.exp(-1j * t * w) * (u.conj().T @ v))


def exact_fluctuation(h, rho):
    """tr(rho H^2) - tr(rho H)^2 / tr(rho) over the exact values of the
    given doubles (real H and rho)."""
    n = len(h)
    H = [[Fraction(float(h[i][j])) for j in range(n)] for i in range(n)]
    R = [[Fraction(float(rho[i][j])) for j in range(n)] for i in range(n)]
    HR = [[sum(H[i][k] * R[k][j] for k in range(n)) for j in range(n)] for i in range(n)]
    first = sum(HR[i][i] for i in range(n))
    second = sum(H[i][k] * HR[k][i] for i in range(n) for k in range(n))
    trace = sum(R[i][i] for i in range(n))
    return second - first * first / trace


def rest_scale(h):
    """The largest column sum of |H - mean(diag H)|, exactly."""
    n = len(h)
    mean = sum(Fraction(float(h[i][i])) for i in range(n)) / n
    return float(max(sum(abs(Fraction(float(h[i][j])) - (mean if i == j else 0)) for i in range(n))
                     for j in range(n)))


def check_large_constants(talvo):
    # measure_model: the fluctuation of the operator as given (its entries'
    # exact values), within the rounding of its part beside the constant,
    # about n 2^-52 |H - mean| times the spread, and real for a real
    # symmetric H, whatever the constant.
    rng = np.random.default_rng(101)
    cases = []
    for c in (1e12, 1e16, 2.0 ** 60, 1e24, 1e30, 1e100, 1e300):
        for s in (1e-6, 1.0):
            for v in ([1.927, 1.879], [0.6, 0.8], [1.0, 1e-9]):
                cases.append((np.array([[c, s], [s, c]]), [np.array(v)]))
        a = rng.normal(size=(6, 6))
        a = a + a.T + c * np.eye(6)
        cases.append((a, [rng.normal(size=6)]))
        cases.append((a, [rng.normal(size=6), rng.normal(size=6)]))
    for c in (1e16, 1e24):
        for _ in range(40):
            a = rng.normal(size=(3, 3))
            cases.append((a + a.T + c * np.eye(3), [rng.normal(size=3)]))
    # Each operator as a fixed matrix, as one component of coefficient 1,
    # and as two components of coefficient 1/2 each (exact halves): the
    # constant a component carries is taken from the whole diagonal as a
    # fixed one is.
    def forms(h):
        yield operator_model(h)
        whole = {"name": "h", "default": [1.0, 0.0], "operator": matrix(h)}
        yield ok(talvo_instance, {"operation": "create_operator_model", "components": [whole]})["handle"]
        halves = [{"name": name, "default": [0.5, 0.0], "operator": matrix(h)} for name in ("a", "b")]
        yield ok(talvo_instance, {"operation": "create_operator_model", "components": halves})["handle"]
    for h, states in cases:
        n = h.shape[0]
        rho = sum(np.outer(s, s) for s in states) / len(states)
        samples = [({"kind": "density", "values": cvec(rho.reshape(-1))}, rho)]
        if len(states) == 1:
            samples.append(({"kind": "pure", "values": cvec(states[0])}, rho))
        for form, handle in enumerate(forms(h)):
            for sample, r in samples:
                want = float(exact_fluctuation(h, r))
                answer = measure(talvo, handle, "quantum_fluctuation", sample)
                assert answer["status"] == "ok", answer
                got = complex(*answer["result"]["values"][0])
                tolerance = 1e-12 * want + n * 2.0 ** -52 * rest_scale(h) * math.sqrt(want * np.trace(r))
                assert abs(got.real - want) <= tolerance and abs(got.imag) <= tolerance, (
                    h[0, 0], form, sample["kind"], got, want)
            ok(talvo, {"operation": "release_model", "handle": handle})

    # The diagonal ensemble of O + c I on exactly orthonormal eigenvectors:
    # its value is c plus O's, its fluctuations O's, for the entries as
    # given (a diagonal that rounds at c is the operator's own).
    vectors = np.array([[1, 1, 1, 1], [1, -1, 1, -1], [1, 1, -1, -1], [1, -1, -1, 1]]) / 2.0
    energies = [-1.5, -0.25, 0.5, 2.0]
    observable = np.array([[2.0, 0.25, 0.0, -0.125], [0.25, 4.0, 0.5, 0.0], [0.0, 0.5, -2.0, 0.375],
                           [-0.125, 0.0, 0.375, 0.0]])
    psi = np.array([0.5, 0.25, -0.75, 0.5])
    probabilities = [Fraction(float(x)) ** 2 for x in vectors.T @ psi]
    probabilities = [q / sum(probabilities) for q in probabilities]
    for c in (0.0, 1e8, 1e12, 1e15, 1e16, 2.0 ** 60, 1e24, -1e100, 1e300):
        given = observable + c * np.eye(4)
        mean = sum(Fraction(float(given[i, i])) for i in range(4)) / 4
        rest = [[Fraction(float(given[i, j])) - (mean if i == j else 0) for j in range(4)] for i in range(4)]
        basis = [[Fraction(float(vectors[i, k])) for k in range(4)] for i in range(4)]
        x = [[sum(basis[i][m] * rest[i][j] * basis[j][k] for i in range(4) for j in range(4)) for k in range(4)]
             for m in range(4)]
        o = sum(probabilities[m] * x[m][m] for m in range(4))
        temporal = sum(probabilities[m] * probabilities[k] * x[m][k] ** 2
                       for m in range(4) for k in range(4) if m != k)
        quantum = sum(probabilities[m] * ((x[m][m] - o) ** 2 + sum(x[m][k] ** 2 * (1 - probabilities[k])
                                                                    for k in range(4) if k != m))
                      for m in range(4))
        answer = ok(talvo, {"operation": "analyze_diagonal_ensemble", "eigenvalues": energies,
                            "eigenvectors": [cvec(vectors[:, k]) for k in range(4)],
                            "input": {"kind": "pure", "values": cvec(psi)},
                            "observable": {"kind": "matrix", "operator": matrix(given)}})
        value = float(mean + o)
        assert abs(answer["observables"][0] - value) <= 1e-15 * abs(value) + 1e-14, (c, answer, value)
        for key, want in (("temporal_fluctuations", temporal), ("quantum_fluctuations", quantum)):
            want = math.sqrt(float(want))
            assert abs(answer[key][0] - want) <= 1e-13 * want, (c, key, answer[key], want)

    # A constant whose removal would overflow an entry is left in.
    answer = ok(talvo, {"operation": "analyze_diagonal_ensemble", "eigenvalues": [0.0, 1.0, 2.0],
                        "eigenvectors": [cvec(np.eye(3)[k]) for k in range(3)],
                        "input": {"kind": "pure", "values": cvec([1.0, 0.0, 0.0])},
                        "observable": {"kind": "matrix", "operator": matrix(np.diag([1.7e308, 1.7e308, -1.7e308]))}})
    assert (answer["observables"], answer["temporal_fluctuations"], answer["quantum_fluctuations"]) == (
        [1.7e308], [0.0], [0.0]), answer

    # Traces: the exact sum of the diagonal in every order, where it fits.
    for diagonal in ([1e308, 1e308, -1e308], [1e16, 1.0, -1e16], [1e308, -1e308, 1e-10], [2.0 ** 1023, 2.0 ** 1023,
                     -2.0 ** 1023, 0.5], [1.5e308, 1.5e308, -1.5e308, -1.5e308, 3.0], [1e300, 0.375, -1e300]):
        want = float(sum(Fraction(x) for x in diagonal))
        for order in itertools.permutations(diagonal):
            for imaginary in (False, True):
                m = np.diag(np.array(order) * (1j if imaginary else 1))
                got = ok(talvo, {"operation": "inspect_operator_expression",
                                 "expression": {"kind": "matrix", "operator": matrix(m)}})["trace"]
                assert got == ([0.0, want] if imaginary else [want, 0.0]), (order, got, want)
    beyond = ok(talvo, {"operation": "inspect_operator_expression",
                        "expression": {"kind": "matrix", "operator": matrix(np.diag([1e308, 1e308]))}})
    assert beyond["trace"] == [None, 0.0], beyond

    # exp(c A) v for a diagonal whose sum lies past the double range: A less
    # its mean is (near) zero, and each entry takes its phase exp(c a_k),
    # with c a_k taken exactly.
    def phase(c, a):
        exact = Fraction(c) * Fraction(a)
        hi = float(exact)
        lo = float(exact - Fraction(hi))
        return complex(math.cos(hi), math.sin(hi)) * complex(math.cos(lo), math.sin(lo))

    top = 2.0 ** 1023 * (2 - 2.0 ** -52)
    for a, b, c in ((1e308, 1e308, -1e-300), (1e308, 1e308, -1e-305), (1.5e308, 1.5e308, -1e-300),
                    (top, top, -3e-301), (top, top - 2.0 ** 975, -1e-300), (1e308, 1.2e308, -1e-308),
                    (-1e308, -1.7e308, 1e-308)):
        v = [0.6, 0.8]
        got = ok(talvo, {"operation": "expm_operator_expression",
                         "expression": {"kind": "matrix", "operator": matrix(np.diag([a, b]))},
                         "coefficient": [0.0, c], "vectors": [cvec(v)]})
        want = [phase(c, a) * v[0], phase(c, b) * v[1]]
        assert np.abs(from_cvec(got["vectors"][0]) - np.array(want)).max() <= 1e-14, (a, b, c, got, want)


def check_scales(talvo):
    rng = np.random.default_rng(5)
    h = rng.normal(size=(4, 4))
    h = h + h.T
    v = rng.normal(size=4)
    v /= np.linalg.norm(v)
    handle = operator_model(h)
    expectation = float(v @ h @ v)
    fluctuation = float(v @ h @ h @ v) - expectation ** 2
    for s in (1e-300, 1e-160, 1e-150, 1.0, 1e150, 1e154, 1e160, 1e300, 1e308):
        sample = {"kind": "pure", "values": cvec(s * v)}
        density = {"kind": "density", "values": cvec((s * np.outer(v, v)).reshape(-1))}
        for kind, given, value, power in (("expectation", sample, expectation, 2),
                                          ("quantum_fluctuation", sample, fluctuation, 2),
                                          ("expectation", density, expectation, 1),
                                          ("quantum_fluctuation", density, fluctuation, 1)):
            want = value * s if power == 1 else value * s * s
            answer = measure(talvo, handle, kind, given)
            if not np.isfinite(want):
                assert answer["status"] == "error", (s, kind, answer)
                assert answer["error"].startswith("invalid options: sample 0: the ") and \
                    "overflows" in answer["error"] and "largest double" in answer["error"], answer["error"]
            else:
                assert answer["status"] == "ok", (s, kind, answer)
                got = complex(*answer["result"]["values"][0])
                assert abs(got - want) <= 1e-12 * abs(want) + 1e-320, (s, kind, given["kind"], got, want)
        # apply_model: the product at the vector's scale, or refused.
        x = s * v
        want = s * (h @ v)
        answer = talvo.command({"operation": "apply_model", "handle": handle, "vectors": [cvec(x)]})
        if not np.isfinite(want).all():
            assert answer["status"] == "error" and "vector 0: the product overflows at entry" in answer["error"], (
                s, answer)
        else:
            assert answer["status"] == "ok", (s, answer)
            got = from_cvec(answer["result"]["vectors"][0])
            assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max(), (s, got, want)
    ok(talvo, {"operation": "release_model", "handle": handle})

    # The diagonal ensemble's energy variance, from its probabilities:
    # written where it fits (2e154: the deviations' squares alone would
    # overflow), refused where it does not.
    p = [1e-4, 1.0 - 2e-4, 1e-4]
    for scale in (1.0, 1e150, 2e154, 1e200):
        energies = [-scale, 0.0, scale]
        answer = talvo.command({"operation": "analyze_diagonal_ensemble", "eigenvalues": energies,
                                "eigenvectors": [cvec(np.eye(3)[k]) for k in range(3)],
                                "input": {"kind": "probabilities", "columns": [p]}})
        want = 2e-4 * scale * scale
        if not np.isfinite(want):
            assert answer["status"] == "error" and "energy variance overflows" in answer["error"], answer
        else:
            assert answer["status"] == "ok", answer
            got = answer["result"]["energy_variances"][0]
            assert abs(got - want) <= 1e-12 * want, (scale, got, want)


if __name__ == "__main__":
    talvo_instance = Talvo(sys.argv[1])
    check_exact_cancellations(talvo_instance)
    check_floquet_scales(talvo_instance)
    check_fluctuation_shifts(talvo_instance)
    check_large_constants(talvo_instance)
    check_hermitian_answers_real(talvo_instance)
    check_evolution_constants(talvo_instance)
    check_scales(talvo_instance)

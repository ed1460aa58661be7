"""Dynamics and Lanczos decompositions on generated inputs, each checked
against a reference computed here with NumPy/SciPy.

What the engine promises, and what these properties hold it to:
- evolve_model answers exp(-i t H) v at every output time within its
  tolerance, keeps the norm, and answers the same for s H over t / s, for
  H + c (a global phase e^{-ict}) and for a v of any finite size (linearly).
- The driven evolution integrates dpsi/dt = -i H(t) psi as DOP853 does, does
  not care where the clock starts nor in which units the drive is written,
  and in imaginary time answers the normalised exp(-tau H) v, the same for
  s H over tau / s and for H + c.
- A Lanczos run spans an orthonormal basis starting at v / |v| whose Ritz
  values are Rayleigh quotients of H, lying within their residual of the
  spectrum; in a complete Krylov space the exponential is exp(z H) v and
  the thermal sums are the exact <v|...|v> forms, whatever the energy
  origin. lanczos_thermal reads Ritz data left out from the handle, refuses
  given ones that are not its Ritz pairs (the untransposed answer of
  lanczos_operator with a text naming the transpose), and answers the same
  ratios in any units and for any start norm. A non-Hermitian operator is
  refused.
- expm_operator_expression and a prepared exponential answer exp(a H) v
  for complex a out to the ends of the double range, or refuse a result
  that overflows or underflows entirely.
"""

import math

import numpy as np
from hypothesis import assume, example, given, strategies as st
from scipy.integrate import solve_ivp
from scipy.linalg import expm

from property_support import budget, cvec, engine, from_cvec, refused, run, term  # noqa: F401
from lattice_reference import Lattice, spin_matrices

NOT_HERMITIAN = "a Hermitian operator is required"
LARGEST = 1.7976931348623157e308


# ---------------------------------------------------------------- generators

def coupling():
    # Couplings of order one, or zero: entries at or below 2^-52 are dropped
    # when an operator is built, so none is drawn near that floor.
    return st.one_of(st.just(0.0), st.floats(0.05, 2.0), st.floats(-2.0, -0.05))


def log_uniform(low, high):
    return st.floats(math.log10(low), math.log10(high)).map(lambda e: 10.0 ** e)


@st.composite
def chains(draw, max_sites=5):
    """A spin one-half chain: (sites, terms as (local, [(coefficient, sites)]))
    with z z, x x, y y bonds and z, x fields, at least one term nonzero."""
    sites = draw(st.integers(2, max_sites))
    bonds = [(i, i + 1) for i in range(sites - 1)]
    terms = []
    for local in (["z", "z"], ["x", "x"], ["y", "y"]):
        couplings = [(draw(coupling()), list(b)) for b in bonds]
        terms.append((local, [c for c in couplings if c[0] != 0.0]))
    for local in (["z"], ["x"]):
        couplings = [(draw(coupling()), [i]) for i in range(sites)]
        terms.append((local, [c for c in couplings if c[0] != 0.0]))
    terms = [t for t in terms if t[1]]
    assume(terms)
    return sites, terms


@st.composite
def sector_chains(draw):
    """(sites, terms, up): a chain as above on its full space (up None), or
    an XXZ chain with z fields (hopping as raising-lowering pairs) on the
    sector of `up` up spins."""
    if draw(st.booleans()):
        return draw(chains()) + (None,)
    sites = draw(st.integers(2, 7))
    up = draw(st.integers(1, sites - 1))
    bonds = [[i, i + 1] for i in range(sites - 1)] + ([[sites - 1, 0]] if sites > 2 else [])
    hops = [(draw(coupling()), b) for b in bonds]
    hops = [h for h in hops if h[0] != 0.0]
    assume(hops)
    terms = [(["raising", "lowering"], hops), (["lowering", "raising"], hops)]
    ising = [(draw(coupling()), b) for b in bonds]
    fields = [(draw(coupling()), [i]) for i in range(sites)]
    terms += [t for t in ((["z", "z"], [c for c in ising if c[0]]), (["z"], [c for c in fields if c[0]])) if t[1]]
    return sites, terms, up


def reference_matrix(sites, terms, up=None, factor=1.0):
    """The matrix of factor * terms as the engine builds it. Each coupling is
    far above 2^-52, but a sum of them (x x + y y with nearly equal
    couplings) can land at or below it, and such an entry counts as zero:
    the reference drops it too."""
    lattice = Lattice([2] * sites, spin_matrices(1))
    h = lattice.hamiltonian(terms).toarray()
    if up is not None:
        kept = lattice.select(lambda digits: sum(digits) == up)
        h = h[np.ix_(kept, kept)]
    h[np.abs(factor * h) <= 2.0 ** -52] = 0
    return h


def request_terms(terms, factor=1.0):
    return [term(local, [(factor * c, s) for c, s in couplings]) for local, couplings in terms]


def vectors(n):
    # Entries are 0 or at least 1e-6: the thermal sums refuse values below the
    # normal range, and a subnormal amplitude would put them there.
    parts = st.lists(st.floats(-1, 1).map(lambda x: x if abs(x) >= 1e-6 else 0.0), min_size=n, max_size=n)
    return st.tuples(parts, parts).map(lambda p: np.array(p[0]) + 1j * np.array(p[1])).filter(
        lambda v: np.linalg.norm(v) > 1e-3)


@st.composite
def hermitian_matrices(draw, low=2, high=10):
    n = draw(st.integers(low, high))
    entries = st.lists(st.floats(-1, 1), min_size=n * n, max_size=n * n)
    a = np.array(draw(entries)).reshape(n, n) + 1j * np.array(draw(entries)).reshape(n, n)
    if draw(st.booleans()):
        a = a.real + 0j
    h = (a + a.conj().T) / 2
    # Entries at or below 2^-52 count as zero in the engine: keep none there,
    # nor a real or imaginary part so small that the sums it enters leave
    # the normal double range.
    h.real[np.abs(h.real) < 1e-6] = 0
    h.imag[np.abs(h.imag) < 1e-6] = 0
    assume(np.abs(h).max() > 0.05)
    return h


def matrix_request(m):
    m = np.asarray(m, dtype=complex)
    return {"shape": list(m.shape), "entries": [
        {"row": i, "column": j, "value": [m[i, j].real, m[i, j].imag]}
        for i in range(m.shape[0]) for j in range(m.shape[1]) if m[i, j] != 0]}


def leaf(m):
    return {"kind": "matrix", "operator": matrix_request(m)}


def safe_norm(v):
    """The 2-norm without under- or overflow of the squares (subnormal
    entries included)."""
    v = np.asarray(v)
    largest = float(np.abs(v).max())
    if not largest:
        return 0.0
    half = 2.0 ** (-math.frexp(largest)[1] / 2)
    return np.linalg.norm((v * half) * half) / half / half


def relative_error(actual, expected, scale):
    """|actual - expected| / scale, computed without under- or overflow."""
    return safe_norm((np.asarray(actual) - np.asarray(expected)) / scale) if scale else safe_norm(actual)


def driven(handle, names, start, t0, times, coefficients, imaginary=False, tolerance=1e-10):
    evolution = {"times": list(times), "tolerance": tolerance, "imaginary_time": imaginary,
                 "max_substeps": 100000}
    answer = engine().evolve_driven(handle, names, [cvec(start)], t0, evolution, coefficients)
    return [from_cvec(batch[0]) for batch in answer["states"]]


# ---------------------------------------------------------------- evolve_model

@budget(80)
@given(sector_chains(), st.data(), st.lists(st.floats(-30, 30), min_size=1, max_size=4).map(sorted),
       log_uniform(1e-12, 1e6), coupling().map(lambda x: 15 * x), log_uniform(1e-200, 1e200),
       log_uniform(1e-12, 1e-6), st.integers(10, 64))
def test_evolve_model_is_the_exponential_in_any_units_origin_and_norm(chain, data, times, s, c, a, tolerance,
                                                                      krylov):
    """evolve_model of s (H + c) (c a component set through parameters) from
    a v at the times t / s equals a e^{-ict} expm(-i t H) v within the
    tolerance relative to |v|, and keeps the norm of a v; a second vector of
    the batch, of norm one, is evolved alike beside it."""
    # A Krylov substep of k Lanczos steps errs by about (|H| dt)^k / k!, so
    # k below 10 needs more than the default 10000 substeps to meet 1e-12 over
    # |H| t = 300: shorter ones are a matter of the step budget, not drawn.
    sites, terms, up = chain
    h = reference_matrix(sites, terms, up, s)
    v = data.draw(vectors(len(h)))
    other = data.draw(vectors(len(h)))
    other /= np.linalg.norm(other)
    size = np.abs(np.linalg.eigvalsh(h)).max() + abs(c)
    # A path whose phase rounding, a few 2^-52 |H| per unit of its length,
    # exceeds the tolerance is refused: the tolerance is drawn above it.
    length = abs(times[0]) + times[-1] - times[0]
    tolerance = max(tolerance, 16 * 2.0 ** -52 * size * length)
    basis = {"kind": "spin", "sites": sites} if up is None else {"kind": "spin", "sites": sites, "up": up}
    handle = engine().model(basis, request_terms(terms, s),
                            components=[{"name": "shift", "terms": [term(["identity"], [(1.0, [0])])]}])
    try:
        answer = engine().command({"operation": "evolve_model", "handle": handle,
                                   "vectors": [cvec(a * v), cvec(other)],
                                   "parameters": {"shift": [s * c, 0.0]},
                                   "evolution": {"times": [t / s for t in times], "tolerance": tolerance,
                                                 "krylov_dimension": krylov}})
    finally:
        engine().release(handle)
    for t, batch in zip(times, answer["states"]):
        # The tolerance, and the rounding of the phases (the engine's and the
        # reference's), about 2^-52 |H| t each.
        allowed = tolerance + 8 * 2.0 ** -52 * (1 + size * abs(t)) * math.sqrt(len(h))
        propagator = np.exp(-1j * c * t) * expm(-1j * t * h)
        for factor, start, got in ((a, v, from_cvec(batch[0])), (1.0, other, from_cvec(batch[1]))):
            expected = propagator @ start
            assert relative_error(got / factor, expected, np.linalg.norm(start)) <= allowed, (t, got, expected)
            assert abs(safe_norm(got) / (factor * np.linalg.norm(start)) - 1) <= allowed, (t, safe_norm(got))


# ---------------------------------------------------------------- driven evolution

@st.composite
def drives(draw):
    """Up to three components of a chain, each with a + b cos(w t + phi),
    a possibly complex (a generator that is not Hermitian)."""
    sites, terms = draw(chains(max_sites=4))
    count = draw(st.integers(1, min(3, len(terms))))
    groups = [terms[k::count] for k in range(count)]
    shapes = [(complex(draw(st.floats(-1.5, 1.5)), draw(st.one_of(st.just(0.0), st.floats(-0.3, 0.3)))),
               draw(st.floats(-1.5, 1.5)), draw(st.floats(0, 4)), draw(st.floats(0, 2 * math.pi)))
              for _ in groups]
    return sites, groups, shapes


def drive_values(shapes, t):
    return [a + b * math.cos(w * t + phi) for a, b, w, phi in shapes]


@budget(40)
@given(drives(), st.data(), st.lists(st.floats(0.1, 2.5), min_size=1, max_size=3, unique=True).map(sorted),
       st.one_of(st.just(0.0), st.floats(-100, 100)), log_uniform(1e-6, 1e6), st.booleans())
def test_driven_evolution_follows_the_equation_from_any_origin_in_any_units(drive, data, times, t0, s, imaginary):
    """H(t) = sum_k f_k(t) H_k against DOP853 (in imaginary time normalised to
    |v|); written as s f_k(s (t - t0')) over the times t0' + t / s
    (t0' = t0 / s) it gives the same states."""
    sites, groups, shapes = drive
    parts = [reference_matrix(sites, g) for g in groups]
    v = data.draw(vectors(2 ** sites))

    def rhs(t, y):
        # y carries a last entry e^t beside the state: DOP853 divides by its
        # error estimate, which a state at rest would leave at 0.
        state = y[:-1]
        hy = sum(f * p for f, p in zip(drive_values(shapes, t), parts)) @ state
        if imaginary:
            # The norm's rate taken out: the same direction at a norm of order
            # one, so one absolute tolerance serves the whole path.
            return np.append(-hy + (np.vdot(state, hy).real / np.vdot(state, state).real) * state, y[-1])
        return np.append(-1j * hy, y[-1])
    reference = solve_ivp(rhs, (0, times[-1]), np.append(v, 1.0), method="DOP853", rtol=1e-12, atol=1e-14,
                          t_eval=times).y.T[:, :-1]
    names = [f"h{k}" for k in range(len(groups))]
    handle = engine().model({"kind": "spin", "sites": sites}, [],
                            components=[{"name": n, "terms": request_terms(g)} for n, g in zip(names, groups)])
    origin = t0 / s
    try:
        states = driven(handle, names, v, origin, [origin + t / s for t in times],
                        lambda t: [s * f for f in drive_values(shapes, s * (t - origin))], imaginary=imaginary)
    finally:
        engine().release(handle)
    for t, got, expected in zip(times, states, reference):
        if imaginary:
            expected = expected * (np.linalg.norm(v) / np.linalg.norm(expected))
        scale = max(np.linalg.norm(v), np.linalg.norm(expected))
        assert relative_error(got, expected, scale) <= 1e-8, (t, got, expected)


@budget(40)
@given(chains(max_sites=4), st.data(), st.lists(st.floats(0.05, 3), min_size=1, max_size=3).map(sorted),
       log_uniform(1e-6, 1e6), st.one_of(st.just(0.0), st.floats(-300, 300)))
def test_imaginary_time_is_the_normalised_exponential_in_any_units_and_origin(chain, data, taus, s, c):
    """A constant drive s (H + c) in imaginary time over tau / s answers
    expm(-tau H) v rescaled to |v|, whatever s and c."""
    sites, terms = chain
    h = reference_matrix(sites, terms)
    v = data.draw(vectors(len(h)))
    handle = engine().model({"kind": "spin", "sites": sites}, [], components=[
        {"name": "h", "terms": request_terms(terms)}, {"name": "c", "terms": [term(["identity"], [(1.0, [0])])]}])
    try:
        states = driven(handle, ["h", "c"], v, 0.0, [tau / s for tau in taus], lambda t: [s, s * c],
                        imaginary=True)
    finally:
        engine().release(handle)
    w, u = np.linalg.eigh(h)
    for tau, got in zip(taus, states):
        expected = u @ (np.exp(-tau * (w - w.min())) * (u.conj().T @ v))
        expected *= np.linalg.norm(v) / np.linalg.norm(expected)
        assert relative_error(got, expected, np.linalg.norm(v)) <= 1e-8, (tau, got, expected)


# ---------------------------------------------------------------- Lanczos

def lanczos(h, v, m):
    return engine().command({"operation": "lanczos_operator", "expression": leaf(h), "initial": cvec(v),
                             "krylov_dimension": m})


def release_lanczos(handle):
    engine().command({"operation": "release_lanczos", "lanczos_handle": handle})


@budget(150)
@given(hermitian_matrices(), st.data(), st.floats(-4, 4), st.floats(-20, 20), log_uniform(1e-100, 1e100),
       st.one_of(st.none(), st.floats(-760, 715)))
def test_lanczos_exponential_in_a_complete_krylov_space_is_expm(h, data, re, im, norm, target):
    """With krylov_dimension n or more (the run stops early, at an invariant
    subspace holding v), lanczos_exponential answers expm(z H) v for
    complex z, out to the ends of the double range, or refuses a result
    that overflows or underflows entirely."""
    v = data.draw(vectors(len(h)))
    v = v / np.linalg.norm(v) * norm
    z = complex(aimed(h, re, target), im)
    built = lanczos(h, v, len(h) + data.draw(st.integers(0, 3)))
    try:
        got = outcome(lambda: engine().command({"operation": "lanczos_exponential", "lanczos_handle": built["handle"],
                                                "coefficient": [z.real, z.imag]}))
    finally:
        release_lanczos(built["handle"])
    judge("lanczos", got, h, v, z)


@budget(150)
@given(hermitian_matrices(high=14), st.data())
def test_lanczos_basis_is_orthonormal_with_ritz_values_in_the_spectrum(h, data):
    """export_lanczos_basis answers an orthonormal Q starting at v/|v| with
    Q^dag H Q having the Ritz values; lanczos_combine is c Q; every Ritz value
    lies within its residual |H y - theta y| of the spectrum, and a complete
    run answers the whole spectrum."""
    n = len(h)
    v = data.draw(vectors(n))
    m = data.draw(st.integers(1, n))
    built = lanczos(h, v, m)
    handle = built["handle"]
    try:
        q = np.array([from_cvec(x) for x in engine().command(
            {"operation": "export_lanczos_basis", "lanczos_handle": handle})["vectors"]])
        k = built["krylov_dimension"]
        c = data.draw(vectors(k))
        combined = from_cvec(engine().command({"operation": "lanczos_combine", "lanczos_handle": handle,
                                               "coefficients": cvec(c)})["vectors"][0])
    finally:
        release_lanczos(handle)
    assert 1 <= k <= m and q.shape == (k, n)
    assert abs(built["initial_norm"] / np.linalg.norm(v) - 1) <= 1e-14
    assert np.allclose(q[0], v / np.linalg.norm(v), atol=1e-13)
    assert np.allclose(q.conj() @ q.T, np.eye(k), atol=1e-12)
    assert np.allclose(combined, c @ q, atol=1e-12)
    theta = np.array(built["eigenvalues"])
    scale = np.abs(h).max() * n
    assert np.allclose(theta, np.linalg.eigvalsh(q.conj() @ h @ q.T), atol=1e-12 * scale)
    spectrum = np.linalg.eigvalsh(h)
    ritz = np.array(built["eigenvectors"])
    for value, coefficients in zip(theta, ritz):
        y = coefficients @ q
        residual = np.linalg.norm(h @ y - value * y)
        assert np.min(np.abs(spectrum - value)) <= residual + 1e-12 * scale, (value, residual, spectrum)
    if k == n:
        assert np.allclose(theta, spectrum, atol=1e-12 * scale)


@budget(100)
@given(hermitian_matrices(high=14), st.data(), log_uniform(1e-8, 1e8), log_uniform(1e-200, 1e200))
def test_lanczos_run_is_the_same_in_any_units_and_start_norm(h, data, s, norm):
    """s H from a start of norm `norm` runs as H from the unit start: the
    same krylov_dimension, Ritz values s theta, the same Ritz vectors and
    basis, and initial_norm the start's norm."""
    n = len(h)
    v = data.draw(vectors(n))
    m = data.draw(st.integers(1, n))
    unit = v / np.linalg.norm(v)
    runs = []
    for operator, start in ((h, unit), (s * h, unit * norm)):
        built = lanczos(operator, start, m)
        try:
            basis = np.array([from_cvec(x) for x in engine().command(
                {"operation": "export_lanczos_basis", "lanczos_handle": built["handle"]})["vectors"]])
        finally:
            release_lanczos(built["handle"])
        runs.append((built, basis))
    (first, q), (second, p) = runs
    assert second["krylov_dimension"] == first["krylov_dimension"], (first["krylov_dimension"], s, norm)
    assert abs(second["initial_norm"] / norm - 1) <= 1e-14
    scale = np.abs(h).max() * n
    assert np.allclose(np.array(second["eigenvalues"]) / s, first["eigenvalues"], atol=1e-12 * scale)
    assert np.allclose(p, q, atol=1e-10), (s, norm)


@budget(150)
@given(hermitian_matrices(high=8), st.data(), st.lists(st.floats(0, 4), min_size=1, max_size=3),
       st.one_of(st.just(0.0), st.floats(-100, 100), st.floats(-300, 300)), st.sampled_from(["ftlm", "ltlm"]))
def test_lanczos_thermal_in_a_complete_krylov_space_is_exact_from_any_origin(h, data, betas, c, method):
    """With the full Krylov space, identity is <q0|e^{-beta(H+c)}|q0> and
    values/identity is <v|e^{-beta H} O|v> / <v|e^{-beta H}|v> (ftlm) or
    <v|e^{-beta H/2} O e^{-beta H/2}|v> / <v|e^{-beta H}|v> (ltlm), the same
    ratio for H + c; a sum outside the normal double range is refused."""
    n = len(h)
    v = data.draw(vectors(n))
    o = data.draw(hermitian_matrices(low=n, high=n))
    built = lanczos(h + c * np.eye(n), v, n)
    try:
        answer = outcome(lambda: engine().command({
            "operation": "lanczos_thermal", "lanczos_handle": built["handle"], "method": method,
            "eigenvalues": built["eigenvalues"], "eigenvectors": np.array(built["eigenvectors"]).T.tolist(),
            "inverse_temperatures": betas, "observables": [{"name": "o", "expression": leaf(o)}]}))
    finally:
        release_lanczos(built["handle"])
    w, u = np.linalg.eigh(h)
    q0 = v / np.linalg.norm(v)
    low, high = math.log(2.2250738585072014e-308), math.log(LARGEST)
    must_refuse = may_refuse = False
    expected = []
    for beta in betas:
        half = u @ np.diag(np.exp(-beta * (w - w.min()) / 2)) @ u.conj().T
        weight = np.vdot(q0, half @ half @ q0).real
        value = np.vdot(q0, half @ half @ o @ q0) if method == "ftlm" else np.vdot(q0, half @ o @ half @ q0)
        origin = -beta * (w.min() + c)  # both sums carry e^origin
        expected.append((weight, value, origin))
        # A value at the rounding level of its sum may come out as anything
        # up to that level, so only its ceiling counts.
        noise = 1e-10 * np.abs(o).max() * weight
        logs = [math.log(weight) + origin]
        if abs(value) > noise:
            logs.append(math.log(abs(value)) + origin)
        else:
            may_refuse = True  # the exact value may be below the normal range
        margin = 1e-6 * (1 + abs(origin))
        must_refuse = must_refuse or any(x < low - margin or x > high + margin for x in logs)
        may_refuse = may_refuse or any(x < low + margin or x > high - margin for x in logs)
    if isinstance(answer, str):
        assert may_refuse and ("underflowed" in answer or "overflowed" in answer), (answer, expected)
        return
    assert not must_refuse, expected
    for b, (weight, value, origin) in enumerate(expected):
        identity = answer["identity"][b]
        assert abs(identity / (weight * math.exp(origin)) - 1) <= 1e-9, (betas[b], identity, weight, origin)
        ratio = from_cvec(answer["values"]["o"])[b] / identity
        assert abs(ratio - value / weight) <= 1e-9 * max(1.0, np.abs(o).max()), (betas[b], ratio, value / weight)


@budget(40)
@given(hermitian_matrices(high=7), st.data(), log_uniform(1e-3, 1e3), log_uniform(1e-100, 1e100),
       st.floats(-50, 50), st.lists(st.floats(0, 3), min_size=1, max_size=2), st.sampled_from(["ftlm", "ltlm"]))
def test_lanczos_thermal_reads_its_ritz_data_from_the_handle_in_any_units_and_start_norm(h, data, s, norm, shift,
                                                                                        betas, method):
    """A Lanczos result passed on: Ritz data left out are read from the
    handle and answer what the explicit (transposed) data answer; the list
    lanczos_operator answers, passed unchanged, is refused naming the
    transpose unless it happens to be Ritz pairs too (then it answers the
    same ratios); any common shift of the eigenvalues keeps the ratios; and
    values / identity at beta is the same for s H at beta / s and for a
    start vector of any norm, at any Krylov dimension."""
    n = len(h)
    v = data.draw(vectors(n))
    m = data.draw(st.integers(1, n))
    o = data.draw(hermitian_matrices(low=n, high=n))
    observables = [{"name": "o", "expression": leaf(o)}]

    def ratios(answer):
        return from_cvec(answer["values"]["o"]) / np.array(answer["identity"])

    runs = []
    for operator, start, factor in ((h, v, 1.0), (s * h, norm * v / np.linalg.norm(v), s)):
        built = lanczos(operator, start, m)
        try:
            request = {"operation": "lanczos_thermal", "lanczos_handle": built["handle"], "method": method,
                       "inverse_temperatures": [b / factor for b in betas], "observables": observables}
            from_handle = outcome(lambda: engine().command(request))
            listed = np.array(built["eigenvectors"])
            theta = np.array(built["eigenvalues"])
            explicit = outcome(lambda: engine().command(dict(request, eigenvalues=theta.tolist(),
                                                             eigenvectors=listed.T.tolist())))
            assert from_handle == explicit, (from_handle, explicit)
            if isinstance(explicit, str):  # a sum outside the double range, as the exact property allows
                assert "underflowed" in explicit or "overflowed" in explicit, explicit
                return
            unchanged = outcome(lambda: engine().command(dict(request, eigenvalues=theta.tolist(),
                                                              eigenvectors=listed.tolist())))
            if isinstance(unchanged, str):
                assert "but their transpose is" in unchanged, unchanged
            else:
                assert np.allclose(ratios(unchanged), ratios(explicit), atol=1e-9 * np.abs(o).max()), unchanged
            moved = outcome(lambda: engine().command(dict(request, eigenvalues=(theta + factor * shift).tolist(),
                                                          eigenvectors=listed.T.tolist())))
            if isinstance(moved, str):  # the shift may take a sum out of the double range
                assert "underflowed" in moved or "overflowed" in moved, moved
            else:
                assert np.allclose(ratios(moved), ratios(explicit), atol=1e-9 * np.abs(o).max()), (moved, explicit)
            runs.append((built["krylov_dimension"], ratios(explicit)))
        finally:
            release_lanczos(built["handle"])
    (first_m, first), (second_m, second) = runs
    assert first_m == second_m
    assert np.allclose(second, first, atol=1e-8 * np.abs(o).max()), (first, second, s, norm)

@budget(100)
@given(hermitian_matrices(), st.data(), log_uniform(1e-6, 1.0), st.sampled_from(["skew", "imaginary diagonal"]))
def test_lanczos_refuses_a_non_hermitian_operator_from_any_start(h, data, size, kind):
    """H plus a non-Hermitian part of relative size 1e-6 .. 1 is refused
    whatever the start vector."""
    n = len(h)
    i, j = data.draw(st.integers(0, n - 1)), data.draw(st.integers(0, n - 1))
    perturbed = h.copy()
    delta = size * np.abs(h).max()
    if kind == "skew" and i != j:
        perturbed[i, j] += delta
    else:
        perturbed[i, i] += 1j * delta
    v = data.draw(vectors(n))
    assert refused(lanczos, perturbed, v, data.draw(st.integers(1, n))) == NOT_HERMITIAN


# ---------------------------------------------------------------- exponential actions

def aimed(h, re, target):
    """Re a: re itself, or the one that puts the largest growth
    max Re(a) lambda at `target` (when that end of the spectrum is not 0)."""
    if target is None or re == 0:
        return re
    w = np.linalg.eigvalsh(h)
    edge = w.max() if re > 0 else w.min()
    assume(abs(edge) > 0.05)
    return target / edge


def judge(route, got, h, v, a):
    """An answer (or refusal) of exp(a H) v against the eigenbasis of H.

    Inside the double range the answer is due, within rounding relative to
    the growth |v| e^{max Re(a) lambda}, the path length |a| |H| and, for
    entries answered below the normal range, their quantum 2^-1074. A result
    whose largest entry lies below the smallest subnormal, or whose growth
    reaches beyond the largest double, may be refused; where the two lie on
    either side of a limit the rounding decides, and both are allowed."""
    n = len(h)
    w, u = np.linalg.eigh(h)
    exponents = a * w
    top = exponents.real.max()
    inner = u @ (np.exp(exponents - top) * (u.conj().T @ v))  # exp(a H) v e^{-top}
    largest_log = top + math.log(np.abs(inner).max()) if np.abs(inner).max() > 0 else -np.inf
    growth_log = top + math.log(np.linalg.norm(v))
    margin = 1e-6 * (1 + abs(top))
    refusable = largest_log < math.log(2.0 ** -1074) + margin or growth_log > math.log(LARGEST) - margin
    if isinstance(got, str):
        assert refusable, (route, got, largest_log, growth_log)
        assert "overflow" in got or "non-finite" in got or "underflowed" in got, (route, got)
        return
    got = from_cvec(got["vectors"][0])
    assert np.all(np.isfinite(got)) and np.any(got != 0), (route, got)
    tolerance = 1e-12 * n * (1 + abs(a) * np.abs(w).max()) * np.linalg.norm(v)
    tolerance += math.exp(min(700.0, math.log(4 * n * 2.0 ** -1074) - top))
    half = math.exp(-top / 2)
    error = safe_norm((got * half) * half - inner)
    assert error <= tolerance, (route, error, tolerance, got, inner, top)


@budget(200)
@given(hermitian_matrices(high=8), st.data(), st.floats(-1, 1), st.floats(-30, 30),
       st.one_of(st.none(), st.floats(-760, 715)))
def test_exponential_actions_answer_expm_to_the_ends_of_the_double_range(h, data, re, im, target):
    """expm_operator_expression and create/apply_expm_action answer exp(a H) v
    for complex a (Re a chosen to put the largest growth anywhere from e^-760
    to e^715) or refuse a result that overflows or whose every entry is below
    the smallest double."""
    v = data.draw(vectors(len(h)))
    a = complex(aimed(h, re, target), im)
    coefficient = [a.real, a.imag]
    handle = engine().command({"operation": "create_operator_model", "static_operator": matrix_request(h)})["handle"]
    try:
        judge("expression", outcome(lambda: engine().command(
            {"operation": "expm_operator_expression", "expression": leaf(h), "coefficient": coefficient,
             "vectors": [cvec(v)]})), h, v, a)
        plan = outcome(lambda: engine().command({"operation": "create_expm_action", "handle": handle,
                                                 "coefficient": coefficient}))
        if isinstance(plan, str):
            judge("prepared", plan, h, v, a)
        else:
            applied = outcome(lambda: engine().command(
                {"operation": "apply_expm_action", "expm_handle": plan["handle"], "vectors": [cvec(v)]}))
            engine().command({"operation": "release_expm_action", "expm_handle": plan["handle"]})
            judge("prepared", applied, h, v, a)
    finally:
        engine().release(handle)


# ---------------------------------------------------------------- Krylov step counts

@st.composite
def short_krylov_problems(draw):
    """(H, v): a Hermitian matrix, or a hopping matrix with no diagonal (where
    a basis vector has <v, H v> = 0), with a basis vector or a random one."""
    if draw(st.booleans()):
        h = draw(hermitian_matrices(high=6))
    else:
        n = draw(st.integers(2, 6))
        hops = draw(st.lists(st.floats(0.1, 2.0), min_size=n - 1, max_size=n - 1))
        h = np.diag(hops, 1) + np.diag(hops, -1) + 0j
    n = len(h)
    if draw(st.booleans()):
        v = np.zeros(n, dtype=complex)
        v[draw(st.integers(0, n - 1))] = 1.0
    else:
        v = draw(vectors(n))
    return h, v


@budget(120)
@given(short_krylov_problems(), st.integers(1, 3), st.floats(0.05, 3.0))
@example((np.array([[0, 1], [1, 0]], dtype=complex), np.array([1, 0], dtype=complex)), 1, 1.0)
def test_short_krylov_projections_answer_expm_or_refuse(problem, k, t):
    """evolve_model with krylov_dimension 1 to 3 answers expm(-i t H) v
    within its tolerance, or refuses: dimension 1 at once, naming the state
    turned by one phase, longer ones when the path needs more substeps than
    the budget, after the first. A Lanczos run of k steps answers its Krylov
    exponential |v| V expm(-i t T) e_0."""
    h, v = problem
    tolerance = 1e-10
    handle = engine().command({"operation": "create_operator_model", "static_operator": matrix_request(h)})["handle"]
    try:
        got = outcome(lambda: engine().command({"operation": "evolve_model", "handle": handle, "vectors": [cvec(v)],
                                                "evolution": {"times": [t], "krylov_dimension": k,
                                                              "tolerance": tolerance}}))
    finally:
        engine().release(handle)
    if isinstance(got, str):
        if k == 1:
            assert "at krylov_dimension 1 a projection holds only the state itself" in got, got
        else:
            assert got.startswith("solver did not converge after 1 iterations") and \
                (f"at krylov_dimension {k} the path takes about" in got or
                 f"at krylov_dimension {k} no substep meets its error bound" in got), got
    else:
        expected = expm(-1j * t * h) @ v
        assert relative_error(from_cvec(got["states"][0][0]), expected, np.linalg.norm(v)) <= tolerance + 1e-14, \
            (got, expected)
    built = lanczos(h, v, k)
    try:
        answer = engine().command({"operation": "lanczos_exponential", "lanczos_handle": built["handle"],
                                   "coefficient": [0.0, -t]})
        basis = np.array([from_cvec(q) for q in engine().command(
            {"operation": "export_lanczos_basis", "lanczos_handle": built["handle"]})["vectors"]])
    finally:
        release_lanczos(built["handle"])
    # The tridiagonal matrix of the run, from its own basis.
    tridiagonal = basis.conj() @ h @ basis.T
    expected = np.linalg.norm(v) * (basis.T @ expm(-1j * t * tridiagonal)[:, 0])
    assert relative_error(from_cvec(answer["vectors"][0]), expected, np.linalg.norm(v)) <= 1e-12, (answer, expected)


def outcome(call):
    """The answer of a call, or the engine's refusal text."""
    try:
        return call()
    except Exception as refusal:  # noqa: BLE001 - a refusal is judged by the caller
        return str(refusal)


if __name__ == "__main__":
    run(globals())

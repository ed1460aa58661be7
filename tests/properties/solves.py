"""Spectra and partial solves against NumPy.

What these properties hold the engine to:
- eigh and eigh_model answer every eigenvalue of lattice terms (spin 1/2 and
  spin 1 chains with x and y letters, spinless and spinful fermions with x
  and y letters, bosons; whole spaces and particle sectors) as
  numpy.linalg.eigvalsh of the same operator built here from
  lattice_reference, and eigenvectors that are orthonormal (to rounding on
  the dense route) with small residuals under that operator, taken in the
  documented state order (which describe_basis lists).
- eigsh and eigsh_model answer, on every storage format, every target and
  every route (the default run, thick restart, one long run, shift-invert),
  the k eigenvalues the target selects, counted with multiplicity (ties at
  the boundary may go either way), within a tolerance relative to the
  operator's norm; planted spectra Q diag(lambda) Q^H carry exact and near
  (1e-9 relative) degeneracies. Operators of n <= 2048 are never refused
  as unconverged except where a thick-restart budget is documented to run
  out.
- Without krylov_dimension, a budget (max_iterations) that leaves no run
  longer than k is answered densely for n <= 2048, as eigvalsh.
- The answer for s*H + c*I is s times the answer for H plus c (targets
  mapped: smallest and largest algebraic swap for s < 0, a shift sigma
  becomes s*sigma + c), and a start vector of any norm, random or without
  a component on some wanted eigenvectors, gives the eigenvalues of the
  default start.

Each property draws its whole case from one strategy, as a plain dict: the
recipe of the operator (the couplings of a lattice, or the seed and levels
of a planted spectrum), the format, the solver request and whatever else
the property varies. A shrunk counterexample therefore prints as a literal
that can be kept as an @example.
"""

import itertools

import numpy as np
import scipy.sparse as sp
from hypothesis import example, given, strategies as st  # noqa: F401

from property_support import TalvoRefusal, budget, close, cvec, engine, from_cvec, run, term
from lattice_reference import Lattice, boson_matrices, fermion_matrices, spin_matrices

NOT_CONVERGED = "solver did not converge after "
FORMATS = ["dense", "csc", "csr", "dia", "matrix_free"]
TARGETS = ["smallest_algebraic", "largest_algebraic", "smallest_magnitude", "largest_magnitude", "both_ends",
           "shift"]


# ---------------------------------------------------------------- lattices

KINDS = {
    # kind: (local dimension, largest number of sites for the dense and the
    # partial solves, sites more for a partial solve in a particle sector)
    "spin_half": (2, 8, 9, 2),
    "spin_one": (3, 5, 6, 2),
    "fermion": (2, 8, 9, 2),
    "spinful": (2, 4, 5, 1),
    "boson": (3, 5, 6, 2),
}
FERMIONIC = ("fermion", "spinful")

# The fermion letters x = c+ + c and y = i (c+ - c) as sums of ladder
# operators, which lattice_reference places with their Jordan-Wigner string.
FERMION_LETTERS = {"x": [(1.0, "raising"), (1.0, "lowering")], "y": [(1j, "raising"), (-1j, "lowering")]}


def local_matrices(kind):
    if kind in FERMIONIC:
        return fermion_matrices()
    return boson_matrices(3) if kind == "boson" else spin_matrices(1 if kind == "spin_half" else 2)


# Couplings stay of order one and away from zero, so every entry they build
# lies far above the 2^-52 at which the engine drops an entry.
magnitudes = st.floats(0.0625, 2.0)


def signed(magnitude, negative):
    return -magnitude if negative else magnitude


def polar(magnitude, phase):
    return magnitude * np.exp(1j * phase)


reals = st.builds(signed, magnitudes, st.booleans())
complexes = st.builds(polar, magnitudes, st.floats(0.0, 2 * np.pi))


def plain(value):
    """A drawn number as a plain Python float or complex, so that a case
    prints as a literal that can be pasted into an @example."""
    return complex(value) if np.iscomplexobj(value) else float(value)


@st.composite
def lattices(draw, partial=False):
    """The recipe of a lattice operator (see lattice_operator): every
    coupling drawn, as plain numbers. Every operator is Hermitian; with a
    particle sector every term keeps the particle number."""
    kind = draw(st.sampled_from(sorted(KINDS)))
    _, dense_sites, partial_sites, sector_sites = KINDS[kind]
    sectored = draw(st.booleans())
    # Partial solves go past the dense route (n > 256, or n > 128 with a
    # Krylov dimension): the largest chains come often, and a particle
    # sector allows more sites.
    most = (partial_sites + sector_sites * sectored) if partial else dense_sites
    sites = draw(st.integers(2, most) | st.integers(most - 1, most))
    orbitals = orbitals_of(kind, sites)
    pairs = [(i, j) for i in range(orbitals) for j in range(i + 1, orbitals)]
    if kind == "spinful" and sectored:
        # Up orbital i is orbital i, down orbital i is orbital sites + i: in a
        # sector of both numbers a bond joins two orbitals of one species.
        pairs = [(i, j) for i, j in pairs if (i < sites) == (j < sites)]
    bonds = draw(st.lists(st.sampled_from(pairs), min_size=1, max_size=sites + 1))
    recipe = {"kind": kind, "sites": sites, "bonds": bonds,
              "diagonal_bonds": [plain(draw(reals)) for _ in bonds] if draw(st.booleans()) else None,
              "hop": [plain(draw(complexes)) for _ in bonds]}
    fields = draw(st.lists(st.sampled_from(range(orbitals)), max_size=orbitals, unique=True))
    recipe["fields"] = [(i, plain(draw(reals))) for i in fields]
    # n_i n_i on every boson site, or the Hubbard n_up n_down on every spinful site.
    recipe["onsite"] = ([plain(draw(reals)) for _ in range(sites)]
                        if kind in ("boson", "spinful") and draw(st.booleans()) else None)
    recipe["breaking"] = None
    if not sectored:
        # Couplings of terms that change the particle number: a transverse
        # field on every site, a pairing on every bond, a source on every site.
        count = len(bonds) if kind in FERMIONIC else sites
        recipe["breaking"] = [plain(draw(reals if kind.startswith("spin_") else complexes)) for _ in range(count)]
    recipe["letters"] = None
    if not sectored and kind != "boson":
        # x and y letters: alone on a site (orbital) with a real coefficient,
        # and in pairs on a bond, whose product is Hermitian with a real
        # coefficient for spins and an imaginary one for fermions (two odd
        # letters on distinct orbitals anticommute).
        unit = 1j if kind in FERMIONIC else 1.0
        letters = st.sampled_from(["x", "y"])
        singles = draw(st.lists(st.tuples(letters, st.sampled_from(range(orbitals)), reals), min_size=1,
                                max_size=3))
        doubles = draw(st.lists(st.tuples(letters, letters, st.sampled_from(pairs), reals), max_size=2))
        recipe["letters"] = ([((a,), (i,), plain(c)) for a, i, c in singles]
                             + [((a, b), tuple(bond), plain(unit * c)) for a, b, bond, c in doubles])
    recipe["quanta"] = None
    if sectored:
        # A sector of at least two states (a partial solve needs k < n).
        labels, sizes = np.unique(quanta_of(kind, sites), axis=0, return_counts=True)
        recipe["quanta"] = draw(st.sampled_from([plain_label(q) for q, size in zip(labels, sizes) if size >= 2]))
    return recipe


def plain_label(label):
    return [int(q) for q in label] if np.ndim(label) else int(label)


def orbitals_of(kind, sites):
    return 2 * sites if kind == "spinful" else sites


def lattice_of(kind, sites):
    return Lattice([KINDS[kind][0]] * orbitals_of(kind, sites), local_matrices(kind), fermionic=kind in FERMIONIC)


def quanta_of(kind, sites):
    """The particle number (or number of raised spins) of every state; for
    a spinful chain the pair (up particles, down particles)."""
    lattice = lattice_of(kind, sites)
    states = np.arange(lattice.dimension)
    if kind == "spinful":
        bits = (states[:, None] >> np.arange(2 * sites)) & 1
        return np.stack([bits[:, :sites].sum(axis=1), bits[:, sites:].sum(axis=1)], axis=1)
    return sum((states // int(p)) % lattice.dims[0] for p in lattice.places)


def documented_order(kind, sites, quanta):
    """The states of the basis in the order the engine lists them: ascending,
    except that a spinful chain orders by its up bits, then its down bits."""
    labels = quanta_of(kind, sites)
    states = np.arange(len(labels))
    if quanta is not None:
        states = states[np.all(labels.reshape(len(labels), -1) == np.reshape(quanta, (1, -1)), axis=1)]
    if kind == "spinful":
        states = sorted(states, key=lambda s: (s & ((1 << sites) - 1), s >> sites))
    return [int(s) for s in states]


def reference_terms(kind, terms):
    """The terms with each fermion x or y letter written out as its ladder
    operators (lattice_reference knows spin x and y itself)."""
    if kind not in FERMIONIC:
        return terms
    out = []
    for local, couplings in terms:
        for choice in itertools.product(*[FERMION_LETTERS.get(name, [(1.0, name)]) for name in local]):
            factor = np.prod([c for c, _ in choice])
            out.append(([name for _, name in choice], [(factor * c, sites) for c, sites in couplings]))
    return out


def lattice_operator(recipe):
    """(basis request, term requests, reference matrix of the sector, the
    sector's states) of a lattice recipe, the matrix in the documented order
    of those states."""
    return remembered(("lattice", repr(recipe)), lambda: build_lattice(recipe))


def build_lattice(recipe):
    kind, sites, bonds = recipe["kind"], recipe["sites"], [tuple(b) for b in recipe["bonds"]]
    terms = []
    diagonal = "z" if kind.startswith("spin_") else "number"
    if recipe["diagonal_bonds"] is not None:
        terms.append(([diagonal, diagonal], list(zip(recipe["diagonal_bonds"], bonds))))
    hop = recipe["hop"]
    terms.append((["raising", "lowering"], [(t, (i, j)) for t, (i, j) in zip(hop, bonds)]
                  + [(np.conj(t), (j, i)) for t, (i, j) in zip(hop, bonds)]))
    if recipe["fields"]:
        terms.append(([diagonal], [(value, (i,)) for i, value in recipe["fields"]]))
    if recipe["onsite"] is not None:
        partner = sites if kind == "spinful" else 0
        terms.append((["number", "number"], [(value, (i, partner + i)) for i, value in enumerate(recipe["onsite"])]))
    breaking = recipe["breaking"]
    if breaking is not None:
        if kind.startswith("spin_"):
            terms.append((["x"], [(value, (i,)) for i, value in enumerate(breaking)]))
        elif kind in FERMIONIC:
            terms.append((["raising", "raising"], [(p, b) for p, b in zip(breaking, bonds)]))
            terms.append((["lowering", "lowering"], [(np.conj(p), (j, i)) for p, (i, j) in zip(breaking, bonds)]))
        else:
            terms.append((["raising"], [(a, (i,)) for i, a in enumerate(breaking)]))
            terms.append((["lowering"], [(np.conj(a), (i,)) for i, a in enumerate(breaking)]))
    for local, places, value in recipe.get("letters") or []:
        terms.append((list(local), [(value, tuple(places))]))

    lattice = lattice_of(kind, sites)
    basis = {"spin_half": {"kind": "spin", "sites": sites, "spin_twice": 1},
             "spin_one": {"kind": "spin", "sites": sites, "spin_twice": 2},
             "fermion": {"kind": "spinless_fermion", "sites": sites},
             "spinful": {"kind": "spinful_fermion", "sites": sites},
             "boson": {"kind": "boson", "sites": sites, "states_per_site": KINDS[kind][0]}}[kind]
    h = lattice.hamiltonian(reference_terms(kind, terms))
    quanta = recipe["quanta"]
    if quanta is not None:
        if kind == "spinful":
            basis["particles_up"], basis["particles_down"] = quanta
        else:
            basis["up" if kind.startswith("spin_") else "particles"] = quanta
    states = documented_order(kind, sites, quanta)
    h = h[states][:, states]
    return basis, [term(local, couplings) for local, couplings in terms], h.toarray(), states


_remembered = {}


def remembered(key, make):
    """make(), kept for the few keys used last: a case's operator is built
    once by its strategy and found again by its property."""
    if key not in _remembered:
        if len(_remembered) >= 4:
            del _remembered[next(iter(_remembered))]
        _remembered[key] = make()
    return _remembered[key]


def assert_listed(basis, states):
    """The engine lists the basis in the documented order (the order the
    reference matrix and the eigenvectors share)."""
    listed = engine().command({"operation": "describe_basis", "basis": basis})["states"]
    assert [int(s) for s in listed] == states, f"listed {listed[:8]}..., documented {states[:8]}..."


# ------------------------------------------------------------ planted spectra

@st.composite
def planted_spectra(draw, smallest=2, largest=400):
    """The recipe of a planted spectrum (see planted_operator)."""
    n = draw(st.integers(smallest, largest) | st.integers(max(smallest, min(largest, 257)), largest))
    recipe = {"n": n, "seed": draw(st.integers(0, 2 ** 32 - 1)), "pool": draw(st.integers(1, n)),
              "kernel": draw(st.booleans()), "near": draw(st.sampled_from([0.0, 0.1, 0.5]))}
    recipe["dense"] = n <= 48 and draw(st.booleans())
    return recipe


# Near-degenerate planted copies are moved by 1e-9 relative either way, so
# two copies of a level lie up to 2e-9 apart; the selection check of planted
# spectra allows a little more than that.
NEAR_SPLIT_ALLOWANCE = 2.01e-9


def planted_operator(recipe):
    """(H, eigenvalues, eigenvectors as columns, NumPy's spectrum of H) with
    H = Q diag(lambda) Q^H exactly Hermitian: levels drawn from a pool of
    `pool` levels in (-1, 1) (exact degeneracies; a kernel when `kernel`),
    or the (level, copies) pairs `levels` names; a fraction `near` of the
    values split by 1e-9 relative; Q a permutation times random unitary
    blocks, or one dense random unitary when `dense`."""
    return remembered(("planted", repr(recipe)), lambda: build_planted(recipe))


def build_planted(recipe):
    n = recipe["n"]
    rng = np.random.default_rng(recipe["seed"])
    if "levels" in recipe:
        values = np.repeat([level for level, _ in recipe["levels"]], [copies for _, copies in recipe["levels"]])
        assert len(values) == n, (len(values), n)
    else:
        pool = recipe["pool"]
        levels = rng.uniform(-1.0, 1.0, pool)
        if recipe["kernel"]:
            levels[0] = 0.0
        values = levels[rng.integers(0, pool, n)]
    split = rng.random(n) < recipe["near"]
    values = np.where(split, values + 1e-9 * rng.choice([-1.0, 1.0], n) * np.maximum(np.abs(values), 1.0), values)
    if recipe["dense"]:
        q, _ = np.linalg.qr(rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))
    else:
        q = np.zeros((n, n), dtype=complex)
        start = 0
        while start < n:
            size = min(int(rng.integers(1, 5)), n - start)
            block, _ = np.linalg.qr(rng.normal(size=(size, size)) + 1j * rng.normal(size=(size, size)))
            q[start:start + size, start:start + size] = block
            start += size
        q = q[rng.permutation(n)]
    h = (q * values) @ q.conj().T
    h = (h + h.conj().T) / 2
    # Rounding residues of the product are not part of the operator: entries
    # far below the others are set to exact zeros here, and the reference
    # spectrum is that of the matrix sent.
    h[np.abs(h) < 1e-13] = 0.0
    return h, values, q, np.linalg.eigvalsh(h)


def matrix_request(h):
    rows, columns = np.nonzero(h)
    return {"shape": list(h.shape),
            "entries": [{"row": int(i), "column": int(j), "value": [float(h[i, j].real), float(h[i, j].imag)]}
                        for i, j in zip(rows, columns)]}


# ------------------------------------------------------------- the answers

def keys(values, target, sigma=None):
    """What each target ranks by, smaller first."""
    values = np.asarray(values, dtype=float)
    return {"smallest_algebraic": values, "largest_algebraic": -values, "smallest_magnitude": np.abs(values),
            "largest_magnitude": -np.abs(values),
            "shift": np.abs(values - (sigma if sigma is not None else 0.0))}[target]


def selection(spectrum, target, k, sigma=None):
    """The k eigenvalues the target selects (one choice among ties)."""
    spectrum = np.sort(np.asarray(spectrum, dtype=float))
    if target == "both_ends":
        return np.concatenate([spectrum[:k // 2], spectrum[len(spectrum) - (k - k // 2):]])
    return spectrum[np.argsort(keys(spectrum, target, sigma), kind="stable")[:k]]


def assert_selected(answer, chosen, spectrum, target, sigma, tolerance):
    """`answer` holds the eigenvalues `chosen` up to ties: what the target
    ranks by agrees with `chosen`'s, and every answered value is a distinct
    eigenvalue of `spectrum` (multiplicity counted)."""
    answer, chosen = np.asarray(answer, dtype=float), np.asarray(chosen, dtype=float)
    assert answer.shape == chosen.shape, (answer, chosen)
    if target == "both_ends":
        gap = np.max(np.abs(np.sort(answer) - np.sort(chosen)), initial=0.0)
    else:
        gap = np.max(np.abs(np.sort(keys(answer, target, sigma)) - np.sort(keys(chosen, target, sigma))), initial=0.0)
    ranking = tolerance
    if target == "shift":
        # A shift on or next to an eigenvalue is factorised moved by up to
        # 3 * 2^-16 * ||(A - sigma I) v||; eigenvalues whose distances to
        # sigma differ by less than the move may swap.
        ranking += 3 * 2.0 ** -16 * (norm_of(spectrum) + abs(sigma))
    assert gap <= ranking, f"answered {np.sort(answer)}, wanted {np.sort(chosen)} (off by {gap:.3g})"
    free = list(np.sort(np.asarray(spectrum, dtype=float)))
    for value in np.sort(answer):
        nearest = int(np.argmin(np.abs(np.asarray(free) - value)))
        assert abs(free[nearest] - value) <= tolerance, f"{value!r} is not an eigenvalue left unanswered"
        free.pop(nearest)


def norm_of(spectrum):
    return float(np.max(np.abs(spectrum), initial=0.0))


def assert_eigenvectors(h, values, vectors, converged, tolerance, norm, dense=False):
    """Orthonormal columns (to rounding when `dense`, the route of a dense
    decomposition alone) with ||H v - lambda v|| small: within the solver's
    criterion (with room for rounding) when it says converged, else at the
    rounding of a dense decomposition."""
    v = np.asarray(vectors).T
    close(v.conj().T @ v, np.eye(v.shape[1]), 1e-12 if dense else 1e-8)
    for j, value in enumerate(values):
        residual = np.linalg.norm(h @ v[:, j] - value * v[:, j])
        allowed = (10 * tolerance * max(abs(value), min(1.0, norm)) if converged else 1e-10 * norm) + 1e-12 * norm
        assert residual <= allowed, f"residual {residual:.3g} of {value!r} above {allowed:.3g}"


@st.composite
def solver_requests(draw, spectrum, matrix_free_shift_safe=True):
    """A SolverRequest for an operator with this spectrum: target, k, format
    and route (default, thick restart m <= 95, one run m > 95)."""
    n = len(spectrum)
    target = draw(st.sampled_from(TARGETS))
    k = draw(st.integers(1, min(n - 1, 12)))
    fmt = draw(st.sampled_from(FORMATS))
    routes = [None] + [m for m in sorted({2 * k + 2, 16, 24, 40, 64, 95}) if k < m <= n]
    if n > 96:
        # A Krylov dimension above max_iterations (1000 by default) is refused.
        routes.append(draw(st.integers(96, min(n, 1000))))
    krylov = draw(st.sampled_from(routes))
    solver = {"eigenpairs": k, "target": {"kind": target}, "eigenvectors": draw(st.booleans()),
              "seed": draw(st.integers(0, 2 ** 32))}
    if krylov is not None:
        solver["krylov_dimension"] = krylov
        if krylov <= 95:
            # Thick restart has no dense fallback: a budget of more products
            # lets it finish on clustered spectra more often.
            solver["max_iterations"] = draw(st.sampled_from([1000, 4000]))
    if target == "shift":
        ordered = np.sort(spectrum)
        norm = max(norm_of(spectrum), 1e-300)
        gaps = [(a + b) / 2 for a, b in zip(ordered, ordered[1:]) if b - a > 1e-3 * norm]
        places = ["outside"] + (["gap"] if gaps else [])
        # GMRES cannot tell a shift on or near an eigenvalue from a slow
        # solve: with a Krylov dimension named, matrix_free shifts stay
        # in a clear gap or outside the spectrum.
        if not (fmt == "matrix_free" and krylov is not None and matrix_free_shift_safe):
            places += ["eigenvalue", "anywhere"]
        place = draw(st.sampled_from(places))
        if place == "outside":
            sigma = draw(st.sampled_from([ordered[0] - 0.5 * norm, ordered[-1] + 0.5 * norm]))
        elif place == "gap":
            sigma = draw(st.sampled_from(gaps))
        elif place == "eigenvalue":
            sigma = float(draw(st.sampled_from(list(ordered))))
        else:
            sigma = draw(st.floats(-1.2, 1.2)) * norm
        solver["target"]["value"] = float(sigma)
    return fmt, solver


def sigma_of(solver):
    return solver["target"].get("value")


def partial_answer(request):
    """The answer of a partial solve, or None where the thick-restart route
    (krylov_dimension <= 95) spent its budget: that route has no dense
    fallback. Every other refusal fails the property."""
    solver = request["solver"]
    try:
        return engine().command(request)
    except TalvoRefusal as refusal:
        text = str(refusal)
        thick = solver.get("krylov_dimension") is not None and solver["krylov_dimension"] <= 95
        if thick and text.startswith(NOT_CONVERGED) and "residual=inf" not in text:
            return None
        raise


# ------------------------------------------------------------- properties

@st.composite
def dense_cases(draw):
    return {"lattice": draw(lattices()), "model": draw(st.booleans()), "vectors": draw(st.booleans())}


@budget(30)
@given(case=dense_cases())
def test_dense_spectrum_matches_lattice_reference(case):
    basis, terms, h, states = lattice_operator(case["lattice"])
    if case["model"]:
        handle = engine().model(basis, terms)
        try:
            result = engine().command({"operation": "eigh_model", "handle": handle, "eigenvectors": case["vectors"]})
        finally:
            engine().release(handle)
    else:
        result = engine().command({"operation": "eigh", "basis": basis, "terms": terms,
                                   "eigenvectors": case["vectors"]})
    reference = np.linalg.eigvalsh(h)
    assert result["dimension"] == len(reference)
    close(result["eigenvalues"], reference, 1e-10)
    if case["vectors"]:
        assert_listed(basis, states)
        vectors = [from_cvec(v) for v in result["eigenvectors"]]
        assert_eigenvectors(h, result["eigenvalues"], vectors, False, 1e-10, norm_of(reference), dense=True)


@st.composite
def lattice_solve_cases(draw):
    """A lattice operator, whether it is sent as a model, and the format and
    solver request of its partial solve."""
    lattice = draw(lattices(partial=True))
    model = draw(st.booleans())
    h = lattice_operator(lattice)[2]
    fmt, solver = draw(solver_requests(np.linalg.eigvalsh(h)))
    return {"lattice": lattice, "model": model, "format": fmt, "solver": solver}


@budget(40)
@given(case=lattice_solve_cases())
def test_partial_solve_of_lattice_terms(case):
    basis, terms, h, states = lattice_operator(case["lattice"])
    spectrum = np.linalg.eigvalsh(h)
    fmt, solver = case["format"], case["solver"]
    if case["model"]:
        handle = engine().model(basis, terms)
        request = {"operation": "eigsh_model", "handle": handle, "format": fmt, "solver": solver}
    else:
        request = {"operation": "eigsh", "basis": basis, "terms": terms, "format": fmt, "solver": solver}
    try:
        result = partial_answer(request)
    finally:
        if case["model"]:
            engine().release(handle)
    if result is None:
        return
    k, target, norm = solver["eigenpairs"], solver["target"]["kind"], norm_of(spectrum)
    tolerance = 1e-9 * max(norm, 1.0)
    assert_selected(result["eigenvalues"], selection(spectrum, target, k, sigma_of(solver)), spectrum, target,
                    sigma_of(solver), tolerance)
    if solver["eigenvectors"]:
        assert_listed(basis, states)
        vectors = [from_cvec(v) for v in result["eigenvectors"]]
        # One operator product: diagonalised densely from the start.
        assert_eigenvectors(h, result["eigenvalues"], vectors, result["converged"], 1e-10, norm,
                            dense=result["iterations"] == 1)


@st.composite
def planted_solve_cases(draw):
    """A planted spectrum and the format and solver request of its partial
    solve."""
    planted = draw(planted_spectra())
    fmt, solver = draw(solver_requests(planted_operator(planted)[3]))
    return {"planted": planted, "format": fmt, "solver": solver}


# 30 levels of 3 to 17 copies each between -0.963 and 0.998: a search for the
# largest magnitude by thick restart of a few vectors can settle on the low
# end while the high end holds a larger |lambda|.
BOTH_ENDS_LEVELS = [
    (-0.962966, 12), (-0.90945, 13), (-0.902485, 9), (-0.892139, 15), (-0.878395, 6), (-0.871571, 14),
    (-0.545363, 7), (-0.53098, 12), (-0.457097, 11), (-0.428397, 8), (-0.233262, 16), (-0.215191, 15),
    (-0.183054, 10), (-0.130105, 13), (-0.013954, 10), (0.030651, 3), (0.111192, 17), (0.304738, 16),
    (0.353379, 9), (0.358363, 11), (0.610006, 15), (0.615882, 16), (0.688462, 13), (0.740177, 10),
    (0.744391, 13), (0.759302, 10), (0.790896, 7), (0.795355, 13), (0.948372, 13), (0.998352, 15)]
BOTH_ENDS = {"n": 352, "seed": 20261215, "pool": 30, "kernel": False, "near": 0.0, "dense": False,
             "levels": BOTH_ENDS_LEVELS}


@budget(60)
@example(case={"planted": BOTH_ENDS, "format": "csc",
               "solver": {"eigenpairs": 1, "target": {"kind": "largest_magnitude"}, "eigenvectors": True,
                          "seed": 3, "krylov_dimension": 4, "max_iterations": 1000}})
@example(case={"planted": BOTH_ENDS, "format": "csc",
               "solver": {"eigenpairs": 1, "target": {"kind": "largest_magnitude"}, "eigenvectors": True,
                          "seed": 3, "krylov_dimension": 3, "max_iterations": 1000}})
# A third copy of the level next to the largest, missed by a check that
# settled on its first Ritz values at each end.
@example(case={"planted": {"n": 260, "seed": 1, "pool": 258, "kernel": True, "near": 0.0, "dense": False},
               "format": "dense",
               "solver": {"eigenpairs": 4, "target": {"kind": "largest_magnitude"}, "eigenvectors": False,
                          "seed": 92, "krylov_dimension": 10, "max_iterations": 1000}})
@example(case={"planted": {"n": 260, "seed": 1, "pool": 258, "kernel": True, "near": 0.0, "dense": False},
               "format": "csc",
               "solver": {"eigenpairs": 4, "target": {"kind": "largest_magnitude"}, "eigenvectors": False,
                          "seed": 140, "krylov_dimension": 16, "max_iterations": 1000}})
# A shift above the spectrum on the matrix-free format with a long restart
# length: each inner solve must stop once its residual is met.
@example(case={"planted": {"n": 247, "seed": 1480, "pool": 40, "kernel": False, "near": 0.1, "dense": False},
               "format": "matrix_free",
               "solver": {"eigenpairs": 10, "target": {"kind": "shift", "value": 1.48}, "eigenvectors": True,
                          "seed": 11, "krylov_dimension": 95, "max_iterations": 1000}})
# A copy split off by 1e-9 answered in place of its twin at the edge.
@example(case={"planted": {"n": 269, "seed": 2971577512, "pool": 145, "kernel": True, "near": 0.5, "dense": False},
               "format": "dia",
               "solver": {"eigenpairs": 11, "target": {"kind": "largest_algebraic"}, "eigenvectors": False,
                          "seed": 25165, "krylov_dimension": 40, "max_iterations": 1000}})
# Exact copies of a level next to the worst answered one, missed by checks
# that settled on a narrow margin.
@example(case={"planted": {"n": 323, "seed": 2154826463, "pool": 303, "kernel": False, "near": 0.0,
                           "dense": False},
               "format": "dense",
               "solver": {"eigenpairs": 4, "target": {"kind": "largest_algebraic"}, "eigenvectors": False,
                          "seed": 165, "krylov_dimension": 24, "max_iterations": 1000}})
@given(case=planted_solve_cases())
def test_partial_solve_of_planted_spectrum(case):
    h, values, _, spectrum = planted_operator(case["planted"])
    fmt, solver = case["format"], case["solver"]
    handle = engine().command({"operation": "create_operator_model", "static_operator": matrix_request(h)})["handle"]
    try:
        result = partial_answer({"operation": "eigsh_model", "handle": handle, "format": fmt, "solver": solver})
    finally:
        engine().release(handle)
    if result is None:
        return
    k, target, norm = solver["eigenpairs"], solver["target"]["kind"], norm_of(spectrum)
    # A split copy may stand in for its twin at the edge of the answer (a
    # miss that close to the worst answered level is allowed); the allowance
    # covers the split and the rounding of the split levels.
    tolerance = NEAR_SPLIT_ALLOWANCE * max(norm, 1.0)
    # The planted levels and NumPy's spectrum of the matrix sent agree.
    close(np.sort(values), spectrum, 1e-12)
    assert_selected(result["eigenvalues"], selection(spectrum, target, k, sigma_of(solver)), spectrum, target,
                    sigma_of(solver), tolerance)
    if solver["eigenvectors"]:
        vectors = [from_cvec(v) for v in result["eigenvectors"]]
        assert_eigenvectors(h, result["eigenvalues"], vectors, result["converged"], 1e-10, norm,
                            dense=result["iterations"] == 1)


@st.composite
def budget_below_pairs_cases(draw):
    """A planted spectrum above the dense route (257 <= n <= 400), k close to
    n and a budget that leaves no Lanczos run longer than k."""
    planted = draw(planted_spectra(smallest=257, largest=400))
    n = planted["n"]
    k = draw(st.integers(n // 2, n - 1))
    solver = {"eigenpairs": k, "target": {"kind": draw(st.sampled_from(TARGETS[:-1]))},
              "max_iterations": draw(st.integers(1, k)), "eigenvectors": False}
    return {"planted": planted, "format": draw(st.sampled_from(FORMATS)), "solver": solver}


@budget(12)
@given(case=budget_below_pairs_cases())
def test_budget_below_the_pairs_is_answered_densely(case):
    # Without krylov_dimension a dimension the dense fallback holds is
    # answered whatever max_iterations is: densely, the eigenvalues of
    # eigvalsh the target selects.
    h, _, _, spectrum = planted_operator(case["planted"])
    solver = case["solver"]
    k, target = solver["eigenpairs"], solver["target"]["kind"]
    leaf = {"kind": "matrix", "operator": matrix_request(h)}
    result = engine().command({"operation": "eigsh_operator_expression", "expression": leaf,
                               "format": case["format"], "solver": solver})
    assert result["iterations"] == 1, result["iterations"]
    tolerance = NEAR_SPLIT_ALLOWANCE * max(norm_of(spectrum), 1.0)
    assert_selected(result["eigenvalues"], selection(spectrum, target, k), spectrum, target, None, tolerance)


def mapped_target(target, s, c, k):
    """The target of s*H + c*I whose answer is s*(the answer for H) + c, or
    None where no target is (magnitudes move with c; both_ends takes more
    from the top than the bottom for odd k)."""
    if target in ("smallest_magnitude", "largest_magnitude"):
        return target if c == 0 else None
    if s > 0 or target == "shift":
        return target
    if target == "both_ends":
        return target if k % 2 == 0 else None
    return {"smallest_algebraic": "largest_algebraic", "largest_algebraic": "smallest_algebraic"}[target]


def power_of_ten(exponent, negative):
    return signed(10.0 ** exponent, negative)


scales = st.builds(power_of_ten, st.floats(-8.0, 8.0), st.booleans())


def unit_operator(recipe):
    """The planted H taken to largest entry 1, its entries below 1e-6 set to
    zero, and NumPy's spectrum of it: every entry of s*H (|s| >= 1e-8) then
    stays above the 2^-52 at which the engine drops one."""
    def make():
        h = planted_operator(recipe)[0]
        top = np.max(np.abs(h), initial=0.0)
        if top > 0:
            h = h / top
        h = np.where(np.abs(h) < 1e-6, 0.0, h)
        return h, np.linalg.eigvalsh(h)
    return remembered(("unit", repr(recipe)), make)


@st.composite
def scaled_cases(draw):
    """A planted spectrum, the scale s and offset (in units of |s| ||H||) of
    s*H + c*I, whether that is sent as an expression tree, and the format
    and solver request of the partial solve of H."""
    planted = draw(planted_spectra(largest=300))
    case = {"planted": planted, "s": draw(scales), "offset": draw(st.sampled_from([0.0, 0.5, -3.0, 40.0])),
            "product": draw(st.booleans())}
    case["format"], case["solver"] = draw(solver_requests(unit_operator(planted)[1]))
    return case


@budget(40)
@given(case=scaled_cases())
def test_scaled_and_shifted_operator(case):
    h, spectrum = unit_operator(case["planted"])
    s, fmt, solver = case["s"], case["format"], case["solver"]
    norm = max(norm_of(spectrum), 1e-3)
    c = case["offset"] * abs(s) * norm
    target, k = solver["target"]["kind"], solver["eigenpairs"]
    moved = mapped_target(target, s, c, k)
    if moved is None:
        moved, c = target, 0.0
        if target == "both_ends":
            s = abs(s)
    base = partial_answer({"operation": "eigsh_operator_expression", "expression": {"kind": "matrix", "operator":
                           matrix_request(h)}, "format": fmt, "solver": solver})
    scaled_solver = dict(solver, target={"kind": moved})
    if moved == "shift":
        scaled_solver["target"]["value"] = s * sigma_of(solver) + c
    # s*H + c*I: as an expression tree, or as the matrix computed here.
    if case["product"]:
        expression = {"kind": "binary", "operation": "add",
                      "left": {"kind": "scale", "coefficient": [s, 0.0],
                               "operand": {"kind": "matrix", "operator": matrix_request(h)}},
                      "right": {"kind": "scale", "coefficient": [c, 0.0],
                                "operand": {"kind": "matrix", "operator": matrix_request(np.eye(len(h)))}}}
    else:
        expression = {"kind": "matrix", "operator": matrix_request(s * h + c * np.eye(len(h)))}
    scaled = partial_answer({"operation": "eigsh_operator_expression", "expression": expression, "format": fmt,
                             "solver": scaled_solver})
    if base is None or scaled is None:
        return
    tolerance = 1e-9 * max(norm, 1.0)
    assert_selected(base["eigenvalues"], selection(spectrum, target, k, sigma_of(solver)), spectrum, target,
                    sigma_of(solver), tolerance)
    scaled_tolerance = 1e-9 * (abs(s) * norm + abs(c))
    assert_selected(scaled["eigenvalues"], s * np.asarray(base["eigenvalues"]) + c, s * spectrum + c, moved,
                    sigma_of(scaled_solver), scaled_tolerance)


def start_vector(recipe, q, wanted):
    """A start vector: random from `seed`, without a component on the first
    `hidden` of the wanted eigenvectors (columns of q), scaled by
    10^`exponent`."""
    rng = np.random.default_rng(recipe["seed"])
    v = rng.normal(size=len(q)) + 1j * rng.normal(size=len(q))
    if recipe["hidden"]:
        basis = q[:, wanted[:recipe["hidden"]]]
        v = v - basis @ (basis.conj().T @ v)
    v = v / np.linalg.norm(v)
    return v * 10.0 ** recipe["exponent"]


@st.composite
def start_cases(draw):
    """A planted spectrum, the format and solver request of its partial
    solve, and a start vector recipe: random, or without a component on
    some of the wanted eigenvectors, of any norm 1e-300 .. 1e300."""
    planted = draw(planted_spectra(smallest=130, largest=400))
    fmt, solver = draw(solver_requests(planted_operator(planted)[3]))
    start = {"seed": draw(st.integers(0, 2 ** 32 - 1)), "hidden": draw(st.integers(0, solver["eigenpairs"])),
             "exponent": draw(st.integers(-300, 299))}
    return {"planted": planted, "format": fmt, "solver": solver, "start": start}


@budget(30)
@given(case=start_cases())
def test_start_vector_gives_the_default_answer(case):
    h, values, q, spectrum = planted_operator(case["planted"])
    fmt, solver = case["format"], case["solver"]
    target, k = solver["target"]["kind"], solver["eigenpairs"]
    chosen = selection(values, target, k, sigma_of(solver))
    if target == "both_ends":
        ascending = np.argsort(values, kind="stable")
        order = np.concatenate([ascending[:k // 2], ascending[::-1][:k - k // 2]])
    else:
        order = np.argsort(keys(values, target, sigma_of(solver)), kind="stable")[:k]
    start = start_vector(case["start"], q, list(order))
    leaf = {"kind": "matrix", "operator": matrix_request(h)}
    default = partial_answer({"operation": "eigsh_operator_expression", "expression": leaf, "format": fmt,
                              "solver": solver})
    given_start = partial_answer({"operation": "eigsh_operator_expression", "expression": leaf, "format": fmt,
                                  "solver": dict(solver, initial_vector=cvec(start))})
    if default is None or given_start is None:
        return
    tolerance = NEAR_SPLIT_ALLOWANCE * max(norm_of(spectrum), 1.0)
    assert_selected(default["eigenvalues"], np.sort(chosen), spectrum, target, sigma_of(solver), tolerance)
    assert_selected(given_start["eigenvalues"], default["eigenvalues"], spectrum, target, sigma_of(solver), tolerance)


if __name__ == "__main__":
    run(globals())

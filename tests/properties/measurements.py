"""Measurements on generated states against NumPy written here.

- analyze_subsystem_model through parents of another cutoff (bosons, a
  photon mode): a sample the parent holds whole answers the partial trace
  of its lift, one that loses weight in the lift is refused.
- analyze_subsystem_model: the reduced density matrices, their spectra and
  the von Neumann / Renyi entropies of any cut of spin, boson and fermion
  chains are a partial trace (for fermions, and for groups of sites given
  an exchange phase, after moving the environment's orbitals first and the
  retained ones after them, in the listed order, with the phase of that
  reordering); a state and its density matrix, and
  any nonzero multiple of either, give the same answer; a mixture gives
  the partial trace of the mixture; a product state has entropy 0.
- analyze_subsystem_model through tensor and photon parents: a fermion
  chain (spinless or spinful, reversed or not) inside a tensor, a photon or
  a photon inside a tensor answers what the plain chain answers, its
  indices read through the parent's digits, for pure and density samples of
  any parity, any retained order and any group and phase; an operator
  model whose term components were built on such a basis answers (or
  refuses) as the term model of the basis does.
- matrix_elements_model / measure_model: <l|H|r> is l^H H r of the matrix
  built here; expectation values and fluctuations of a Hermitian model are
  real, equal the trace formulas and scale with |a|^2 for a state a psi.
- analyze_diagonal_ensemble: weights, energies, entropies and the
  observable's value and fluctuations follow their formulas; only the
  energies move when the spectrum goes to s E + c, and the observable's
  value and fluctuations scale with it; eigenvectors that are not
  orthonormal within 1e-8 are refused wherever they enter the answer.
- mean_level_spacing: the mean ratio of adjacent spacings, the same for
  s E + c.
"""

import itertools
import math

import numpy as np
import scipy.sparse as sp
from hypothesis import assume, given
from hypothesis import strategies as st
from property_support import budget, close, cvec, engine, from_cvec, refused, run
from lattice_reference import Lattice, boson_matrices, fermion_matrices, spin_matrices  # noqa: E402  (on the path property_support sets)

EPS = 2.0 ** -52


# ---------------------------------------------------------------- chains

class Chain:
    """A chain family: its basis request, the local dimensions of its
    orbitals, the local matrices of the NumPy lattice and its sectors."""

    def __init__(self, name, sites):
        self.name, self.sites = name, sites
        self.fermionic = name in ("spinless", "spinful")
        if name == "spin_half":
            self.basis, self.local, self.dims = {"kind": "spin", "sites": sites}, spin_matrices(1), [2] * sites
        elif name == "spin_one":
            self.basis = {"kind": "spin", "sites": sites, "spin_twice": 2}
            self.local, self.dims = spin_matrices(2), [3] * sites
        elif name == "boson":
            self.basis = {"kind": "boson", "sites": sites, "states_per_site": 3}
            self.local, self.dims = boson_matrices(3), [3] * sites
        elif name == "spinless":
            self.basis = {"kind": "spinless_fermion", "sites": sites}
            self.local, self.dims = fermion_matrices(), [2] * sites
        else:
            self.basis = {"kind": "spinful_fermion", "sites": sites}
            self.local, self.dims = fermion_matrices(), [2] * (2 * sites)
        self.orbitals = len(self.dims)
        self.diagonal = "z" if name.startswith("spin_") else "number"

    def __repr__(self):
        return f"Chain({self.name!r}, {self.sites})"

    def sector(self, draw):
        """A basis request of a conserved sector, or of the full space."""
        if not draw(st.booleans()):
            return dict(self.basis)
        if self.name.startswith("spin_"):
            return dict(self.basis, up=draw(st.integers(0, (self.dims[0] - 1) * self.sites)))
        if self.name == "spinful":
            return dict(self.basis, particles_up=draw(st.integers(0, self.sites)),
                        particles_down=draw(st.integers(0, self.sites)))
        return dict(self.basis, particles=draw(st.integers(0, (self.dims[0] - 1) * self.sites)))

    def bonds(self):
        """Nearest neighbours that keep every sector: within one species."""
        if self.name == "spinful":
            return [(s * self.sites + i, s * self.sites + i + 1) for s in (0, 1) for i in range(self.sites - 1)]
        return [(i, i + 1) for i in range(self.sites - 1)]


CHAIN_SIZES = {"spin_half": (1, 8), "spin_one": (1, 5), "boson": (1, 5), "spinless": (1, 8), "spinful": (1, 4)}


@st.composite
def chains(draw, largest=256):
    """A chain whose product space has at most `largest` states."""
    name = draw(st.sampled_from(sorted(CHAIN_SIZES)))
    low, high = CHAIN_SIZES[name]
    while int(np.prod(Chain(name, high).dims)) > largest:
        high -= 1
    return Chain(name, draw(st.integers(low, high)))


def complex_arrays(draw, shape):
    re = np.array(draw(st.lists(st.floats(-1, 1), min_size=int(np.prod(shape)), max_size=int(np.prod(shape)))))
    im = np.array(draw(st.lists(st.floats(-1, 1), min_size=int(np.prod(shape)), max_size=int(np.prod(shape)))))
    return (re + 1j * im).reshape(shape)


def random_vectors(seed, shape):
    rng = np.random.default_rng(seed)
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def hermitian_terms(chain, seed, sector=None):
    """Hopping with complex amplitudes, on-site fields and neighbour
    couplings, as (local, [(coefficient, sites)]) pairs; on a spinful chain
    without fixed numbers also spin flips, which hop between the species
    (every down orbital lies above every up one)."""
    rng = np.random.default_rng(seed)
    hops = []
    bonds = chain.bonds()
    if chain.name == "spinful" and sector == chain.basis:
        bonds = bonds + [(i, chain.sites + i) for i in range(chain.sites)]
    for i, j in bonds:
        t = complex(rng.normal(), rng.normal())
        hops += [(t, (i, j)), (t.conjugate(), (j, i))]
    fields = [(float(rng.normal()), (i,)) for i in range(chain.orbitals)]
    pairs = [(float(rng.normal()), bond) for bond in chain.bonds()]
    return [(("raising", "lowering"), hops), ((chain.diagonal,), fields),
            ((chain.diagonal, chain.diagonal), pairs)]


def request_terms(terms):
    return [{"product": {"local": list(local)},
             "couplings": [{"coefficient": [float(np.real(c)), float(np.imag(c))], "sites": list(sites)}
                           for c, sites in couplings]}
            for local, couplings in terms if couplings]


def basis_states(handle):
    return [int(s) for s in engine().command({"operation": "describe_model", "handle": handle})["states"]]


def lift(states, dimension, vector):
    """A vector of a basis listing `states` as a vector of the product space."""
    full = np.zeros(dimension, dtype=complex)
    full[states] = vector
    return full


# ------------------------------------------------------ subsystem analysis

def cut_map(dims, retained, groups):
    """The phased map C from the product space to index a + dA * b, a the
    retained sites in the order listed (first least significant), b the
    others ascending. Within each (sites, phase) group, each state's
    occupied orbitals are moved into the order: others ascending, then
    retained as listed; every exchange on the way contributes the phase."""
    environment = [s for s in range(len(dims)) if s not in retained]
    lattice = Lattice(dims, {})
    d_a = int(np.prod([dims[s] for s in retained]))
    rows, phases = [], []
    for index in range(lattice.dimension):
        digits = lattice.digits(index)
        a = b = 0
        for s in reversed(retained):
            a = a * dims[s] + digits[s]
        for s in reversed(environment):
            b = b * dims[s] + digits[s]
        phase = 1.0 + 0j
        for sites, exchange in groups:
            order = [s for s in environment + retained if digits[s] and s in sites]
            phase *= exchange ** sum(1 for x, y in itertools.combinations(order, 2) if x > y)
        rows.append(a + d_a * b)
        phases.append(phase)
    c = sp.csr_matrix((phases, (rows, range(lattice.dimension))), shape=(lattice.dimension, lattice.dimension))
    return c, d_a, lattice.dimension // d_a


def reduced_densities(rho, c, d_a, d_b):
    """rho_A, rho_B of a (unit trace) density of the product space."""
    r = (c @ sp.csr_matrix(rho) @ c.conj().T).toarray().reshape(d_b, d_a, d_b, d_a)
    return np.einsum("bxby->xy", r), np.einsum("bxcx->bc", r)


def entropy(weights, order, dimension):
    """The entropy of the weights above dimension * 2^-52 of the largest,
    the moment taken relative to the largest."""
    p = np.asarray(weights, dtype=float)
    top = p.max()
    q = p[p > dimension * EPS * top]
    if order is None or abs(order - 1.0) <= EPS:
        return float(-np.sum(q * np.log(q)))
    top = q.max()
    return float((order * math.log(top) + math.log(np.sum((q / top) ** order))) / (1.0 - order))


def entropy_tolerance(weights, order, dimension):
    """How far an entropy moves when every weight moves by the rounding of
    an eigensolver, 4 n 2^-52 of the largest (a weight at the floor may be
    counted or not): 1e-10 plus that spread, which small orders amplify."""
    p = np.clip(np.asarray(weights, dtype=float), 0.0, None)
    top = p.max()
    delta = 4 * dimension * EPS * top
    up, down = p + delta, np.clip(p - delta, 0.0, None)
    if order is None or abs(order - 1.0) <= EPS:
        f = lambda x: -x * np.log(np.where(x > 0, x, 1.0))  # noqa: E731
        spread = np.sum(np.abs(f(up) - f(down)))
    else:
        moment = np.sum((p[p > dimension * EPS * top] / top) ** order)
        spread = np.sum(np.abs((up / top) ** order - (down / top) ** order)) / (abs(1 - order) * moment)
    return 1e-10 + float(spread)


def check_entry(entry, rho_a, rho_b, order, dimension, what):
    """An answered entry against the reduced densities written here."""
    d_a, d_b = rho_a.shape[0], rho_b.shape[0]
    close(from_cvec(entry["density_a"]).reshape(d_a, d_a), rho_a, 1e-10)
    close(from_cvec(entry["density_b"]).reshape(d_b, d_b), rho_b, 1e-10)
    for side, rho in (("a", rho_a), ("b", rho_b)):
        spectrum = np.linalg.eigvalsh(rho)
        close(np.array(entry["spectrum_" + side]), spectrum, 1e-10)
        want = entropy(spectrum, order, dimension)
        got = entry["entropy_" + side]
        allowed = entropy_tolerance(spectrum, order, dimension)
        assert abs(got - want) <= allowed, f"{what}: entropy_{side} {got!r}, expected {want!r} (allowed {allowed:.3g})"


def away_from_one(order):
    """Orders within 1e-3 of 1 leave both the engine's and this file's
    Renyi formula to cancellation."""
    return abs(order - 1) > 1e-3


renyi_orders = st.one_of(st.none(), st.sampled_from([0.5, 2.0, 3.0, 1e4]), st.floats(0.05, 20).filter(away_from_one))


def subsystem_request(handle, parent, chain, cut, samples, order):
    _, _, retained, groups = cut
    request = {"operation": "analyze_subsystem_model", "handle": handle, "parent_handle": parent,
               "local_dimensions": chain.dims, "retained_sites": retained, "samples": samples,
               "fermionic": chain.fermionic}
    if groups is not None:
        request["noncommuting_groups"] = [
            sites if phase == -1 else {"sites": sites, "phase": [phase.real, phase.imag]} for sites, phase in groups]
    if order is not None:
        request["renyi_order"] = order
    return request


def unit_phase(angle):
    return complex(np.cos(angle), np.sin(angle))


@st.composite
def cuts(draw, largest=256):
    chain = draw(chains(largest))
    sector = chain.sector(draw)
    retained = draw(st.permutations(range(chain.orbitals)))[:draw(st.integers(0, chain.orbitals))]
    groups = None
    if chain.dims[0] == 2 and draw(st.booleans()):  # exchange phases of chosen groups of two-state sites
        labels = draw(st.lists(st.integers(0, 2), min_size=chain.orbitals, max_size=chain.orbitals))
        phases = st.one_of(st.sampled_from([-1, 1j, -1j]),
                           st.floats(0, 2 * np.pi).map(unit_phase))
        groups = [([s for s in range(chain.orbitals) if labels[s] == g], draw(phases)) for g in (1, 2)]
        groups = [(sites, phase) for sites, phase in groups if sites] or None  # none given: the default
    return chain, sector, list(retained), groups


def exchange_groups(chain, groups):
    """The groups a cut's phases follow: the given ones, else all orbitals
    with -1 for fermions, else none."""
    if groups is not None:
        return groups
    return [(list(range(chain.orbitals)), -1.0)] if chain.fermionic else []


@budget(400)
@given(cuts(), st.sampled_from(["random", "product", "eigenstate"]), renyi_orders, st.integers(0, 2 ** 32 - 1))
def test_subsystem_equals_partial_trace(cut, kind, order, seed):
    chain, sector, retained, groups = cut
    talvo = engine()
    if kind == "product":
        sector = dict(chain.basis)
    parent = talvo.model(chain.basis, [])
    handle = talvo.model(sector, request_terms(hermitian_terms(chain, seed, sector)))
    try:
        states = basis_states(handle)
        assume(states)
        c, d_a, d_b = cut_map(chain.dims, retained, exchange_groups(chain, groups))
        if kind == "product":
            rng = np.random.default_rng(seed)
            full = np.ones(1, dtype=complex)
            for d in chain.dims:  # site 0 is the least significant digit: it goes last
                full = np.kron(rng.normal(size=d) + 1j * rng.normal(size=d), full)
            psi = full[states]
        elif kind == "eigenstate":
            solved = talvo.command({"operation": "eigh_model", "handle": handle, "eigenvectors": True})
            psi = from_cvec(solved["eigenvectors"][seed % len(states)])
        else:
            psi = random_vectors(seed, len(states))
        answer = talvo.command(subsystem_request(handle, parent, chain, cut,
                                                 [{"kind": "pure", "values": cvec(psi)}], order))
        assert (answer["subsystem_dimension"], answer["environment_dimension"]) == (d_a, d_b)
        full = lift(states, c.shape[0], psi / np.linalg.norm(psi))
        rho_a, rho_b = reduced_densities(np.outer(full, full.conj()), c, d_a, d_b)
        entry = answer["samples"][0]
        check_entry(entry, rho_a, rho_b, order, max(d_a, d_b), kind)
        if kind == "product" and not exchange_groups(chain, groups):
            assert abs(entry["entropy_a"]) <= 1e-12 and abs(entry["entropy_b"]) <= 1e-12, entry
    finally:
        talvo.release(handle)
        talvo.release(parent)


@budget(400)
@given(cuts(largest=128), renyi_orders, st.floats(-300, 300), st.floats(-300, 300), st.integers(1, 3), st.booleans(),
       st.integers(0, 2 ** 32 - 1))
def test_subsystem_pure_density_mixture_and_scale(cut, order, state_exponent, density_exponent, mixed, product,
                                                  seed):
    chain, sector, retained, groups = cut
    product = product and not exchange_groups(chain, groups)
    if product:
        sector = dict(chain.basis)
    talvo = engine()
    parent = talvo.model(chain.basis, [])
    handle = talvo.model(sector, [])
    try:
        states = basis_states(handle)
        assume(states)
        n = len(states)
        c, d_a, d_b = cut_map(chain.dims, retained, exchange_groups(chain, groups))
        vectors = random_vectors(seed, (mixed + 1, n))
        psi = vectors[0]
        if product:  # site 0 is the least significant digit: it goes last
            psi = np.ones(1)
            for site, d in enumerate(chain.dims):
                psi = np.kron(random_vectors(seed + site, d), psi)
        phase = np.exp(2j * np.pi * (seed % 1000) / 1000)
        weights = np.random.default_rng(seed).uniform(0.1, 1.0, size=mixed)
        mixture = sum(w * np.outer(v, v.conj()) / np.vdot(v, v).real for w, v in zip(weights, vectors[1:]))
        scale = 10.0 ** density_exponent
        samples = [{"kind": "pure", "values": cvec(psi)},
                   {"kind": "pure", "values": cvec(10.0 ** state_exponent * phase * psi)},
                   {"kind": "density", "values": cvec((np.outer(psi, psi.conj()) * scale).reshape(-1))},
                   {"kind": "density", "values": cvec((mixture * scale).reshape(-1))}]
        answer = talvo.command(subsystem_request(handle, parent, chain, cut, samples, order))
        entries = answer["samples"]
        unit = psi / np.linalg.norm(psi)
        pure_full = lift(states, c.shape[0], unit)
        pure = reduced_densities(np.outer(pure_full, pure_full.conj()), c, d_a, d_b)
        lifted = np.zeros((c.shape[0], c.shape[0]), dtype=complex)
        lifted[np.ix_(states, states)] = mixture / np.trace(mixture).real
        mixed_reference = reduced_densities(lifted, c, d_a, d_b)
        dimension = max(d_a, d_b)
        for k, what in enumerate(["state", "scaled state", "density"]):
            check_entry(entries[k], *pure, order, dimension, what)
        check_entry(entries[3], *mixed_reference, order, dimension, "mixture")
        # The pure entries agree with each other (and the two sides of a
        # pure state have one entropy) to the rounding of their spectra.
        for key in ("entropy_a", "entropy_b"):
            allowed = entropy_tolerance(np.linalg.eigvalsh(pure[0]), order, dimension)
            assert abs(entries[0][key] - entries[2][key]) <= allowed, (key, entries[0][key], entries[2][key])
        allowed = entropy_tolerance(np.linalg.eigvalsh(pure[0]), order, dimension)
        assert abs(entries[0]["entropy_a"] - entries[0]["entropy_b"]) <= allowed
        if product:  # no rounding-level weight counts, on any path
            for entry in entries[:3]:
                assert abs(entry["entropy_a"]) <= 1e-12 and abs(entry["entropy_b"]) <= 1e-12, entry
    finally:
        talvo.release(handle)
        talvo.release(parent)


# ------------------------------------- fermion groups through composite parents

OTHER_FACTORS = [({"kind": "spin", "sites": 1}, 2), ({"kind": "spin", "sites": 1, "spin_twice": 2}, 3),
                 ({"kind": "boson", "sites": 1, "states_per_site": 2}, 2)]


@st.composite
def fermion_containers(draw):
    """A fermion chain F (spinless or spinful, reversed or not) inside a
    parent that reads its orbitals through positions or state integers: a
    tensor with one-site factors of another kind, a photon over F, or a
    tensor holding such a photon. The other sites sit in a fixed state.
    Answers a dict describing the parent's digits: for each digit (site 0
    first) either ("orbital", plain site of F) or ("fixed", dimension,
    value)."""
    spinful = draw(st.booleans())
    sites = draw(st.integers(1, 2)) if spinful else draw(st.integers(1, 3))
    reverse = draw(st.booleans())
    fermion = {"kind": "spinful_fermion" if spinful else "spinless_fermion", "sites": sites}
    if reverse:
        fermion["reverse"] = True
    orbitals = 2 * sites if spinful else sites
    container = draw(st.sampled_from(["tensor", "photon", "photon_in_tensor"]))

    def read_by_position():
        """F's digits read from its positions: a spinful chain's down orbitals
        first; a reversed chain's digit 1 is the empty orbital."""
        if spinful:
            return [sites + k for k in range(sites)] + list(range(sites))
        return list(range(orbitals))

    if container == "photon":
        cutoff = draw(st.integers(1, 2))
        photons = draw(st.integers(0, cutoff))
        parent = {"kind": "photon", "matter": fermion, "photon_cutoff": cutoff}
        # A photon basis is read by state integer: F's orbitals in their own order.
        digits = [("fixed", cutoff + 1, photons)] + [("orbital", k) for k in range(orbitals)]
        return dict(parent=parent, fermion=fermion, spinful=spinful, sites=sites, flip=False, digits=digits,
                    place=lambda position: position * (cutoff + 1) + photons, sector_source=None)
    others = draw(st.lists(st.sampled_from(range(len(OTHER_FACTORS))), min_size=1, max_size=2))
    values = [draw(st.integers(0, OTHER_FACTORS[k][1] - 1)) for k in others]
    at = draw(st.integers(0, len(others)))
    factors = [OTHER_FACTORS[k][0] for k in others]
    inner_digits = [("orbital", k) for k in read_by_position()]
    if container == "photon_in_tensor":
        cutoff = draw(st.integers(1, 2))
        photons = draw(st.integers(0, cutoff))
        factors.insert(at, {"kind": "photon", "matter": fermion, "photon_cutoff": cutoff})
        inner_digits = [("fixed", cutoff + 1, photons)] + inner_digits
        inner_length, inner_offset = cutoff + 1, photons
    else:
        factors.insert(at, fermion)
        inner_length, inner_offset = 1, 0
    lengths = [OTHER_FACTORS[k][1] for k in others]
    lengths.insert(at, None)
    fixed = list(values)
    fixed.insert(at, None)
    # The last factor holds the least significant digits.
    digits = []
    for k in reversed(range(len(factors))):
        digits += inner_digits if k == at else [("fixed", lengths[k], fixed[k])]

    def place(position):
        index = 0
        for k in range(len(factors)):
            length = (2 ** orbitals) * inner_length if k == at else lengths[k]
            value = position * inner_length + inner_offset if k == at else fixed[k]
            index = index * length + value
        return index

    sector_source = None
    if container == "tensor" and draw(st.booleans()):  # a source with sectors, lifted into the parent
        sector = dict(fermion)
        if spinful:
            sector.update(particles_up=draw(st.integers(0, sites)), particles_down=draw(st.integers(0, sites)))
        else:
            sector["particles"] = draw(st.integers(0, sites))
        source_factors = [dict(f, up=v) if f["kind"] == "spin" else dict(f, particles=v)
                          for f, v in zip([OTHER_FACTORS[k][0] for k in others], values)]
        source_factors.insert(at, sector)
        sector_source = ({"kind": "tensor", "factors": source_factors}, sector)
    return dict(parent={"kind": "tensor", "factors": factors}, fermion=fermion, spinful=spinful, sites=sites,
                flip=reverse, digits=digits, place=place, sector_source=sector_source)


def plain_cut(case, retained, groups):
    """The retained sites and groups of the plain chain for digits of the
    parent."""
    plain = [case["digits"][d][1] for d in retained]
    return plain, [([case["digits"][d][1] for d in sites], phase) for sites, phase in groups]


def index_map(case, digits_listed, plain_sites):
    """For each index over the parent's digits `digits_listed` (first least
    significant) the index over the plain sites `plain_sites` (first least
    significant), or None where a fixed digit is off its value."""
    dims = [case["digits"][d][1] if case["digits"][d][0] == "fixed" else 2 for d in digits_listed]
    out = []
    for index in range(int(np.prod(dims, dtype=np.int64))):
        occupied, good, rest = {}, True, index
        for d, dim in zip(digits_listed, dims):
            value, rest = rest % dim, rest // dim
            kind = case["digits"][d]
            if kind[0] == "fixed":
                good = good and value == kind[2]
            else:
                occupied[kind[1]] = value ^ int(case["flip"])
        out.append(sum(occupied[site] << k for k, site in enumerate(plain_sites)) if good else None)
    return out


def check_read_through(parent_entry, plain_entry, case, retained, plain_retained):
    """The parent's entry is the plain chain's, its indices read through the
    parent's digits."""
    for side in ("a", "b"):
        close(np.array(parent_entry["spectrum_" + side])[-len(plain_entry["spectrum_" + side]):],
              np.array(plain_entry["spectrum_" + side]), 1e-10)
        assert abs(parent_entry["entropy_" + side] - plain_entry["entropy_" + side]) <= 1e-10, side
    environment = [d for d in range(len(case["digits"])) if d not in retained]
    orbitals = 2 * case["sites"] if case["spinful"] else case["sites"]
    plain_environment = [s for s in range(orbitals) if s not in plain_retained]
    for key, listed, plain_sites in (("density_a", retained, plain_retained),
                                     ("density_b", environment, plain_environment)):
        mapping = index_map(case, listed, plain_sites)
        got = from_cvec(parent_entry[key]).reshape(len(mapping), len(mapping))
        plain = from_cvec(plain_entry[key]).reshape(2 ** len(plain_sites), 2 ** len(plain_sites))
        want = np.zeros_like(got)
        rows = [i for i, m in enumerate(mapping) if m is not None]
        want[np.ix_(rows, rows)] = plain[np.ix_([mapping[i] for i in rows], [mapping[i] for i in rows])]
        close(got, want, 1e-10)


@budget(150)
@given(fermion_containers(), st.integers(0, 2 ** 32 - 1), st.booleans(), st.data())
def test_fermion_groups_read_through_tensor_and_photon_parents(case, seed, mixed, data):
    """A fermion chain's exchange signs follow its own Jordan–Wigner order
    and occupations whichever parent reads it: a state placed in a tensor or
    photon parent (directly or lifted from sectors) answers what the plain
    chain answers, for pure and density samples of any parity and any
    retained order and group."""
    talvo = engine()
    plain_basis = {k: v for k, v in case["fermion"].items() if k != "reverse"}
    handles = []
    try:
        parent = talvo.model(case["parent"], [])
        plain = talvo.model(plain_basis, [])
        factor = talvo.model(case["fermion"], [])
        handles += [parent, plain, factor]
        factor_states = basis_states(factor)  # position -> state integer of the chain
        plain_states = basis_states(plain)
        allowed = factor_states
        source = parent
        if case["sector_source"] is not None:
            source = talvo.model(case["sector_source"][0], [])
            sector = talvo.model(case["sector_source"][1], [])
            handles += [source, sector]
            allowed = basis_states(sector)
        rng = np.random.default_rng(seed)
        amplitudes = [rng.normal(size=len(allowed)) + 1j * rng.normal(size=len(allowed)) for _ in range(3)]
        weights = rng.uniform(0.1, 1.0, size=2)
        orbital_digits = [d for d, kind in enumerate(case["digits"]) if kind[0] == "orbital"]
        retained = data.draw(st.permutations(orbital_digits))[:data.draw(st.integers(0, len(orbital_digits)))]
        group = data.draw(st.lists(st.sampled_from(orbital_digits), min_size=1, unique=True))
        phase = data.draw(st.sampled_from([-1, 1j, unit_phase(0.7)]))
        groups = [(sorted(group), phase)]
        plain_retained, plain_groups = plain_cut(case, retained, groups)

        def vectors(length, index):
            """The amplitudes placed at index(chain state integer)."""
            out = []
            for a in amplitudes:
                v = np.zeros(length, dtype=complex)
                for s, z in zip(allowed, a):
                    v[index(s)] = z
                out.append(v)
            return out

        if source == parent:
            length = talvo.command({"operation": "describe_model", "handle": parent})["dimension"]
            source_vectors = vectors(length, lambda s: case["place"](factor_states.index(s)))
        else:
            source_vectors = vectors(len(allowed), allowed.index)
        plain_vectors = vectors(len(plain_states), plain_states.index)

        def samples(vs):
            mixture = sum(w * np.outer(v, v.conj()) for w, v in zip(weights, vs[1:]))
            out = [{"kind": "pure", "values": cvec(vs[0])},
                   {"kind": "density", "values": cvec(np.outer(vs[0], vs[0].conj()).reshape(-1))}]
            if mixed:
                out.append({"kind": "density", "values": cvec(mixture.reshape(-1))})
            return out

        def analysis(handle, parent_handle, dims, kept, grouped, sample_list):
            return talvo.command({
                "operation": "analyze_subsystem_model", "handle": handle, "parent_handle": parent_handle,
                "local_dimensions": dims, "retained_sites": kept, "samples": sample_list,
                "noncommuting_groups": [{"sites": sites, "phase": [complex(p).real, complex(p).imag]}
                                        for sites, p in grouped]})["samples"]

        dims = [kind[1] if kind[0] == "fixed" else 2 for kind in case["digits"]]
        got = analysis(source, parent, dims, list(retained), groups, samples(source_vectors))
        orbitals = 2 * case["sites"] if case["spinful"] else case["sites"]
        want = analysis(plain, plain, [2] * orbitals, plain_retained, plain_groups, samples(plain_vectors))
        for parent_entry, plain_entry in zip(got, want):
            check_read_through(parent_entry, plain_entry, case, list(retained), plain_retained)
    finally:
        for handle in handles:
            talvo.release(handle)


@budget(100)
@given(fermion_containers(), st.integers(0, 2 ** 32 - 1), st.booleans(), st.data())
def test_operator_models_read_fermion_orbitals_as_term_models(case, seed, everything, data):
    """An operator model whose term components were built on a basis holding
    a fermion chain reads the basis's orbitals as a term model of that basis
    does: for any vector of the basis, any cut and any group of the basis's
    digits (one joining an orbital and another site, or `fermionic`, among
    them), both answer alike or refuse with the same text. The basis is the
    container or the fermion chain itself, its state i the product state i
    or not (a spinful or reversed chain, a photon over one)."""
    assume(case["sector_source"] is None)
    alone = data.draw(st.booleans())  # the fermion chain itself, outside its container
    basis = case["fermion"] if alone else case["parent"]
    talvo = engine()
    handles = []
    try:
        term_model = talvo.model(basis, [])
        handles.append(term_model)
        operator = talvo.command({"operation": "create_operator_model", "basis": basis,
                                  "components": [{"name": "h", "terms": [], "default": [1.0, 0.0]}]})["handle"]
        handles.append(operator)
        n = talvo.command({"operation": "describe_model", "handle": term_model})["dimension"]
        rng = np.random.default_rng(seed)
        psi = rng.normal(size=n) + 1j * rng.normal(size=n)
        digits = [("orbital", k) for k in range(2 * case["sites"] if case["spinful"] else case["sites"])]
        if not alone:
            digits = case["digits"]
        dims = [kind[1] if kind[0] == "fixed" else 2 for kind in digits]
        orbital_digits = [d for d, kind in enumerate(digits) if kind[0] == "orbital"]
        retained = data.draw(st.permutations(range(len(dims))))[:data.draw(st.integers(0, len(dims)))]
        extra = {"fermionic": True}
        if not everything:
            group = data.draw(st.lists(st.sampled_from(orbital_digits), min_size=1, unique=True))
            if data.draw(st.booleans()):  # now and then a digit of another factor or the photon mode
                group.append(data.draw(st.sampled_from(range(len(dims)))))
            phase = data.draw(st.sampled_from([-1, 1j, unit_phase(0.7)]))
            extra = {"noncommuting_groups": [{"sites": group, "phase": [complex(phase).real, complex(phase).imag]}]}
        samples = [{"kind": "pure", "values": cvec(psi)},
                   {"kind": "density", "values": cvec(np.outer(psi, psi.conj()).reshape(-1))}]

        def analysis(handle):
            request = dict({"operation": "analyze_subsystem_model", "handle": handle, "parent_handle": handle,
                            "local_dimensions": dims, "retained_sites": list(retained), "samples": samples}, **extra)
            return refused(talvo.command, request) or talvo.command(request)["samples"]

        want = analysis(term_model)
        got = analysis(operator)
        if isinstance(want, str):
            assert got == want, (got, want)
            return
        assert not isinstance(got, str), got
        for got_entry, want_entry in zip(got, want):
            for key in ("density_a", "density_b", "spectrum_a", "spectrum_b"):
                close(from_cvec(got_entry[key]) if key.startswith("density") else got_entry[key],
                      from_cvec(want_entry[key]) if key.startswith("density") else want_entry[key], 1e-12)
            for key in ("entropy_a", "entropy_b"):
                assert abs(got_entry[key] - want_entry[key]) <= 1e-12, key
    finally:
        for handle in handles:
            talvo.release(handle)


# ------------------------------------------------- matrix elements, measures

@st.composite
def observables(draw, largest=256, hermitian=None):
    """A chain sector with a random operator of hopping, fields and pair
    terms; a Hermitian one (always when `hermitian` is True) pairs every hop
    with its adjoint."""
    chain = draw(chains(largest))
    sector = chain.sector(draw)
    seed = draw(st.integers(0, 2 ** 32 - 1))
    terms = hermitian_terms(chain, seed, sector)
    if hermitian is None:
        hermitian = draw(st.booleans())
    if not hermitian:  # one-way hops and complex fields and couplings
        rng = np.random.default_rng(seed + 1)
        terms = [(local, [(complex(c) * complex(1, rng.normal()), sites) for k, (c, sites) in enumerate(couplings)
                          if local[0] != "raising" or k % 2 == 0])
                 for local, couplings in terms]
    return chain, sector, terms, hermitian


def reference_matrix(chain, states, terms):
    lattice = Lattice(chain.dims, chain.local, fermionic=chain.fermionic)
    return lattice.hamiltonian(terms).toarray()[np.ix_(states, states)]


@st.composite
def lifts(draw):
    """A source sector and a full parent of one lattice whose cutoff may be
    smaller: bosons of another states_per_site, or a photon mode of another
    cutoff over spins one-half. Answers (source basis, parent basis, the
    parent's local dimensions, a map from source state integers to parent
    state integers, None where the parent has no such state)."""
    if draw(st.booleans()):
        sites = draw(st.integers(1, 3))
        d_source, d_parent = draw(st.integers(2, 4)), draw(st.integers(2, 4))
        source = {"kind": "boson", "sites": sites, "states_per_site": d_source}
        if draw(st.booleans()):
            source["particles"] = draw(st.integers(0, (d_source - 1) * sites))
        parent = {"kind": "boson", "sites": sites, "states_per_site": d_parent}

        def place(state):
            digits = [(state // d_source ** k) % d_source for k in range(sites)]
            return None if max(digits) >= d_parent else sum(x * d_parent ** k for k, x in enumerate(digits))
        return source, parent, [d_parent] * sites, place
    sites = draw(st.integers(1, 2))
    c_source, c_parent = draw(st.integers(1, 3)), draw(st.integers(1, 3))
    matter = {"kind": "spin", "sites": sites}
    source = {"kind": "photon", "matter": matter, "photon_cutoff": c_source}
    if draw(st.booleans()):
        source["total_excitations"] = draw(st.integers(0, c_source + sites))
    parent = {"kind": "photon", "matter": matter, "photon_cutoff": c_parent}

    def place(state):
        m, n = divmod(state, c_source + 1)
        return None if n > c_parent else m * (c_parent + 1) + n
    return source, parent, [c_parent + 1] + [2] * sites, place


@budget(60)
@given(lifts(), st.integers(0, 2 ** 32 - 1), st.booleans(), st.data())
def test_lifts_through_parents_keep_the_sample_or_are_refused(lift_case, seed, as_density, data):
    """A sample the parent holds whole answers NumPy's partial trace of its
    lift; one that loses weight in the lift is refused."""
    source, parent, dims, place = lift_case
    talvo = engine()
    handle, full = talvo.model(source, []), talvo.model(parent, [])
    try:
        states = basis_states(handle)
        assume(states)
        rng = np.random.default_rng(seed)
        psi = rng.normal(size=len(states)) + 1j * rng.normal(size=len(states))
        psi[rng.random(len(states)) < 0.5] = 0.0  # a sample on some states may fit a smaller parent
        assume(np.any(psi != 0))
        retained = data.draw(st.permutations(range(len(dims))))[:data.draw(st.integers(0, len(dims)))]
        sample = ({"kind": "density", "values": cvec(np.outer(psi, psi.conj()).reshape(-1))} if as_density
                  else {"kind": "pure", "values": cvec(psi)})
        request = {"operation": "analyze_subsystem_model", "handle": handle, "parent_handle": full,
                   "local_dimensions": dims, "retained_sites": list(retained), "samples": [sample]}
        lifted = np.zeros(int(np.prod(dims)), dtype=complex)
        for state, amplitude in zip(states, psi):
            if place(state) is not None:
                lifted[place(state)] = amplitude
        if np.linalg.norm(lifted) ** 2 < (1 - 1e-10) * np.linalg.norm(psi) ** 2:
            text = refused(talvo.command, request)
            assert text is not None and text.startswith(
                "invalid options: the lift into the parent is not an isometry on sample 0: it keeps "), text
            return
        entry = talvo.command(request)["samples"][0]
        c, d_a, d_b = cut_map(dims, list(retained), [])
        lifted /= np.linalg.norm(lifted)
        rho_a, rho_b = reduced_densities(np.outer(lifted, lifted.conj()), c, d_a, d_b)
        check_entry(entry, rho_a, rho_b, None, max(d_a, d_b), "lift")
    finally:
        talvo.release(handle)
        talvo.release(full)


@budget(200)
@given(observables(), st.integers(1, 3), st.integers(1, 3), st.integers(0, 2 ** 32 - 1))
def test_matrix_elements_equal_numpy(observable, left_count, right_count, seed):
    chain, sector, terms, hermitian = observable
    talvo = engine()
    handle = talvo.model(sector, request_terms(terms), checks={"hermiticity": hermitian})
    try:
        states = basis_states(handle)
        assume(states)
        h = reference_matrix(chain, states, terms)
        left = random_vectors(seed, (left_count, len(states)))
        right = random_vectors(seed + 1, (right_count, len(states)))
        answer = talvo.command({"operation": "matrix_elements_model", "handle": handle,
                                "left_vectors": [cvec(v) for v in left], "right_vectors": [cvec(v) for v in right]})
        assert answer["shape"] == [left_count, right_count]
        want = left.conj() @ h @ right.T
        scale = np.linalg.norm(h, 2) * np.max(np.linalg.norm(left, axis=1)) * np.max(np.linalg.norm(right, axis=1))
        close(from_cvec(answer["values"]).reshape(left_count, right_count) / max(scale, 1.0), want / max(scale, 1.0),
              1e-12)
        pairs = min(left_count, right_count)
        answer = talvo.command({"operation": "matrix_elements_model", "handle": handle, "diagonal": True,
                                "left_vectors": [cvec(v) for v in left[:pairs]],
                                "right_vectors": [cvec(v) for v in right[:pairs]]})
        assert answer["shape"] == [pairs]
        close(from_cvec(answer["values"]) / max(scale, 1.0), np.diag(want)[:pairs] / max(scale, 1.0), 1e-12)
    finally:
        talvo.release(handle)


@budget(200)
@given(observables(largest=128, hermitian=True), st.floats(-100, 100), st.integers(0, 2 ** 32 - 1))
def test_measure_is_real_and_equals_trace_formulas(observable, exponent, seed):
    chain, sector, terms, _ = observable
    talvo = engine()
    handle = talvo.model(sector, request_terms(terms))
    try:
        states = basis_states(handle)
        assume(states)
        n = len(states)
        h = reference_matrix(chain, states, terms)
        vectors = random_vectors(seed, (3, n))
        psi = vectors[0] / np.linalg.norm(vectors[0])
        rho = sum(np.outer(v, v.conj()) for v in vectors[1:])
        rho /= np.trace(rho).real
        a = 10.0 ** exponent * np.exp(1j * (seed % 7))
        # Samples are taken as given, not normalised: the fluctuation of a
        # state b psi is |b|^2 times that of psi, as its expectation is, and
        # that of a density of trace w is w times that of rho (b and w where
        # b^4 stays finite).
        b = 10.0 ** (exponent / 4) * np.exp(1j * (seed % 5))
        w = abs(b)
        norm = max(1.0, np.linalg.norm(h, 2))
        e_psi, e_rho = np.vdot(psi, h @ psi).real, np.trace(rho @ h).real
        m_psi, m_rho = np.vdot(psi, h @ h @ psi).real, np.trace(rho @ h @ h).real
        # (sample, (expectation, its size), (fluctuation, its size) or None)
        cases = [({"kind": "pure", "values": cvec(psi)}, (e_psi, norm), (m_psi - e_psi ** 2, norm ** 2)),
                 ({"kind": "density", "values": cvec(rho.reshape(-1))}, (e_rho, norm), (m_rho - e_rho ** 2, norm ** 2)),
                 ({"kind": "pure", "values": cvec(a * psi)}, (abs(a) ** 2 * e_psi, abs(a) ** 2 * norm), None),
                 ({"kind": "pure", "values": cvec(b * psi)}, (w ** 2 * e_psi, w ** 2 * norm),
                  (w ** 2 * (m_psi - e_psi ** 2), w ** 2 * norm ** 2)),
                 ({"kind": "density", "values": cvec((w * rho).reshape(-1))}, (w * e_rho, w * norm),
                  (w * (m_rho - e_rho ** 2), w * norm ** 2))]
        for measurement, column in (("expectation", 1), ("quantum_fluctuation", 2)):
            chosen = [case for case in cases if case[column] is not None]
            answer = talvo.command({"operation": "measure_model", "handle": handle, "measurement": measurement,
                                    "samples": [case[0] for case in chosen]})
            assert answer["shape"] == [len(chosen)]
            for value, case in zip(from_cvec(answer["values"]), chosen):
                expected, size = case[column]
                assert abs(value.imag) <= 1e-12 * size, (measurement, value)
                assert abs(value.real - expected) <= 1e-12 * size, (measurement, value, expected)
    finally:
        talvo.release(handle)


# -------------------------------------------------------- diagonal ensemble

@st.composite
def spectra(draw, minimum=2, maximum=10):
    """Distinct levels, at least 1e-3 of their range apart."""
    n = draw(st.integers(minimum, maximum))
    gaps = np.array(draw(st.lists(st.floats(1e-3, 1.0), min_size=n - 1, max_size=n - 1)))
    start = draw(st.floats(-5, 5))
    return start + np.concatenate([[0.0], np.cumsum(gaps)])


def random_unitary(seed, n):
    q, r = np.linalg.qr(random_vectors(seed, (n, n)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def ensemble_reference(energies, vectors, weights, observable, alpha):
    n = len(energies)
    p = weights / weights.sum()
    kept = p > n * EPS * p.max()
    mean = float(p @ energies)
    out = {"probabilities": p, "mean_energies": mean, "energy_variances": float(p @ energies ** 2 - mean ** 2),
           "von_neumann_entropies": entropy(p, None, n), "diagonal_entropies": entropy(p, alpha, n)}
    if observable is not None:
        o = vectors.conj().T @ observable @ vectors
        q = np.where(kept, p, 0.0)
        value = float(q @ np.diag(o).real)
        off = np.abs(o) ** 2
        temporal2 = float(q @ off @ q - q @ (np.diag(off) * q))
        quantum2 = float(q @ np.sum(off, axis=0) - value ** 2 - temporal2)
        out.update(observables=value, temporal2=temporal2, quantum2=quantum2)
    return out


def check_ensemble(answer, column, want, alpha, n, what):
    p = np.array(answer["probabilities"][column])
    close(p, want["probabilities"], 1e-10)
    for key in ("mean_energies", "energy_variances"):
        close(answer[key][column], want[key], 1e-10)
    for key, order in (("von_neumann_entropies", None), ("diagonal_entropies", alpha)):
        allowed = entropy_tolerance(want["probabilities"], order, n)
        assert abs(answer[key][column] - want[key]) <= allowed, (what, key, answer[key][column], want[key])
    if "observables" in want:
        close(answer["observables"][column], want["observables"], 1e-10)
        # Fluctuations are square roots of differences: compare their squares.
        for key, square in (("temporal_fluctuations", "temporal2"), ("quantum_fluctuations", "quantum2")):
            got = answer[key][column]
            assert got >= 0 and abs(got ** 2 - max(want[square], 0.0)) <= 1e-10, (what, key, got ** 2, want[square])


@budget(400)
@given(spectra(), st.sampled_from(["pure", "pure_columns", "density", "probabilities", "eigenstate"]),
       st.one_of(st.sampled_from([0.0, 1.0, 2.0, 1e3]), st.floats(0, 10).filter(away_from_one)),
       st.booleans(), st.floats(0.01, 100), st.floats(-100, 100), st.floats(-300, 300), st.floats(-8, 150),
       st.sampled_from([-1.0, 1.0]), st.integers(0, 2 ** 32 - 1))
def test_diagonal_ensemble_formulas_and_scales(energies, kind, alpha, with_observable, s, c, exponent,
                                               observable_exponent, sign, seed):
    n = len(energies)
    talvo = engine()
    v = random_unitary(seed, n)
    rng = np.random.default_rng(seed)
    scale = 10.0 ** exponent
    if kind in ("pure", "pure_columns", "eigenstate"):
        count = rng.integers(1, 4) if kind == "pure_columns" else 1
        psis = random_vectors(seed + 1, (count, n)) if kind != "eigenstate" else v[:, [seed % n]].T.copy()
        weights = [np.abs(v.conj().T @ psi) ** 2 for psi in psis]
        given_input = ({"kind": "pure_columns", "vectors": [cvec(scale * psi) for psi in psis]} if count > 1 or
                       kind == "pure_columns" else {"kind": "pure", "values": cvec(scale * psis[0])})
    elif kind == "density":
        psis = random_vectors(seed + 1, (rng.integers(1, 3), n))
        rho = sum(np.outer(psi, psi.conj()) for psi in psis)
        weights = [np.einsum("in,ij,jn->n", v.conj(), rho, v).real]
        given_input = {"kind": "density", "values": cvec((scale * rho).reshape(-1))}
    else:
        columns = rng.uniform(0, 1, size=(rng.integers(1, 3), n)) * (rng.uniform(size=n) < 0.7)
        columns[:, seed % n] += 0.5
        weights = list(columns)
        given_input = {"kind": "probabilities", "columns": [list(scale * col) for col in columns]}
    observable = None
    request = {"operation": "analyze_diagonal_ensemble", "eigenvalues": list(energies),
               "eigenvectors": [cvec(v[:, k]) for k in range(n)], "input": given_input, "alpha": alpha}
    if with_observable:
        o = random_vectors(seed + 2, (n, n))
        observable = o + o.conj().T
        request["observable"] = {"kind": "matrix", "operator": {"shape": [n, n], "entries": [
            {"row": i, "column": j, "value": [observable[i, j].real, observable[i, j].imag]}
            for i in range(n) for j in range(n)]}}
    answer = talvo.command(request)
    for column, w in enumerate(weights):
        check_ensemble(answer, column, ensemble_reference(energies, v, w, observable, alpha), alpha, n, kind)
    if kind == "eigenstate":
        assert answer["diagonal_entropies"][0] == 0 and answer["von_neumann_entropies"][0] == 0, answer
        if with_observable:
            assert answer["temporal_fluctuations"][0] <= 1e-12 * np.abs(observable).max(), answer
    # H -> s H + c moves the energies only (s of either sign: the levels
    # keep their eigenvectors, not their order), and O -> f O scales the
    # observable's value by f and its fluctuations by |f| (f keeps the
    # entries above 2^-52, where an explicit entry counts as zero).
    s *= sign
    f = sign * 10.0 ** observable_exponent
    moved = dict(request, eigenvalues=list(s * energies + c))
    if with_observable:
        moved["observable"] = {"kind": "scale", "coefficient": [f, 0.0], "operand": request["observable"]}
    moved = talvo.command(moved)
    for column in range(len(weights)):
        close(moved["mean_energies"][column], s * answer["mean_energies"][column] + c, 1e-10)
        close(moved["energy_variances"][column], s * s * answer["energy_variances"][column],
              1e-10 * max(1.0, s * s * float(np.ptp(energies)) ** 2))
    for key, factor in (("probabilities", 1), ("von_neumann_entropies", 1), ("diagonal_entropies", 1),
                        ("observables", f), ("temporal_fluctuations", abs(f)), ("quantum_fluctuations", abs(f))):
        if key in answer:
            close(np.array(moved[key]) / factor, np.array(answer[key]), 1e-12)


@budget(60)
@given(spectra(2, 8), st.sampled_from(["scale", "mix", "copy"]), st.floats(-7, 0),
       st.sampled_from(["pure", "density", "probabilities with observable", "probabilities"]),
       st.integers(0, 2 ** 32 - 1))
def test_diagonal_ensemble_takes_only_orthonormal_eigenvectors(energies, defect, exponent, kind, seed):
    """An eigenvector set that is not orthonormal within 1e-8 (one vector
    rescaled, two mixed, one repeated) is refused, naming a pair, wherever
    the eigenvectors enter the answer; given probabilities alone answer as
    with the orthonormal set; the orthonormal set itself answers the
    formulas (and any phases of its vectors the same)."""
    n = len(energies)
    talvo = engine()
    size = 10.0 ** exponent
    v = random_unitary(seed, n)
    rng = np.random.default_rng(seed)
    j, k = rng.choice(n, size=2, replace=False)
    bad = v.copy()
    if defect == "scale":
        bad[:, j] *= 1 + size
    elif defect == "mix":
        bad[:, j] = (v[:, j] + size * v[:, k]) / math.sqrt(1 + size * size)
    else:
        bad[:, j] = v[:, k]
    psi = random_vectors(seed + 1, (1, n))[0]
    o = random_vectors(seed + 2, (n, n))
    o = o + o.conj().T
    columns = {"kind": "probabilities", "columns": [list(rng.uniform(0.1, 1, size=n))]}
    given_input = {"pure": {"kind": "pure", "values": cvec(psi)},
                   "density": {"kind": "density", "values": cvec(np.outer(psi, psi.conj()).reshape(-1))}}.get(
                       kind, columns)

    def request(vectors):
        out = {"operation": "analyze_diagonal_ensemble", "eigenvalues": list(energies),
               "eigenvectors": [cvec(vectors[:, i]) for i in range(n)], "input": given_input}
        if kind != "probabilities":
            out["observable"] = {"kind": "matrix", "operator": {"shape": [n, n], "entries": [
                {"row": r, "column": c, "value": [o[r, c].real, o[r, c].imag]}
                for r in range(n) for c in range(n)]}}
        return out

    good = talvo.command(request(v))
    weights = np.array(given_input["columns"][0]) if kind.startswith("probabilities") else (
        np.abs(v.conj().T @ psi) ** 2)
    check_ensemble(good, 0, ensemble_reference(energies, v, weights, None if kind == "probabilities" else o, 1.0),
                   1.0, n, kind)
    phased = talvo.command(request(v * np.exp(1j * rng.uniform(0, 6, size=n))))
    for key in ("probabilities", "observables", "temporal_fluctuations", "quantum_fluctuations"):
        if key in good:
            close(np.array(phased[key]), np.array(good[key]), 1e-10)
    if kind == "probabilities":
        assert talvo.command(request(bad)) == good
        return
    try:
        answer = talvo.command(request(bad))
    except Exception as refusal:  # noqa: BLE001 - the refusal is the promise
        text = str(refusal)
        assert text.startswith("invalid options: diagonal-ensemble eigenvectors must be orthonormal within 1e-8: "), \
            text
        assert f" {min(j, k)} " in text or f"eigenvector {j} " in text, (text, j, k)
        return
    raise AssertionError(("a set that is not orthonormal was answered", defect, size, answer))

@budget(400)
@given(spectra(3, 30), st.booleans(), st.floats(-300, 308.2), st.floats(-10, 10), st.integers(0, 2 ** 32 - 1))
def test_mean_level_spacing_ratio_and_invariance(levels, repeat, exponent, shift, seed):
    talvo = engine()
    if repeat:  # a repeated level: a zero spacing
        k = seed % (len(levels) - 1)
        levels = np.sort(np.concatenate([levels, levels[k:k + 1]]))
    width = float(np.ptp(levels))
    levels = levels + shift * width
    s = np.diff(levels)
    got = talvo.command({"operation": "mean_level_spacing", "eigenvalues": list(levels)})["value"]
    if np.any(s == 0):
        assert got is None, got
        return
    want = float(np.mean(np.minimum(s[:-1], s[1:]) / np.maximum(s[:-1], s[1:])))
    assert abs(got - want) <= 1e-12, (got, want)
    # Any positive unit (down to spectra spanning more than the largest
    # double) gives the same ratios, to the rounding of the scaled levels.
    factor = 10.0 ** exponent / max(1.0, float(np.max(np.abs(levels))))
    scaled = levels * factor
    assume(np.all(np.isfinite(scaled)) and np.all(np.diff(scaled) > 0))
    moved = talvo.command({"operation": "mean_level_spacing", "eigenvalues": list(scaled)})["value"]
    assert abs(moved - want) <= 1e-9 * (1 + abs(shift)), (moved, want, factor)
    # Levels with one gap wider than all the others together, centred on zero
    # and spread to 0.9 of the largest double either side: that gap exceeds
    # the largest double, and the ratios are still those of the unit levels.
    k = 1 + seed % (len(levels) - 1)
    split = np.concatenate([levels[:k], levels[k:] + 2 * width])
    s = np.diff(split)
    want = float(np.mean(np.minimum(s[:-1], s[1:]) / np.maximum(s[:-1], s[1:])))
    centred = split - (split[0] + split[-1]) / 2
    widest = centred / np.max(np.abs(centred)) * (0.9 * np.finfo(float).max)
    with np.errstate(over="ignore"):
        assert np.all(np.diff(widest) > 0) and not np.all(np.isfinite(np.diff(widest)))
    moved = talvo.command({"operation": "mean_level_spacing", "eigenvalues": list(widest)})["value"]
    assert abs(moved - want) <= 1e-9 * (1 + abs(shift)), (moved, want, "wider than the largest double")


if __name__ == "__main__":
    run(globals())

"""Symmetry sectors and the projectors between them, on generated chains.

What the engine promises, each checked against NumPy operators built here:
- The sectors of a symmetry (built-in momentum and parity, lattice maps
  with local relabellings and fermionic signs, matrix-valued sectors of the
  ring's dihedral group) split the operator: the union of the sector
  spectra, every row of a matrix-valued sector counted, is the plain
  spectrum of the whole operator, at every coupling scale.
- projector_model answers the overlaps of the two bases' vectors: each
  sector's columns are orthonormal, lie in the sector and span it; the
  projector between two sectors is the product of their projectors into the
  plain chain; into a parent that holds the source it is an isometry that
  carries the parent's matrix to the source's; apply_projector_model lifts
  and projects as that matrix does. Between tensor and photon bases it is
  built factor by factor. The constrained view of a callback-defined basis
  projects into its full view as the subset it is.
- A sum that does not commute with the sector's symmetries is refused when
  the model is created, whatever the coupling scale and however small the
  part that breaks it.
- apply_terms_between_models from one sector into another (of any kind,
  particle numbers alike or not) answers the exact projection of the terms,
  P_target^H O P_source, whether or not the terms carry the source sector's
  characters into the target's.
- A matrix-valued sector of a one-dimensional character (as a 1 x 1
  matrix, or as the first row of a diagonal 2 x 2 one) is the sector the
  same character gives through `symmetries`: the same size and spectrum,
  on long rings of few particles too, whose whole product space is far too
  large to hold (the sector is sized by its particle sector).
"""

import functools
import itertools

import numpy as np
import scipy.sparse as sp
from hypothesis import assume, example, given, strategies as st

from property_support import budget, close, cvec, engine, from_cvec, refused, run, term
from lattice_reference import Lattice, boson_matrices, fermion_matrices, group_closure, spin_matrices

LOCAL_DIMENSION = {"spin": 2, "spin1": 3, "fermion": 2, "boson": 3}
LONGEST = {"spin": 6, "spin1": 4, "fermion": 6, "boson": 4}
DAGGER = {"z": "z", "number": "number", "x": "x", "y": "y", "raising": "lowering", "lowering": "raising"}
# A local relabelling that reverses the values on every site (spin inversion,
# particle-hole) takes each letter to this one, times a phase found below.
FLIPPED = {"z": "z", "x": "x", "y": "y", "raising": "lowering", "lowering": "raising"}

# Products that keep the particle number, as (letters, which distinct site
# each factor sits on); the others join when no number is fixed. Numbers
# are avoided where a relabelling could reverse the values (n -> 1 - n is
# not one product).
KEEPING = {
    "spin": [(("z",), (0,)), (("z", "z"), (0, 1)), (("raising", "lowering"), (0, 1)),
             (("raising", "lowering", "z"), (0, 1, 2))],
    "fermion": [(("z",), (0,)), (("z", "z"), (0, 1)), (("raising", "lowering"), (0, 1)),
                (("raising", "z", "lowering"), (0, 1, 2)), (("raising", "raising", "lowering", "lowering"), (0, 1, 2, 0))],
    "boson": [(("number",), (0,)), (("number", "number"), (0, 1)), (("raising", "lowering"), (0, 1)),
              (("raising", "raising", "lowering", "lowering"), (0, 0, 0, 0))],
}
CHANGING = {
    "spin": [(("x",), (0,)), (("y",), (0,)), (("raising", "raising"), (0, 1)), (("x", "z"), (0, 1))],
    "fermion": [(("x",), (0,)), (("y",), (0,)), (("raising", "raising"), (0, 1))],
    "boson": [(("raising",), (0,)), (("raising", "raising"), (0, 1))],
}
KEEPING["spin1"], CHANGING["spin1"] = KEEPING["spin"], CHANGING["spin"]


class Chain:
    """A ring of one kind with an optional fixed particle number (quanta up
    for spins), its NumPy lattice and its plain basis request."""

    def __init__(self, kind, sites, number):
        self.kind, self.sites, self.number = kind, sites, number
        d = LOCAL_DIMENSION[kind]
        self.d = d
        if kind in ("spin", "spin1"):
            local = spin_matrices(d - 1)
            self.base = {"kind": "spin", "sites": sites, "spin_twice": d - 1}
            if number is not None:
                self.base["up"] = number
        elif kind == "fermion":
            local = dict(fermion_matrices(), z=np.diag([-0.5, 0.5]))
            self.base = {"kind": "spinless_fermion", "sites": sites}
            if number is not None:
                self.base["particles"] = number
        else:
            local = dict(boson_matrices(d), z=np.diag(np.arange(d) - (d - 1) / 2))
            self.base = {"kind": "boson", "sites": sites, "states_per_site": d}
            if number is not None:
                self.base["particles"] = number
        self.lattice = Lattice([d] * sites, local, fermionic=kind == "fermion")
        self.indices = self.lattice.select(lambda s: number is None or sum(s) == number)

    @functools.lru_cache(maxsize=None)
    def map_matrix(self, destinations, local=None):
        """The unitary of a lattice map on the whole space, as the engine's
        maps act on states: site i goes to destinations[i] with its value v
        becoming local[i][v]; for fermions the sign of the pairs of occupied
        orbitals whose destinations come in reversed order."""
        lattice = self.lattice
        rows, values = [], []
        for index in range(lattice.dimension):
            digits = lattice.digits(index)
            image = [0] * self.sites
            for i, v in enumerate(digits):
                image[destinations[i]] = local[i][v] if local else v
            sign = 1.0
            if lattice.fermionic:
                moved = [destinations[i] for i, v in enumerate(digits) if v]
                sign = (-1.0) ** sum(1 for a, b in itertools.combinations(moved, 2) if a > b)
            rows.append(lattice.index(image))
            values.append(sign)
        return sp.csr_matrix((values, (rows, range(lattice.dimension))), shape=(lattice.dimension,) * 2)

    @functools.lru_cache(maxsize=None)
    def product(self, letters, sites):
        out = sp.identity(self.lattice.dimension, dtype=complex, format="csr")
        for letter, site in zip(letters, sites):
            if self.lattice.fermionic and letter in ("x", "y"):
                # c+ + c and i (c+ - c), each with its string
                raising, lowering = (self.lattice.site_operator(l, site) for l in ("raising", "lowering"))
                out = out @ (raising + lowering if letter == "x" else 1j * (raising - lowering))
            else:
                out = out @ self.lattice.site_operator(letter, site)
        return out

    @functools.lru_cache(maxsize=None)
    def image(self, generator, letters, sites):
        """The product moved by a map, as (coefficient, letters, sites)."""
        destinations, local = generator
        moved_letters = tuple(FLIPPED[l] for l in letters) if local else letters
        moved_sites = tuple(destinations[s] for s in sites)
        u = self.map_matrix(destinations, local)
        moved = (u @ self.product(letters, sites) @ u.T).toarray()
        target = self.product(moved_letters, moved_sites).toarray()
        weight = np.vdot(target, target).real
        if weight == 0:
            return 0.0, moved_letters, moved_sites
        coefficient = np.vdot(target, moved) / weight
        assert np.allclose(moved, coefficient * target, atol=1e-12), (letters, sites, generator)
        return coefficient, moved_letters, moved_sites

    def hamiltonian(self, products):
        """The dense operator of (coefficient, letters, sites) in the particle sector."""
        h = sp.csr_matrix((self.lattice.dimension,) * 2, dtype=complex)
        for c, letters, sites in products:
            h = h + c * self.product(letters, sites)
        return h.toarray()[np.ix_(self.indices, self.indices)]

    def restricted(self, generator):
        return self.map_matrix(*generator).toarray()[np.ix_(self.indices, self.indices)]


def translation(sites):
    return tuple((i + 1) % sites for i in range(sites))


def reflection(sites):
    return tuple(sites - 1 - i for i in range(sites))


def flip(chain):
    return (tuple(range(chain.sites)), tuple(tuple(range(chain.d - 1, -1, -1)) for _ in range(chain.sites)))


def group_words(chain, generators):
    """One word of generator positions per element of the group they generate."""
    identity = sp.identity(chain.lattice.dimension, format="csr")
    seen = {identity.toarray().tobytes(): ()}
    frontier = [(identity, ())]
    while frontier:
        u, word = frontier.pop()
        for g, generator in enumerate(generators):
            v = chain.map_matrix(*generator) @ u
            key = v.toarray().tobytes()
            if key not in seen:
                seen[key] = (g,) + word
                frontier.append((v, (g,) + word))
    return list(seen.values())


def symmetrised(chain, generators, products):
    """Sum over the group of the images of the products (an operator that
    commutes with every map of the group)."""
    out = []
    for word in group_words(chain, generators):
        images = list(products)
        for g in reversed(word):
            moved = []
            for c, letters, sites in images:
                factor, letters, sites = chain.image(generators[g], letters, sites)
                if factor != 0:
                    moved.append((c * factor, letters, sites))
            images = moved
        out.extend(images)
    return out


def requested(products, scale):
    grouped = {}
    for c, letters, sites in products:
        grouped.setdefault(letters, []).append((c * scale, sites))
    return [term(letters, couplings) for letters, couplings in grouped.items()]


def sym(destinations, sector, local=None):
    out = {"destinations": list(destinations), "sector": sector}
    if local:
        out["local_permutations"] = [list(p) for p in local]
    return out


def matrix(rows):
    return [[[float(np.real(z)), float(np.imag(z))] for z in row] for row in rows]


def dihedral_irreps(sites):
    """(D(translation), D(reflection)) of every irreducible representation of
    the ring's dihedral group."""
    signs = [(1, 1), (1, -1)] + ([(-1, 1), (-1, -1)] if sites % 2 == 0 else [])
    out = [(np.array([[t]], dtype=complex), np.array([[r]], dtype=complex)) for t, r in signs]
    for m in range(1, (sites - 1) // 2 + 1):
        angle = 2 * np.pi * m / sites
        rotation = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]], dtype=complex)
        out.append((rotation, np.diag([1.0, -1.0]).astype(complex)))
    return out


def family(chain, name):
    """The group generators of a family of sectors and its sectors, each as
    (basis request, [(generator position, representation matrix)], row);
    the sectors of a family together hold the whole particle sector."""
    L, base = chain.sites, chain.base
    T, R, F = (translation(L), None), (reflection(L), None), flip(chain)
    w = np.exp(2j * np.pi / L)
    one = lambda z: np.array([[z]], dtype=complex)  # noqa: E731
    if name == "momentum":
        return [T], [(dict(base, momentum=k), [(0, one(w ** k))], 0) for k in range(L)]
    if name == "parity":
        return [R], [(dict(base, parity=p), [(0, one(p))], 0) for p in (1, -1)]
    if name == "momentum and parity":
        sectors = []
        for k in range(L):
            if k == 0 or 2 * k == L:
                sectors += [(dict(base, momentum=k, parity=p), [(0, one(w ** k)), (1, one(p))], 0) for p in (1, -1)]
            else:
                sectors.append((dict(base, momentum=k), [(0, one(w ** k))], 0))
        return [T, R], sectors
    maps = {"translation": [T], "reflection": [R], "inversion": [F], "translation and inversion": [T, F],
            "reflection and inversion": [R, F]}
    if name in maps:
        generators = maps[name]
        periods = [L if g is T else 2 for g in generators]
        sectors = []
        for ks in itertools.product(*[range(p) for p in periods]):
            symmetries = [sym(g[0], k, g[1]) for g, k in zip(generators, ks)]
            relations = [(i, one(np.exp(2j * np.pi * k / p))) for i, (k, p) in enumerate(zip(ks, periods))]
            sectors.append((dict(base, symmetries=symmetries), relations, 0))
        return generators, sectors
    # Matrix-valued sectors of the dihedral group, with spin inversion as a
    # further generator whose matrix is a sign.
    generators = [T, R] + ([F] if name == "dihedral and inversion" else [])
    sectors = []
    for dt, dr in dihedral_irreps(L):
        e = dt.shape[0]
        for eps in ((1, -1) if len(generators) == 3 else (1,)):
            ds = [dt, dr] + ([eps * np.eye(e, dtype=complex)] if len(generators) == 3 else [])
            for row in range(e):
                request = {"dimension": e, "selected_row": row,
                           "generators": [dict({"destinations": list(g[0]), "matrix": matrix(d)},
                                               **({"local_permutations": [list(p) for p in g[1]]} if g[1] else {}))
                                          for g, d in zip(generators, ds)]}
                sectors.append((dict(base, matrix_symmetry=request), list(enumerate(ds)), row))
    return generators, sectors


def families_of(kind, sites, number):
    """The families a chain takes: built-in sectors where the kind has them,
    relabellings only where the particle sector is mapped onto itself."""
    half = number is None or 2 * number == (LOCAL_DIMENSION[kind] - 1) * sites
    names = ["translation", "reflection", "dihedral"]
    if kind in ("spin", "spin1"):
        names += ["momentum", "parity", "momentum and parity"]
        if half:
            names += ["inversion", "translation and inversion", "reflection and inversion", "dihedral and inversion"]
    if kind == "fermion":
        names += ["momentum"]
        if half:
            names += ["inversion", "translation and inversion", "reflection and inversion"]
    return names


def sector_projector(chain, generators, relations, row):
    """NumPy's projector onto the sector within the particle sector:
    (e/|G|) sum_g conj(D_g[row, row]) U_g over the group the generators make."""
    pairs = [(d, chain.restricted(generators[i])) for i, d in relations]
    elements = group_closure(pairs)
    e = pairs[0][0].shape[0]
    return sum(np.conj(d[row, row]) * u for d, u in elements) * e / len(elements)


def commutes(chain, generators):
    """Whether the maps commute on the particle sector (the fermion signs can
    make site maps that commute anticommute on states)."""
    us = [chain.restricted(g) for g in generators]
    return all(np.allclose(a @ b, b @ a) for a, b in itertools.combinations(us, 2))


def power_of_ten(x):
    return 10.0 ** x


def polar(pair):
    return pair[0] * np.exp(1j * pair[1])


scales = st.floats(-6, 150).map(power_of_ten)
# Couplings of modulus 0.1 to 1 times the scale: every entry stays far above
# 2^-52 (entries at or below it are dropped when an operator is built).
couplings = st.tuples(st.floats(0.1, 1.0), st.floats(0, 2 * np.pi)).map(polar)


@st.composite
def chains(draw, names=None):
    kind = draw(st.sampled_from(sorted(LOCAL_DIMENSION)))
    sites = draw(st.integers(3, LONGEST[kind]))
    most = (LOCAL_DIMENSION[kind] - 1) * sites
    number = draw(st.none() | st.integers(0, most))
    chain = Chain(kind, sites, number)
    return chain


@st.composite
def products(draw, chain):
    """A few products with couplings, each with its Hermitian conjugate."""
    kind = "spin" if chain.kind == "spin1" else chain.kind
    menu = KEEPING[kind] + (CHANGING[kind] if chain.number is None else [])
    out = []
    for _ in range(draw(st.integers(1, 3))):
        letters, slots = draw(st.sampled_from(menu))
        places = draw(st.permutations(range(chain.sites)))[:max(slots) + 1]
        sites = tuple(places[s] for s in slots)
        c = draw(couplings)
        out.append((c, letters, sites))
        out.append((np.conj(c), tuple(DAGGER[l] for l in reversed(letters)), tuple(reversed(sites))))
    return out


@st.composite
def settings_of_one_family(draw):
    chain = draw(chains())
    name = draw(st.sampled_from(families_of(chain.kind, chain.sites, chain.number)))
    generators, sectors = family(chain, name)
    assume(commutes(chain, generators) or name.startswith("dihedral"))
    return chain, name, generators, sectors, draw(products(chain))


def engine_spectrum(basis, terms):
    e = engine()
    handle = e.model(basis, terms)
    try:
        return e.command({"operation": "eigh_model", "handle": handle})["eigenvalues"]
    finally:
        e.release(handle)


def dihedral_and_inversion_sectors_of_a_cancelling_sum():
    """Six spins, matrix-valued sectors of the dihedral group with spin
    inversion: the symmetrised sum cancels deeply in the two-dimensional
    representations, whose projected matrices must still be Hermitian."""
    chain = Chain("spin", 6, None)
    generators, sectors = family(chain, "dihedral and inversion")
    c = np.exp(1j)
    h0 = [(c, ("raising", "lowering", "z"), (0, 3, 2)), (np.conj(c), ("z", "raising", "lowering"), (2, 3, 0)),
          (1.0, ("z",), (0,)), (1.0, ("z",), (0,))]
    return chain, "dihedral and inversion", generators, sectors, h0


def dihedral_sectors_of_a_vanishing_sum():
    """Two fermions on six sites, dihedral sectors: the symmetrised sum
    vanishes exactly in a two-dimensional representation, whose projected
    matrix is then rounding alone and must still be Hermitian."""
    chain = Chain("fermion", 6, 2)
    generators, sectors = family(chain, "dihedral")
    c = np.exp(1j)
    h0 = [(c, ("raising", "z", "lowering"), (0, 1, 3)), (np.conj(c), ("raising", "z", "lowering"), (3, 1, 0)),
          (1.0, ("raising", "raising", "lowering", "lowering"), (0, 5, 2, 0)),
          (1.0, ("raising", "raising", "lowering", "lowering"), (0, 2, 5, 0))]
    return chain, "dihedral", generators, sectors, h0


@budget(400)
@example(setting=dihedral_and_inversion_sectors_of_a_cancelling_sum(), scale=10.0)
@example(setting=dihedral_sectors_of_a_vanishing_sum(), scale=17.78279410038923)
@given(setting=settings_of_one_family(), scale=scales)
def test_sector_spectra_make_up_the_plain_spectrum(setting, scale):
    chain, name, generators, sectors, h0 = setting
    products_ = symmetrised(chain, generators, h0)
    h = chain.hamiltonian(products_)
    assert np.allclose(h, h.conj().T)
    expected = np.linalg.eigvalsh(h)
    terms = requested(products_, scale)
    got = []
    for basis, _, _ in sectors:
        got.extend(engine_spectrum(basis, terms))
    assert len(got) == len(expected), (name, len(got), len(expected))
    close(np.sort(got) / scale, expected, 1e-11)


def dense(answer):
    out = np.zeros(answer["shape"], dtype=complex)
    for entry in answer["entries"]:
        out[entry["row"], entry["column"]] += complex(*entry["value"])
    return out


@st.composite
def projector_pairs(draw):
    """A chain, two families of sectors on it, a source sector and a parent
    (the plain chain or a sector of either family that is not matrix-valued)."""
    chain = draw(chains())
    names = families_of(chain.kind, chain.sites, chain.number)
    first, second = draw(st.sampled_from(names)), draw(st.sampled_from(names))
    gens_a, sectors_a = family(chain, first)
    gens_b, sectors_b = family(chain, second)
    generators = list(dict.fromkeys(gens_a + gens_b))
    source = draw(st.sampled_from(sectors_a))
    # A matrix-valued sector is a source only: its parent is a chain.
    parents = [s for s in sectors_a + sectors_b if "matrix_symmetry" not in s[0]]
    parent = draw(st.none() | st.sampled_from(parents)) if parents else None
    where = {g: i for i, g in enumerate(generators)}
    relabel = lambda s, gens: (s[0], [(where[gens[i]], d) for i, d in s[1]], s[2])  # noqa: E731
    source = relabel(source, gens_a)
    if parent is not None:
        parent = relabel(parent, gens_a if parent in sectors_a else gens_b)
    return chain, generators, source, parent, draw(products(chain))


def translation_sector_of_an_inversion_symmetric_sum():
    """Six spins, the translation sector k = 0 as source, a sum symmetric
    under translation and spin inversion whose coupling's phase is 3e-5: the
    real parts of its sector elements cancel."""
    chain = Chain("spin", 6, None)
    generators = [(translation(6), None), flip(chain)]
    c = np.exp(3.0577415600419044e-05j)
    h0 = [(c, ("raising", "lowering", "z"), (0, 1, 2)), (np.conj(c), ("z", "raising", "lowering"), (2, 1, 0))]
    source = (dict(chain.base, symmetries=[sym(translation(6), 0)]), [(0, np.array([[1.0 + 0j]]))], 0)
    return chain, generators, source, None, h0


def translation_sector_of_a_reflection_symmetric_hopping():
    """Three bosons' sites, translation sector k = 1: a hopping of phase
    -i + 5e-5 symmetrised over translation and reflection, whose sector
    elements cancel to 5e-5 of their terms."""
    chain = Chain("boson", 3, None)
    generators = [(translation(3), None), (reflection(3), None)]
    c = np.exp(4.712440490722659j)
    h0 = [(c, ("raising", "lowering"), (0, 1)), (np.conj(c), ("raising", "lowering"), (1, 0))]
    source = (dict(chain.base, symmetries=[sym(translation(3), 1)]), [(0, np.array([[np.exp(2j * np.pi / 3)]]))], 0)
    return chain, generators, source, None, h0


def trivial_dihedral_sector_in_another_momentum():
    """Five fermion orbitals: the dihedral group's trivial representation
    into the translation sector k = 1, which it does not reach."""
    chain = Chain("fermion", 5, None)
    generators, sectors = family(chain, "dihedral")
    parent = (dict(chain.base, symmetries=[sym(translation(5), 1)]), [(0, np.array([[np.exp(2j * np.pi / 5)]]))], 0)
    h0 = [(1.0, ("z",), (0,)), (1.0, ("z",), (0,))]
    return chain, generators, sectors[0], parent, h0


@budget(300)
@example(setting=translation_sector_of_an_inversion_symmetric_sum(), scale=1.0, seed=0)
@example(setting=translation_sector_of_a_reflection_symmetric_hopping(), scale=1.0, seed=0)
@example(setting=trivial_dihedral_sector_in_another_momentum(), scale=1.0, seed=0)
@given(setting=projector_pairs(), scale=scales, seed=st.integers(0, 2 ** 32 - 1))
def test_projectors_are_the_overlaps_of_the_sectors(setting, scale, seed):
    chain, generators, source, parent, h0 = setting
    e = engine()
    products_ = symmetrised(chain, generators, h0)
    terms = requested(products_, scale)
    h = chain.hamiltonian(products_)
    plain = e.model(chain.base, terms)
    handles = [plain]

    def materialized(handle):
        return dense(e.command({"operation": "materialize_model", "handle": handle})) / scale

    try:
        close(materialized(plain), h, 1e-11)
        columns = {}
        for which, sector in (("source", source), ("parent", parent)):
            if sector is None:
                columns[which] = (plain, np.eye(len(chain.indices)))
                continue
            basis, relations, row = sector
            handle = e.model(basis, terms)
            handles.append(handle)
            q = dense(e.command({"operation": "projector_model", "handle": handle, "parent_handle": plain}))
            # Orthonormal columns that lie in the sector and span it.
            close(q.conj().T @ q, np.eye(q.shape[1]), 1e-12)
            pi = sector_projector(chain, generators, relations, row)
            close(pi @ q, q, 1e-10)
            assert q.shape[1] == round(np.trace(pi).real), (basis, q.shape, np.trace(pi))
            # The sector's matrix is the operator seen through its columns.
            close(materialized(handle), q.conj().T @ h @ q, 1e-11)
            columns[which] = (handle, q)
        (source_handle, qs), (parent_handle, qp) = columns["source"], columns["parent"]
        overlap = qp.conj().T @ qs
        inside = np.allclose(qp @ overlap, qs, atol=1e-10)
        request = {"operation": "projector_model", "handle": source_handle, "parent_handle": parent_handle}
        if "matrix_symmetry" in source[0] and not inside and not np.allclose(overlap, 0, atol=1e-10):
            # A matrix-valued sector partly inside a reduced parent is refused.
            assert "not isometric" in (refused(e.command, request) or ""), source[0]
            return
        p = dense(e.command(request))
        close(p, overlap, 1e-10)
        if inside:
            close(p.conj().T @ p, np.eye(p.shape[1]), 1e-12)
            close(p.conj().T @ materialized(parent_handle) @ p, materialized(source_handle), 1e-11)
        random = np.random.default_rng(seed)
        v, w = (random.normal(size=(2, n)) + 1j * random.normal(size=(2, n)) for n in (p.shape[1], p.shape[0]))
        for action, inputs, expected in (("lift", v, v @ p.T), ("project", w, w @ p.conj())):
            answer = e.command(dict(request, operation="apply_projector_model", action=action,
                                    vectors=[cvec(x) for x in inputs]))
            got = np.array([from_cvec(x) for x in answer["vectors"]]).reshape(expected.shape)
            close(got, expected, 1e-12)
    finally:
        for handle in handles:
            e.release(handle)


@st.composite
def factor_pairs(draw):
    """A small chain as a parent factor and a source factor on it: the same
    chain, or one of its sectors (built-in or lattice-map momentum, parity)."""
    kind = draw(st.sampled_from(["spin", "fermion", "boson"]))
    sites = draw(st.integers(2, 3))
    chain = Chain(kind, sites, draw(st.none() | st.integers(0, (LOCAL_DIMENSION[kind] - 1) * sites)))
    names = [n for n in families_of(kind, sites, chain.number) if not n.startswith("dihedral")]
    choice = draw(st.none() | st.sampled_from(names))
    source = chain.base if choice is None else draw(st.sampled_from(family(chain, choice)[1]))[0]
    return chain.base, source


@budget(150)
@given(pairs=st.lists(factor_pairs(), min_size=1, max_size=2), photon=st.integers(0, 3))
def test_composite_projectors_are_built_factor_by_factor(pairs, photon):
    """Between tensor bases the projector is the Kronecker product of the
    factors' own (first factor most significant); between photon bases
    (photon = the cutoff, when above 0, around the first pair's matter) that
    of the matter's with the identity on the photon numbers."""
    e = engine()
    handles = []

    def model(basis):
        handles.append(e.model(basis, []))
        return handles[-1]

    def projector(source, parent):
        return dense(e.command({"operation": "projector_model", "handle": model(source), "parent_handle": model(parent)}))

    try:
        factors = [projector(source, parent) for parent, source in pairs]
        if photon:
            (parent, source), = pairs[:1]
            got = projector({"kind": "photon", "matter": source, "photon_cutoff": photon},
                            {"kind": "photon", "matter": parent, "photon_cutoff": photon})
            expected = np.kron(factors[0], np.eye(photon + 1))
        else:
            if len(pairs) == 1:
                pairs, factors = pairs * 2, factors * 2
            got = projector({"kind": "tensor", "factors": [s for _, s in pairs]},
                            {"kind": "tensor", "factors": [p for p, _ in pairs]})
            expected = np.kron(factors[0], factors[1])
        close(got, expected, 1e-12)
        close(got.conj().T @ got, np.eye(got.shape[1]), 1e-12)
    finally:
        for handle in handles:
            e.release(handle)


def flip_letters(state, letter, site, _n_sites):
    """A host's letters on bit strings: x flips a site, z is +-1/2."""
    bit = 1 << site
    if letter == "x":
        return 1.0, state ^ bit
    return (0.5 if state & bit else -0.5), state


@budget(40)
@given(sites=st.integers(1, 5), data=st.data(), reverse=st.sampled_from([None, True, False]),
       by=st.sampled_from(["explicit_states", "pre_check"]), tensor=st.booleans())
def test_a_constrained_user_view_projects_into_its_full_view_as_the_subset(sites, data, reverse, by, tensor):
    """Any subset of the product states, kept by explicit_states (in any
    order) or by a pre_check: the projector from the constrained view into
    the full view of the same registration is the subset embedding (with
    and without `embedding`, also as a tensor factor beside a spin), and the
    plain spin chain of the same sites is refused with the reason."""
    e = engine()
    subset = data.draw(st.lists(st.integers(0, 2 ** sites - 1), min_size=1, max_size=2 ** sites, unique=True))
    request = {"sites": sites, "states_per_site": 2, "allowed_ops": "xz"}
    if reverse is not None:
        request["reverse"] = reverse
    keep = None
    if by == "explicit_states":
        request["explicit_states"] = subset
    else:
        kept = set(subset)
        keep = lambda state, _n: state in kept  # noqa: E731
    handle = e.talvo.register_user_basis(request, flip_letters, pre_check=keep)
    views = {v: {"kind": "user", "handle": handle, "view": v} for v in ("constrained", "full")}
    states = {v: [int(s) for s in e.command({"operation": "describe_basis", "basis": b})["states"]]
              for v, b in views.items()}
    assert sorted(states["constrained"]) == sorted(subset)
    expected = np.zeros((2 ** sites, len(subset)))
    for a, state in enumerate(states["constrained"]):
        expected[states["full"].index(state), a] = 1.0
    spin = {"kind": "spin", "sites": 1}
    if tensor:
        views = {v: {"kind": "tensor", "factors": [b, spin]} for v, b in views.items()}
        expected = np.kron(expected, np.eye(2))
    handles = []
    try:
        for v in ("constrained", "full"):
            handles.append(e.model(views[v], []))
        for embedding in (False, True):
            got = dense(e.command({"operation": "projector_model", "handle": handles[0],
                                   "parent_handle": handles[1], "embedding": embedding}))
            close(got, expected, 0)
        handles.append(e.model({"kind": "spin", "sites": sites}, []))
        if not tensor:
            text = refused(e.command, {"operation": "projector_model", "handle": handles[0],
                                       "parent_handle": handles[2]})
            assert text is not None and text.startswith(
                "invalid options: basis projectors need bases of one lattice and encoding: a callback-defined basis"
            ) and "full" in text, text
    finally:
        for h in handles:
            e.release(h)
        e.command({"operation": "release_user_basis", "user_basis_handle": handle})


@st.composite
def broken_settings(draw):
    chain, name, generators, sectors, h0 = draw(settings_of_one_family())
    sector = draw(st.sampled_from(sectors))
    kind = "spin" if chain.kind == "spin1" else chain.kind
    menu = KEEPING[kind] + (CHANGING[kind] if chain.number is None else [])
    letters, slots = draw(st.sampled_from(menu))
    places = draw(st.permutations(range(chain.sites)))[:max(slots) + 1]
    sites = tuple(places[s] for s in slots)
    c = draw(couplings)
    breaking = [(c, letters, sites), (np.conj(c), tuple(DAGGER[l] for l in reversed(letters)), tuple(reversed(sites)))]
    return chain, generators, sector, h0, breaking, draw(st.floats(-6, 0).map(power_of_ten))


@budget(300)
@given(setting=broken_settings(), scale=scales)
def test_a_term_that_breaks_the_symmetry_is_refused(setting, scale):
    chain, generators, sector, h0, breaking, size = setting
    basis, relations, row = sector
    products_ = symmetrised(chain, generators, h0)
    # The part that breaks the symmetry, measured on the particle sector: the
    # maps of the sector's group must not all commute with it, by a fair part
    # of the coupling's product (a product plus its conjugate can cancel).
    b = chain.hamiltonian(breaking)
    unit = np.abs(chain.hamiltonian(breaking[:1])).max()
    used = sorted({i for i, _ in relations})
    us = [chain.restricted(generators[i]) for i in used]
    assume(any(np.abs(u @ b - b @ u).max() > 1e-3 * unit for u in us))
    terms = requested(products_, scale) + requested(breaking, size * scale)
    text = refused(engine().model, basis, terms)
    assert text is not None and text.startswith("incompatible symmetry request"), (basis, text)


# Products that act on one or two sites in any way (moving quanta or not),
# as (letters, which distinct site each factor sits on).
ANY_PRODUCT = {
    "spin": [(("raising",), (0,)), (("lowering",), (0,)), (("z",), (0,)), (("x",), (0,)),
             (("raising", "z"), (0, 1)), (("raising", "lowering"), (0, 1)), (("raising", "raising"), (0, 1))],
    "fermion": [(("raising",), (0,)), (("lowering",), (0,)), (("z",), (0,)), (("raising", "lowering"), (0, 1)),
                (("raising", "raising"), (0, 1)), (("raising", "z", "lowering"), (0, 1, 2))],
    "boson": [(("raising",), (0,)), (("lowering",), (0,)), (("number",), (0,)), (("raising", "lowering"), (0, 1)),
              (("raising", "number"), (0, 1))],
}
ANY_PRODUCT["spin1"] = ANY_PRODUCT["spin"]


def full_operator(chain, products):
    """The operator of (coefficient, letters, sites) on the whole lattice."""
    h = sp.csr_matrix((chain.lattice.dimension,) * 2, dtype=complex)
    for c, letters, sites in products:
        h = h + c * chain.product(letters, sites)
    return h.toarray()


def fourier(sites, letters, q):
    """sum_j exp(-2 pi i q j / L) (letters on j, j + 1, ...): it carries
    momentum k to k + q."""
    return [(np.exp(-2j * np.pi * q * j / sites), letters, tuple((j + s) % sites for s in range(len(letters))))
            for j in range(sites)]


def side(chain, name, pick):
    """(chain, generators, sector) of the family `name` (None: the particle
    sector itself), the sector at position `pick` of the family."""
    if name is None:
        return chain, None, None
    generators, sectors = family(chain, name)
    return chain, generators, sectors[pick % len(sectors)]


@st.composite
def sector_moves(draw):
    """A lattice, a source and a target sector on it (families alike or not,
    particle numbers alike or not) and products that need not carry one
    sector into the other; now and then a Fourier component that does, or
    one of another momentum."""
    kind = draw(st.sampled_from(sorted(LOCAL_DIMENSION)))
    sites = draw(st.integers(3, min(LONGEST[kind], 5)))
    most = (LOCAL_DIMENSION[kind] - 1) * sites
    number = draw(st.none() | st.integers(0, most))
    other = None if number is None else draw(st.integers(max(0, number - 1), min(most, number + 1)))
    chains_ = [Chain(kind, sites, n) for n in (number, other)]
    names = [None] + [n for n in families_of(kind, sites, number) if n in families_of(kind, sites, other)]
    sides = [side(c, draw(st.sampled_from(names)), draw(st.integers(0, 63))) for c in chains_]
    products_ = []
    for _ in range(draw(st.integers(1, 3))):
        letters, slots = draw(st.sampled_from(ANY_PRODUCT[kind]))
        places = draw(st.permutations(range(sites)))[:max(slots) + 1]
        products_.append((draw(couplings), letters, tuple(places[s] for s in slots)))
    momenta = [s[2][0].get("momentum") if s[2] else None for s in sides]
    if None not in momenta and draw(st.booleans()):
        letters, _ = draw(st.sampled_from([p for p in ANY_PRODUCT[kind] if len(p[0]) <= 2]))
        q = momenta[1] - momenta[0] + draw(st.sampled_from([0, 0, 1]))
        products_ = fourier(sites, letters, q)
    return sides, products_


def single_raising_example():
    """Four spins, one up at momentum 0 into two up at momentum 0 by S+ on
    site 0: the terms carry no momentum, yet the projection is not zero."""
    a, b = Chain("spin", 4, 1), Chain("spin", 4, 2)
    return [side(a, "momentum", 0), side(b, "momentum", 0)], [(1.0, ("raising",), (0,))]


def fourier_component_of_the_difference():
    """Six spins, k = 1 into k = 3: the Fourier component q = 2 carries one
    into the other (the reduced action is exact), q = 1 leads elsewhere."""
    a, b = Chain("spin", 6, 2), Chain("spin", 6, 3)
    return [side(a, "momentum", 1), side(b, "momentum", 3)], fourier(6, ("raising",), 2)


def fourier_component_of_another_momentum():
    a, b = Chain("spin", 6, 2), Chain("spin", 6, 3)
    return [side(a, "momentum", 1), side(b, "momentum", 3)], fourier(6, ("raising",), 1)


def parity_changed_by_one_site():
    a = Chain("spin", 6, 3)
    return [side(a, "parity", 0), side(a, "parity", 1)], [(1.0, ("z",), (0,)), (0.5j, ("raising", "lowering"), (1, 2))]


def translation_and_reflection_maps():
    """Lattice maps: translation and reflection of five spins, both
    characters 1 into reflection -1, with one more quantum."""
    a, b = Chain("spin", 5, 2), Chain("spin", 5, 3)
    generators = [(translation(5), None), (reflection(5), None)]

    def sector(chain, r):
        basis = dict(chain.base, symmetries=[sym(translation(5), 0), sym(reflection(5), r)])
        return chain, generators, (basis, [(0, np.array([[1.0 + 0j]])), (1, np.array([[(-1.0) ** r + 0j]]))], 0)
    return [sector(a, 0), sector(b, 1)], [(1.0, ("raising",), (0,)), (0.3, ("raising", "z"), (1, 3))]


def matrix_valued_into_momentum():
    """A two-dimensional representation of the ring's dihedral group into a
    translation sector, by one site's z."""
    a = Chain("spin", 4, 2)
    generators, sectors = family(a, "dihedral")
    two = [i for i, s in enumerate(sectors) if "matrix_symmetry" in s[0] and s[0]["matrix_symmetry"]["dimension"] == 2]
    return [side(a, "dihedral", two[0]), side(a, "translation", 1)], [(1.0, ("z",), (0,)), (0.7, ("x",), (2,))]


def fermions_with_signs():
    """Spinless fermions, N = 2 at k = 1 into N = 3 at k = 2: one creation
    operator (the projection) and its Fourier component q = 1 (exact as it
    was)."""
    a, b = Chain("fermion", 5, 2), Chain("fermion", 5, 3)
    return [side(a, "momentum", 1), side(b, "momentum", 2)], [(1.0, ("raising",), (0,)),
                                                              (0.5, ("raising", "z"), (3, 4))]


def fermion_fourier_component():
    a, b = Chain("fermion", 5, 2), Chain("fermion", 5, 3)
    return [side(a, "momentum", 1), side(b, "momentum", 2)], fourier(5, ("raising",), 1)


def fermion_translation_maps():
    a, b = Chain("fermion", 6, 3), Chain("fermion", 6, 2)
    return [side(a, "translation", 2), side(b, "translation", 5)], [(1.0, ("lowering",), (4,)),
                                                                    (0.2j, ("raising", "lowering"), (0, 5))]


@budget(200)
@example(setting=single_raising_example(), scale=1.0)
@example(setting=fourier_component_of_the_difference(), scale=1.0)
@example(setting=fourier_component_of_another_momentum(), scale=1.0)
@example(setting=parity_changed_by_one_site(), scale=1.0)
@example(setting=translation_and_reflection_maps(), scale=1.0)
@example(setting=matrix_valued_into_momentum(), scale=1.0)
@example(setting=fermions_with_signs(), scale=1.0)
@example(setting=fermion_fourier_component(), scale=1e3)
@example(setting=fermion_translation_maps(), scale=1.0)
@given(setting=sector_moves(), scale=scales)
def test_terms_between_sectors_are_the_projection(setting, scale):
    """Seen through the two sectors' projectors into their particle sectors,
    the engine's map from source to target is Pi_t O Pi_s, NumPy's sector
    projectors around the operator on the whole lattice."""
    sides, products_ = setting
    e = engine()
    handles = []

    def model(basis):
        handles.append(e.model(basis, []))
        return handles[-1]

    try:
        views = []
        for chain, generators, sector in sides:
            plain = model(chain.base)
            if sector is None:
                views.append((plain, np.eye(len(chain.indices)), np.eye(len(chain.indices))))
                continue
            basis, relations, row = sector
            handle = model(basis)
            q = dense(e.command({"operation": "projector_model", "handle": handle, "parent_handle": plain}))
            close(q.conj().T @ q, np.eye(q.shape[1]), 1e-12)
            views.append((handle, q, sector_projector(chain, generators, relations, row)))
        (source, qs, pis), (target, qt, pit) = views
        o = full_operator(sides[0][0], products_)[np.ix_(sides[1][0].indices, sides[0][0].indices)]
        expected = pit @ o @ pis
        n = qs.shape[1]
        answer = e.command({"operation": "apply_terms_between_models", "source_handle": source,
                            "target_handle": target, "terms": requested(products_, scale),
                            "vectors": [cvec(x) for x in np.eye(n)]})
        assert answer["dimension"] == qt.shape[1], (answer["dimension"], qt.shape)
        m = np.array([from_cvec(x) for x in answer["vectors"]]).reshape(n, qt.shape[1]).T / scale
        close(qt @ m @ qs.conj().T, expected, 1e-11)
    finally:
        for handle in handles:
            e.release(handle)


@st.composite
def long_rings(draw):
    """A ring of one to three particles (quanta up), up to 140 spins one-half
    (past the packed states' 128 bits) or 40 sites of the other kinds, with
    a momentum k and a second character for the diagonal 2 x 2 form."""
    kind = draw(st.sampled_from(["spin", "spin1", "fermion", "boson"]))
    sites = draw(st.integers(8, 140 if kind == "spin" else 40))
    number = draw(st.integers(1, 2 if sites > 40 else 3))
    k, other = draw(st.integers(0, sites - 1)), draw(st.integers(0, sites - 1))
    return kind, sites, number, k, other


@budget(40)
@example(ring=("spin", 31, 1, 0, 3), scale=1.0)
@example(ring=("spin", 128, 1, 5, 0), scale=1.0)
@example(ring=("boson", 24, 2, 0, 1), scale=1.0)
@given(ring=long_rings(), scale=scales)
def test_matrix_sectors_of_a_character_are_its_one_dimensional_sectors(ring, scale):
    kind, sites, number, k, other = ring
    base = {"spin": {"kind": "spin", "sites": sites, "up": number},
            "spin1": {"kind": "spin", "sites": sites, "spin_twice": 2, "up": number},
            "fermion": {"kind": "spinless_fermion", "sites": sites, "particles": number},
            "boson": {"kind": "boson", "sites": sites, "states_per_site": 3, "particles": number}}[kind]
    shift = list(translation(sites))
    w = lambda q: np.exp(2j * np.pi * q / sites)  # noqa: E731
    hopping = [term(["raising", "lowering"], [(scale, (i, (i + 1) % sites)) for i in range(sites)] +
                    [(scale, ((i + 1) % sites, i)) for i in range(sites)])]
    one = dict(base, symmetries=[sym(shift, k)])
    forms = [dict(base, matrix_symmetry={"dimension": 1, "selected_row": 0, "generators": [
                 {"destinations": shift, "matrix": matrix([[w(k)]])}]}),
             dict(base, matrix_symmetry={"dimension": 2, "selected_row": 0, "generators": [
                 {"destinations": shift, "matrix": matrix([[w(k), 0], [0, w(other)]])}]})]
    expected = engine_spectrum(one, hopping)
    for basis in forms:
        got = engine_spectrum(basis, hopping)
        assert len(got) == len(expected), (basis["matrix_symmetry"]["dimension"], len(got), len(expected))
        close(np.sort(got) / scale, np.sort(expected) / scale, 1e-10)


if __name__ == "__main__":
    run(globals())

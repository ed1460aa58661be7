"""Symmetry sectors and cross-basis operators at every scale, through the C
interface, against NumPy references built here.

- Sector spectra of Hermitian models at couplings 1, 1e4 and 1e8 equal the
  plain spectrum (their union over all sectors), for spins, bosons and
  spinless fermions under built-in and lattice-map symmetries; a
  non-Hermitian operator is refused at every scale, 1e-12 included.
- The particle-number allowance of the symmetry check holds alike in
  one-dimensional, 1 x 1 and 2 x 2 matrix-valued sectors, and a difference
  that vanishes on only part of a union is refused in each.
- projector_model answers the overlap matrix between any two sectors of one
  lattice, each sector's vectors checked on their own against NumPy
  symmetry operators; bases of different encodings are translated (tensor
  factors with sectors, photon and boson cutoffs) or refused.
- apply_terms_model checks symmetry within a sector and points to lifting.
- A matrix-valued sector is sized by its particle sector: long rings of few
  particles (31 to 128 spins one-half, spin 1 at 20 sites, spinful fermions
  at 16, bosons at 24) build at once with the combinatorial dimension and
  the spectrum of the same sector through `symmetries`.
"""

import itertools
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "examples")]
from lattice_reference import (Lattice, boson_matrices, fermion_matrices, momentum_projector,  # noqa: E402
                               ring_bonds, spin_matrices)
from talvo_host import Talvo  # noqa: E402


def request_terms(terms):
    return [{"product": {"local": list(local)},
             "couplings": [{"coefficient": [complex(c).real, complex(c).imag], "sites": list(s)}
                           for c, s in couplings]}
            for local, couplings in terms]


def batch(vectors):
    return [[[complex(z).real, complex(z).imag] for z in v] for v in vectors]


def unbatch(values):
    return np.array([[complex(*z) for z in v] for v in values])


class Engine:
    def __init__(self, path):
        self.talvo = Talvo(path)
        self.handles = []

    def call(self, request):
        return self.talvo.command(request)

    def model(self, basis, terms=(), checks=None):
        request = {"operation": "create_model", "basis": basis, "terms": request_terms(terms)}
        if checks is not None:
            request["checks"] = checks
        answer = self.call(request)
        assert answer["status"] == "ok", (basis, answer)
        self.handles.append(answer["result"]["handle"])
        return answer["result"]["handle"]

    def spectrum(self, basis, terms):
        """Eigenvalues, or the error text of creating or solving."""
        answer = self.call({"operation": "create_model", "basis": basis, "terms": request_terms(terms)})
        if answer["status"] != "ok":
            return answer["error"]
        handle = answer["result"]["handle"]
        solved = self.call({"operation": "eigh_model", "handle": handle})
        self.call({"operation": "release_model", "handle": handle})
        return solved["error"] if solved["status"] != "ok" else np.array(solved["result"]["eigenvalues"])

    def projector(self, source, parent, embedding=False):
        answer = self.call({"operation": "projector_model", "handle": source, "parent_handle": parent,
                            "embedding": embedding})
        if answer["status"] != "ok":
            return answer["error"]
        out = np.zeros(answer["result"]["shape"], dtype=complex)
        for e in answer["result"]["entries"]:
            out[e["row"], e["column"]] += complex(*e["value"])
        return out

    def states(self, basis):
        answer = self.call({"operation": "describe_basis", "basis": basis})
        assert answer["status"] == "ok", answer
        return [int(s) for s in answer["result"]["states"]]


def heisenberg(sites, j):
    bonds = ring_bonds(sites)
    return [(["z", "z"], [(j, b) for b in bonds]), (["raising", "lowering"], [(j / 2, b) for b in bonds]),
            (["lowering", "raising"], [(j / 2, b) for b in bonds])]


def hopping(sites, t, extra=()):
    bonds = ring_bonds(sites)
    return [(["raising", "lowering"], [(-t, (i, j)) for i, j in bonds] + [(-t, (j, i)) for i, j in bonds])] + list(extra)


def translation(sites):
    return [(i + 1) % sites for i in range(sites)]


def reflection(sites):
    return [sites - 1 - i for i in range(sites)]


def sector_families():
    """(name, plain basis, sector bases, terms at scale j, lattice, in-sector predicate)."""
    L = 4
    inversion = {"destinations": list(range(L)), "local_permutations": [[1, 0]] * L}
    spin_plain = {"kind": "spin", "sites": L, "up": 2}
    spin_lattice = Lattice([2] * L, spin_matrices(1))
    families = [
        ("spin inversion", spin_plain,
         [dict(spin_plain, symmetries=[dict(inversion, sector=s)]) for s in (0, 1)], heisenberg),
        ("translation map", spin_plain,
         [dict(spin_plain, symmetries=[{"destinations": translation(L), "sector": k}]) for k in range(L)],
         heisenberg),
        ("reflection map", spin_plain,
         [dict(spin_plain, symmetries=[{"destinations": reflection(L), "sector": s}]) for s in (0, 1)],
         heisenberg),
        ("momentum", spin_plain, [dict(spin_plain, momentum=k) for k in range(L)], heisenberg),
        ("parity", spin_plain, [dict(spin_plain, parity=p) for p in (1, -1)], heisenberg),
        ("momentum and parity", spin_plain,
         [dict(spin_plain, momentum=k, parity=p) for k in (0, 2) for p in (1, -1)]
         + [dict(spin_plain, momentum=k) for k in (1, 3)], heisenberg),
    ]
    boson_plain = {"kind": "boson", "sites": L, "states_per_site": 3, "particles": 3}
    families.append(("boson translation", boson_plain,
                     [dict(boson_plain, symmetries=[{"destinations": translation(L), "sector": k}])
                      for k in range(L)],
                     lambda sites, j: hopping(sites, j, [(["number", "number"], [(0.3 * j, (i, i))
                                                                                  for i in range(sites)])])))
    # Six sites with translation and spin inversion: two sectors of one
    # state whose element is exactly 0, summed from orbit terms that cancel.
    ring = {"kind": "spin", "sites": 6, "up": 3}
    families.append(("translation and inversion", ring,
                     [dict(ring, symmetries=[{"destinations": translation(6), "sector": k},
                                             {"destinations": list(range(6)),
                                              "local_permutations": [[1, 0]] * 6, "sector": s}])
                      for k in range(6) for s in (0, 1)], heisenberg))
    fermion_plain = {"kind": "spinless_fermion", "sites": 6, "particles": 3}
    families.append(("fermion momentum", fermion_plain, [dict(fermion_plain, momentum=k) for k in range(6)],
                     lambda sites, j: hopping(sites, j, [(["number", "number"],
                                                          [(0.7 * j, b) for b in ring_bonds(sites)])])))
    return families, spin_lattice


def check_scales(engine):
    families, _ = sector_families()
    for name, plain, sectors, terms_at in families:
        sites = plain["sites"]
        for j in (1.0, 1e4, 1e8):
            terms = terms_at(sites, j)
            whole = engine.spectrum(plain, terms)
            assert not isinstance(whole, str), (name, whole)
            parts = []
            for basis in sectors:
                got = engine.spectrum(basis, terms)
                assert not isinstance(got, str), (name, j, basis, got)
                parts.extend(got)
            assert len(parts) == len(whole), (name, j, len(parts), len(whole))
            assert np.allclose(np.sort(parts), whole, rtol=0, atol=1e-9 * j), (name, j)
        # A non-Hermitian operator (the Hermitian model plus i j times a
        # constant: the particle number, or z z on each spin) is refused
        # at every scale, down to 1e-12, in every sector and by both routes;
        # the Hermitian model at 1e-12 is accepted.
        for j in (1e-12, 1.0, 1e8):
            constant = (["z", "z"], [(1j * j, (i, i)) for i in range(sites)]) if plain["kind"] == "spin" \
                else (["number"], [(1j * j, (i,)) for i in range(sites)])
            skew = terms_at(sites, j) + [constant]
            for basis in [plain] + sectors:
                answer = engine.call({"operation": "eigh", "basis": basis, "terms": request_terms(skew)})
                if answer["status"] == "ok" and answer["result"]["dimension"] == 0:
                    continue  # an empty sector holds no operator
                # Refused, naming the constant: the term that breaks the rule.
                named = ("a Hermitian operator is required: the first term without its Hermitian conjugate is "
                         f"term {len(skew) - 1}, ")
                assert answer.get("error", "").startswith(named), (name, j, basis, answer)
                assert engine.spectrum(basis, skew).startswith(named), (name, j, basis)
        tiny = engine.spectrum(plain, terms_at(sites, 1e-12))
        assert not isinstance(tiny, str), (name, tiny)


def check_matrix_sector_allowance(engine):
    """The same sums in one-dimensional, 1 x 1 and 2 x 2 matrix sectors."""
    L = 4
    one = [[[1.0, 0.0]]]
    identity2 = [[[1.0, 0.0], [0.0, 0.0]], [[0.0, 0.0], [1.0, 0.0]]]
    swap2 = [[[0.0, 0.0], [1.0, 0.0]], [[1.0, 0.0], [0.0, 0.0]]]

    def shapes(maps, base):
        """The sector as symmetries, as a 1 x 1 matrix sector and as row 0 of
        a 2 x 2 representation (the first map as a swap, the rest trivial);
        with the sector's (union) particle numbers."""
        yield "one-dimensional", dict(base, symmetries=[dict(m, sector=0) for m in maps])
        yield "1 x 1", dict(base, matrix_symmetry={"dimension": 1, "selected_row": 0, "generators": [
            dict(m, matrix=one) for m in maps]})
        yield "2 x 2", dict(base, matrix_symmetry={"dimension": 2, "selected_row": 0, "generators": [
            dict(m, matrix=swap2 if i == 0 else identity2) for i, m in enumerate(maps)]})

    inversion = {"destinations": list(range(L)), "local_permutations": [[1, 0]] * L}
    ph = {"destinations": list(range(L)), "local_permutations": [[1, 0]] * L}
    hubbard_ph = {"destinations": list(range(2 * L)), "local_permutations": [[1, 0]] * (2 * L)}
    cases = [
        ("uniform field at Sz = 0", {"kind": "spin", "sites": L, "up": 2}, [inversion],
         [(["z"], [(0.3, (i,)) for i in range(L)])] + heisenberg(L, 1.0), True),
        ("field on one site", {"kind": "spin", "sites": L, "up": 2}, [inversion],
         [(["z"], [(0.3, (0,))])] + heisenberg(L, 1.0), False),
        ("uniform field on a union of Sz = 0 and 1", {"kind": "spin", "sites": L, "up_sectors": [2, 3]},
         [inversion], [(["z"], [(0.3, (i,)) for i in range(L)])] + heisenberg(L, 1.0), False),
        ("V n n at half filling", {"kind": "spinless_fermion", "sites": L, "particles": 2}, [ph],
         [(["number", "number"], [(0.8, b) for b in ring_bonds(L)])], True),
        ("Hubbard U at half filling", {"kind": "spinful_fermion", "sites": L, "particles_up": 2,
                                       "particles_down": 2}, [hubbard_ph],
         [(["number", "number"], [(2.0, (i, L + i)) for i in range(L)])], True),
    ]
    # A term that leaves the particle sector is refused in every shape, as
    # the particle sector alone refuses it.
    field_x = [(["x"], [(1.0, (i,)) for i in range(L)])]
    for shape, basis in shapes([inversion], {"kind": "spin", "sites": L, "up": 2}):
        assert engine.spectrum(basis, field_x) == (
            "invalid Hilbert-space sector: operator sum does not preserve the selected particle sector; the first "
            "term that leaves it is term 0, \"x\" on sites [0]: drop the sector from the basis request (`up`, "
            "`up_sectors`, `particles`, `particles_up`, `particles_down`, `particle_sectors`, "
            "`total_excitations`), or give \"checks\": {\"particle_conservation\": false} to keep only the "
            "transitions that stay in it"), shape
    for name, base, maps, terms, commutes in cases:
        for shape, basis in shapes(maps, base):
            got = engine.spectrum(basis, terms)
            if commutes:
                assert not isinstance(got, str), (name, shape, got)
            else:
                assert isinstance(got, str) and got.startswith("incompatible symmetry request"), (name, shape, got)
        if commutes:
            # With the check off, the sectors of both rows together hold the
            # plain spectrum's part in the representation (a sanity bound).
            plain = engine.spectrum(base, terms)
            one_d = [engine.spectrum(dict(base, symmetries=[dict(m, sector=s) for m in maps]), terms)
                     for s in (0, 1)]
            assert np.allclose(np.sort(np.concatenate(one_d)), plain), name


def sector_columns(engine, sector_handle, full_handle):
    q = engine.projector(sector_handle, full_handle)
    assert not isinstance(q, str), q
    return q


def check_projectors(engine):
    """projector_model between sectors against overlaps built here: each
    sector's columns in the plain particle sector are checked to be
    orthonormal, to lie in the sector (NumPy symmetry operators) and to span
    it (its dimension); the projector between two sectors must then be
    Q_parent^H Q_source."""
    L = 6
    lattice = Lattice([2] * L, spin_matrices(1))
    plain = {"kind": "spin", "sites": L, "up": 3}
    indices = lattice.select(lambda s: sum(s) == 3)
    T = lattice.site_permutation(translation(L)).toarray()[np.ix_(indices, indices)]
    R = lattice.site_permutation(reflection(L)).toarray()[np.ix_(indices, indices)]
    full = engine.model(plain)
    # (name, basis, eigen-relations (operator, eigenvalue)) with T v = exp(2 pi i k / L) v.
    sectors = [("plain", plain, [])]
    for k in (0, 1, 3):
        sectors.append((f"k={k}", dict(plain, momentum=k), [(T, np.exp(2j * np.pi * k / L))]))
    for k, p in ((0, 1), (0, -1), (3, 1)):
        sectors.append((f"k={k} p={p}", dict(plain, momentum=k, parity=p),
                        [(T, np.exp(2j * np.pi * k / L)), (R, p)]))
    for k in (0, 2):
        sectors.append((f"map k={k}", dict(plain, symmetries=[{"destinations": translation(L), "sector": k}]),
                        [(T, np.exp(2j * np.pi * k / L))]))
    sectors.append(("map k=0 P=1", dict(plain, symmetries=[{"destinations": translation(L), "sector": 0},
                                                           {"destinations": reflection(L), "sector": 0}]),
                    [(T, 1.0), (R, 1.0)]))
    sectors.append(("reversed k=1", dict(plain, momentum=1, reverse=True), [(T, np.exp(2j * np.pi / L))]))
    columns = {}
    handles = {}
    for name, basis, relations in sectors:
        handles[name] = engine.model(basis)
        q = sector_columns(engine, handles[name], full)
        assert np.allclose(q.conj().T @ q, np.eye(q.shape[1]), atol=1e-12), name
        for op, value in relations:
            assert np.allclose(op @ q, value * q, atol=1e-12), name
        # The sector's dimension is the trace of its group projector.
        projector = np.eye(len(indices), dtype=complex)
        for op, value in relations:
            order = L if op is T else 2
            projector = projector @ (sum(np.linalg.matrix_power(op / value, j) for j in range(order)) / order)
        assert round(np.trace(projector).real) == q.shape[1], (name, np.trace(projector), q.shape)
        columns[name] = q
    for (a, qa), (b, qb) in itertools.product(columns.items(), columns.items()):
        got = engine.projector(handles[a], handles[b])
        assert not isinstance(got, str), (a, b, got)
        assert np.allclose(got, qb.conj().T @ qa, atol=1e-12), (a, b)
    # Lifting through a symmetry-reduced parent and projecting back.
    got = engine.call({"operation": "apply_projector_model", "handle": handles["k=1"],
                       "parent_handle": handles["k=3"], "action": "lift",
                       "vectors": batch([np.eye(columns["k=1"].shape[1])[0]])})
    assert got["status"] == "ok" and np.allclose(unbatch(got["result"]["vectors"]), 0), got


def check_composite_projectors(engine):
    """Bases of other encodings: translated where the lattices agree, refused
    where they do not."""
    spin = {"kind": "spin", "sites": 1}
    cases = []
    # A tensor whose factor fixes a sector into the full tensor; reversed and
    # reduced factors.
    sector_factor = {"kind": "spin", "sites": 2, "up": 1}
    full_factor = {"kind": "spin", "sites": 2}
    for source_factor in (sector_factor, dict(sector_factor, reverse=True),
                          {"kind": "spin", "sites": 2, "symmetries": [{"destinations": [1, 0], "sector": 0}]}):
        cases.append(({"kind": "tensor", "factors": [source_factor, spin]},
                      {"kind": "tensor", "factors": [full_factor, spin]}, (source_factor, full_factor)))
    for source, parent, (sf, pf) in cases:
        got = engine.projector(engine.model(source), engine.model(parent))
        assert not isinstance(got, str), (source, got)
        factor = engine.projector(engine.model(sf), engine.model(pf))
        assert np.allclose(got, np.kron(factor, np.eye(2)), atol=1e-12), (source, got)
    # The measurement that shows it: the lifted state has the source's Sz on the
    # last factor.
    source = engine.model({"kind": "tensor", "factors": [sector_factor, spin]})
    parent = engine.model({"kind": "tensor", "factors": [full_factor, spin]})
    z_last = [{"product": {"local": ["z"], "split": 0}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]
    for index in range(4):
        v = np.eye(4)[index]
        lifted = engine.call({"operation": "apply_projector_model", "handle": source, "parent_handle": parent,
                              "action": "lift", "vectors": batch([v])})
        lv = unbatch(lifted["result"]["vectors"])[0]
        measured = []
        for handle, vector in ((source, v), (parent, lv)):
            answer = engine.call({"operation": "apply_terms_model", "handle": handle, "terms": z_last,
                                  "vectors": batch([vector])})
            assert answer["status"] == "ok", answer
            measured.append(np.vdot(vector, unbatch(answer["result"]["vectors"])[0]).real)
        assert abs(np.linalg.norm(lv) - 1) < 1e-12 and abs(measured[0] - measured[1]) < 1e-12, (index, measured)
        assert abs(measured[0]) == 0.5
    # Photon and boson cutoffs: the same states with the larger cutoff.
    for small, large, decode in (
            ({"kind": "photon", "matter": {"kind": "spin", "sites": 1}, "photon_cutoff": 1},
             {"kind": "photon", "matter": {"kind": "spin", "sites": 1}, "photon_cutoff": 2}, None),
            ({"kind": "boson", "sites": 2, "states_per_site": 3},
             {"kind": "boson", "sites": 2, "states_per_site": 4}, None)):
        got = engine.projector(engine.model(small), engine.model(large))
        assert not isinstance(got, str), got
        ds = small.get("photon_cutoff", small.get("states_per_site", 0) - 1) + 1
        dl = large.get("photon_cutoff", large.get("states_per_site", 0) - 1) + 1
        small_states, large_states = engine.states(small), engine.states(large)
        expected = np.zeros((len(large_states), len(small_states)))
        for a, s in enumerate(small_states):
            digits = [(s // ds ** j) % ds for j in range(2)] if "sites" in small and small["sites"] == 2 \
                else [s % ds, s // ds]
            t = sum(d * dl ** j for j, d in enumerate(digits))
            expected[large_states.index(t), a] = 1.0
        assert np.allclose(got, expected), (small, got)
        # Back from the larger cutoff: the states above the smaller one have
        # no overlap.
        back = engine.projector(engine.model(large), engine.model(small))
        assert np.allclose(back, expected.T), (large, back)
    # Wide chains: the one-magnon momentum sectors of 130 sites overlap
    # through their plane waves, exp(-2 pi i k j / L) on the up spin at j.
    W = 130
    wide = {"kind": "spin", "sites": W, "up": 1}
    wide_plain = engine.model(wide)
    positions = {s: i for i, s in enumerate(engine.states(wide))}
    waves = {}
    for k in (1, 2):
        handle = engine.model(dict(wide, symmetries=[{"destinations": translation(W), "sector": k}]))
        column = engine.projector(handle, wide_plain)[:, 0]
        ratio = column[positions[1 << 1]] / column[positions[1 << 0]]
        assert abs(ratio - np.exp(-2j * np.pi * k / W)) < 1e-12 and abs(np.linalg.norm(column) - 1) < 1e-12
        waves[k] = handle
    assert np.allclose(engine.projector(waves[1], waves[2]), 0)
    assert abs(abs(engine.projector(waves[1], waves[1])[0, 0]) - 1) < 1e-12
    # Refused: different lattices or encodings, named.
    for source, parent in (
            ({"kind": "spin", "sites": 2}, {"kind": "tensor", "factors": [spin, spin]}),
            ({"kind": "spin", "sites": 2}, {"kind": "spin", "sites": 2, "spin_twice": 2}),
            ({"kind": "spin", "sites": 2}, {"kind": "spin", "sites": 3}),
            ({"kind": "spin", "sites": 2}, {"kind": "spinless_fermion", "sites": 2}),
            ({"kind": "spin", "sites": 130, "up": 1}, {"kind": "spin", "sites": 131, "up": 1}),
            ({"kind": "tensor", "factors": [spin, spin]}, {"kind": "tensor", "factors": [spin, spin, spin]})):
        for embedding in (False, True):
            got = engine.projector(engine.model(source), engine.model(parent), embedding)
            assert isinstance(got, str) and got.startswith(
                "invalid options: basis projectors need bases of one lattice and encoding: "), (source, parent, got)


def check_apply_terms(engine):
    """apply_terms_model on a momentum sector: a commuting term applies, a
    breaking one is refused with the lift recipe; lifting gives the answer."""
    L = 6
    basis = {"kind": "boson", "sites": L, "states_per_site": 3, "particles": L,
             "symmetries": [{"destinations": translation(L), "sector": 0}]}
    terms = hopping(L, 1.0, [(["number", "number"], [(1.0, (i, i)) for i in range(L)]),
                             (["number"], [(-1.0, (i,)) for i in range(L)])])
    handle = engine.model(basis, terms)
    solved = engine.call({"operation": "eigh_model", "handle": handle, "eigenvectors": True})
    ground = unbatch(solved["result"]["eigenvectors"])[0]
    local = [(["number", "number"], [(1.0, (0, 0))])]
    average = [(["number", "number"], [(1.0 / L, (i, i)) for i in range(L)])]
    refused = engine.call({"operation": "apply_terms_model", "handle": handle, "terms": request_terms(local),
                           "vectors": batch([ground])})
    assert refused["status"] == "error" and refused["error"].startswith(
        "incompatible symmetry request: the terms do not commute with symmetry 0 (translation by 1 site)"), refused
    assert "apply_projector_model" in refused["error"], refused
    accepted = engine.call({"operation": "apply_terms_model", "handle": handle, "terms": request_terms(average),
                            "vectors": batch([ground])})
    expectation = np.vdot(ground, unbatch(accepted["result"]["vectors"])[0]).real
    # The recipe: lift into the plain particle sector and apply there; the
    # reference is NumPy's ground state of the plain sector.
    plain = {"kind": "boson", "sites": L, "states_per_site": 3, "particles": L}
    parent = engine.model(plain, terms)
    lifted = engine.call({"operation": "apply_projector_model", "handle": handle, "parent_handle": parent,
                          "action": "lift", "vectors": batch([ground])})
    lv = unbatch(lifted["result"]["vectors"])[0]
    applied = engine.call({"operation": "apply_terms_model", "handle": parent, "terms": request_terms(local),
                           "vectors": batch([lv])})
    via_lift = np.vdot(lv, unbatch(applied["result"]["vectors"])[0]).real
    lattice = Lattice([3] * L, boson_matrices(3))
    indices = lattice.select(lambda s: sum(s) == L)
    h = lattice.hamiltonian([(tuple(local_), [(complex(c), s) for c, s in cs]) for local_, cs in terms])
    h = h.toarray()[np.ix_(indices, indices)]
    values, vectors = np.linalg.eigh(h)
    g = vectors[:, 0]
    n0 = lattice.hamiltonian([(("number", "number"), [(1.0, (0, 0))])]).toarray()[np.ix_(indices, indices)]
    reference = np.vdot(g, n0 @ g).real
    assert values[1] - values[0] > 1e-6
    assert abs(expectation - reference) < 1e-10 and abs(via_lift - reference) < 1e-10, (expectation, via_lift,
                                                                                          reference)
    # Created with the check off: the caller's responsibility, applied.
    unchecked = engine.model(basis, terms, checks={"symmetry_compatibility": False})
    answer = engine.call({"operation": "apply_terms_model", "handle": unchecked, "terms": request_terms(local),
                          "vectors": batch([ground])})
    assert answer["status"] == "ok", answer
    # A matrix-valued sector model checks the same way.
    sector = engine.model({"kind": "spin", "sites": 4, "up": 2, "matrix_symmetry": {
        "dimension": 1, "selected_row": 0, "generators": [{"destinations": translation(4),
                                                            "matrix": [[[1.0, 0.0]]]}]}}, heisenberg(4, 1.0))
    for terms_, ok in (([(["z", "z"], [(1.0, b) for b in ring_bonds(4)])], True), ([(["z"], [(1.0, (0,))])], False)):
        answer = engine.call({"operation": "apply_terms_model", "handle": sector, "terms": request_terms(terms_),
                              "vectors": batch([[1.0] * 2])})
        assert (answer["status"] == "ok") == ok, answer


def check_long_matrix_sectors(engine):
    """(case, chain, particle keys, orbitals, dimension at k = 0 counted by
    hand: one orbit per particle distance, a half-length distance included)."""
    cases = [
        ("31 spins, one up", {"kind": "spin", "sites": 31, "up": 1}, 31, 1),
        ("40 spins, one up", {"kind": "spin", "sites": 40, "up": 1}, 40, 1),
        ("40 spins, two up", {"kind": "spin", "sites": 40, "up": 2}, 40, 20),
        ("127 spins, one up", {"kind": "spin", "sites": 127, "up": 1}, 127, 1),
        ("128 spins, one up", {"kind": "spin", "sites": 128, "up": 1}, 128, 1),
        ("spin 1 at 20 sites, one quantum", {"kind": "spin", "sites": 20, "spin_twice": 2, "up": 1}, 20, 1),
        ("spin 1 at 20 sites, two quanta", {"kind": "spin", "sites": 20, "spin_twice": 2, "up": 2}, 20, 11),
        ("spinful fermions at 16 sites, one up", {"kind": "spinful_fermion", "sites": 16, "particles_up": 1,
                                                  "particles_down": 0}, 32, 1),
        ("bosons at 24 sites, one", {"kind": "boson", "sites": 24, "states_per_site": 3, "particles": 1}, 24, 1),
        ("bosons at 24 sites, two", {"kind": "boson", "sites": 24, "states_per_site": 3, "particles": 2}, 24, 13),
    ]
    for name, chain, orbitals, dimension in cases:
        sites = chain["sites"]
        # Translation of every species together (spinful: up orbitals first).
        shift = [(i + 1) % sites + (i // sites) * sites for i in range(orbitals)]
        one = {"destinations": shift, "matrix": [[[1.0, 0.0]]]}
        by_matrix = dict(chain, matrix_symmetry={"dimension": 1, "selected_row": 0, "generators": [one]})
        by_character = dict(chain, symmetries=[{"destinations": shift, "sector": 0}])
        answer = engine.call({"operation": "create_model", "basis": by_matrix, "terms": []})
        assert answer["status"] == "ok", (name, answer)
        assert answer["result"]["dimension"] == dimension, (name, answer)
        engine.handles.append(answer["result"]["handle"])
        hop = [(["raising", "lowering"], [(1.0, (i, shift[i])) for i in range(orbitals)] +
                [(1.0, (shift[i], i)) for i in range(orbitals)])]
        got, expected = engine.spectrum(by_matrix, hop), engine.spectrum(by_character, hop)
        assert len(got) == dimension and np.allclose(got, expected, atol=1e-10), (name, got, expected)

    # Row 0 of the dihedral group's first two-dimensional representation is
    # momentum 1 (its rows are the momenta 1 and -1, joined by reflection).
    for sites in (31, 40):
        angle = 2 * np.pi / sites
        rotation = [[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]]
        sector = {"dimension": 2, "selected_row": 0, "generators": [
            {"destinations": translation(sites), "matrix": [[[v, 0.0] for v in row] for row in rotation]},
            {"destinations": [(sites - i) % sites for i in range(sites)],
             "matrix": [[[1.0, 0.0], [0.0, 0.0]], [[0.0, 0.0], [-1.0, 0.0]]]}]}
        chain = {"kind": "spin", "sites": sites, "up": 2}
        got = engine.spectrum(dict(chain, matrix_symmetry=sector), heisenberg(sites, 1.0))
        expected = engine.spectrum(dict(chain, symmetries=[{"destinations": translation(sites), "sector": 1}]),
                                   heisenberg(sites, 1.0))
        assert len(got) == (sites - 1) // 2 and np.allclose(got, expected, atol=1e-10), (sites, got, expected)


def main(path):
    engine = Engine(path)
    check_long_matrix_sectors(engine)
    check_scales(engine)
    check_matrix_sector_allowance(engine)
    check_projectors(engine)
    check_composite_projectors(engine)
    check_apply_terms(engine)
    for handle in engine.handles:
        engine.call({"operation": "release_model", "handle": handle})
    print("sector scales, allowances, projectors and applied terms match their references")


if __name__ == "__main__":
    main(sys.argv[1])

"""Subsystem analysis through every kind of parent, from the host.

- Refusals: a parent that cannot hold the sample (a smaller boson or photon
  cutoff), local dimensions in another site order than the parent's, a
  parent that is a sector, an operator model beside another model.
- Answers against NumPy partial traces, with the sites located by the
  engine's own number operators (not by the stated layout): which physical
  site is site k of a tensor, photon and spinful parent; an operator model
  (and a loaded archive) as its own parent; a lift into a parent of a larger
  cutoff; a singlet under a site permutation, whose retained sites are
  positions of the states; a projector between models of other site
  permutations.
- Reads that would answer for another state: an operator model whose term
  components index a sector basis, the one-hot embedding of a
  symmetry-reduced source. One whose basis holds every product state in
  another order (a spinful chain) answers as the term model does.
- Fermion groups through a tensor parent take the fermion factor's
  Jordan-Wigner order and occupations (a spinful factor's up orbitals
  first, a reversed factor's digit 1 empty): the answers of the plain chain
  and of the engine's own <c+_i c_j>; groups with no such order are refused.
- An operator model whose term components were built on a basis with a
  fermion chain reads its orbitals as a term model of that basis does: the
  same answers (against NumPy signs in the chain's own order) and refusals,
  also where the basis's state i is not the product state i (a plain
  spinful chain, a reversed chain, a photon over either).
- A nested tensor is read as written, as one site or by its sites.
- An answer too large to hold is refused before any work, in a child under
  an address-space limit, while a small cut still answers there.
"""

import json
import math
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_expressions import cvec, error, from_cvec, ok  # noqa: E402
from talvo_host import PYTHON, Talvo, failure, measured_then_limited  # noqa: E402

LN2 = math.log(2.0)


def model(talvo, basis, terms=(), **extra):
    return ok(talvo, dict({"operation": "create_model", "basis": basis, "terms": list(terms)}, **extra))["handle"]


def term(local, couplings, split=None):
    product = {"local": local}
    if split is not None:
        product["split"] = split
    return {"product": product,
            "couplings": [{"coefficient": [1.0, 0.0], "sites": list(sites)} for sites in couplings]}


def analysis(handle, parent, dims, retained, samples, **extra):
    return dict({"operation": "analyze_subsystem_model", "handle": handle, "parent_handle": parent,
                 "local_dimensions": dims, "retained_sites": retained, "samples": samples}, **extra)


def pure(v):
    return {"kind": "pure", "values": cvec(v)}


def density(v):
    return {"kind": "density", "values": cvec(np.outer(v, np.conj(v)).reshape(-1))}


def partial_trace(psi, dims, retained):
    """rho_A of the normalised product-space vector psi (site 0 the least
    significant digit), retained sites in the listed order, the first least
    significant."""
    t = (psi / np.linalg.norm(psi)).reshape(list(reversed(dims)))  # axis a is site n - 1 - a
    n = len(dims)
    axes = [n - 1 - s for s in reversed(retained)]
    rest = [a for a in range(n) if a not in axes]
    d_a = int(np.prod([dims[s] for s in retained]))
    m = np.transpose(t, axes + rest).reshape(d_a, -1)
    return m @ m.conj().T


def entropy(rho):
    p = np.linalg.eigvalsh(rho)
    p = p[p > 1e-14]
    return float(-np.sum(p * np.log(p)))


def number_diagonal(talvo, handle, local, sites, split=None):
    """The diagonal of one number-like operator in the model's basis."""
    m = ok(talvo, {"operation": "materialize_terms_model", "handle": handle, "format": "dense",
                   "terms": [term(local, [sites], split)]})
    out = np.zeros(m["shape"][0])
    for e in m["entries"]:
        if e["row"] == e["column"]:
            out[e["row"]] = e["value"][0]
    return out


def check_refusals(talvo):
    """Every refusal names its cause; the first entry of each row starts the text."""
    bosons4 = model(talvo, {"kind": "boson", "sites": 2, "states_per_site": 4, "particles": 3})
    bosons3 = model(talvo, {"kind": "boson", "sites": 2, "states_per_site": 3})
    spin_matter = {"kind": "spin", "sites": 2}
    photon3 = model(talvo, {"kind": "photon", "matter": spin_matter, "photon_cutoff": 3, "total_excitations": 3})
    photon2 = model(talvo, {"kind": "photon", "matter": spin_matter, "photon_cutoff": 2})
    tensor = model(talvo, {"kind": "tensor", "factors": [{"kind": "spin", "sites": 1, "spin_twice": 2},
                                                          {"kind": "spin", "sites": 1}]})
    spins = model(talvo, {"kind": "spin", "sites": 4})
    sector = model(talvo, {"kind": "spin", "sites": 4, "up": 2})
    spinful = model(talvo, {"kind": "spinful_fermion", "sites": 2})
    operator = ok(talvo, {"operation": "create_operator_model", "static_operator": {
        "shape": [4, 4], "entries": [{"row": i, "column": i, "value": [i, 0]} for i in range(4)]}})["handle"]
    even = np.ones(4) / 2
    lossy = ("invalid options: the lift into the parent is not an isometry on sample 0: it keeps 0.5 of the "
             "sample's weight; the parent lacks part or all of source basis state 0 (as a boson or photon parent "
             "of a smaller cutoff does); give a parent that holds every state of the source model")
    cases = [
        # The four states of 3 bosons at cutoff 3 into a cutoff of 2: only
        # (1, 2) and (2, 1) fit, half the weight.
        (analysis(bosons4, bosons3, [3, 3], [0], [pure(even)]), lossy),
        (analysis(bosons4, bosons3, [3, 3], [0], [density(even)]), lossy),
        (analysis(bosons4, bosons3, [3, 3], [0], [pure(np.eye(4)[1]), pure(np.eye(4)[0])]),
         "invalid options: the lift into the parent is not an isometry on sample 1: it keeps 0 of"),
        # 3 photons do not fit a cutoff of 2.
        (analysis(photon3, photon2, [3, 2, 2], [0], [pure(np.ones(ok(talvo, {
            "operation": "describe_model", "handle": photon3})["dimension"]))]),
         "invalid options: the lift into the parent is not an isometry on sample 0: it keeps 0.75 of"),
        (analysis(tensor, tensor, [3, 2], [0], []),
         "dimension mismatch: local dimensions do not match the parent's sites: local_dimensions[0] is 3 where the "
         "parent's next site, site 0 of factors[1] (spin chain of 1 site (spin 1/2)), has local dimension 2"),
        (analysis(spins, spins, [4, 4], [0], []),
         "dimension mismatch: local dimensions do not match the parent's sites: local_dimensions[0] is 4 where the "
         "parent's next site, site 0 of the spin chain of 4 sites (spin 1/2), has local dimension 2"),
        (analysis(spinful, spinful, [4, 4], [0], []),
         "dimension mismatch: local dimensions do not match the parent's sites: local_dimensions[0] is 4 where the "
         "parent's next site, up orbital of site 0 of the spinful fermion chain of 2 sites, has local dimension 2"),
        (analysis(photon2, photon2, [2, 2, 3], [0], []),
         "dimension mismatch: local dimensions do not match the parent's sites: local_dimensions[0] is 2 where the "
         "parent's next site, the photon mode (cutoff 2), has local dimension 3"),
        (analysis(spins, spins, [2, 2, 2, 2, 1], [0], []),
         "dimension mismatch: local dimensions do not match the parent's sites: local_dimensions[4] is 1 where the "
         "parent has no further site"),
        (analysis(sector, sector, [6], [0], []),
         "dimension mismatch: local dimensions do not match the parent's sites: the parent is not the whole product "
         "space of its sites: the spin chain of 4 sites (spin 1/2) holds 6 of its product states"),
        (analysis(sector, sector, [2, 2], [0], []),
         "dimension mismatch: explicit parent dimension does not match the local tensor product: the parent has 6 "
         "states, the product of local_dimensions is 4; the parent must be the full product space of "
         "local_dimensions"),
        (analysis(operator, spins, [2, 2, 2, 2], [0], []),
         "invalid options: basis-independent operator models do not define basis projectors; an operator model is "
         "analysed as its own parent"),
        (analysis(spins, operator, [2, 2], [0], []),
         "invalid options: basis-independent operator models do not define basis projectors; an operator model is "
         "analysed as its own parent"),
        (analysis(operator, operator, [2, 3], [0], []),
         "dimension mismatch: explicit parent dimension does not match the local tensor product: the parent has 4 "
         "states, the product of local_dimensions is 6"),
    ]
    for request, start in cases:
        text = error(talvo, request)
        assert text.startswith(start), (request["local_dimensions"], text, start)
    # The bosons answer once the parent holds the states: ln 4.
    bosons5 = model(talvo, {"kind": "boson", "sites": 2, "states_per_site": 5})
    for sample in (pure(even), density(even)):
        got = ok(talvo, analysis(bosons4, bosons5, [5, 5], [0], [sample]))["samples"][0]
        assert abs(got["entropy_a"] - math.log(4)) < 1e-12, got


def located(talvo, handle, diagonals, values):
    """The basis index of the one state on which each (local, sites, split)
    diagonal takes its value, found by the engine's own operators."""
    keep = None
    for (local, sites, split), value in zip(diagonals, values):
        d = np.isclose(number_diagonal(talvo, handle, local, sites, split), value)
        keep = d if keep is None else keep & d
    (index,) = np.flatnonzero(keep)
    return index


def check_parent_sites(talvo):
    """Two physical sites, located by number operators, carry a Bell pair;
    exactly the parent sites that the documented table names are entangled."""
    rng = np.random.default_rng(5)
    up_number, down_number, spin_z = (["number", "identity"], [0, 0], 1), (["number", "identity"], [1, 0], 1), (
        ["identity", "z"], [0, 0], 1)
    photons, matter_z = (["identity", "number"], [0, 0], 1), [(["z", "identity"], [j, 0], 1) for j in (0, 1)]
    orbitals = [(["number"], [k], None) for k in range(4)]
    spinful_and_spin = {"kind": "tensor", "factors": [{"kind": "spinful_fermion", "sites": 1},
                                                      {"kind": "spin", "sites": 1}]}
    cases = [
        # (basis, local dimensions, diagonals, their values in the two states,
        #  the parent sites of the pair, the others)
        ({"kind": "tensor", "factors": [{"kind": "spin", "sites": 1, "spin_twice": 2},
                                        {"kind": "spin", "sites": 1}]},
         [2, 3], [(["z", "identity"], [0, 0], 1), spin_z], [(-1.0, -0.5), (1.0, 0.5)], [0, 1], []),
        # A spinful factor lists its down orbital first: site 1 down, site 2 up.
        (spinful_and_spin, [2, 2, 2], [up_number, down_number, spin_z], [(0, 0, -0.5), (1, 0, 0.5)], [2, 0], [1]),
        (spinful_and_spin, [2, 2, 2], [up_number, down_number, spin_z], [(0, 0, -0.5), (0, 1, 0.5)], [1, 0], [2]),
        # The photon mode is site 0, matter site j is site j + 1.
        ({"kind": "photon", "matter": {"kind": "spin", "sites": 2}, "photon_cutoff": 2},
         [3, 2, 2], [photons] + matter_z, [(0, -0.5, -0.5), (2, -0.5, 0.5)], [0, 2], [1]),
        # A spinful chain: up orbitals 0, 1, then down orbitals 2, 3.
        ({"kind": "spinful_fermion", "sites": 2}, [2] * 4, orbitals, [(0, 0, 0, 0), (0, 1, 1, 0)], [1, 2], [0, 3]),
    ]
    for basis, dims, diagonals, (first, second), pair, others in cases:
        handle = model(talvo, basis)
        n = ok(talvo, {"operation": "describe_model", "handle": handle})["dimension"]
        psi = np.zeros(n, dtype=complex)
        psi[located(talvo, handle, diagonals, first)] = np.exp(1j * rng.normal())
        psi[located(talvo, handle, diagonals, second)] = 0.5 * np.exp(1j * rng.normal())
        p = np.array([0.8, 0.2])
        pair_entropy = float(-np.sum(p * np.log(p)))
        # The product-space vector: each amplitude at its state integer.
        product = np.zeros(n, dtype=complex)
        product[[int(x) for x in ok(talvo, {"operation": "describe_model", "handle": handle})["states"]]] = psi
        for retained, want in [([s], pair_entropy) for s in pair] + [([s], 0.0) for s in others] + [(pair, 0.0)]:
            got = ok(talvo, analysis(handle, handle, dims, retained, [pure(psi)]))["samples"][0]
            reference = entropy(partial_trace(product, dims, retained))
            assert abs(got["entropy_a"] - reference) < 1e-12, (basis, retained, got["entropy_a"], reference)
            assert abs(got["entropy_a"] - want) < 1e-12, (basis, retained, got["entropy_a"], want)
    # The matter as one site answers as its sites together.
    photon = model(talvo, {"kind": "photon", "matter": {"kind": "spin", "sites": 2}, "photon_cutoff": 2})
    v = rng.normal(size=12) + 1j * rng.normal(size=12)
    whole = ok(talvo, analysis(photon, photon, [3, 4], [1], [pure(v)]))["samples"][0]
    sites = ok(talvo, analysis(photon, photon, [3, 2, 2], [1, 2], [pure(v)]))["samples"][0]
    assert abs(whole["entropy_a"] - sites["entropy_a"]) < 1e-12
    assert np.allclose(from_cvec(whole["density_a"]), from_cvec(sites["density_a"]), atol=1e-12)
    assert abs(whole["entropy_a"] - entropy(partial_trace(v, [3, 4], [1]))) < 1e-12


def check_operator_parents(talvo):
    """An operator model, and the same model loaded from an archive, as its
    own parent: the vector read at product indices, site 0 least significant."""
    rng = np.random.default_rng(8)
    dims = [2, 3, 2]
    n = 12
    h = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    h = h + h.conj().T
    entries = [{"row": i, "column": j, "value": [h[i, j].real, h[i, j].imag]} for i in range(n) for j in range(n)]
    operator = ok(talvo, {"operation": "create_operator_model", "components": [
        {"name": "h", "operator": {"shape": [n, n], "entries": entries}, "default": [1.0, 0.0]}]})["handle"]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "h.npz")
        ok(talvo, {"operation": "save_operator_archive", "handle": operator, "path": path})
        loaded = ok(talvo, {"operation": "load_operator_archive", "path": path})["handle"]
    psi = rng.normal(size=n) + 1j * rng.normal(size=n)
    for handle in (operator, loaded):
        for retained in ([0], [1], [2, 0], [1, 2]):
            got = ok(talvo, analysis(handle, handle, dims, retained, [pure(psi), density(psi)]))["samples"]
            rho = partial_trace(psi, dims, retained)
            for entry in got:
                d = rho.shape[0]
                assert np.allclose(from_cvec(entry["density_a"]).reshape(d, d), rho, atol=1e-12), (handle, retained)
                assert abs(entry["entropy_a"] - entropy(rho)) < 1e-12


def check_site_labels(talvo):
    """Term sites are labels through site_permutation; retained sites are
    positions of the states. A projector between models of other
    permutations is that of their bases."""
    pair = [(0, 1)]
    terms = [term(["z", "z"], pair), term(["raising", "lowering"], pair), term(["lowering", "raising"], pair),
             term(["z"], [(2,), (3,)])]
    for t in terms[1:3]:
        t["couplings"][0]["coefficient"] = [0.5, 0.0]
    permuted = model(talvo, {"kind": "spin", "sites": 4}, terms, site_permutation=[3, 0, 2, 1])
    solved = ok(talvo, {"operation": "eigh_model", "handle": permuted, "eigenvectors": True})
    assert abs(solved["eigenvalues"][0] + 1.75) < 1e-12
    ground = solved["eigenvectors"][0]
    for retained, want in (([0], LN2), ([3], LN2), ([1], 0.0), ([2], 0.0)):
        got = ok(talvo, analysis(permuted, permuted, [2] * 4, retained, [{"kind": "pure", "values": ground}]))
        assert abs(got["samples"][0]["entropy_a"] - want) < 1e-12, (retained, got["samples"][0]["entropy_a"])
    plain = model(talvo, {"kind": "spin", "sites": 4})
    sector = model(talvo, {"kind": "spin", "sites": 4, "up": 2, "momentum": 0}, site_permutation=[1, 2, 3, 0])
    plain_sector = model(talvo, {"kind": "spin", "sites": 4, "up": 2, "momentum": 0})
    for source, parent in ((permuted, plain), (plain, permuted), (sector, plain)):
        got = ok(talvo, {"operation": "projector_model", "handle": source, "parent_handle": parent})
        reference_source = plain_sector if source == sector else plain
        want = ok(talvo, {"operation": "projector_model", "handle": reference_source, "parent_handle": plain})
        assert got == want, (source, parent)
    # Terms carried between two models still need one permutation.
    assert error(talvo, {"operation": "apply_terms_between_models", "source_handle": permuted, "target_handle": plain,
                         "terms": [term(["z"], [(0,)])], "vectors": []}) == (
        "invalid options: models must use the same site permutation for cross-basis operations")


def check_basis_and_embedding(talvo):
    """Two reads that would answer for another state are refused: an operator
    model whose term components index a sector of the product space, and the
    one-hot embedding of a symmetry-reduced source. Where the read is the
    product space itself, in any order (or the embedding is the isometric
    projector), the answer is that of a term model."""
    z0 = [term(["z"], [(0,)])]

    def operator_on(basis):
        return ok(talvo, {"operation": "create_operator_model", "basis": basis,
                          "components": [{"name": "z", "terms": z0, "default": [1.0, 0.0]}]})["handle"]

    spinful = operator_on({"kind": "spinful_fermion", "sites": 2})
    spin_sector = operator_on({"kind": "spin", "sites": 4, "up": 2})
    spin_full = operator_on({"kind": "spin", "sites": 2})
    states3 = {"kind": "boson", "sites": 2, "states_per_site": 3}
    chain3 = model(talvo, states3)
    flip = model(talvo, dict(states3, symmetries=[
        {"destinations": [0, 1], "local_permutations": [[2, 1, 0], [2, 1, 0]], "sector": 0}]))
    pair = model(talvo, dict(states3, particles=2))
    basis_text = ("invalid options: this operator model's term components were built on a basis whose index is "
                  "not the product index of its sites")
    embedding_text = ("invalid options: symmetry-reduced sources require an isometric projector, not a one-hot "
                      "embedding")
    refusals = [
        (analysis(spin_sector, spin_sector, [2, 3], [0], [pure(np.eye(6)[0])]), basis_text),
        (analysis(flip, chain3, [3, 3], [0], [pure(np.eye(5)[0])], embedding=True), embedding_text),
    ]
    for request, start in refusals:
        text = error(talvo, request)
        assert text.startswith(start), (text, start)
    # The product-space basis keeps its answer, that of the term model.
    psi = np.array([0.6, 0.0, 0.0, 0.8])
    for handle, parent in ((spin_full, spin_full), (model(talvo, {"kind": "spin", "sites": 2}),) * 2):
        got = ok(talvo, analysis(handle, parent, [2, 2], [0], [pure(psi)]))["samples"][0]
        assert np.allclose(from_cvec(got["density_a"]).reshape(2, 2), np.diag([0.36, 0.64]), atol=1e-12), got
    # A spinful chain holds every product state, listed by up pattern first:
    # basis state 4 is answered as the term model answers it.
    spinful_model = model(talvo, {"kind": "spinful_fermion", "sites": 2})
    answers = [ok(talvo, analysis(h, h, [2] * 4, [0], [pure(np.eye(16)[4])]))["samples"]
               for h in (spinful, spinful_model)]
    assert answers[0] == answers[1], answers
    # The symmetric state (|0,0> + |2,2>)/sqrt2 is state 0 of the sector:
    # ln 2 through the isometric projector. A particle sector's embedding is
    # that projector, and both answer alike.
    flipped = ok(talvo, analysis(flip, chain3, [3, 3], [0], [pure(np.eye(5)[0])]))["samples"][0]
    assert abs(flipped["entropy_a"] - LN2) < 1e-12, flipped
    v = np.array([0.6, 0.0, 0.8])
    answers = [ok(talvo, analysis(pair, chain3, [3, 3], [1], [pure(v), density(v)], embedding=e))["samples"]
               for e in (False, True)]
    assert answers[0] == answers[1], answers
    assert abs(answers[0][0]["entropy_a"] - entropy(np.diag([0.36, 0.0, 0.64]))) < 1e-12, answers[0]


def chain_state(talvo, handle, creations):
    """Sum of c+_i c+_j |0> over the (i, j) pairs of `creations`, normalised,
    built by the engine's own operators on a plain fermion chain."""
    states = [int(x) for x in ok(talvo, {"operation": "describe_model", "handle": handle})["states"]]
    vacuum = np.zeros(len(states), dtype=complex)
    vacuum[states.index(0)] = 1.0
    psi = sum(apply_term(talvo, handle, ["raising", "raising"], pair, vacuum) for pair in creations)
    return psi / np.linalg.norm(psi), states


def apply_term(talvo, handle, local, sites, v):
    return from_cvec(ok(talvo, {"operation": "apply_terms_model", "handle": handle, "terms": [term(local, [sites])],
                                "vectors": [cvec(v)]})["vectors"][0])


def check_fermion_groups_in_tensors(talvo):
    """A fermion factor of a tensor answers as the plain chain: the spinful
    factor's up orbitals come first in its Jordan-Wigner order, though its
    positions list the down ones first; a reversed factor's digit 1 is the
    empty orbital; a state mixing parities keeps its entanglement."""
    spin = {"kind": "spin", "sites": 1}
    spinful2 = {"kind": "spinful_fermion", "sites": 2}
    reversed3 = {"kind": "spinless_fermion", "sites": 3, "reverse": True}
    cases = [
        # (plain chain, pairs created on it, tensor source factors, tensor
        #  parent factors, the fermion factor's place, its sector, parent
        #  digits, retained parent digits, their plain orbitals, the group's
        #  parent digits, (i, j) of the element rho_A[1][2] = <c+_i c_j>,
        #  the index map of the reversed digits)
        (spinful2, [(0, 1), (3, 1)], [dict(spinful2), dict(spin, up=1)], [spinful2, spin], 0,
         [2, 2, 2, 2, 2], [3, 2], [0, 3], [1, 2, 3, 4], (3, 0), False),
        (reversed3, [(0, 1), (1, 2)], [dict(spin, up=1), dict(reversed3, particles=2)], [spin, reversed3], 1,
         [2, 2, 2, 2], [0, 2], [0, 2], [0, 1, 2], (0, 2), True),
    ]
    for (plain_basis, pairs, source_factors, parent_factors, at, dims, retained, plain_retained, group,
         (i, j), flipped) in cases:
        plain = model(talvo, plain_basis)
        psi, states = chain_state(talvo, plain, pairs)
        factor = model(talvo, source_factors[at])
        factor_states = [int(x) for x in ok(talvo, {"operation": "describe_model", "handle": factor})["states"]]
        source = model(talvo, {"kind": "tensor", "factors": source_factors})
        parent = model(talvo, {"kind": "tensor", "factors": parent_factors})
        phi = np.zeros(len(factor_states), dtype=complex)  # the other factor holds one state
        for k in np.flatnonzero(psi):
            phi[factor_states.index(states[k])] = psi[k]
        moved = apply_term(talvo, plain, ["raising", "lowering"], (i, j), psi)
        element = np.vdot(psi, moved)
        assert abs(abs(element) - 0.5) < 1e-12, element
        plain_answer = ok(talvo, analysis(plain, plain, [2] * (len(dims) - 1),
                                          plain_retained, [pure(psi), density(psi)], fermionic=True))["samples"]
        through = ok(talvo, analysis(source, parent, dims, retained, [pure(phi), density(phi)],
                                     noncommuting_groups=[group]))["samples"]
        flip = 3 if flipped else 0  # both retained digits count down
        for got, want in zip(through, plain_answer):
            rho = from_cvec(got["density_a"]).reshape(4, 4)
            rho_plain = from_cvec(want["density_a"]).reshape(4, 4)
            assert abs(rho_plain[1, 2] - element) < 1e-12, (plain_basis, rho_plain[1, 2], element)
            assert np.allclose(rho[np.ix_([k ^ flip for k in range(4)], [k ^ flip for k in range(4)])], rho_plain,
                               atol=1e-12), (plain_basis, rho, rho_plain)
            assert abs(got["entropy_b"] - want["entropy_b"]) < 1e-12
    # One spinful site beside a spin, every state of the site with one
    # amplitude: the up orbital (parent digit 2) carries ln 2, as on the chain.
    plain = model(talvo, {"kind": "spinful_fermion", "sites": 1})
    source = model(talvo, {"kind": "tensor", "factors": [{"kind": "spinful_fermion", "sites": 1}, dict(spin, up=1)]})
    parent = model(talvo, {"kind": "tensor", "factors": [{"kind": "spinful_fermion", "sites": 1}, spin]})
    even = np.ones(4) / 2
    for handle, full, dims, retained, extra in ((plain, plain, [2, 2], [0], {"fermionic": True}),
                                                (source, parent, [2, 2, 2], [2], {"noncommuting_groups": [[1, 2]]})):
        for entry in ok(talvo, analysis(handle, full, dims, retained, [pure(even), density(even)], **extra))["samples"]:
            assert abs(entry["entropy_a"] - LN2) < 1e-12, (dims, entry)


def check_fermion_group_refusals(talvo, path):
    """Groups without one Jordan-Wigner order are refused, naming the sites."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
    import talvo_client  # noqa: E402
    from user_basis import letters  # noqa: E402
    spin = {"kind": "spin", "sites": 1}
    spinful_and_spin = model(talvo, {"kind": "tensor", "factors": [{"kind": "spinful_fermion", "sites": 1}, spin]})
    two_chains = model(talvo, {"kind": "tensor", "factors": [{"kind": "spinless_fermion", "sites": 1}] * 2})
    photon = model(talvo, {"kind": "photon", "matter": {"kind": "spinless_fermion", "sites": 1}, "photon_cutoff": 1})
    sectors = model(talvo, {"kind": "tensor", "factors": [
        {"kind": "spinful_fermion", "sites": 1, "particles_up": 1, "particles_down": 0},
        {"kind": "spinless_fermion", "sites": 2, "particles": 1}]})
    # A fermion factor with a sector of 3 states, read as one site: not a binary site, but first of all a
    # bundle of orbitals, which is what the refusal says.
    bundle = model(talvo, {"kind": "tensor", "factors": [spin, {"kind": "spinless_fermion", "sites": 3,
                                                                "particles": 1}]})
    user = talvo_client.Talvo(path).register_user_basis({"sites": 1, "states_per_site": 2, "allowed_ops": "xp"},
                                                       letters)
    with_user = model(talvo, {"kind": "tensor", "factors": [{"kind": "user", "handle": user, "view": "full"}, spin]})
    joins = "invalid options: noncommuting group 0 joins a fermion orbital and a site outside its chain: "
    remedy = ("; only the orbitals of one fermion chain have a Jordan–Wigner order (the factors of a tensor and the "
              "photon mode commute with them): give the orbitals of each fermion chain a group of their own, or use "
              "one fermion chain over all orbitals")
    everything = "; `fermionic` puts every site in one group, so give `noncommuting_groups` instead"
    cases = [
        (spinful_and_spin, [2, 2, 2], {"noncommuting_groups": [[1, 0, 2]]},
         joins + "site 1 (down orbital of site 0 of factors[0] (spinful fermion chain of 1 site)) and site 0 (site 0 "
         "of factors[1] (spin chain of 1 site (spin 1/2)))" + remedy),
        (spinful_and_spin, [2, 2, 2], {"fermionic": True},
         joins + "site 1 (down orbital of site 0 of factors[0] (spinful fermion chain of 1 site)) and site 0 (site 0 "
         "of factors[1] (spin chain of 1 site (spin 1/2)))" + remedy + everything),
        (two_chains, [2, 2], {"noncommuting_groups": [{"sites": [0, 1], "phase": [0.0, 1.0]}]},
         joins + "site 0 (site 0 of factors[1] (spinless fermion chain of 1 site)) and site 1 (site 0 of factors[0] "
         "(spinless fermion chain of 1 site))" + remedy),
        (photon, [2, 2], {"fermionic": True},
         joins + "site 1 (site 0 of the matter (spinless fermion chain of 1 site)) and site 0 (the photon mode "
         "(cutoff 1))" + remedy + everything),
        (sectors, [2], {"noncommuting_groups": [[0]]},
         "invalid options: noncommuting group 0 holds site 0 (the tensor), several fermion orbitals read as one "
         "site, which has no place in a Jordan–Wigner order: group single orbitals only (those of a fermion factor "
         "without a sector, given site by site)"),
        (bundle, [3, 2], {"noncommuting_groups": [[0]]},
         "invalid options: noncommuting group 0 holds site 0 (the whole of factors[1] (spinless fermion chain of 3 "
         "sites)), several fermion orbitals read as one site, which has no place in a Jordan–Wigner "
         "order: group single orbitals only (those of a fermion factor without a sector, given site by site)"),
        (with_user, [2, 2], {"noncommuting_groups": [[1]]},
         "invalid options: noncommuting groups need the parent's orbitals in their Jordan–Wigner order, but "
         "factors[0] (user basis of 1 site) is callback-defined and the engine does not know its sites: take a "
         "parent without callback-defined parts, or lift the samples with apply_projector_model and take the signs "
         "and partial traces on the host"),
    ]
    for handle, dims, groups, text in cases:
        n = int(np.prod(dims))
        assert error(talvo, analysis(handle, handle, dims, [0], [pure(np.eye(n)[0])], **groups)) == text, text
    # A group of the spin alone, or of one chain's orbitals, still answers.
    for handle, dims, group in ((spinful_and_spin, [2, 2, 2], [0]), (two_chains, [2, 2], [1]), (photon, [2, 2], [1])):
        ok(talvo, analysis(handle, handle, dims, [0], [pure(np.ones(int(np.prod(dims))))], noncommuting_groups=[group]))


def exchanged(psi, dims, retained, group, orbitals):
    """psi with the signs of moving the group's occupied orbitals from their
    chain's Jordan-Wigner order to the environment's (in that order) followed
    by the retained ones as listed; `orbitals` gives each group site's
    Jordan-Wigner place and the digit of an occupied orbital."""
    out = np.array(psi, dtype=complex)
    jw = sorted(group, key=lambda site: orbitals[site][0])
    canonical = [site for site in jw if site not in retained] + [site for site in retained if site in group]
    for index in range(len(out)):
        rest, digit = index, {}
        for site, d in enumerate(dims):
            digit[site], rest = rest % d, rest // d
        occupied = [site for site in jw if digit[site] == orbitals[site][1]]
        place = {site: canonical.index(site) for site in occupied}
        inversions = sum(1 for i, x in enumerate(occupied) for y in occupied[i + 1:] if place[x] > place[y])
        out[index] *= (-1) ** inversions
    return out


def check_operator_models_read_fermion_orbitals(talvo):
    """An operator model whose term components were built on a basis holding
    a fermion chain reads the basis's orbitals as a term model of that basis
    does: the same answer as the term model and as NumPy with the chain's
    own Jordan-Wigner order, or the same refusal. One of explicit matrices,
    or one built on a basis without fermions, keeps the product-index read."""
    rng = np.random.default_rng(11)
    spin = {"kind": "spin", "sites": 1}
    spinful1 = {"kind": "spinful_fermion", "sites": 1}

    def tensor(*factors):
        return {"kind": "tensor", "factors": list(factors)}

    number = term(["number", "identity"], [(0, 0)], split=1)  # on the first factor's orbital 0
    spinful_and_spin = tensor(spinful1, spin)
    cases = [
        # (basis, a term component on it, local dimensions, each orbital
        #  site's (Jordan-Wigner place, occupied digit), the group, cuts)
        # A spinful factor lists its down orbital (place 1) first.
        (spinful_and_spin, number, [2, 2, 2], {1: (1, 1), 2: (0, 1)}, [1, 2], ([1], [2], [2, 1], [0, 1])),
        (tensor(spin, {"kind": "spinful_fermion", "sites": 2}), term(["identity", "number"], [(0, 1)], split=1),
         [2] * 5, {0: (2, 1), 1: (3, 1), 2: (0, 1), 3: (1, 1)}, [0, 1, 2, 3], ([0, 2], [3, 1], [2, 4])),
        # A reversed factor's digit 0 is the occupied orbital.
        (tensor(spin, {"kind": "spinless_fermion", "sites": 2, "reverse": True}), None, [2, 2, 2],
         {0: (0, 0), 1: (1, 0)}, [0, 1], ([1], [0, 2])),
        (tensor(dict(spinful1, reverse=True), spin), number, [2, 2, 2], {1: (1, 0), 2: (0, 0)}, [1, 2],
         ([1], [2, 0])),
        # The matter of a photon factor, read by its positions after the mode.
        (tensor(spin, {"kind": "photon", "matter": spinful1, "photon_cutoff": 1}), None, [2, 2, 2, 2],
         {1: (1, 1), 2: (0, 1)}, [1, 2], ([1], [2, 3])),
        # A nested tensor's spinful factor.
        (tensor(spin, tensor(spinful1, {"kind": "spin", "sites": 1, "spin_twice": 2})), None, [3, 2, 2, 2],
         {1: (1, 1), 2: (0, 1)}, [1, 2], ([1], [2, 0])),
        # Bases whose state i is not the product state i, read by their state
        # integers: a plain spinful chain (positions by up pattern first), a
        # reversed chain, a photon over either (digit 1 the occupied orbital).
        ({"kind": "spinful_fermion", "sites": 2}, term(["number"], [(0,)]), [2] * 4,
         {k: (k, 1) for k in range(4)}, [0, 1, 2, 3], ([0, 2], [3, 1], [1])),
        ({"kind": "spinless_fermion", "sites": 3, "reverse": True}, term(["number"], [(1,)]), [2] * 3,
         {k: (k, 1) for k in range(3)}, [0, 1, 2], ([1], [2, 0])),
        ({"kind": "photon", "matter": spinful1, "photon_cutoff": 1}, term(["number", "number"], [(0, 0)], split=1),
         [2, 2, 2], {1: (0, 1), 2: (1, 1)}, [1, 2], ([1], [2, 0])),
        ({"kind": "photon", "matter": {"kind": "spinless_fermion", "sites": 2, "reverse": True},
          "photon_cutoff": 2}, None, [3, 2, 2], {1: (0, 1), 2: (1, 1)}, [1, 2], ([1], [0, 2])),
    ]
    for basis, component, dims, orbitals, group, cuts in cases:
        terms = [] if component is None else [component]
        operator = ok(talvo, {"operation": "create_operator_model", "basis": basis,
                              "components": [{"name": "h", "terms": terms, "default": [1.0, 0.0]}]})["handle"]
        term_model = model(talvo, basis)
        n = int(np.prod(dims))
        psi = rng.normal(size=n) + 1j * rng.normal(size=n)
        # Basis state i stands at its state integer in the product space.
        states = [int(x) for x in ok(talvo, {"operation": "describe_model", "handle": term_model})["states"]]
        full = np.zeros(n, dtype=complex)
        full[states] = psi
        for retained in cuts:
            want = partial_trace(exchanged(full, dims, retained, group, orbitals), dims, retained)
            d = want.shape[0]
            for handle in (operator, term_model):
                got = ok(talvo, analysis(handle, handle, dims, retained, [pure(psi), density(psi)],
                                         noncommuting_groups=[group]))["samples"]
                for entry in got:
                    rho = from_cvec(entry["density_a"]).reshape(d, d)
                    assert np.allclose(rho, want, atol=1e-12), (basis, retained, handle == operator, rho, want)
    # The caller's example: (|up> + |up, down>)/sqrt2 beside a spin down. Its
    # down orbital is in the plain superposition, as on the plain chain.
    operator = ok(talvo, {"operation": "create_operator_model", "basis": spinful_and_spin, "components": [
        {"name": "n", "terms": [number], "default": [1.0, 0.0]}]})["handle"]
    term_model = model(talvo, spinful_and_spin)
    psi = np.zeros(8)
    psi[[4, 6]] = 1 / math.sqrt(2)
    plain = model(talvo, spinful1)
    states = [int(x) for x in ok(talvo, {"operation": "describe_model", "handle": plain})["states"]]
    chain = np.zeros(4)
    chain[[states.index(1), states.index(3)]] = 1 / math.sqrt(2)  # up is bit 0, down bit 1
    half = np.full((2, 2), 0.5)
    for request in (analysis(operator, operator, [2, 2, 2], [1], [pure(psi)], noncommuting_groups=[[1, 2]]),
                    analysis(term_model, term_model, [2, 2, 2], [1], [pure(psi)], noncommuting_groups=[[1, 2]]),
                    analysis(plain, plain, [2, 2], [1], [pure(chain)], fermionic=True)):
        rho = from_cvec(ok(talvo, request)["samples"][0]["density_a"]).reshape(2, 2)
        assert np.allclose(rho, half, atol=1e-12), (request["handle"], rho)
    # The same refusals as the term model: a group joining an orbital and the
    # spin (or the photon mode), `fermionic` over every site, a bundle of
    # orbitals, local dimensions that do not read the basis's sites (which a
    # basis in another order than the product index checks without groups).
    nested = tensor(spin, tensor(spinful1, {"kind": "spin", "sites": 1, "spin_twice": 2}))

    def on(basis):
        return ok(talvo, {"operation": "create_operator_model", "basis": basis, "components": [
            {"name": "h", "terms": [], "default": [1.0, 0.0]}]})["handle"]

    nested_operator = on(nested)
    spinful2 = {"kind": "spinful_fermion", "sites": 2}
    photon = {"kind": "photon", "matter": spinful1, "photon_cutoff": 1}
    reversed2 = {"kind": "spinless_fermion", "sites": 2, "reverse": True}
    joins = ("invalid options: noncommuting group 0 joins a fermion orbital and a site outside its chain: site 1 "
             "(down orbital of site 0 of factors[0] (spinful fermion chain of 1 site)) and site 0 (site 0 of "
             "factors[1] (spin chain of 1 site (spin 1/2))); only the orbitals of one fermion chain have a "
             "Jordan–Wigner order (the factors of a tensor and the photon mode commute with them): give the "
             "orbitals of each fermion chain a group of their own, or use one fermion chain over all orbitals")
    refusals = [
        (operator, term_model, [2, 2, 2], {"noncommuting_groups": [[1, 0, 2]]}, joins),
        (operator, term_model, [2, 2, 2], {"fermionic": True},
         joins + "; `fermionic` puts every site in one group, so give `noncommuting_groups` instead"),
        (operator, term_model, [4, 2], {"noncommuting_groups": [[1]]},
         "dimension mismatch: local dimensions do not match the parent's sites: local_dimensions[0] is 4 where "
         "the parent's next site, site 0 of factors[1] (spin chain of 1 site (spin 1/2)), has local dimension 2"),
        (on(spinful2), model(talvo, spinful2), [4, 4], {},
         "dimension mismatch: local dimensions do not match the parent's sites: local_dimensions[0] is 4 where "
         "the parent's next site, up orbital of site 0 of the spinful fermion chain of 2 sites, has local "
         "dimension 2"),
        (on(photon), model(talvo, photon), [2, 2, 2], {"noncommuting_groups": [[0, 1]]},
         "invalid options: noncommuting group 0 joins a fermion orbital and a site outside its chain: site 1 (up "
         "orbital of site 0 of the matter (spinful fermion chain of 1 site)) and site 0 (the photon mode (cutoff "
         "1)); only the orbitals of one fermion chain have a Jordan–Wigner order (the factors of a tensor and the "
         "photon mode commute with them): give the orbitals of each fermion chain a group of their own, or use "
         "one fermion chain over all orbitals"),
        (on(reversed2), model(talvo, reversed2), [4], {"noncommuting_groups": [[0]]},
         "invalid options: noncommuting group 0 holds site 0 (the spinless fermion chain of 2 sites), several "
         "fermion orbitals read as one site, which has no place in a Jordan–Wigner order: group single orbitals "
         "only (those of a fermion factor without a sector, given site by site)"),
        (nested_operator, model(talvo, nested), [12, 2], {"noncommuting_groups": [[0]]},
         "invalid options: noncommuting group 0 holds site 0 (factors[1] (tensor of (spinful fermion chain of 1 "
         "site; spin chain of 1 site (spin 1)))), several fermion orbitals read as one site, which has no place "
         "in a Jordan–Wigner order: group single orbitals only (those of a fermion factor without a sector, "
         "given site by site)"),
    ]
    for first, second, dims, groups, text in refusals:
        n = int(np.prod(dims))
        for handle in (first, second):
            assert error(talvo, analysis(handle, handle, dims, [0], [pure(np.eye(n)[0])], **groups)) == text, (
                handle, text)
    # Without groups only the product counts; a model of explicit matrices
    # and one built on spins keep the product-index read of every group.
    psi = rng.normal(size=8) + 1j * rng.normal(size=8)
    spins = ok(talvo, {"operation": "create_operator_model", "basis": {"kind": "spin", "sites": 3},
                       "components": [{"name": "h", "terms": [], "default": [1.0, 0.0]}]})["handle"]
    matrices = ok(talvo, {"operation": "create_operator_model", "static_operator": {
        "shape": [8, 8], "entries": [{"row": i, "column": i, "value": [1.0, 0.0]} for i in range(8)]}})["handle"]
    ascending = {site: (site, 1) for site in range(3)}
    for handle, dims, retained, extra in ((operator, [4, 2], [1], {}), (spins, [4, 2], [1], {}),
                                          (matrices, [2, 2, 2], [1], {"noncommuting_groups": [[1, 2]]}),
                                          (spins, [2, 2, 2], [2, 0], {"noncommuting_groups": [[0, 1, 2]]})):
        group = extra.get("noncommuting_groups", [[]])[0]
        want = partial_trace(exchanged(psi, dims, retained, group, ascending), dims, retained)
        got = from_cvec(ok(talvo, analysis(handle, handle, dims, retained, [pure(psi)], **extra))["samples"][0][
            "density_a"]).reshape(want.shape)
        assert np.allclose(got, want, atol=1e-12), (handle, dims, extra)


def check_nested_tensor_sites(talvo):
    """A nested tensor is read as written: as one site of its dimension or
    by its own factors' sites, and a text names its factors by their path."""
    nested = model(talvo, {"kind": "tensor", "factors": [
        {"kind": "spin", "sites": 1},
        {"kind": "tensor", "factors": [{"kind": "spinless_fermion", "sites": 1},
                                       {"kind": "spin", "sites": 1, "spin_twice": 2}]}]})
    rng = np.random.default_rng(12)
    psi = rng.normal(size=12) + 1j * rng.normal(size=12)
    whole = ok(talvo, analysis(nested, nested, [6, 2], [0], [pure(psi)]))["samples"][0]
    by_sites = ok(talvo, analysis(nested, nested, [3, 2, 2], [0, 1], [pure(psi)]))["samples"][0]
    want = partial_trace(psi, [6, 2], [0])
    assert np.allclose(from_cvec(whole["density_a"]).reshape(6, 6), want, atol=1e-12)
    assert np.allclose(from_cvec(by_sites["density_a"]).reshape(6, 6), want, atol=1e-12)
    assert error(talvo, analysis(nested, nested, [2, 3, 2], [0], [pure(psi)])) == (
        "dimension mismatch: local dimensions do not match the parent's sites: local_dimensions[0] is 2 where the "
        "parent's next site, site 0 of factors[1].factors[1] (spin chain of 1 site (spin 1)), has local "
        "dimension 3")


# What require_holdable_answer asks free for each entry of the densities:
# the value, and its text (up to 52 bytes) three times over.
ANSWER_TEXT_PER_ENTRY = 52
HELD_PER_ENTRY = 16 + 3 * ANSWER_TEXT_PER_ENTRY


def check_answer_size(path):
    """Keeping 2 of 16 spins answers two densities of 4^2 and 16384^2
    entries, some 14 GB of text: refused before any work, naming dA and dB,
    in a child whose address space may grow by half what holding the answer
    takes (so do the 1000-sample cuts of 12 spins); a cut of 8 of the 16
    sites (and a small chain) answers there in twice the room the same
    request took without a limit. Each request's text is made before its
    limit is set."""
    child = r"""
import json, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import LimitedCalls, Talvo
talvo = Talvo(sys.argv[1])
calls = LimitedCalls(sys.argv[3])
half_held = int(sys.argv[4]) // 2
def request(n, keep, samples, refused):
    handle = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": n},
                            "terms": []})["result"]["handle"]
    values = [[1.0, 0.0]] + [[0.0, 0.0]] * ((1 << n) - 1)
    text = json.dumps({"operation": "analyze_subsystem_model", "handle": handle, "parent_handle": handle,
                       "local_dimensions": [2] * n, "retained_sites": list(range(keep)),
                       "samples": [{"kind": "pure", "values": values}] * samples}).encode()
    entries = ((1 << keep) ** 2 + (1 << (n - keep)) ** 2) * samples
    return text, (entries * half_held if refused else None)
rows = [("16 keep 2", 16, 2, 1, True), ("16 keep 8", 16, 8, 1, False), ("10 keep 2", 10, 2, 1, False),
        ("12 keep 6", 12, 6, 1000, True), ("12 keep 5", 12, 5, 1000, True)]
for name, n, keep, samples, refused in rows:
    if calls.measured is None and refused:
        continue
    text, headroom = request(n, keep, samples, refused)
    answer = calls.step(name, lambda: talvo.command(text), headroom)
    del text
    print(json.dumps([answer["status"], answer.get("error", ""),
                      answer.get("result", {}).get("subsystem_dimension")]), flush=True)
calls.finish()
"""
    answers = [json.loads(line) for line in measured_then_limited(child, path, str(HELD_PER_ENTRY))]
    assert answers[0] == ["error", (
        "unsupported backend: the answer of 13958644544 bytes is too large to hold: each sample answers density_a "
        "of dA^2 and density_b of dB^2 entries, with dA = 4 (the retained sites) and dB = 16384 (the environment), "
        "for 1 sample; cut nearer the middle (dA and dB closer together), or lift the samples with "
        "apply_projector_model and take the partial trace on the host"), None], answers[0]
    assert 13958644544 == (4 ** 2 + 16384 ** 2) * ANSWER_TEXT_PER_ENTRY
    assert answers[1:3] == [["ok", "", 256], ["ok", "", 4]], answers
    # Many samples of a cut at the middle: no nearer cut to advise, but
    # fewer samples a call.
    fewer = re.fullmatch(
        r"unsupported backend: the answer of 425984000 bytes is too large to hold: each sample answers density_a "
        r"of dA\^2 and density_b of dB\^2 entries, with dA = 64 \(the retained sites\) and dB = 64 \(the "
        r"environment\), for 1000 samples; name at most (\d+) samples a call \(now 1000\), or lift the samples "
        r"with apply_projector_model and take the partial trace on the host", answers[3][1])
    assert answers[3][0] == "error" and fewer and 1 <= int(fewer.group(1)) < 1000, answers[3]
    assert 425984000 == (64 ** 2 + 64 ** 2) * 1000 * ANSWER_TEXT_PER_ENTRY
    assert answers[4][0] == "error" and answers[4][1].startswith(
        "unsupported backend: the answer of %d bytes is too large to hold: " % (
            (32 ** 2 + 128 ** 2) * 1000 * ANSWER_TEXT_PER_ENTRY)), answers[4]
    assert re.search(r"with dA = 32 \(the retained sites\) and dB = 128 \(the environment\), for 1000 samples; "
                     r"name at most \d+ samples a call \(now 1000\), or cut nearer the middle", answers[4][1]), answers[4]
    assert len(answers) == 5, answers


def check_density_from_a_sector(talvo, path):
    """A density sample of a small sector in a large parent is the mixture
    of its parts: traced part by part (never as a dense matrix of the
    parent's 8192 states), it equals the weighted pure answers of the same
    states, also under fermion groups; the cut of 6 of 16 sites answers in a
    child whose address space may grow by twice what the same request took
    without a limit, far below the 64 GiB of the parent's dense density."""
    rng = np.random.default_rng(7)
    for n, basis, groups in ((13, {"kind": "spin", "sites": 13, "up": 2}, None),
                             (13, {"kind": "spinless_fermion", "sites": 13, "particles": 3}, [list(range(13))])):
        source = model(talvo, basis)
        parent = model(talvo, {"kind": basis["kind"], "sites": n})
        dim = ok(talvo, {"operation": "describe_model", "handle": source})["dimension"]
        states = rng.normal(size=(3, dim)) + 1j * rng.normal(size=(3, dim))
        weights = np.array([0.5, 0.3, 0.2])
        rho = sum(w * np.outer(v, v.conj()) / np.vdot(v, v).real for w, v in zip(weights, states))
        extra = {} if groups is None else {"noncommuting_groups": groups}
        retained = [5, 0, 2, 9]
        mixed = ok(talvo, analysis(source, parent, [2] * n, retained,
                                   [{"kind": "density", "values": cvec(rho.reshape(-1))}], **extra))
        parts = ok(talvo, analysis(source, parent, [2] * n, retained, [pure(v) for v in states], **extra))
        for key in ("density_a", "density_b"):
            want = sum(w * from_cvec(sample[key]) for w, sample in zip(weights, parts["samples"]))
            got = from_cvec(mixed["samples"][0][key])
            assert np.allclose(got, want, atol=1e-12), (key, np.abs(got - want).max())
    child = r"""
import json, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import LimitedCalls, Talvo
talvo = Talvo(sys.argv[1])
calls = LimitedCalls(sys.argv[3])
source = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 16, "up": 2},
                        "terms": []})["result"]["handle"]
parent = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 16},
                        "terms": []})["result"]["handle"]
values = [[1.0 / 120 if i == j else 0.0, 0.0] for i in range(120) for j in range(120)]
text = json.dumps({"operation": "analyze_subsystem_model", "handle": source, "parent_handle": parent,
                   "local_dimensions": [2] * 16, "retained_sites": list(range(6)),
                   "samples": [{"kind": "density", "values": values}]}).encode()
answer = calls.step("density", lambda: talvo.command(text))
print(json.dumps([answer["status"], answer.get("error", ""), answer.get("result", {}).get("subsystem_dimension"),
                  calls.measured and calls.headroom("density")]))
calls.finish()
"""
    status, text, dimension, headroom = json.loads(measured_then_limited(child, path)[0])
    assert [status, text, dimension] == ["ok", "", 64], (status, text, dimension)
    # The room given is far below the parent's dense density (64 GiB).
    assert headroom < (1 << 16) ** 2 * 16 // 8, headroom


def check_admitted_answer_is_carried_out(path):
    """An answer admitted before the work is written after it: a cut of 9 of
    18 spins in children whose address space may grow by a step more each,
    from half what the same request took without a limit (measured in a
    child of its own: more than it needs, by what the CPUs and the BLAS
    kernel map besides) to twice that, across the least room in which the
    work fits. Each step is refused before the work (its own texts) or
    answers; none is refused after the work for the answer it admitted, and
    the largest step answers."""
    child = r"""
import ctypes, json, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import LimitedCalls, Talvo
talvo = Talvo(sys.argv[1])
calls = LimitedCalls(sys.argv[3])
n = 18
handle = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": n},
                        "terms": []})["result"]["handle"]
values = [[((7 * i) % 13) / 13.0, ((3 * i) % 11) / 11.0] for i in range(1 << n)]
request = json.dumps({"operation": "analyze_subsystem_model", "handle": handle, "parent_handle": handle,
                      "local_dimensions": [2] * n, "retained_sites": list(range(9)),
                      "samples": [{"kind": "pure", "values": values}]}).encode()
del values
def call():
    pointer = talvo.lib.talvo_command_json(request)
    head = ctypes.string_at(pointer, ctypes.CDLL(None).strnlen(ctypes.c_void_p(pointer), 400))
    talvo.lib.talvo_string_free(pointer)
    return head.decode(errors="replace")
steps = json.loads(sys.argv[4])
head = calls.step("cut", call, None if calls.measured is None else calls.measured["cut"] * steps)
print(json.dumps(head))
calls.finish()
"""
    here = os.path.dirname(os.path.abspath(__file__))
    # The dense eigensolver's buffers are its own matter; one BLAS thread
    # keeps them fixed.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")

    def run(growths, factor):
        out = subprocess.run([*PYTHON, "-c", child, path, here, growths, json.dumps(factor)],
                             capture_output=True, text=True, timeout=600, env=env)
        assert out.returncode == 0, failure(out, f"factor {factor}", tail=400)
        return out.stdout.splitlines()

    measured = run("null", 0)
    assert json.loads(measured[0]).startswith('{"status":"ok"'), measured
    answers = [(factor, json.loads(run(measured[-1], factor)[0])) for factor in
               (k / 8 for k in (4, 5, 6, 7, 8, 10, 12, 16))]
    for step, head in answers:
        assert head.startswith('{"status":"ok"') or head.startswith('{"status":"error"'), (step, head)
        assert not re.search(r"the answer of \d+ bytes is too large to hold\"", head), (step, head)
    assert answers[-1][1].startswith('{"status":"ok","result":{"kind":"subsystem_analysis"'), answers[-1]


if __name__ == "__main__":
    talvo = Talvo(sys.argv[1])
    check_refusals(talvo)
    check_parent_sites(talvo)
    check_operator_parents(talvo)
    check_site_labels(talvo)
    check_basis_and_embedding(talvo)
    check_fermion_groups_in_tensors(talvo)
    check_fermion_group_refusals(talvo, sys.argv[1])
    check_operator_models_read_fermion_orbitals(talvo)
    check_nested_tensor_sites(talvo)
    check_answer_size(sys.argv[1])
    check_density_from_a_sector(talvo, sys.argv[1])
    check_admitted_answer_is_carried_out(sys.argv[1])

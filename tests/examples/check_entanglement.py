"""The entanglement example at small sizes against Schmidt decompositions
in NumPy: the open Heisenberg chain (L = 2, 4, 8) and the open Hubbard
chain (L = 2, 4), whose retained orbitals are first moved to the front of the
Jordan-Wigner order with their exchange signs."""

import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "..", "examples")]
from entanglement import entropies, fermion_chain_entropies, ground_state, orbital_layout, spin_chain_entropy  # noqa: E402
from lattice_reference import (Lattice, entropy_of_first_modes, fermion_matrices, fermion_reorder,  # noqa: E402
                               spin_matrices)
from talvo_client import Talvo  # noqa: E402


def ground(h, indices, dimension):
    block = h.toarray()[np.ix_(indices, indices)]
    values, vectors = np.linalg.eigh(block)
    assert values[1] - values[0] > 1e-6, "degenerate ground state"
    psi = np.zeros(dimension, dtype=complex)
    psi[indices] = vectors[:, 0]
    return psi


def spin_reference(sites):
    lattice = Lattice([2] * sites, spin_matrices(1))
    op = lattice.site_operator
    h = sum(op("z", i) @ op("z", i + 1) + 0.5 * (op("raising", i) @ op("lowering", i + 1)
                                                   + op("lowering", i) @ op("raising", i + 1))
            for i in range(sites - 1))
    psi = ground(h, lattice.select(lambda s: sum(s) == sites // 2), lattice.dimension)
    return entropy_of_first_modes(psi, lattice.dims, sites // 2)


def hubbard_reference(sites, interaction):
    modes = 2 * sites
    lattice = Lattice([2] * modes, fermion_matrices(), fermionic=True)
    op = lattice.site_operator
    h = 0
    for spin in (0, sites):
        for i in range(sites - 1):
            hop = op("raising", spin + i) @ op("lowering", spin + i + 1)
            h = h - hop - hop.T
    h = h + interaction * sum(op("number", i) @ op("number", sites + i) for i in range(sites))
    half = sites // 2
    psi = ground(h, lattice.select(lambda s: sum(s[:sites]) == half and sum(s[sites:]) == half),
                 lattice.dimension)

    def entropy(kept):
        order = kept + [m for m in range(modes) if m not in kept]
        return entropy_of_first_modes(fermion_reorder(lattice, order) @ psi, lattice.dims, len(kept))

    return entropy([s for l in range(sites // 2) for s in (l, sites + l)]), entropy(list(range(sites)))


def spinless_alternate_sites(talvo):
    """Sites 0, 2, 4 of the open t-V chain of six sites with three fermions:
    a cut whose exchange signs change the entropy."""
    sites, retained = 6, [0, 2, 4]
    terms = [{"product": {"local": local}, "couplings": [{"coefficient": [c, 0], "sites": [i, i + 1]}
                                                         for i in range(sites - 1)]}
             for local, c in ((["raising", "lowering"], -1.0), (["lowering", "raising"], 1.0),
                              (["number", "number"], 0.8))]
    chain = talvo.model({"kind": "spinless_fermion", "sites": sites, "particles": 3}, terms)
    parent = talvo.model({"kind": "spinless_fermion", "sites": sites}, [])
    vector = ground_state(talvo, chain)
    signed, unsigned = (entropies(talvo, chain, parent, vector, [2] * sites, [retained], fermionic)[0]
                        for fermionic in (True, False))

    lattice = Lattice([2] * sites, fermion_matrices(), fermionic=True)
    op = lattice.site_operator
    h = sum(-op("raising", i) @ op("lowering", i + 1) + op("lowering", i) @ op("raising", i + 1)
            + 0.8 * op("number", i) @ op("number", i + 1) for i in range(sites - 1))
    psi = ground(h, lattice.select(lambda s: sum(s) == 3), lattice.dimension)
    order = retained + [m for m in range(sites) if m not in retained]
    expected = entropy_of_first_modes(fermion_reorder(lattice, order) @ psi, lattice.dims, len(retained))
    assert abs(signed - expected) < 1e-9, (signed, expected)
    assert abs(unsigned - expected) > 1e-3, (unsigned, expected)


def main(path):
    talvo = Talvo(path)
    assert orbital_layout(talvo, 4) == {"up": [1, 2, 4, 8], "down": [16, 32, 64, 128]}

    for sites in (2, 4, 8):
        got, expected = spin_chain_entropy(talvo, sites), spin_reference(sites)
        assert abs(got - expected) < 1e-9, (sites, got, expected)
    assert abs(spin_chain_entropy(talvo, 2) - np.log(2)) < 1e-12  # the singlet

    for sites in (2, 4):
        got, expected = fermion_chain_entropies(talvo, sites), hubbard_reference(sites, 4.0)
        assert np.allclose(got, expected, atol=1e-9), (sites, got, expected)
    spinless_alternate_sites(talvo)
    print("entanglement entropies match the NumPy reference")


if __name__ == "__main__":
    main(sys.argv[1])

"""The PXP chain of Rydberg atoms as a basis the host defines.

Atoms in the blockade regime are never excited next to each other. On an
open chain of L sites the allowed configurations (no two adjacent ups, site
i being bit i of the state) number Fibonacci(L + 2), and the Hamiltonian is

    H = sum_i P_{i-1} X_i P_{i+1},   P = |0><0|,  X = |0><1| + |1><0|,

with the missing neighbour of an end site left out. The engine knows
neither the constraint nor the letters: the host registers

- a pre_check callback that keeps the product states without adjacent ups,
- an operator callback for the letters x (flip the site) and p (keep a site
  that is down, with element 1; annihilate an up one).

Terms "p x p" build H exactly. So do terms of the plain letter x: an image
that lands inside the 2^L product states but outside the accepted ones (an
atom excited next to an excited neighbour) is dropped, so X restricted to
the constrained space is PXP. An image outside the 2^L states would be
refused with the state named.

The constrained states are a subset of the registration's full view (every
product state), so the ground state lifts there and its half-chain
entanglement entropy is cut by analyze_subsystem_model.

The callbacks must stay callable as long as any model built on the basis
lives, also after release_user_basis: talvo_client's register_user_basis
keeps them with the client.

    python3 examples/user_basis.py [libtalvo.so] [L = 12]
"""

import sys

import numpy as np

from talvo_client import Talvo, library_path


def no_adjacent_ups(state, _n_sites):
    return state & (state >> 1) == 0


def letters(state, letter, site, _n_sites):
    bit = 1 << site
    if letter == "x":
        return 1.0, state ^ bit
    if letter == "p":
        return None if state & bit else (1.0, state)
    raise ValueError(f"unknown letter {letter!r}")


def pxp_basis(talvo, sites):
    """The handle of the constrained basis of `sites` atoms."""
    return talvo.register_user_basis({"sites": sites, "states_per_site": 2, "allowed_ops": "xp"},
                                     letters, pre_check=no_adjacent_ups)


def pxp_terms(sites, projected=True):
    """H as terms: 'p x p' on each interior site and the ends' two-letter
    forms, or the plain x on every site."""
    def term(local, site_lists):
        return {"product": {"local": ["custom:" + letter for letter in local]},
                "couplings": [{"coefficient": [1.0, 0.0], "sites": s} for s in site_lists]}
    if not projected:
        return [term(["x"], [[i] for i in range(sites)])]
    return [term(["p", "x", "p"], [[i - 1, i, i + 1] for i in range(1, sites - 1)]),
            term(["x", "p"], [[0, 1]]),
            term(["p", "x"], [[sites - 2, sites - 1]])]


def user_basis_matrix(talvo, handle, terms):
    """The dense matrix of the terms on the basis and the basis states."""
    basis = {"kind": "user", "handle": handle}
    states = talvo.command({"operation": "describe_basis", "basis": basis})["states"]
    answer = talvo.command({"operation": "materialize", "basis": basis, "terms": terms, "format": "dense"})
    values = np.zeros((len(states), len(states)), dtype=complex)
    for entry in answer["entries"]:
        values[entry["row"], entry["column"]] += complex(*entry["value"])
    return [int(s) for s in states], values


def half_chain_entropy(talvo, handle, sites):
    """The ground state of the constrained states, lifted into the
    registration's full view (every product state; the constrained states
    are a subset of it) and cut between sites L/2 - 1 and L/2: its von
    Neumann entanglement entropy."""
    constrained = talvo.model({"kind": "user", "handle": handle, "view": "constrained"}, pxp_terms(sites))
    full = talvo.model({"kind": "user", "handle": handle, "view": "full"}, [])
    ground = talvo.command({"operation": "eigh_model", "handle": constrained, "eigenvectors": True})["eigenvectors"][0]
    answer = talvo.command({"operation": "analyze_subsystem_model", "handle": constrained, "parent_handle": full,
                            "local_dimensions": [2] * sites, "retained_sites": list(range(sites // 2)),
                            "samples": [{"kind": "pure", "values": ground}]})
    talvo.release(constrained)
    talvo.release(full)
    return answer["samples"][0]["entropy_a"]


def main(argv):
    talvo = Talvo(library_path(argv))
    sites = int(argv[2]) if len(argv) > 2 else 12
    handle = pxp_basis(talvo, sites)
    states, h = user_basis_matrix(talvo, handle, pxp_terms(sites))
    _, plain = user_basis_matrix(talvo, handle, pxp_terms(sites, projected=False))
    energies = np.linalg.eigvalsh(h)
    print(f"PXP chain of {sites} atoms: {len(states)} constrained states")
    print(f"'p x p' and plain 'x' terms agree: {np.array_equal(h, plain)}")
    print("lowest energies:", " ".join(f"{e:.10f}" for e in energies[:4]))
    # A zero mode count: the spectrum is symmetric about 0.
    print(f"levels at zero energy: {int(np.sum(np.abs(energies) < 1e-9))}")
    print(f"half-chain entanglement entropy of the ground state: {half_chain_entropy(talvo, handle, sites):.10f}")
    talvo.command({"operation": "release_user_basis", "user_basis_handle": handle})


if __name__ == "__main__":
    main(sys.argv)

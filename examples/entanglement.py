"""Half-chain entanglement entropy of a spin chain and of a spinful fermion chain.

The ground state of a sector model is lifted into the model of the whole
tensor-product space (the "parent"; no particle numbers fixed) and traced
down to the retained sites by analyze_subsystem_model. The parent's sites
are the bits of its state integers: for spins one-half, site i is bit i.

A spinful fermion chain of L sites has 2L orbitals: the up orbital of site i
is orbital (bit) i, the down orbital is L + i. A block of l sites is
therefore the orbitals {0..l-1} and {L..L+l-1}; with "fermionic": true the
reduction carries the exchange signs of the orbitals it moves past. The
table also shows a cut that is not a block of sites: all up orbitals against
all down orbitals (the entanglement between the two spin species).

Prints the half-chain entropy S(L/2) = -tr rho_A ln rho_A of the open
Heisenberg chain for L = 4, 6, ... up to L, and of the open Hubbard chain
(U/t = 4, half filling) for L = 2, 4, ... up to L_f, with the up-down
entropy. Each answer carries the reduced density matrices of both halves,
so keep the cuts near the middle.

    python3 examples/entanglement.py [libtalvo.so] [L = 12] [L_f = 6]
"""

import sys

from talvo_client import Talvo, library_path, term


def heisenberg_terms(sites):
    bonds = [(i, i + 1) for i in range(sites - 1)]
    return [term(["z", "z"], [(1.0, b) for b in bonds]),
            term(["raising", "lowering"], [(0.5, b) for b in bonds]),
            term(["lowering", "raising"], [(0.5, b) for b in bonds])]


def hubbard_terms(sites, interaction):
    hops = []
    for offset in (0, sites):
        for i in range(sites - 1):
            hops += [(-1.0, (offset + i, offset + i + 1)), (-1.0, (offset + i + 1, offset + i))]
    return [term(["raising", "lowering"], hops),
            term(["number", "number"], [(interaction, (i, sites + i)) for i in range(sites)])]


def ground_state(talvo, handle):
    return talvo.command({"operation": "eigsh_model", "handle": handle, "solver": {
        "eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "eigenvectors": True}})["eigenvectors"][0]


def entropies(talvo, handle, parent, vector, local_dimensions, cuts, fermionic):
    """The entropy of subsystem A for each list of retained parent sites."""
    out = []
    for retained in cuts:
        result = talvo.command({
            "operation": "analyze_subsystem_model", "handle": handle, "parent_handle": parent,
            "local_dimensions": local_dimensions, "retained_sites": retained, "fermionic": fermionic,
            "samples": [{"kind": "pure", "values": vector}]})
        out.append(result["samples"][0]["entropy_a"])
    return out


def spin_chain_entropy(talvo, sites):
    """S(L/2) of the open Heisenberg chain's ground state."""
    chain = talvo.model({"kind": "spin", "sites": sites, "up": sites // 2}, heisenberg_terms(sites))
    parent = talvo.model({"kind": "spin", "sites": sites}, [])
    try:
        cut = [list(range(sites // 2))]
        return entropies(talvo, chain, parent, ground_state(talvo, chain), [2] * sites, cut, False)[0]
    finally:
        talvo.release(chain)
        talvo.release(parent)


def orbital_layout(talvo, sites):
    """The state integers of one electron, up and down, on each site (describe_basis)."""
    layout = {}
    for spin, (up, down) in (("up", (1, 0)), ("down", (0, 1))):
        states = talvo.command({"operation": "describe_basis", "basis": {
            "kind": "spinful_fermion", "sites": sites, "particles_up": up, "particles_down": down}})["states"]
        layout[spin] = sorted(int(s) for s in states)
    return layout


def half_chain_orbitals(sites):
    """The orbitals of the left half of a spinful chain: up and down of sites 0..L/2-1."""
    return list(range(sites // 2)) + list(range(sites, sites + sites // 2))


def fermion_chain_entropies(talvo, sites, interaction=4.0):
    """S(L/2) of the open Hubbard chain's ground state at half filling, and
    the entropy of all up orbitals against all down orbitals."""
    half = sites // 2
    chain = talvo.model({"kind": "spinful_fermion", "sites": sites, "particles_up": half, "particles_down": half},
                        hubbard_terms(sites, interaction))
    parent = talvo.model({"kind": "spinful_fermion", "sites": sites}, [])
    try:
        cuts = [half_chain_orbitals(sites), list(range(sites))]
        return entropies(talvo, chain, parent, ground_state(talvo, chain), [2] * (2 * sites), cuts, True)
    finally:
        talvo.release(chain)
        talvo.release(parent)


def main():
    largest = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    largest_fermions = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    talvo = Talvo(library_path(sys.argv))

    layout = orbital_layout(talvo, largest_fermions)
    print(f"orbital layout of the spinful chain (L = {largest_fermions}): one electron on site i is the state")
    print(f"  up:   {layout['up']}  = 2^i")
    print(f"  down: {layout['down']}  = 2^(L+i)")

    print("\nopen Heisenberg chain, ground state: half-chain entropy")
    print(f"{'L':>3} {'S(L/2)':>14}")
    for sites in range(4, largest + 1, 2):
        print(f"{sites:>3} {spin_chain_entropy(talvo, sites):14.10f}")

    print("\nopen Hubbard chain, U/t = 4, half filling, ground state")
    print(f"{'L':>3} {'S(L/2)':>14} {'S(up|down)':>14}  orbitals of the left half")
    for sites in range(2, largest_fermions + 1, 2):
        block, species = fermion_chain_entropies(talvo, sites)
        print(f"{sites:>3} {block:14.10f} {species:14.10f}  {half_chain_orbitals(sites)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

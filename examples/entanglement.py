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

Prints S(l) = -tr rho_A ln rho_A for every cut l of the open Heisenberg
chain (L spins) and of the open Hubbard chain (L_f sites, U/t = 4, half
filling).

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


def spin_chain_entropies(talvo, sites):
    """S(l), l = 1..L-1, of the open Heisenberg chain's ground state."""
    chain = talvo.model({"kind": "spin", "sites": sites, "up": sites // 2}, heisenberg_terms(sites))
    parent = talvo.model({"kind": "spin", "sites": sites}, [])
    try:
        cuts = [list(range(l)) for l in range(1, sites)]
        return entropies(talvo, chain, parent, ground_state(talvo, chain), [2] * sites, cuts, False)
    finally:
        talvo.release(chain)
        talvo.release(parent)


def orbital_layout(talvo, sites):
    """The state integer of one electron on site 0, up and down (describe_basis)."""
    layout = {}
    for spin, (up, down) in (("up", (1, 0)), ("down", (0, 1))):
        states = talvo.command({"operation": "describe_basis", "basis": {
            "kind": "spinful_fermion", "sites": sites, "particles_up": up, "particles_down": down}})["states"]
        layout[spin] = sorted(int(s) for s in states)
    return layout


def fermion_chain_entropies(talvo, sites, interaction=4.0):
    """S(l), l = 1..L-1, of the open Hubbard chain's ground state, and the
    entropy of the up orbitals against the down orbitals."""
    half = sites // 2
    chain = talvo.model({"kind": "spinful_fermion", "sites": sites, "particles_up": half, "particles_down": half},
                        hubbard_terms(sites, interaction))
    parent = talvo.model({"kind": "spinful_fermion", "sites": sites}, [])
    try:
        cuts = [list(range(l)) + list(range(sites, sites + l)) for l in range(1, sites)]
        cuts.append(list(range(sites)))
        values = entropies(talvo, chain, parent, ground_state(talvo, chain), [2] * (2 * sites), cuts, True)
        return values[:-1], values[-1]
    finally:
        talvo.release(chain)
        talvo.release(parent)


def main():
    sites = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    fermion_sites = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    talvo = Talvo(library_path(sys.argv))

    layout = orbital_layout(talvo, fermion_sites)
    print(f"orbital layout of the spinful chain (L = {fermion_sites}): one electron on site i has state")
    print(f"  up:   {layout['up']}  = 2^i")
    print(f"  down: {layout['down']}  = 2^(L+i)")
    spins = spin_chain_entropies(talvo, sites)
    fermions, species = fermion_chain_entropies(talvo, fermion_sites)
    print(f"\nhalf-chain entanglement entropy S(l) of the open ground states")
    print(f"{'l':>3} {'Heisenberg L=' + str(sites):>18} {'Hubbard L=' + str(fermion_sites) + ' U=4':>18}  Hubbard orbitals kept")
    for l in range(1, max(sites, fermion_sites)):
        spin_cell = f"{spins[l - 1]:18.10f}" if l < sites else " " * 18
        if l < fermion_sites:
            kept = f"0..{l - 1} and {fermion_sites}..{fermion_sites + l - 1}"
            fermion_cell = f"{fermions[l - 1]:18.10f}  {kept}"
        else:
            fermion_cell = ""
        print(f"{l:>3} {spin_cell} {fermion_cell}")
    print(f"Hubbard: all up orbitals against all down orbitals: S = {species:.10f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The Hubbard ring: ground state and gaps in momentum sectors.

    H = -t sum_{i, s} (c+_{i,s} c_{i+1,s} + h.c.) + U sum_i n_{i,up} n_{i,down}

on a ring of L sites (periodic), spinful fermions. Site i holds two
orbitals: the up orbital i and the down orbital L + i; terms name orbitals,
so a hop of a down electron from site j to site i is ["raising", "lowering"]
on [L + i, L + j]. Translation by one site maps orbital i to i + 1 and
L + i to L + (i + 1) mod L; the sector k of that symmetry holds the states
with T psi = exp(+2 pi i k / L) psi, T moving the electrons of site i to
site i + 1 (the ring is reflection symmetric, so E(k) = E(-k) here).

Prints, at half filling (L/2 up, L/2 down), the two lowest energies in each
momentum sector, the ground energy, the lowest excitation, and the charge
and spin gaps from neighbouring particle sectors:

    charge gap = E(N+1) + E(N-1) - 2 E(N),   spin gap = E(Sz = 1) - E(Sz = 0).

    python3 examples/hubbard_chain.py [libtalvo.so] [L = 8] [U/t = 4]
"""

import sys

from talvo_client import Talvo, library_path, term


def hubbard_terms(sites, hopping, interaction, periodic=True):
    bonds = [(i, (i + 1) % sites) for i in range(sites if periodic else sites - 1)]
    hops = []
    for offset in (0, sites):  # up orbitals, then down orbitals
        for i, j in bonds:
            hops.append((-hopping, (offset + i, offset + j)))
            hops.append((-hopping, (offset + j, offset + i)))
    return [term(["raising", "lowering"], hops),
            term(["number", "number"], [(interaction, (i, sites + i)) for i in range(sites)])]


def translation(sites):
    """Orbital destinations of the translation by one site."""
    return [(i + 1) % sites for i in range(sites)] + [sites + (i + 1) % sites for i in range(sites)]


def spinful(sites, up, down, momentum=None):
    basis = {"kind": "spinful_fermion", "sites": sites, "particles_up": up, "particles_down": down}
    if momentum is not None:
        basis["symmetries"] = [{"destinations": translation(sites), "sector": momentum}]
    return basis


def lowest(talvo, basis, terms, count):
    """The `count` lowest energies of the sector (all of them when it is smaller)."""
    handle = talvo.model(basis, terms)
    try:
        dimension = talvo.command({"operation": "describe_model", "handle": handle})["dimension"]
        if dimension <= 400:
            values = talvo.command({"operation": "eigh_model", "handle": handle})["eigenvalues"]
        else:
            values = talvo.command({"operation": "eigsh_model", "handle": handle, "solver": {
                "eigenpairs": count, "target": {"kind": "smallest_algebraic"}}})["eigenvalues"]
        return dimension, sorted(values)[:count]
    finally:
        talvo.release(handle)


def hubbard_ring(talvo, sites, interaction, hopping=1.0):
    """Per momentum k: (k, sector dimension, two lowest energies); then the
    ground energy, the lowest excitation and the charge and spin gaps."""
    terms = hubbard_terms(sites, hopping, interaction)
    up = down = sites // 2
    sectors = [(k,) + lowest(talvo, spinful(sites, up, down, k), terms, 2) for k in range(sites)]
    energies = sorted(e for _, _, values in sectors for e in values)
    ground = energies[0]
    plus = lowest(talvo, spinful(sites, up + 1, down), terms, 1)[1][0]
    minus = lowest(talvo, spinful(sites, up, down - 1), terms, 1)[1][0]
    flipped = lowest(talvo, spinful(sites, up + 1, down - 1), terms, 1)[1][0]
    return {"sectors": sectors, "ground": ground, "excitation": energies[1] - ground,
            "charge_gap": plus + minus - 2 * ground, "spin_gap": flipped - ground}


def main():
    sites = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    interaction = float(sys.argv[3]) if len(sys.argv) > 3 else 4.0
    talvo = Talvo(library_path(sys.argv))
    result = hubbard_ring(talvo, sites, interaction)
    print(f"Hubbard ring, L = {sites}, U/t = {interaction:g}, {sites // 2} up + {sites // 2} down electrons")
    print(f"{'k':>3} {'dimension':>10} {'E0(k)':>16} {'E1(k)':>16}")
    for k, dimension, values in result["sectors"]:
        cells = "".join(f" {v:16.10f}" for v in values)
        print(f"{k:>3} {dimension:>10}{cells}")
    print(f"ground energy       {result['ground']:.10f}")
    print(f"lowest excitation   {result['excitation']:.10f}")
    print(f"charge gap          {result['charge_gap']:.10f}")
    print(f"spin gap            {result['spin_gap']:.10f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

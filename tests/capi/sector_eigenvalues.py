"""Sector spectra through the C interface against dense NumPy references:
bosons, spinless and spinful fermions and spin 1 in particle and momentum
sectors, and matrix-valued sectors of the hexagon's dihedral group. Each
reference is built in NumPy on the whole product space (Jordan-Wigner
fermions), restricted to the particle sector and projected onto the sector
of the symmetry. For a site map whose operator T moves the state of site i
to site destinations[i] (with the fermionic sign of reordering the
creation operators), sector k holds the states with
T v = exp(+2 pi i k / period) v, for the built-in "momentum" and for
"symmetries" alike. Models with a flux or a Dzyaloshinskii-Moriya term tell
k from -k."""

import cmath
import functools
import math
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "examples")]
from lattice_reference import (Lattice, boson_matrices, fermion_matrices, isotypic_spectrum,  # noqa: E402
                               ring_bonds, sector_spectrum, spin_matrices)
from talvo_host import Talvo  # noqa: E402


def term(local, couplings):
    return (local, [(complex(c), tuple(s)) for c, s in couplings])


def request_terms(terms):
    return [{"product": {"local": list(local)},
             "couplings": [{"coefficient": [c.real, c.imag], "sites": list(s)} for c, s in couplings]}
            for local, couplings in terms]


def flux_hopping(bonds, phase):
    """-e^{i phase} c+_j c_i - e^{-i phase} c+_i c_j on each bond (i, j)."""
    hop = cmath.exp(1j * phase)
    return term(["raising", "lowering"], [(-hop, (j, i)) for i, j in bonds]
                + [(-hop.conjugate(), (i, j)) for i, j in bonds])


@functools.lru_cache(maxsize=None)
def lattice_of(dims, kind):
    local = {"boson": boson_matrices(dims[0]), "fermion": fermion_matrices(), "spin": spin_matrices(dims[0] - 1)}
    return Lattice(list(dims), local[kind], fermionic=kind == "fermion")


def translation(sites, copies=1):
    return [c * sites + (i + 1) % sites for c in range(copies) for i in range(sites)]


def boson_case(k):
    sites, bonds = 4, ring_bonds(4)
    terms = [flux_hopping(bonds, 0.4),
             term(["number", "number"], [(0.7, b) for b in bonds]),
             term(["number", "number"], [(0.25, (i, i)) for i in range(sites)])]
    basis = {"kind": "boson", "sites": sites, "states_per_site": 3, "particles": 4,
             "symmetries": [{"destinations": translation(sites), "sector": k}]}
    lattice = lattice_of((3,) * sites, "boson")
    return basis, terms, lattice, lambda s: sum(s) == 4, [(translation(sites), sites, k)]


def spinless_case(particles, k):
    sites, bonds = 6, ring_bonds(6)
    terms = [flux_hopping(bonds, 0.3), term(["number", "number"], [(1.3, b) for b in bonds])]
    basis = {"kind": "spinless_fermion", "sites": sites, "particles": particles, "momentum": k}
    lattice = lattice_of((2,) * sites, "fermion")
    return basis, terms, lattice, lambda s: sum(s) == particles, [(translation(sites), sites, k)]


def spinful_case(up, down, k):
    sites, bonds = 4, ring_bonds(4)
    up_bonds = bonds
    down_bonds = [(sites + i, sites + j) for i, j in bonds]
    terms = [flux_hopping(up_bonds, 0.5), flux_hopping(down_bonds, -0.2),
             term(["number", "number"], [(3.0, (i, sites + i)) for i in range(sites)])]
    basis = {"kind": "spinful_fermion", "sites": sites, "particles_up": up, "particles_down": down,
             "symmetries": [{"destinations": translation(sites, 2), "sector": k}]}
    lattice = lattice_of((2,) * (2 * sites), "fermion")
    return (basis, terms, lattice, lambda s: sum(s[:sites]) == up and sum(s[sites:]) == down,
            [(translation(sites, 2), sites, k)])


def spin_one_case(k):
    sites, bonds = 5, ring_bonds(5)
    # Heisenberg exchange, a Dzyaloshinskii-Moriya term along z and a field.
    terms = [term(["z", "z"], [(1.0, b) for b in bonds]),
             term(["raising", "lowering"], [(0.5 + 0.35j, b) for b in bonds]),
             term(["lowering", "raising"], [(0.5 - 0.35j, b) for b in bonds]),
             term(["z"], [(0.2, (i,)) for i in range(sites)])]
    basis = {"kind": "spin", "sites": sites, "spin_twice": 2, "up": 5, "momentum": k}
    lattice = lattice_of((3,) * sites, "spin")
    return basis, terms, lattice, lambda s: sum(s) == 5, [(translation(sites), sites, k)]


def hexagon_case(m, row):
    """The two-dimensional representation E_m of the hexagon's dihedral group."""
    sites = 6
    nearest, next_nearest = ring_bonds(6), [(i, (i + 2) % 6) for i in range(6)]
    terms = []
    for bonds, j in ((nearest, 1.0), (next_nearest, 0.45)):
        terms += [term(["z", "z"], [(j, b) for b in bonds]),
                  term(["raising", "lowering"], [(j / 2, b) for b in bonds]),
                  term(["lowering", "raising"], [(j / 2, b) for b in bonds])]
    angle = 2 * math.pi * m / 6
    rotation = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
    reflection = np.diag([1.0, -1.0])
    generators = [(translation(sites), rotation), ([(-i) % sites for i in range(sites)], reflection)]
    basis = {"kind": "spin", "sites": sites, "up": 3, "matrix_symmetry": {
        "dimension": 2, "selected_row": row,
        "generators": [{"destinations": d, "matrix": [[[x, 0.0] for x in r] for r in g]} for d, g in generators]}}
    lattice = lattice_of((2,) * sites, "spin")
    return basis, terms, lattice, lambda s: sum(s) == 3, generators


CASES = ([(f"bosons k={k}", boson_case(k)) for k in range(4)]
         + [(f"spinless N={n} k={k}", spinless_case(n, k)) for n in (2, 3) for k in range(6)]
         + [(f"spinful ({u},{d}) k={k}", spinful_case(u, d, k)) for u, d in ((2, 1), (2, 2)) for k in range(4)]
         + [(f"spin 1 k={k}", spin_one_case(k)) for k in range(5)])

MATRIX_CASES = [(f"hexagon E{m} row {row}", hexagon_case(m, row)) for m in (1, 2) for row in (0, 1)]


def engine_spectrum(talvo, basis, terms):
    created = talvo.command({"operation": "create_model", "basis": basis, "terms": request_terms(terms)})
    assert created["status"] == "ok", created
    handle = created["result"]["handle"]
    solved = talvo.command({"operation": "eigh_model", "handle": handle})
    assert solved["status"] == "ok", solved
    talvo.command({"operation": "release_model", "handle": handle})
    return np.array(solved["result"]["eigenvalues"])


def main(path):
    talvo = Talvo(path)
    totals = {}
    for name, (basis, terms, lattice, in_sector, symmetries) in CASES:
        h = lattice.hamiltonian(terms)
        indices = lattice.select(in_sector)
        # T v = exp(+2 pi i k / period) v is the reference's sector -k.
        expected = sector_spectrum(h, indices, [(lattice.site_permutation(d), period, -k)
                                                for d, period, k in symmetries])
        got = engine_spectrum(talvo, basis, terms)
        assert len(got) == len(expected), (name, len(got), len(expected))
        assert np.allclose(got, expected, atol=1e-9), (name, got, expected)
        family = name.rsplit(" ", 1)[0]
        totals[family] = totals.get(family, 0) + len(got)
    # The momentum sectors of each family partition its particle sector.
    assert totals == {"bosons": 19, "spinless N=2": 15, "spinless N=3": 20, "spinful (2,1)": 24,
                      "spinful (2,2)": 36, "spin 1": 51}, totals

    for name, (basis, terms, lattice, in_sector, generators) in MATRIX_CASES:
        h = lattice.hamiltonian(terms)
        indices = lattice.select(in_sector)
        pairs = [(np.asarray(g, dtype=complex), lattice.site_permutation(d).toarray()[np.ix_(indices, indices)])
                 for d, g in generators]
        expected, order = isotypic_spectrum(h.toarray()[np.ix_(indices, indices)], pairs)
        assert order == 12
        got = engine_spectrum(talvo, basis, terms)
        assert len(got) == len(expected), (name, len(got), len(expected))
        assert np.allclose(got, expected, atol=1e-9), (name, got, expected)
    print(f"{len(CASES) + len(MATRIX_CASES)} sector spectra match their NumPy references")


if __name__ == "__main__":
    main(sys.argv[1])

"""The Hubbard ring example at L = 6 against a Jordan-Wigner Hamiltonian
built here in NumPy: momentum-resolved energies and the gaps."""

import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "..", "examples")]
from hubbard_chain import hubbard_ring  # noqa: E402
from lattice_reference import Lattice, fermion_matrices, sector_spectrum  # noqa: E402
from talvo_client import Talvo  # noqa: E402

SITES, U = 6, 4.0


def reference():
    # Modes 0..L-1 are the up orbitals, L..2L-1 the down orbitals.
    lattice = Lattice([2] * (2 * SITES), fermion_matrices(), fermionic=True)
    n = {m: lattice.site_operator("number", m) for m in range(2 * SITES)}
    h = 0
    for i in range(SITES):
        j = (i + 1) % SITES
        for shift in (0, SITES):
            hop = lattice.site_operator("raising", shift + i) @ lattice.site_operator("lowering", shift + j)
            h = h - (hop + hop.T)
        h = h + U * n[i] @ n[SITES + i]
    shift = [(i + 1) % SITES for i in range(SITES)] + [SITES + (i + 1) % SITES for i in range(SITES)]
    translation = lattice.site_permutation(shift)

    def sector(up, down):
        return lattice.select(lambda s: sum(s[:SITES]) == up and sum(s[SITES:]) == down)

    half = sector(SITES // 2, SITES // 2)
    by_k = [sector_spectrum(h, half, [(translation, SITES, k)]) for k in range(SITES)]
    assert sum(len(v) for v in by_k) == len(half)
    lowest = sorted(np.concatenate([v[:2] for v in by_k]))
    ground = lowest[0]
    e = {pair: sector_spectrum(h, sector(*pair))[0] for pair in [(4, 3), (3, 2), (4, 2)]}
    return by_k, ground, lowest[1] - ground, e[(4, 3)] + e[(3, 2)] - 2 * ground, e[(4, 2)] - ground


def main(path):
    result = hubbard_ring(Talvo(path), SITES, U)
    by_k, ground, excitation, charge, spin = reference()
    for (k, dimension, values), expected in zip(result["sectors"], by_k):
        assert dimension == len(expected), (k, dimension, len(expected))
        assert np.allclose(values, expected[:2], atol=1e-9), (k, values, expected[:2])
    for key, expected in [("ground", ground), ("excitation", excitation), ("charge_gap", charge),
                          ("spin_gap", spin)]:
        assert abs(result[key] - expected) < 1e-9, (key, result[key], expected)
    # Spin-charge separation on a small ring: the charge gap exceeds the spin gap.
    assert charge > spin > 0
    print("Hubbard ring matches the NumPy reference")


if __name__ == "__main__":
    main(sys.argv[1])

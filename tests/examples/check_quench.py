"""The quench example at L = 8 against exact evolution in NumPy/SciPy:
the Neel state under the open XXZ chain, propagated by expm."""

import os
import sys

import numpy as np
import scipy.linalg

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "..", "examples")]
from lattice_reference import Lattice, spin_matrices  # noqa: E402
from quench import neel_quench  # noqa: E402
from talvo_client import Talvo  # noqa: E402

SITES = 8


def reference(anisotropy, times):
    lattice = Lattice([2] * SITES, spin_matrices(1))
    op = lattice.site_operator
    h = sum(0.5 * (op("raising", i) @ op("lowering", i + 1) + op("lowering", i) @ op("raising", i + 1))
            + anisotropy * op("z", i) @ op("z", i + 1) for i in range(SITES - 1)).toarray()
    # Up is local state 1; the Neel state has the even sites up.
    neel = lattice.index([1 - i % 2 for i in range(SITES)])
    psi = np.zeros(lattice.dimension, dtype=complex)
    psi[neel] = 1.0
    staggered = sum((-1) ** i * op("z", i) for i in range(SITES)).toarray() / SITES
    out = []
    for t in times:
        phi = scipy.linalg.expm(-1j * t * h) @ psi
        out.append(np.vdot(phi, staggered @ phi).real)
    return np.array(out)


def main(path):
    talvo = Talvo(path)
    times = np.linspace(0.0, 4.0, 9)
    for anisotropy in (1.0, 0.5):
        got, dimension = neel_quench(talvo, SITES, anisotropy, times)
        assert dimension == 70
        expected = reference(anisotropy, times)
        assert abs(got[0] - 0.5) < 1e-12, got[0]
        assert np.allclose(got, expected, atol=1e-8), (anisotropy, got, expected)
    print("quench matches the NumPy reference")


if __name__ == "__main__":
    main(sys.argv[1])

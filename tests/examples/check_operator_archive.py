"""The operator-archive example at L = 6: the components read back with
zipfile, numpy.load and scipy.sparse equal the Ising terms built here in
NumPy (in the order of the basis states describe_model lists), and their
sum agrees with the engine's product and eigenvalues."""

import os
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "..", "examples")]
from lattice_reference import Lattice, ring_bonds, spin_matrices  # noqa: E402
from operator_archive import archive_round_trip, ising_model  # noqa: E402
from talvo_client import Talvo  # noqa: E402

SITES = 6


def main(path):
    talvo = Talvo(path)
    handle = ising_model(talvo, SITES)
    states = [int(s) for s in talvo.command({"operation": "describe_model", "handle": handle})["states"]]
    talvo.release(handle)
    assert sorted(states) == list(range(2 ** SITES))

    lattice = Lattice([2] * SITES, spin_matrices(1))
    op = lattice.site_operator
    zz = sum(op("z", i) @ op("z", j) for i, j in ring_bonds(SITES)).toarray()[np.ix_(states, states)]
    x = sum(op("x", i) for i in range(SITES)).toarray()[np.ix_(states, states)]

    with tempfile.TemporaryDirectory() as scratch:
        result = archive_round_trip(talvo, SITES, os.path.join(scratch, "ising.zip"))
    components = result["components"]
    assert list(components) == ["x", "zz"]
    assert components["x"][0] == "csr" and components["zz"][0] == "csc"
    assert np.allclose(components["zz"][1].toarray(), zz, atol=1e-14)
    assert np.allclose(components["x"][1].toarray(), x, atol=1e-14)
    assert components["zz"][2] == -1 and components["x"][2] == -0.5
    assert result["metadata"] == {"model": "transverse-field Ising ring", "sites": str(SITES)}
    assert [c["name"] for c in result["saved"]["components"]] == ["x", "zz"]

    assert result["product_difference"] < 1e-12
    expected = np.linalg.eigvalsh(-zz - 0.5 * x)[:4]
    assert np.allclose(result["scipy"], expected, atol=1e-9), (result["scipy"], expected)
    assert np.allclose(result["engine"], expected, atol=1e-9), (result["engine"], expected)
    print("operator archive matches the NumPy reference")


if __name__ == "__main__":
    main(sys.argv[1])

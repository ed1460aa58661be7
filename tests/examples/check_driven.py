"""The driven example at L = 6 against SciPy: the Schroedinger equation
with the same oscillating field integrated by solve_ivp on dense matrices."""

import math
import os
import sys

import numpy as np
from scipy.integrate import solve_ivp

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "..", "examples")]
from driven import driven_magnetisation  # noqa: E402
from lattice_reference import Lattice, spin_matrices  # noqa: E402
from talvo_client import Talvo, TalvoRefusal  # noqa: E402

SITES = 6


def reference(amplitude, frequency, times):
    lattice = Lattice([2] * SITES, spin_matrices(1))
    op = lattice.site_operator
    pauli_z = [2.0 * op("z", i).toarray() for i in range(SITES)]
    ising = -sum(pauli_z[i] @ pauli_z[i + 1] for i in range(SITES - 1))
    field = sum(2.0 * op("x", i).toarray() for i in range(SITES))
    psi0 = np.zeros(lattice.dimension, dtype=complex)
    psi0[lattice.index([1] * SITES)] = 1.0  # up is local state 1

    def rhs(t, psi):
        return -1j * ((ising + amplitude * math.cos(frequency * t) * field) @ psi)

    solution = solve_ivp(rhs, (0.0, times[-1]), psi0, t_eval=times, method="DOP853", rtol=1e-12, atol=1e-12)
    assert solution.success, solution.message
    magnetisation = sum(pauli_z) / SITES
    return np.array([np.vdot(psi, magnetisation @ psi).real for psi in solution.y.T])


def main(path):
    talvo = Talvo(path)
    times = np.linspace(0.25, 3.0, 12)
    for amplitude, frequency in ((1.5, 3.0), (0.7, 10.0)):
        got, dimension = driven_magnetisation(talvo, SITES, amplitude, frequency, times)
        assert dimension == 2 ** SITES
        expected = reference(amplitude, frequency, times)
        assert np.allclose(got, expected, atol=1e-7), (amplitude, frequency, got, expected)
    # A zero field leaves the all-up state alone: m = 1 at every time.
    got, _ = driven_magnetisation(talvo, SITES, 0.0, 1.0, times)
    assert np.allclose(got, 1.0, atol=1e-12), got

    # A failing drive stops the evolution, and the host sees its own error.
    chain = talvo.model({"kind": "spin", "sites": 2}, [],
                        components=[{"name": "field", "terms": [{"product": {"local": ["x"]},
                                     "couplings": [{"coefficient": [1.0, 0.0], "sites": [0]}]}]}])

    def failing(t):
        raise ZeroDivisionError("no field at t = %g" % t)

    try:
        talvo.evolve_driven(chain, ["field"], [[[1.0, 0.0]] + [[0.0, 0.0]] * 3], 0.0, {"times": [1.0]}, failing)
        raise AssertionError("a failing drive was not reported")
    except ZeroDivisionError:
        pass
    try:
        talvo.evolve_driven(chain, ["wrong"], [[[1.0, 0.0]] + [[0.0, 0.0]] * 3], 0.0, {"times": [1.0]},
                            lambda t: [1.0])
        raise AssertionError("a wrong component order was not refused")
    except TalvoRefusal as refusal:
        assert "drive component order mismatch" in str(refusal), refusal
    talvo.release(chain)
    print("driven example matches SciPy's solve_ivp")


if __name__ == "__main__":
    main(sys.argv[1])

"""A driven chain: the transverse-field Ising chain with an oscillating field.

    H(t) = -J sum_i Z_i Z_{i+1} + h(t) sum_i X_i,   h(t) = h0 cos(omega t)

on an open chain of L spins one-half (Z, X the Pauli matrices: "z" and
"x" are S^z and S^x, so the couplings carry the factors 4 and 2). The
fixed part goes into the model's terms and the field into a named
component "field", whose coefficient the host computes: at every time the
integrator asks for, the engine calls the drive callback that
talvo_client.Talvo.evolve_driven wraps around `field_coefficient`. The
chain starts with every spin up (state integer 2^L - 1, bit i = site i,
1 = up) and the example prints the magnetisation per site

    m(t) = (1/L) sum_i <Z_i>(t)

measured by measure_model on a second model of the same basis.

    python3 examples/driven.py [libtalvo.so] [L = 10] [h0 = 1.5] [omega = 3]
"""

import math
import sys

import numpy as np

from talvo_client import Talvo, from_cvec, library_path, term


def ising_terms(sites, coupling):
    return [term(["z", "z"], [(-4.0 * coupling, (i, i + 1)) for i in range(sites - 1)])]


def field_terms(sites):
    return [term(["x"], [(2.0, (i,)) for i in range(sites)])]


def driven_magnetisation(talvo, sites, amplitude, frequency, times, coupling=1.0):
    """m(t) at each time, and the dimension of the chain."""
    basis = {"kind": "spin", "sites": sites}
    chain = talvo.model(basis, ising_terms(sites, coupling),
                        components=[{"name": "field", "terms": field_terms(sites)}])
    magnetisation = talvo.model(basis, [term(["z"], [(2.0 / sites, (i,)) for i in range(sites)])])
    try:
        states = talvo.command({"operation": "describe_model", "handle": chain})["states"]
        start = [[0.0, 0.0]] * len(states)
        start[states.index(str((1 << sites) - 1))] = [1.0, 0.0]

        def field_coefficient(t):
            return [amplitude * math.cos(frequency * t)]

        trajectory = talvo.evolve_driven(chain, ["field"], [start], 0.0,
                                         {"times": list(times), "tolerance": 1e-10}, field_coefficient)
        samples = [{"kind": "pure", "values": at_time[0]} for at_time in trajectory["states"]]
        measured = talvo.command({"operation": "measure_model", "handle": magnetisation,
                                  "measurement": "expectation", "samples": samples})
        return from_cvec(measured["values"]).real, trajectory["dimension"]
    finally:
        talvo.release(chain)
        talvo.release(magnetisation)


def main():
    sites = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    amplitude = float(sys.argv[3]) if len(sys.argv) > 3 else 1.5
    frequency = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
    times = np.linspace(0.1, 6.0, 30)
    talvo = Talvo(library_path(sys.argv))
    m, dimension = driven_magnetisation(talvo, sites, amplitude, frequency, times)
    print(f"Ising chain L = {sites} (dimension {dimension}) in the field {amplitude:g} cos({frequency:g} t)")
    print(f"{'t':>7} {'m(t)':>12}")
    for t, value in zip(times, m):
        print(f"{t:7.3f} {value:12.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

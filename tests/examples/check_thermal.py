"""The thermal Lanczos example on the ring of 6 spins against NumPy: each
start vector's contractions equal <r|exp(-beta (H - shift))|r> and
<r|H^p exp(-beta (H - shift))|r> from a dense diagonalisation (the Lanczos
run exhausts the Krylov space), and the averages lie within their error
bars of the exact thermal values."""

import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "..", "examples")]
from lattice_reference import Lattice, ring_bonds, spin_matrices  # noqa: E402
from talvo_client import Talvo  # noqa: E402
from thermal import exact, ftlm_runs, thermal_ring  # noqa: E402

SITES = 6


def main(path):
    talvo = Talvo(path)
    lattice = Lattice([2] * SITES, spin_matrices(1))
    op = lattice.site_operator
    h = sum(op("z", i) @ op("z", j) + 0.5 * (op("raising", i) @ op("lowering", j)
                                             + op("lowering", i) @ op("raising", j))
            for i, j in ring_bonds(SITES)).toarray()
    energies, vectors = np.linalg.eigh(h)
    betas = np.array([0.0, 0.3, 1.0, 4.0])

    rng = np.random.default_rng(11)
    starts = [v / np.linalg.norm(v) for v in rng.normal(size=(3, 64)) + 1j * rng.normal(size=(3, 64))]
    handle = talvo.model({"kind": "spin", "sites": SITES}, [
        {"product": {"local": local}, "couplings": [{"coefficient": [c, 0], "sites": list(b)}
                                                    for b in ring_bonds(SITES)]}
        for local, c in ((["z", "z"], 1.0), (["raising", "lowering"], 0.5), (["lowering", "raising"], 0.5))])
    runs, shift = ftlm_runs(talvo, handle, starts, 40, betas)
    talvo.release(handle)
    assert shift >= energies[0] - 1e-9
    for start, (identity, energy, squared) in zip(starts, runs):
        weights = np.abs(vectors.conj().T @ start) ** 2
        boltzmann = np.exp(-np.outer(betas, energies - shift))
        for got, power in ((identity, 0), (energy, 1), (squared, 2)):
            expected = boltzmann @ (weights * energies ** power)
            assert np.allclose(got, expected, rtol=1e-9, atol=1e-12), (power, got, expected)

    temperatures = np.array([0.5, 1.0, 2.0, 5.0])
    (energy, energy_error, heat, heat_error), (energy_exact, heat_exact), spectrum = thermal_ring(
        talvo, SITES, 12, 40, temperatures)
    assert np.allclose(spectrum, energies, atol=1e-10)
    reference_energy, reference_heat = exact(energies, 1 / temperatures)
    assert np.allclose(energy_exact, reference_energy, atol=1e-10)
    assert np.allclose(heat_exact, reference_heat, atol=1e-10)
    assert np.all(energy_error > 0) and np.all(heat_error > 0)
    assert np.all(np.abs(energy - reference_energy) < 4 * energy_error), (energy, reference_energy, energy_error)
    assert np.all(np.abs(heat - reference_heat) < 4 * heat_error), (heat, reference_heat, heat_error)
    print("thermal Lanczos matches the NumPy reference")


if __name__ == "__main__":
    main(sys.argv[1])

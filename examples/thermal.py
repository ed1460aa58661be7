"""Finite-temperature energy and specific heat of the Heisenberg ring by
thermal Lanczos (FTLM), next to full diagonalisation.

For R random unit start vectors r, lanczos_operator builds an M-step Lanczos
decomposition of H (answer: Ritz values theta_k and Ritz vectors, vector k
as entry k). lanczos_thermal takes the Ritz vectors as the columns of a
square matrix (so the answer's list is transposed before it is passed back)
and answers, per inverse temperature beta,

    identity = sum_k exp(-beta theta_k) |s_k[0]|^2          ~ <r| e^{-beta H} |r>
    values[O] = sum_k exp(-beta theta_k) s_k[0] <psi_k|O|r> ~ <r| e^{-beta H} O |r>.

The Ritz values are shifted by the lowest one before they are passed, so the
Boltzmann factors stay finite at low temperature; the shift cancels in every
ratio. With O = H and O = H^2:

    E(T) = sum_r values[H] / sum_r identity,
    C(T) = beta^2 (sum_r values[H^2] / sum_r identity - E^2),

and the error bars are jackknife estimates over the start vectors. The
exact columns come from the whole spectrum (eigh_model). Prints a table per
site and, with matplotlib, writes thermal.png.

    python3 examples/thermal.py [libtalvo.so] [L = 10] [R = 20] [M = 40]
"""

import sys

import numpy as np

from talvo_client import Talvo, from_cvec, library_path, pyplot, term


def ring_terms(sites):
    bonds = [(i, (i + 1) % sites) for i in range(sites)]
    return [term(["z", "z"], [(1.0, b) for b in bonds]),
            term(["raising", "lowering"], [(0.5, b) for b in bonds]),
            term(["lowering", "raising"], [(0.5, b) for b in bonds])]


def ftlm_runs(talvo, handle, starts, krylov_dimension, betas):
    """Per start vector: (identity, <H>, <H^2>) contractions at each beta,
    and the shift applied to the Ritz values."""
    model = {"kind": "model", "handle": handle}
    squared = {"kind": "binary", "operation": "product", "left": model, "right": model}
    runs, shift = [], None
    for start in starts:
        built = talvo.command({"operation": "lanczos_operator", "expression": model,
                               "initial": [[float(x.real), float(x.imag)] for x in start],
                               "krylov_dimension": krylov_dimension})
        try:
            if shift is None:
                shift = built["eigenvalues"][0]
            columns = np.array(built["eigenvectors"]).T.tolist()
            thermal = talvo.command({
                "operation": "lanczos_thermal", "lanczos_handle": built["handle"], "method": "ftlm",
                "eigenvalues": [theta - shift for theta in built["eigenvalues"]], "eigenvectors": columns,
                "inverse_temperatures": list(betas),
                "observables": [{"name": "H", "expression": model}, {"name": "H2", "expression": squared}]})
        finally:
            talvo.command({"operation": "release_lanczos", "lanczos_handle": built["handle"]})
        runs.append((np.array(thermal["identity"]), from_cvec(thermal["values"]["H"]).real,
                     from_cvec(thermal["values"]["H2"]).real))
    return runs, shift


def averages(runs, betas):
    z = sum(r[0] for r in runs)
    energy = sum(r[1] for r in runs) / z
    return energy, betas ** 2 * (sum(r[2] for r in runs) / z - energy ** 2)


def ftlm(talvo, handle, dimension, betas, samples, krylov_dimension, seed=1):
    """FTLM energy and specific heat with jackknife errors."""
    rng = np.random.default_rng(seed)
    starts = []
    for _ in range(samples):
        v = rng.normal(size=dimension) + 1j * rng.normal(size=dimension)
        starts.append(v / np.linalg.norm(v))
    runs, _ = ftlm_runs(talvo, handle, starts, krylov_dimension, betas)
    energy, heat = averages(runs, betas)
    leave_one_out = [averages(runs[:i] + runs[i + 1:], betas) for i in range(samples)]
    factor = (samples - 1) / samples
    energy_error = np.sqrt(factor * sum((e - energy) ** 2 for e, _ in leave_one_out))
    heat_error = np.sqrt(factor * sum((c - heat) ** 2 for _, c in leave_one_out))
    return energy, energy_error, heat, heat_error


def exact(eigenvalues, betas):
    e = np.asarray(eigenvalues)
    weights = np.exp(-np.outer(betas, e - e.min()))
    z = weights.sum(axis=1)
    energy = weights @ e / z
    return energy, betas ** 2 * (weights @ e ** 2 / z - energy ** 2)


def thermal_ring(talvo, sites, samples, krylov_dimension, temperatures):
    handle = talvo.model({"kind": "spin", "sites": sites}, ring_terms(sites))
    try:
        betas = 1.0 / np.asarray(temperatures)
        dimension = talvo.command({"operation": "describe_model", "handle": handle})["dimension"]
        estimate = ftlm(talvo, handle, dimension, betas, samples, krylov_dimension)
        spectrum = talvo.command({"operation": "eigh_model", "handle": handle})["eigenvalues"]
        return estimate, exact(spectrum, betas), spectrum
    finally:
        talvo.release(handle)


def main():
    sites = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    krylov_dimension = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    temperatures = np.geomspace(0.1, 10.0, 25)
    talvo = Talvo(library_path(sys.argv))
    (energy, energy_error, heat, heat_error), (energy_exact, heat_exact), _ = thermal_ring(
        talvo, sites, samples, krylov_dimension, temperatures)
    print(f"Heisenberg ring, L = {sites} (all 2^{sites} states): FTLM with R = {samples} start vectors, "
          f"M = {krylov_dimension}, against full diagonalisation; per site")
    print(f"{'T':>7} {'E/L FTLM':>20} {'E/L exact':>11} {'C/L FTLM':>20} {'C/L exact':>11}")
    for i in range(0, len(temperatures), 2):
        print(f"{temperatures[i]:7.3f} {energy[i] / sites:11.6f} +- {energy_error[i] / sites:.6f}"
              f" {energy_exact[i] / sites:11.6f} {heat[i] / sites:11.6f} +- {heat_error[i] / sites:.6f}"
              f" {heat_exact[i] / sites:11.6f}")
    plt = pyplot()
    if plt is not None:
        figure, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(6, 6))
        top.errorbar(temperatures, energy / sites, yerr=energy_error / sites, fmt="o", markersize=3,
                     label="FTLM")
        top.plot(temperatures, energy_exact / sites, label="full diagonalisation")
        top.set_ylabel("E / L")
        top.legend()
        bottom.errorbar(temperatures, heat / sites, yerr=heat_error / sites, fmt="o", markersize=3, label="FTLM")
        bottom.plot(temperatures, heat_exact / sites, label="full diagonalisation")
        bottom.set_ylabel("C / L")
        bottom.set_xlabel("temperature T (J)")
        bottom.set_xscale("log")
        top.set_title(f"Heisenberg ring L = {sites}")
        figure.tight_layout()
        figure.savefig("thermal.png", dpi=120)
        print("wrote thermal.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A quench: the Neel state evolving under the XXZ chain.

    H = sum_i [ (S+_i S-_{i+1} + S-_i S+_{i+1}) / 2 + Delta S^z_i S^z_{i+1} ]

on an open chain of L spins one-half, started in |up down up down ...>,
which lies in the sector of L/2 up spins. A state index of the basis maps
to its state integer through describe_model: bit i of that integer is site
i (1 = up), so the Neel state is the integer sum_i 2^(2i). The engine
evolves the state under the registered model to every requested time
(answer "states", time-major: states[t][v]); the staggered magnetisation

    m_s(t) = (1/L) sum_i (-1)^i <S^z_i>(t)

is measured by measure_model on a second model of the same basis. Prints a
table of m_s against time and, with matplotlib, writes quench.png.

    python3 examples/quench.py [libtalvo.so] [L = 14] [Delta = 1] [t_max = 10]
"""

import sys

import numpy as np

from talvo_client import Talvo, from_cvec, library_path, pyplot, term


def xxz_terms(sites, anisotropy):
    bonds = [(i, i + 1) for i in range(sites - 1)]
    return [term(["raising", "lowering"], [(0.5, b) for b in bonds]),
            term(["lowering", "raising"], [(0.5, b) for b in bonds]),
            term(["z", "z"], [(anisotropy, b) for b in bonds])]


def neel_quench(talvo, sites, anisotropy, times):
    """The staggered magnetisation at each time, and the sector dimension."""
    basis = {"kind": "spin", "sites": sites, "up": sites // 2}
    chain = talvo.model(basis, xxz_terms(sites, anisotropy))
    staggered = talvo.model(basis, [term(["z"], [((-1) ** i / sites, [i]) for i in range(sites)])])
    try:
        states = talvo.command({"operation": "describe_model", "handle": chain})["states"]
        neel = sum(1 << (2 * i) for i in range((sites + 1) // 2))
        start = np.zeros(len(states))
        start[states.index(str(neel))] = 1.0
        trajectory = talvo.command({
            "operation": "evolve_model", "handle": chain, "vectors": [[[x, 0.0] for x in start]],
            "evolution": {"times": list(times)}})
        samples = [{"kind": "pure", "values": at_time[0]} for at_time in trajectory["states"]]
        measured = talvo.command({"operation": "measure_model", "handle": staggered,
                                  "measurement": "expectation", "samples": samples})
        return from_cvec(measured["values"]).real, len(states)
    finally:
        talvo.release(chain)
        talvo.release(staggered)


def main():
    sites = int(sys.argv[2]) if len(sys.argv) > 2 else 14
    anisotropy = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    t_max = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    times = np.linspace(0.0, t_max, 41)
    talvo = Talvo(library_path(sys.argv))
    magnetisation, dimension = neel_quench(talvo, sites, anisotropy, times)
    print(f"Neel state under the open XXZ chain, L = {sites}, Delta = {anisotropy:g}, sector dimension {dimension}")
    print(f"{'t':>7} {'m_s(t)':>12}")
    for t, m in list(zip(times, magnetisation))[::2]:
        print(f"{t:7.2f} {m:12.6f}")
    plt = pyplot()
    if plt is not None:
        figure, axes = plt.subplots(figsize=(6, 3.5))
        axes.plot(times, magnetisation, marker=".")
        axes.axhline(0.0, color="grey", linewidth=0.5)
        axes.set_xlabel("time t (1/J)")
        axes.set_ylabel("staggered magnetisation m_s")
        axes.set_title(f"Neel quench, XXZ chain L = {sites}, Delta = {anisotropy:g}")
        figure.tight_layout()
        figure.savefig("quench.png", dpi=120)
        print("wrote quench.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())

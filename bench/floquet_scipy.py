#!/usr/bin/python3
"""Reference timing for BM_FloquetAnalyze: the periodic spin-1/2 Heisenberg
ring over the full basis of L spins (2^L states) for 0.5, then S^z on site 0
for 0.5. Timed: both step exponentials from eigh, their product, the complex
Schur form of U, the residuals and the effective Hamiltonian, all dense.
Usage: floquet_scipy.py L [repeats]"""
import sys, time
import numpy as np
import scipy.linalg as la


def heisenberg_full(L):
    n = 1 << L
    states = np.arange(n)
    h = np.zeros((n, n))
    for i in range(L):
        j = (i + 1) % L
        bi = (states >> i) & 1
        bj = (states >> j) & 1
        h[states, states] += np.where(bi == bj, 0.25, -0.25)
        flip = states[bi != bj]
        h[flip ^ (1 << i) ^ (1 << j), flip] += 0.5
    return h


def analyze(h1, h2, tau):
    u = np.eye(h1.shape[0], dtype=complex)
    for h in (h1, h2):
        w, v = np.linalg.eigh(h)
        u = (v * np.exp(-1j * tau * w)) @ v.conj().T @ u
    t, z = la.schur(u, output="complex")
    lam = np.diag(t)
    residuals = np.linalg.norm(u @ z - z * lam, axis=0)
    eps = -np.angle(lam)
    order = np.argsort(eps, kind="stable")
    z = z[:, order]
    return (z * eps[order]) @ z.conj().T, residuals


def main():
    L = int(sys.argv[1])
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    h1 = heisenberg_full(L)
    h2 = np.diag(np.where(np.arange(1 << L) & 1, 0.5, -0.5))
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        analyze(h1, h2, 0.5)
        times.append(time.perf_counter() - start)
    print(f"scipy Floquet analysis L={L} n={1 << L}: median {np.median(times) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()

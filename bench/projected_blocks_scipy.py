#!/usr/bin/python3
"""Reference timing for BM_ProjectedBlockMaterialize: the periodic spin-1/2
Heisenberg ring at half filling, split into its L momentum sectors (basis
vectors on orbit representatives, B_k = P_k^H H P_k), then lifted back as
sum_k P_k @ B_k @ P_k^H in scipy.sparse (csr). Only the sum is timed.
Usage: projected_blocks_scipy.py L [repeats]"""
import sys, time
import numpy as np
import scipy.sparse as sp


def states_at_half_filling(L):
    allst = np.arange(1 << L, dtype=np.int64)
    bits = np.zeros(allst.size, dtype=np.int64)
    for i in range(L):
        bits += (allst >> i) & 1
    return allst[bits == L // 2]


def heisenberg(states, L):
    n = states.size
    idx = np.arange(n)
    diag = np.zeros(n)
    rows, cols, vals = [], [], []
    for i in range(L):
        j = (i + 1) % L
        bi = (states >> i) & 1
        bj = (states >> j) & 1
        same = bi == bj
        diag += np.where(same, 0.25, -0.25)
        flip = states[~same] ^ ((1 << i) | (1 << j))
        rows.append(np.searchsorted(states, flip)); cols.append(idx[~same]); vals.append(np.full(flip.size, 0.5))
    rows.append(idx); cols.append(idx); vals.append(diag)
    return sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))


def momentum_projectors(states, L):
    """P_k with one column per orbit compatible with k: entries
    exp(-2 pi i k m / L) / sqrt(L * period^2 / L) on the orbit's states."""
    n = states.size
    mask = (1 << L) - 1
    shifts = [states]
    s = states
    for _ in range(1, L):
        s = ((s << 1) | (s >> (L - 1))) & mask
        shifts.append(s)
    shifts = np.stack(shifts)  # shifts[m] = T^m states
    rep = shifts.min(axis=0)
    period = np.full(n, L)
    for m in range(L - 1, 0, -1):
        period = np.where(shifts[m] == states, m, period)
    reps, orbit = np.unique(rep, return_inverse=True)
    # distance m from the representative: T^m rep = state
    pos = np.searchsorted(states, reps)[orbit]
    dist = np.zeros(n, dtype=np.int64)
    for m in range(L - 1, -1, -1):
        dist = np.where(shifts[m][pos] == states, m, dist)
    projectors = []
    for k in range(L):
        ok = (k * period) % L == 0
        cols_of_orbit = -np.ones(reps.size, dtype=np.int64)
        keep = np.unique(orbit[ok])
        cols_of_orbit[keep] = np.arange(keep.size)
        r = np.nonzero(ok)[0]
        c = cols_of_orbit[orbit[r]]
        v = np.exp(-2j * np.pi * k * dist[r] / L) / np.sqrt(period[r])
        projectors.append(sp.csr_matrix((v, (r, c)), shape=(n, keep.size)))
    return projectors


if __name__ == "__main__":
    L = int(sys.argv[1]) if len(sys.argv) > 1 else 18
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    states = states_at_half_filling(L)
    H = heisenberg(states, L)
    ps = momentum_projectors(states, L)
    blocks = [(p.conj().T @ H @ p).tocsr() for p in ps]
    times, cpu = [], []
    for _ in range(repeats):
        t0 = time.perf_counter()
        c0 = time.process_time()
        total = None
        for p, b in zip(ps, blocks):
            term = p @ b @ p.conj().T
            total = term if total is None else total + term
        total = total.tocsr()
        times.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    err = abs(total - H).max()
    print(f"L={L} dim={H.shape[0]} sectors={len(ps)} sum_nnz={total.nnz} direct_nnz={H.nnz} "
          f"max_err={err:.2e} sum_s_median={sorted(times)[len(times) // 2]:.3f} "
          f"cpu_s_median={sorted(cpu)[len(cpu) // 2]:.3f}", flush=True)

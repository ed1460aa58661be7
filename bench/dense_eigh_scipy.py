#!/usr/bin/python3
"""Peer of BM_EighModelHeisenberg: NumPy's dense eigh (with eigenvectors) and eigvalsh of the Heisenberg ring
at Sz = 0, the matrix built by the shared SciPy peer (heisenberg_scipy.py, whose path is the first argument).
Prints one line per size: L=.. dim=.. eigh_s=.. eigvalsh_s=..
Usage: dense_eigh_scipy.py PEER L [L ...]   (run with OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 for one thread)"""
import importlib.util, sys, time
import numpy as np

spec = importlib.util.spec_from_file_location("peer", sys.argv[1])
peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(peer)
for L in [int(a) for a in sys.argv[2:]] or [12, 14]:
    h = peer.build(L).toarray()
    t0 = time.perf_counter(); w, v = np.linalg.eigh(h); t1 = time.perf_counter()
    np.linalg.eigvalsh(h); t2 = time.perf_counter()
    print(f"L={L} dim={h.shape[0]} E0={w[0]:.12f} eigh_s={t1-t0:.3f} eigvalsh_s={t2-t1:.3f}", flush=True)

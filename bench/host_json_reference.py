#!/usr/bin/env python3
"""Times the host side of the JSON answers: json.loads and json.dumps of a
request holding one start vector of N complex entries (default: the L = 24
Heisenberg ring at zero magnetisation), for comparison with
BM_ReadSolveRequest and BM_WriteEigensystem run on the same machine."""
import json
import random
import sys
import time

n = int(sys.argv[1]) if len(sys.argv) > 1 else 2704156
rng = random.Random(7)
scale = 1.0 / n**0.5
vector = [[rng.gauss(0.0, scale), rng.gauss(0.0, scale)] for _ in range(n)]
request = {"basis": {"kind": "spin", "sites": 24, "up": 12}, "terms": [], "format": "csr",
           "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "initial_vector": vector}}
start = time.perf_counter()
text = json.dumps(request, separators=(",", ":"))
dumped = time.perf_counter() - start
start = time.perf_counter()
json.loads(text)
loaded = time.perf_counter() - start
mb = len(text) / 1e6
print(f"text {mb:.1f} MB: json.dumps {dumped:.2f} s ({mb / dumped:.0f} MB/s), "
      f"json.loads {loaded:.2f} s ({mb / loaded:.0f} MB/s)")

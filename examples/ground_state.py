"""Ground state of the periodic Heisenberg ring of 12 spins one-half.

Asks the engine, through its C interface, for the lowest eigenvalue of
H = sum_i S_i . S_{i+1} in the sector of 6 up spins and prints the sector's
dimension and the ground-state energy. Run it with the path of the built
library (default: build/libtalvo.so):

    python3 examples/ground_state.py [path/to/libtalvo.so]
"""

import ctypes
import json
import os
import sys

SITES = 12


def heisenberg_ring_request(sites):
    bonds = [[i, (i + 1) % sites] for i in range(sites)]

    def term(local, coefficient):
        return {"product": {"local": local},
                "couplings": [{"coefficient": [coefficient, 0.0], "sites": bond} for bond in bonds]}

    return {
        "basis": {"kind": "spin", "sites": sites, "up": sites // 2},
        "terms": [term(["z", "z"], 1.0), term(["raising", "lowering"], 0.5), term(["lowering", "raising"], 0.5)],
        "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}},
    }


def run_json(library, request):
    """Sends one request to talvo_run_json and answers its parsed answer."""
    answer = library.talvo_run_json(json.dumps(request).encode("utf-8"))
    try:
        return json.loads(ctypes.string_at(answer).decode("utf-8"))
    finally:
        library.talvo_string_free(answer)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "libtalvo.so")
    library = ctypes.CDLL(path)
    library.talvo_run_json.argtypes = [ctypes.c_char_p]
    library.talvo_run_json.restype = ctypes.c_void_p
    library.talvo_string_free.argtypes = [ctypes.c_void_p]
    library.talvo_string_free.restype = None

    answer = run_json(library, heisenberg_ring_request(SITES))
    if answer["status"] != "ok":
        print("the engine refused the request:", answer["error"], file=sys.stderr)
        return 1
    result = answer["result"]
    print(f"Heisenberg ring of {SITES} spins, Sz = 0 sector")
    print(f"dimension: {result['dimension']}")
    print(f"ground-state energy: {result['eigenvalues'][0]:.12f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

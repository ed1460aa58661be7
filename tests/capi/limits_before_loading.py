"""An address-space limit set before the library is loaded, as a job
scheduler sets it, with calls from several host threads at once under it:
loading succeeds, every call answers or is refused naming the bytes that
did not fit (never the bare containment texts), and the process ends by
itself with its answers printed (no hang at loading, in a call or at exit,
no abort)."""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import HANG_SECONDS, PYTHON, failure  # noqa: E402

# The limit, set before the library is loaded.
PREAMBLE = r"""
import json, resource, sys, threading

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (int(sys.argv[3]) << 20), resource.RLIM_INFINITY))
sys.path.insert(0, sys.argv[2])
from talvo_host import Talvo
talvo = Talvo(sys.argv[1])
"""

CHILD = PREAMBLE + r"""
def ring(sites):
    terms = []
    for local, c in ((["z", "z"], 1.0), (["raising", "lowering"], 0.5), (["lowering", "raising"], 0.5)):
        terms.append({"product": {"local": local},
                      "couplings": [{"coefficient": [c, 0.0], "sites": [i, (i + 1) % sites]}
                                    for i in range(sites)]})
    return terms

smallest = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}
requests = [
    {"operation": "describe_basis", "basis": {"kind": "spin", "sites": 12, "up": 6}},
    {"operation": "eigh", "basis": {"kind": "spin", "sites": 10, "up": 5}, "terms": ring(10)},
    {"operation": "eigsh", "basis": {"kind": "spin", "sites": 16, "up": 8}, "terms": ring(16),
     "solver": smallest},
    {"operation": "materialize", "basis": {"kind": "spin", "sites": 10, "up": 5}, "terms": ring(10),
     "format": "csr"},
]
answers = [[] for _ in requests]
lock = threading.Lock()

def work():
    for _ in range(3):
        for k, request in enumerate(requests):
            answer = talvo.command(request)
            text = answer["error"] if answer["status"] == "error" else "ok"
            with lock:
                answers[k].append(text)

# The host's own threads take small stacks, as a host under a limit would.
threading.stack_size(1 << 20)
threads = [threading.Thread(target=work) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(answers))
"""


# A solve whose Krylov run does not fit names a krylov_dimension that
# does: followed in the same process, it answers.
ADVICE_CHILD = PREAMBLE + r"""
import re
sites = 18
terms = [{"product": {"local": local}, "couplings": [{"coefficient": [c, 0.0], "sites": [i, (i + 1) % sites]}
                                                    for i in range(sites)]}
         for local, c in ((["z", "z"], 1.0), (["raising", "lowering"], 0.5), (["lowering", "raising"], 0.5))]
model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": 9},
                       "terms": terms})
texts = []
dimension = 40
for _ in range(4):
    answer = talvo.command({"operation": "eigsh_model", "handle": model["result"]["handle"], "format": "matrix_free",
                            "solver": {"eigenpairs": 2, "target": {"kind": "smallest_algebraic"},
                                       "krylov_dimension": dimension}})
    texts.append(answer["error"] if answer["status"] == "error" else "ok")
    advised = re.search(r"a krylov_dimension of (\d+) \(now \d+\) fits", texts[-1])
    if advised is None:
        break
    dimension = int(advised.group(1))
print(json.dumps(texts))
"""


# Eigenvectors as each solver answers them: Ritz vectors of a Lanczos run
# (whose tridiagonal solver works without the dense library's workspace
# under a limit set before loading), a Krylov ground state and the lowest
# levels of a chain without degenerate levels.
PHASE_CHILD = PREAMBLE + r"""
import random
def chain(sites, ring):
    bonds = range(sites if ring else sites - 1)
    terms = [{"product": {"local": local}, "couplings": [{"coefficient": [c * (1.0 + 0.1 * i * (not ring)), 0.0],
                                                          "sites": [i, (i + 1) % sites]} for i in bonds]}
             for local, c in ((["z", "z"], 1.0), (["raising", "lowering"], 0.5), (["lowering", "raising"], 0.5))]
    if not ring:
        terms.append({"product": {"local": ["z"]}, "couplings": [{"coefficient": [0.3 * i - 0.1, 0.0], "sites": [i]}
                                                                 for i in range(sites)]})
    return terms

def ok(answer):
    assert answer["status"] == "ok", answer
    return answer["result"]

model = ok(talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 16, "up": 8},
                          "terms": chain(16, True)}))["handle"]
random.seed(5)
initial = [[random.uniform(-1, 1), random.uniform(-1, 1)] for _ in range(12870)]
ritz = ok(talvo.command({"operation": "lanczos_operator", "expression": {"kind": "model", "handle": model},
                         "initial": initial, "krylov_dimension": 60}))
ground = ok(talvo.command({"operation": "eigsh_model", "handle": model, "format": "csr",
                           "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"},
                                      "eigenvectors": True}}))
lowest = ok(talvo.command({"operation": "eigsh", "basis": {"kind": "spin", "sites": 12, "up": 6},
                           "terms": chain(12, False), "solver": {"eigenpairs": 3, "eigenvectors": True,
                                                                 "target": {"kind": "smallest_algebraic"}}}))
print(json.dumps({"ritz": ritz["eigenvectors"], "ground": ground["eigenvectors"], "lowest": lowest["eigenvectors"]}))
"""

# A dense solve needs the dense library's workspace, which a limit that
# leaves too little room at load never maps: the refusal names the limit
# to set before loading, which a job script can set as it is (ulimit -v),
# and a process started under it answers.
DENSE_CHILD = r"""
import json, resource, sys
def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
# "+M": M MiB over the size before loading; "=L": a limit of L bytes.
setting = sys.argv[3]
limit = vm_size() + (int(setting[1:]) << 20) if setting[0] == "+" else int(setting[1:])
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
sys.path.insert(0, sys.argv[2])
from talvo_host import Talvo
talvo = Talvo(sys.argv[1])
terms = [{"product": {"local": ["z", "z"]}, "couplings": [{"coefficient": [1.0, 0.0], "sites": [i, i + 1]}
                                                          for i in range(7)]},
         {"product": {"local": ["x"]}, "couplings": [{"coefficient": [0.7, 0.0], "sites": [i]} for i in range(8)]}]
answer = talvo.command({"operation": "eigh", "basis": {"kind": "spin", "sites": 8}, "terms": terms})
print(json.dumps(answer))
"""


def vectors_of(answer):
    """Each eigenvector of an answer as a list of complex numbers."""
    return [[complex(*x) if isinstance(x, list) else complex(x) for x in v] for v in answer]


def run(path, margin_mib, child=CHILD):
    # Each host thread's malloc arena would reserve 64 MiB of address space:
    # a host under a limit caps them, as the README says.
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    out = subprocess.run([*PYTHON, "-c", child, path, os.path.dirname(os.path.abspath(__file__)),
                          str(margin_mib)], capture_output=True, text=True, timeout=HANG_SECONDS * 3, env=env)
    assert out.returncode == 0, failure(out, f"margin {margin_mib} MiB")
    return json.loads(out.stdout)


def main(path):
    # With room for the work, every call answers, from every thread.
    roomy = run(path, 1024)
    for texts in roomy:
        assert texts == ["ok"] * 12, texts
    # With little room, some are refused: each refusal names bytes.
    for margin in (160, 96):
        for texts in run(path, margin):
            assert len(texts) == 12, (margin, texts)
            for text in texts:
                assert text == "ok" or " bytes" in text, (margin, text)
                assert "panicked" not in text and not text.endswith("the request is too large to hold"), \
                    (margin, text)
    # Advice to fit a Krylov run counts what the run maps: followed, it
    # answers.
    for margin in (90, 100, 120):
        texts = run(path, margin, ADVICE_CHILD)
        if any("krylov_dimension of" in text for text in texts):
            assert texts[-1] == "ok", (margin, texts)
    # Every eigenvector comes back with one phase (its largest component
    # real and positive) whichever route the solver took: answers from a
    # process limited before loading and from one with room for the dense
    # library's workspace agree entry by entry.
    # The limit a refusal for the dense library's workspace names, set
    # before loading, lets the dense solve answer.
    refused = run(path, "+120", DENSE_CHILD)
    named = re.search(r"set the address-space limit to at least (\d+) bytes \(ulimit -v (\d+)\) before the engine is "
                      r"loaded", refused.get("error", ""))
    assert refused["status"] == "error" and named, refused
    assert int(named.group(2)) * 1024 >= int(named.group(1)), named.group(0)
    followed = run(path, "=%d" % (int(named.group(2)) * 1024), DENSE_CHILD)
    assert followed["status"] == "ok", (named.group(0), followed)
    limited, roomy = run(path, 120, PHASE_CHILD), run(path, 4096, PHASE_CHILD)
    for kind in ("ritz", "ground", "lowest"):
        a, b = vectors_of(limited[kind]), vectors_of(roomy[kind])
        assert len(a) == len(b) > 0, kind
        for k, (u, v) in enumerate(zip(a, b)):
            largest = max(range(len(u)), key=lambda i: (abs(u[i]), -i))
            assert u[largest].real > 0 and u[largest].imag == 0, (kind, k, u[largest])
            assert max(abs(x - y) for x, y in zip(u, v)) < 1e-8, (kind, k)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

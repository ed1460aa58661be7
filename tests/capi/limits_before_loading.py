"""An address-space limit set before the library is loaded, as a job
scheduler sets it, with calls from several host threads at once under it:
loading succeeds, every call answers or is refused naming the bytes that
did not fit (never the bare containment texts), and the process ends by
itself with its answers printed (no hang at loading, in a call or at exit,
no abort)."""

import json
import os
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
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

"""Worker threads asked for beyond the CPUs: a batched exponential action
with "threads" far above the CPUs the process may use runs on those CPUs
only (results do not depend on the count), so that under an address-space
limit that a thread (and stack) per vector would exceed it still answers,
the same as with one thread."""

import json
import os
import subprocess
import sys

CHILD = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import Talvo
talvo = Talvo(sys.argv[1])
sigma_x = {"shape": [2, 2], "entries": [{"row": 0, "column": 1, "value": [1, 0]},
                                        {"row": 1, "column": 0, "value": [1, 0]}]}
handle = talvo.command({"operation": "create_operator_model", "static_operator": sigma_x})["result"]["handle"]
plan = talvo.command({"operation": "create_expm_action", "handle": handle, "coefficient": [0, -1]})
plan = plan["result"]["handle"]
vectors = [[[1, 0], [k / 256, 0]] for k in range(256)]
one = talvo.command({"operation": "apply_expm_action", "expm_handle": plan, "vectors": vectors, "threads": 1})
# Room for the CPUs' workers (a stack of up to 8 MiB each) and 256 MiB more,
# not for a thread per vector.
cpus = len(__import__("os").sched_getaffinity(0))
held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (held + (256 << 20) + cpus * (16 << 20), resource.RLIM_INFINITY))
many = talvo.command({"operation": "apply_expm_action", "expm_handle": plan, "vectors": vectors,
                      "threads": 1000000000})
print(json.dumps([one, many, cpus]))
"""


def main(path):
    out = subprocess.run([sys.executable, "-c", CHILD, path, os.path.dirname(os.path.abspath(__file__))],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    one, many, cpus = json.loads(out.stdout)
    assert one["status"] == "ok", one
    # 256 threads would reserve 2 GiB of stacks: meaningful only where the
    # CPUs' workers need far less.
    if cpus <= 64:
        assert many == one, many


if __name__ == "__main__":
    main(sys.argv[1])

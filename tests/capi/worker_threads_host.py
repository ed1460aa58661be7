"""Worker threads asked for beyond the CPUs: a batched exponential action
with "threads" far above the CPUs the process may use runs on those CPUs
only (results do not depend on the count), so that under an address-space
limit that a thread (and stack) per vector would exceed it still answers,
the same as with one thread. The limit is measured in the run: twice what
the same action took, without a limit, with a thread per CPU."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import measured_then_limited  # noqa: E402

CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import LimitedCalls, Talvo
talvo = Talvo(sys.argv[1])
calls = LimitedCalls(sys.argv[3])
sigma_x = {"shape": [2, 2], "entries": [{"row": 0, "column": 1, "value": [1, 0]},
                                        {"row": 1, "column": 0, "value": [1, 0]}]}
handle = talvo.command({"operation": "create_operator_model", "static_operator": sigma_x})["result"]["handle"]
plan = talvo.command({"operation": "create_expm_action", "handle": handle, "coefficient": [0, -1]})
plan = plan["result"]["handle"]
vectors = [[[1, 0], [k / 256, 0]] for k in range(256)]
one = talvo.command({"operation": "apply_expm_action", "expm_handle": plan, "vectors": vectors, "threads": 1})
cpus = len(os.sched_getaffinity(0))
# Measured with a thread per CPU; limited, asked for a billion.
threads = cpus if calls.measured is None else 1000000000
request = json.dumps({"operation": "apply_expm_action", "expm_handle": plan, "vectors": vectors,
                      "threads": threads}).encode()
many = calls.step("many", lambda: talvo.command(request))
print(json.dumps([one, many, cpus, calls.measured and calls.headroom("many")]), flush=True)
calls.finish()
"""

# The stack that a thread per vector would reserve at the least (8 MiB
# each, glibc's default under the usual stack limit).
THREAD_PER_VECTOR = 256 * (8 << 20)


def main(path):
    one, many, cpus, headroom = json.loads(measured_then_limited(CHILD, path)[0])
    assert one["status"] == "ok", one
    assert many == one, many
    # Meaningful only where the CPUs' workers need far less than a thread
    # per vector: report the room given beside the answer when it is not.
    if headroom >= THREAD_PER_VECTOR:
        print("room given %d bytes for %d CPUs: not below a thread per vector" % (headroom, cpus))


if __name__ == "__main__":
    main(sys.argv[1])

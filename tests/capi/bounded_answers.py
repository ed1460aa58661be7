"""Answers stay bounded whatever the request holds: a megabyte-long unknown
variant of each tagged record and a drive name list of a thousand long
names give short error texts, and an answer whose text cannot be held is
refused before the work that would fill it (the peak resident size shows
it: nothing of the size of the answer was held)."""

import json
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_host import Host, coefficients  # noqa: E402
from talvo_host import PYTHON, failure  # noqa: E402

MEGABYTE = 1 << 20


def check_unknown_variants(host):
    long_name = "v" * (MEGABYTE - 3) + "\u00e9"  # the cut falls on whole characters
    spin = {"kind": "spin", "sites": 2}
    z = [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [1.0, 0.0], "sites": [0]}]}]
    requests = [
        {"operation": long_name},
        {"operation": "describe_basis", "basis": {"kind": long_name, "sites": 2}},
        {"operation": "eigsh", "basis": spin, "terms": z,
         "solver": {"eigenpairs": 1, "target": {"kind": long_name}}},
        {"operation": "evaluate_operator_expression", "expression": {"kind": long_name}},
    ]
    for request in requests:
        error = host.talvo.command(request)["error"]
        assert len(error.encode()) < 2000, (len(error), error[:200])
        assert "... (1048575 bytes in all)" in error and "unknown variant `vvv" in error, error[:400]


def check_name_lists(host):
    drive, _ = coefficients(lambda t: [1.0, 1.0])
    names = [("%04d" % k) * 250 for k in range(1000)]
    error = host.evolve(host.model(["J", "h"]), names, drive)["error"]
    assert len(error.encode()) < 4000, len(error)
    assert error.startswith('invalid options: drive component order mismatch: expected ["J", "h"], received ["0000'), \
        error[:200]
    assert error.endswith("... (1000 bytes in all), ... (1000 in all)]"), error[-200:]
    assert error.count("bytes in all") == 8, error


def check_large_answers(path):
    # In a child whose address space may grow by 2 GiB: 2^27 times (1 GiB of
    # doubles) fit, their text (about 3.4 GiB, held twice) does not. Refused
    # before any of it is held: the call raises the child's peak resident
    # size by far less than the 1 GiB of times. A small grid still answers.
    child = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import Talvo, peak_growth
talvo = Talvo(sys.argv[1])
held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (held + (2 << 30), resource.RLIM_INFINITY))
print(json.dumps(peak_growth(lambda: talvo.command({"operation": "floquet_time_grid", "period": 1.0,
                                                     "constant_cycles": 1 << 17, "points_per_cycle": 1 << 10}))))
small = talvo.command({"operation": "floquet_time_grid", "period": 1.0, "constant_cycles": 2,
                       "points_per_cycle": 4})
print(json.dumps(small))
"""
    out = subprocess.run([*PYTHON, "-c", child, path, os.path.dirname(os.path.abspath(__file__))],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, failure(out)
    lines = out.stdout.splitlines()
    answer, grown_kib = json.loads(lines[0])
    assert answer == {"status": "error", "error": "invalid options: Floquet time-vector overflow: 131072 cycles x "
                                                  "1024 points_per_cycle + 1 = 134217729 points, too many to hold"}, answer
    assert grown_kib < 64 << 10, grown_kib
    small = json.loads(lines[1])
    assert small["status"] == "ok" and small["result"]["times"] == [k / 4 for k in range(9)], small


def main(path):
    host = Host(path)
    check_unknown_variants(host)
    check_name_lists(host)
    check_large_answers(path)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

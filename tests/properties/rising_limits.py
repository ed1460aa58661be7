"""The room a call has never falls as the address-space limit rises: a
request answered under a limit set before the process starts is answered
under every higher one, and identical calls in one process get the same
verdict.

Each child gets its limit before Python starts (as `ulimit -v` gives it),
pinned to one CPU or free on every CPU, so the engine chooses its workers
and maps the dense library's workspace from the room it finds at load.
The limits step from just above what the process maps before the library
loads through the steps where the workspace and the first workers are
mapped. Every child makes three identical calls: they agree, what they
answer agrees with the unlimited run, and once a case has answered at a
limit it answers at every higher one. The room a child's calls meet (its
limit less what it has mapped before them) does not fall either, but for
the pages the C library and the allocator round to.
"""

import ctypes
import json
import os
import resource
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

here = os.path.dirname(os.path.abspath(__file__))
repository = os.path.normpath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(repository, "tests"))
from child_process import PYTHON, ending  # noqa: E402

MIB = 1 << 20
# Margins above the address space the host maps before loading the
# library: across the workspace's step (room 256 MiB at load) and the first
# worker's (256 MiB + 4 x 72 MiB).
MARGINS_MIB = (96, 176, 256, 336, 576)
REPEATS = 3
# Rounding of the process's own mappings that a rising limit may still cost
# the room (the allocator's pages, a thread-local block).
ROOM_SLACK = 2 * MIB
HANG_GUARD = 180
PARALLEL_CHILDREN = max(1, min(4, len(os.sched_getaffinity(0)) // 2))


def ising(sites):
    return [{"product": {"local": ["z", "z"]},
             "couplings": [{"coefficient": [-1.0, 0.0], "sites": [i, i + 1]} for i in range(sites - 1)]},
            {"product": {"local": ["x"]},
             "couplings": [{"coefficient": [-1.0, 0.0], "sites": [i]} for i in range(sites)]}]


def heisenberg(sites):
    return [{"product": {"local": [a, a]},
             "couplings": [{"coefficient": [1.0, 0.0], "sites": [i, (i + 1) % sites]} for i in range(sites)]}
            for a in ("x", "y", "z")]


def case_evolve(command):
    """A basis state of the open transverse-field Ising chain in Pauli
    matrices at 21 times (the answer's text is tens of megabytes)."""
    model = command({"operation": "create_model", "terms": ising(14),
                     "basis": {"kind": "spin", "sites": 14, "normalization": "pauli"}})
    state = [[0.0, 0.0]] * model["dimension"]
    state[0] = [1.0, 0.0]
    request = {"operation": "evolve_model", "handle": model["handle"], "vectors": [state],
               "evolution": {"times": [0.5 * k for k in range(21)]}}
    return request, lambda result: [x for entry in result["states"][-1][0][:8] for x in entry]


def case_eigsh(command):
    """The ground state of the Heisenberg ring's Sz = 0 sector with a wide
    Krylov space, from a host that loaded NumPy first."""
    model = command({"operation": "create_model", "terms": heisenberg(18),
                     "basis": {"kind": "spin", "sites": 18, "up": 9}})
    request = {"operation": "eigsh_model", "handle": model["handle"],
               "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "krylov_dimension": 120}}
    return request, lambda result: result["eigenvalues"]


# (name, setup, whether the host loads NumPy before the library)
CASES = [("evolve_model", case_evolve, False), ("eigsh_model", case_eigsh, True)]


def mapped_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()


def prepare_host(numpy_host):
    """What the host does before it loads the library."""
    if numpy_host:
        import numpy as np
        np.dot(np.ones((64, 64)), np.ones((64, 64)))


def child(library, index):
    _, setup, numpy_host = CASES[index]
    prepare_host(numpy_host)
    limit = resource.getrlimit(resource.RLIMIT_AS)
    try:
        lib = ctypes.CDLL(library)
    except OSError:
        print(json.dumps({"verdicts": ["not loaded"] * REPEATS, "room": 0}), flush=True)
        return
    lib.talvo_command_json.argtypes = [ctypes.c_char_p]
    lib.talvo_command_json.restype = ctypes.c_void_p
    lib.talvo_string_free.argtypes = [ctypes.c_void_p]

    def call(text):
        # The answer is read and parsed unlimited; the call meets the limit.
        resource.setrlimit(resource.RLIMIT_AS, limit)
        pointer = lib.talvo_command_json(text)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        try:
            return json.loads(ctypes.string_at(pointer).decode())
        finally:
            lib.talvo_string_free(pointer)

    def command(request):
        answer = call(json.dumps(request).encode())
        if answer["status"] != "ok":
            raise RuntimeError(answer)
        return answer["result"]

    try:
        request, values = setup(command)
    except RuntimeError as refusal:
        print(json.dumps({"verdicts": [f"setup refused: {refusal}"] * REPEATS, "room": 0}), flush=True)
        return
    text = json.dumps(request).encode()
    del request
    room = limit[0] - mapped_bytes() if limit[0] != resource.RLIM_INFINITY else 0
    verdicts = []
    for _ in range(REPEATS):
        answer = call(text)
        if answer["status"] == "ok":
            verdicts.append(values(answer["result"]))
        else:
            error = answer["error"]
            verdicts.append("refused: " + (error if isinstance(error, str) else json.dumps(error)))
        # The host lets go of the answer before it calls again.
        del answer
    print(json.dumps({"verdicts": verdicts, "room": room}), flush=True)


def base_child(index):
    prepare_host(CASES[index][2])
    print(json.dumps({"mapped": mapped_bytes()}), flush=True)


def run_child(args, limit, cpus, environment, first_cpu=0):
    """(the child's record or None, what went wrong or None); `cpus` CPUs
    from the `first_cpu`-th usable one on (0: every CPU)."""
    def restrict():
        if cpus > 0:
            every = sorted(os.sched_getaffinity(0))
            os.sched_setaffinity(0, [every[(first_cpu + k) % len(every)] for k in range(cpus)])
        if limit is not None:
            # The soft limit alone, so that the child can lift it to read
            # an answer; the engine sees the soft one.
            resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen([*PYTHON, os.path.abspath(__file__), *args], stdout=out, stderr=err,
                                   preexec_fn=restrict, env=environment)
        try:
            process.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return None, f"still running after {HANG_GUARD} s"
        out.seek(0)
        err.seek(0)
        lines = [line for line in out.read().decode().splitlines() if line.startswith("{")]
        errors = err.read().decode()[-600:]
        if not lines or process.returncode != 0:
            return None, f"the child {ending(process.returncode)}: {errors}"
        return json.loads(lines[-1]), None


def close(a, b):
    """Whether two verdicts agree: both refusals (whose texts may count
    different bytes), or answers equal to rounding."""
    if isinstance(a, str) or isinstance(b, str):
        return isinstance(a, str) and isinstance(b, str)
    return len(a) == len(b) and all(abs(x - y) <= 1e-9 * max(1.0, abs(y)) for x, y in zip(a, b))


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repository, "build", "libtalvo.so")
    if len(sys.argv) > 3 and sys.argv[2] == "--child":
        child(library, int(sys.argv[3]))
        return 0
    if len(sys.argv) > 3 and sys.argv[2] == "--base":
        base_child(int(sys.argv[3]))
        return 0
    only = os.environ.get("TALVO_PROPERTY_ONLY", "")
    # The environment as a host has it, but for a NumPy host's own
    # threads, which the suite pins.
    plain = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    pinned = dict(plain, OPENBLAS_NUM_THREADS="1")
    failures = []
    for index, (name, _, numpy_host) in enumerate(CASES):
        if only not in name:
            continue
        environment = pinned if numpy_host else plain
        reference, fault = run_child([library, "--child", str(index)], None, 0, environment)
        if fault or isinstance(reference["verdicts"][0], str):
            failures.append(f"{name} without a limit: {fault or reference}")
            continue
        expected = reference["verdicts"][0]
        for cpus in (1, 0):
            # What the host maps before the library is loaded.
            base, fault = run_child([library, "--base", str(index)], None, cpus, environment)
            if fault:
                failures.append(f"{name}: {fault}")
                continue
            # The children run a few at once, each on a CPU of its own when
            # pinned; their verdicts are judged in the order of the limits.
            with ThreadPoolExecutor(max_workers=PARALLEL_CHILDREN) as pool:
                records = list(pool.map(
                    lambda k: run_child([library, "--child", str(index)], base["mapped"] + MARGINS_MIB[k] * MIB,
                                        cpus, environment, first_cpu=k), range(len(MARGINS_MIB))))
            answered_at, last_room = None, None
            for margin, (record, fault) in zip(MARGINS_MIB, records):
                where = f"{name} at +{margin} MiB on {cpus or 'every'} CPU{'s' if cpus != 1 else ''}"
                if fault is None:
                    verdicts = record["verdicts"]
                    answered = not isinstance(verdicts[0], str)
                    if not all(close(v, verdicts[0]) for v in verdicts[1:]):
                        fault = f"identical calls disagree: {verdicts}"
                    elif answered and not close(verdicts[0], expected):
                        fault = f"answered {verdicts[0]}, unlimited {expected}"
                    elif not answered and answered_at is not None:
                        fault = f"refused after answering at +{answered_at} MiB: {verdicts[0]}"
                    elif last_room is not None and record["room"] + ROOM_SLACK < last_room:
                        fault = f"the calls meet {record['room']} bytes of room, less than {last_room} below"
                    if answered and answered_at is None:
                        answered_at = margin
                    last_room = record["room"]
                print(f"{'FAIL' if fault else 'ok  '} {where}: "
                      f"{'answered' if fault is None and answered else 'refused' if fault is None else 'fault'}"
                      f"{'' if fault is None else ': ' + fault[:300]}", flush=True)
                if fault:
                    failures.append(f"{where}: {fault}")
            if answered_at is None:
                failures.append(f"{name} on {cpus or 'every'} CPU(s): no limit answered")
    for failure in failures:
        print("FAILED", failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

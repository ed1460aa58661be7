"""The host's view of the engine: ctypes over the built libtalvo.so.

Every call takes the answer pointer, copies its bytes, gives it back to
talvo_string_free and checks that it is exactly one JSON object with
"status" first. Run as a script (library path as the argument) it checks
the boundary's fixed answers.
"""

import ctypes
import json
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from child_process import PYTHON, failure, hang_guard  # noqa: E402,F401  (the host scripts take them from here)

DRIVE = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t,
                         ctypes.c_double)
OPERATOR_32 = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char, ctypes.c_int32, ctypes.c_int32,
                               ctypes.POINTER(ctypes.c_uint32))
OPERATOR_64 = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char, ctypes.c_int32, ctypes.c_int32,
                               ctypes.POINTER(ctypes.c_uint64))

# A call still running after this long has hung; the only clock a host
# script keeps (the machine may be busy, so cost is judged by memory).
HANG_SECONDS = 120


def peak_growth(call):
    """Answers (call(), how far the call raised this process's peak resident
    size, in KiB); an alarm ends the process if the call hangs, after the
    fault handler printed where every thread was."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with hang_guard(HANG_SECONDS):
        answer = call()
    return answer, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before


def vm_bytes(key):
    """This process's figure `key` of /proc/self/status (VmSize, VmPeak), in
    bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def address_space_growth(call):
    """Answers (call(), growth): how far the call took this process's
    address space above its size before it (VmPeak after the call less
    VmSize before; a higher peak of earlier work only overstates it)."""
    before = vm_bytes("VmSize")
    answer = call()
    return answer, max(vm_bytes("VmPeak") - before, 0)


def under_address_limit(call, headroom):
    """Answers call() under RLIMIT_AS at this process's size now plus
    `headroom` bytes; the soft limit is lifted again after it."""
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes("VmSize") + int(headroom), resource.RLIM_INFINITY))
    try:
        return call()
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


# A limited call may grow by this many times what the same call grew by
# without a limit, in a run of the same child on the same machine (the
# CPUs, the BLAS kernel and the thread schedule decide that growth).
GROWTH_FACTOR = 2


def measured_then_limited(script, path, *args, env=None, timeout=HANG_SECONDS * 5):
    """Runs a child script (given as text) twice, with argv [path, this
    folder, growths, *args]: first with growths "null", where the child runs
    its limited calls without a limit and prints, as its last line, the
    JSON of what each grew by (address_space_growth); then with growths
    that JSON, where it runs each under_address_limit(call, growth *
    GROWTH_FACTOR) or its own bound. Answers the second run's output
    lines, less the growths."""
    here = os.path.dirname(os.path.abspath(__file__))
    runs = []
    growths = "null"
    for _ in range(2):
        out = subprocess.run([*PYTHON, "-c", script, path, here, growths, *args],
                             capture_output=True, text=True, timeout=timeout, env=env)
        assert out.returncode == 0, failure(out, "growths " + growths)
        lines = out.stdout.splitlines()
        runs.append(lines)
        if growths == "null":
            growths = lines[-1]
            assert isinstance(json.loads(growths), dict), out.stdout[-2000:]
    return runs[1]


class LimitedCalls:
    """The child's side of measured_then_limited, made from its growths
    argument. step(name, call) runs the call without a limit and records
    its growth (first run), or under its growth times GROWTH_FACTOR (second
    run); step(name, call, headroom) runs under that many bytes on the
    second run and answers None, running nothing, on the first. finish()
    prints the growths on the first run."""

    def __init__(self, growths):
        self.measured = json.loads(growths)
        self.growths = {}

    def step(self, name, call, headroom=None):
        if self.measured is None:
            if headroom is not None:
                return None
            answer, self.growths[name] = address_space_growth(call)
            return answer
        return under_address_limit(call, self.headroom(name) if headroom is None else headroom)

    def headroom(self, name):
        return self.measured[name] * GROWTH_FACTOR

    def finish(self):
        if self.measured is None:
            print(json.dumps(self.growths), flush=True)


class Talvo:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        answer = ctypes.c_void_p
        for name, args in [
            ("talvo_run_json", [ctypes.c_char_p]),
            ("talvo_command_json", [ctypes.c_char_p]),
            ("talvo_evolve_model_with_drive_json", [ctypes.c_char_p, DRIVE, ctypes.c_void_p]),
            ("talvo_register_user_basis_32_json",
             [ctypes.c_char_p, OPERATOR_32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]),
            ("talvo_register_user_basis_64_json",
             [ctypes.c_char_p, OPERATOR_64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]),
        ]:
            function = getattr(self.lib, name)
            function.argtypes = args
            function.restype = answer
        self.lib.talvo_string_free.argtypes = [ctypes.c_void_p]
        self.lib.talvo_string_free.restype = None

    def _take(self, pointer):
        assert pointer, "an export answered null"
        raw = ctypes.string_at(pointer)
        self.lib.talvo_string_free(pointer)
        text = raw.decode("utf-8")
        value = json.loads(text)
        assert isinstance(value, dict) and next(iter(value)) == "status", text
        return text, value

    def raw(self, name, *args):
        """Calls an export and answers (answer text, parsed answer)."""
        return self._take(getattr(self.lib, name)(*args))

    def command(self, request):
        if isinstance(request, dict):
            request = json.dumps(request)
        if isinstance(request, str):
            request = request.encode("utf-8")
        return self.raw("talvo_command_json", request)[1]

    def run(self, request):
        return self.raw("talvo_run_json", request if isinstance(request, bytes) else json.dumps(request).encode())[1]


def check_boundary(talvo):
    null_request = '{"status":"error","error":"request pointer is null"}'
    assert talvo.raw("talvo_run_json", None)[0] == null_request
    assert talvo.raw("talvo_command_json", None)[0] == null_request
    assert talvo.raw("talvo_evolve_model_with_drive_json", None, DRIVE(), None)[0] == null_request
    assert talvo.raw("talvo_register_user_basis_32_json", None, OPERATOR_32(), None, None, None, 2)[0] == null_request
    assert talvo.raw("talvo_evolve_model_with_drive_json", b"{}", DRIVE(), None)[1] == {
        "status": "error", "error": "drive callback is null"}
    assert talvo.raw("talvo_register_user_basis_64_json", b"{}", OPERATOR_64(), None, None, None, 0)[1] == {
        "status": "error", "error": "user operator callback is null"}
    talvo.lib.talvo_string_free(None)

    assert talvo.command("")["error"] == (
        "invalid options: invalid binding command: EOF while parsing a value at line 1 column 0")
    assert talvo.run({})["error"] == (
        "invalid options: invalid binding request: missing field `basis` at line 1 column 2")
    assert talvo.command(b'{"a\xff')["error"] == "request is not UTF-8: invalid utf-8 sequence of 1 bytes from index 3"

    # A handle with a quote and a line feed: quoted in the message, then
    # escaped by the envelope; the host reads back the quoted form.
    answer = talvo.command({"operation": "release_model", "handle": 'a"\nb'})
    assert answer["error"] == 'invalid options: model handle "a\\"\\nb" is not a positive integer', answer
    answer = talvo.command({"operation": "release_user_basis", "user_basis_handle": "user:5"})
    assert answer["error"] == 'invalid options: user-basis handle "user:5" is not registered', answer


if __name__ == "__main__":
    check_boundary(Talvo(sys.argv[1]))

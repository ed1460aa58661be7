"""The small ctypes client the Python examples share (not an example itself).

    from talvo_client import Talvo, cvec, from_cvec
    talvo = Talvo(library_path(sys.argv))
    result = talvo.command({"operation": "describe_basis", "basis": {...}})

`command` sends one command request to talvo_command_json and answers the
"result" object of the answer; an answer with "status": "error" raises
TalvoRefusal with the engine's message. Complex numbers travel as [re, im]
pairs: `cvec` turns a NumPy vector into that list, `from_cvec` back.
`evolve_driven` calls talvo_evolve_model_with_drive_json with a Python
function of time that answers the model's component coefficients.
"""

import ctypes
import json
import os

import numpy as np


class TalvoRefusal(RuntimeError):
    """The engine answered a request with an error."""


# talvo_drive_callback: int32_t (*)(void* user_data, double* out, size_t n, double t)
DRIVE_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(ctypes.c_double),
                                  ctypes.c_size_t, ctypes.c_double)


class Talvo:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name in ("talvo_run_json", "talvo_command_json"):
            function = getattr(self.lib, name)
            function.argtypes = [ctypes.c_char_p]
            function.restype = ctypes.c_void_p
        self.lib.talvo_evolve_model_with_drive_json.argtypes = [ctypes.c_char_p, DRIVE_CALLBACK, ctypes.c_void_p]
        self.lib.talvo_evolve_model_with_drive_json.restype = ctypes.c_void_p
        self.lib.talvo_string_free.argtypes = [ctypes.c_void_p]
        self.lib.talvo_string_free.restype = None

    def _call(self, function, request):
        pointer = function(json.dumps(request).encode("utf-8"))
        try:
            answer = json.loads(ctypes.string_at(pointer).decode("utf-8"))
        finally:
            self.lib.talvo_string_free(pointer)
        if answer["status"] != "ok":
            raise TalvoRefusal(answer["error"])
        return answer["result"]

    def command(self, request):
        return self._call(self.lib.talvo_command_json, request)

    def run(self, request):
        return self._call(self.lib.talvo_run_json, request)

    def evolve_driven(self, handle, component_names, vectors, initial_time, evolution, coefficients):
        """Evolves `vectors` (lists of [re, im] pairs) under the model `handle`
        whose components, named in the model's order by `component_names`,
        have at time t the complex coefficients `coefficients(t)` (a sequence
        in that order). Answers the "trajectory" result; an exception raised
        by `coefficients` is raised again here once the engine has stopped."""
        failures = []

        def drive(_user_data, out, n, t):
            try:
                values = list(coefficients(t))
                if len(values) != n:
                    raise ValueError(f"the drive gave {len(values)} coefficients for {n} components")
                for k, z in enumerate(values):
                    out[2 * k] = float(np.real(z))
                    out[2 * k + 1] = float(np.imag(z))
                return 0
            except Exception as failure:  # noqa: BLE001 - handed back to the caller below
                failures.append(failure)
                return 1  # a nonzero status stops the evolution

        request = {"handle": handle, "component_names": list(component_names), "vectors": vectors,
                   "initial_time": initial_time, "evolution": evolution}
        callback = DRIVE_CALLBACK(drive)  # kept alive for the whole call
        try:
            return self._call(lambda text: self.lib.talvo_evolve_model_with_drive_json(text, callback, None),
                              request)
        except TalvoRefusal:
            if failures:
                raise failures[0] from None
            raise

    def model(self, basis, terms, **fields):
        """Registers a model and answers its handle."""
        return self.command(dict({"operation": "create_model", "basis": basis, "terms": terms}, **fields))["handle"]

    def release(self, handle):
        self.command({"operation": "release_model", "handle": handle})


def library_path(argv):
    """The library named by the first argument, else build/libtalvo.so."""
    if len(argv) > 1:
        return argv[1]
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "libtalvo.so")


def cvec(values):
    return [[float(z.real), float(z.imag)] for z in np.asarray(values, dtype=complex)]


def from_cvec(pairs):
    return np.array([complex(re, im) for re, im in pairs])


def term(local, couplings):
    """One term: the product of the local operators `local` placed on each
    (coefficient, sites) pair of `couplings`."""
    return {"product": {"local": list(local)},
            "couplings": [{"coefficient": [float(np.real(c)), float(np.imag(c))], "sites": list(sites)}
                          for c, sites in couplings]}


def pyplot():
    """matplotlib's pyplot without a display, or None when it is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    return plt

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
`register_user_basis` registers a basis whose states and letters are Python
functions and keeps those functions alive as long as the client.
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


# The callbacks of the 32-bit user-basis convention (the 64-bit one has
# uint64_t states and arguments, a uint64_t n_sites in pre_check, which then
# answers int64_t).
u32, i32 = ctypes.c_uint32, ctypes.c_int32
# int32_t (*)(talvo_user_operator_result_32* io, char letter, int32_t site, int32_t n_sites,
#             const uint32_t* operator_arguments)
USER_OPERATOR_32 = ctypes.CFUNCTYPE(i32, ctypes.c_void_p, ctypes.c_char, i32, i32, ctypes.POINTER(u32))
# uint32_t (*)(uint32_t state, uint32_t step, uint64_t n_sites, const uint32_t* next_state_arguments)
NEXT_STATE_32 = ctypes.CFUNCTYPE(u32, u32, u32, ctypes.c_uint64, ctypes.POINTER(u32))
# int32_t (*)(uint32_t state, int32_t n_sites, const uint32_t* pre_check_arguments): nonzero keeps
PRE_CHECK_32 = ctypes.CFUNCTYPE(i32, u32, i32, ctypes.POINTER(u32))
# uint32_t (*)(uint32_t state, int32_t n_sites, int8_t* phase, const uint32_t* arguments)
USER_SYMMETRY_32 = ctypes.CFUNCTYPE(u32, u32, i32, ctypes.POINTER(ctypes.c_int8), ctypes.POINTER(u32))


class UserOperatorResult32(ctypes.Structure):
    """The in/out record of the operator callback (24 bytes)."""
    _fields_ = [("re", ctypes.c_double), ("im", ctypes.c_double), ("state", u32), ("padding_", u32)]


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
        self.lib.talvo_register_user_basis_32_json.argtypes = [
            ctypes.c_char_p, USER_OPERATOR_32, NEXT_STATE_32, PRE_CHECK_32, ctypes.POINTER(USER_SYMMETRY_32),
            ctypes.c_size_t]
        self.lib.talvo_register_user_basis_32_json.restype = ctypes.c_void_p
        # Every model built on a user basis calls its callbacks, also after
        # release_user_basis, until the model itself is released; the client
        # keeps them for its whole life.
        self._user_callbacks = []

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

    def register_user_basis(self, request, operator, pre_check=None, next_state=None, symmetries=()):
        """Registers a basis of the 32-bit convention and answers its handle.

        `operator(state, letter, site, n_sites)` answers (amplitude, image)
        for the letter (a one-character str) at `site` on `state`, or None
        when the letter annihilates the state; an exception stops the
        command that called it. `pre_check(state, n_sites)` keeps a
        candidate when true, `next_state(state, step, n_sites)` answers the
        candidate after `state` in a segment, and each entry of `symmetries`
        is `function(state, n_sites)` answering (image, phase +1 or -1), in
        the order of the request's "symmetries". The callbacks are kept
        alive with this client."""
        def adapt_operator(io, letter, site, n_sites, _arguments):
            record = ctypes.cast(io, ctypes.POINTER(UserOperatorResult32)).contents
            try:
                answer = operator(record.state, letter.decode("ascii"), site, n_sites)
            except Exception:  # noqa: BLE001 - a nonzero status refuses the command
                return 1
            if answer is None:
                record.re, record.im = 0.0, 0.0
            else:
                amplitude, image = answer
                record.re, record.im = float(np.real(amplitude)), float(np.imag(amplitude))
                record.state = image
            return 0

        def adapt_symmetry(function):
            def call(state, n_sites, phase, _arguments):
                image, sign = function(state, n_sites)
                phase[0] = sign
                return image
            return USER_SYMMETRY_32(call)

        callbacks = (
            USER_OPERATOR_32(adapt_operator),
            NEXT_STATE_32(lambda state, step, n, _a: next_state(state, step, n)) if next_state else NEXT_STATE_32(),
            PRE_CHECK_32(lambda state, n, _a: 1 if pre_check(state, n) else 0) if pre_check else PRE_CHECK_32(),
            (USER_SYMMETRY_32 * max(len(symmetries), 1))(*[adapt_symmetry(f) for f in symmetries]))
        self._user_callbacks.append(callbacks)
        result = self._call(lambda text: self.lib.talvo_register_user_basis_32_json(
            text, callbacks[0], callbacks[1], callbacks[2], callbacks[3], len(symmetries)), request)
        return result["handle"]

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

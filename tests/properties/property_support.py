"""What the property scripts share: the engine through ctypes, the two
Hypothesis profiles and the runner.

A property script is run as `python3 <script> [libtalvo.so]`. It defines
functions named `test_*`, each a Hypothesis property (a generator and an
independent NumPy/SciPy check), and ends with `run(globals())`.

Profiles, chosen by TALVO_PROPERTY_PROFILE:
- "ci" (the default): derandomized, so every run draws the same examples;
  each property draws the number of examples its `budget` names, and no
  example database is read or written.
- "soak": fresh random draws, TALVO_PROPERTY_SCALE times the examples
  (default 50), failures shrunk and printed with the blob that replays
  them (`@reproduce_failure`). scripts/soak runs the scripts this way.

TALVO_PROPERTY_TRACE names a file that receives every request just before
it is sent, so a run that dies inside the engine leaves its last request
behind. TALVO_PROPERTY_ONLY runs only the properties whose names contain it.
"""

import ctypes
import json
import os
import sys
import time
import traceback

import numpy as np
from hypothesis import HealthCheck, settings

here = os.path.dirname(os.path.abspath(__file__))
repository = os.path.normpath(os.path.join(here, "..", ".."))
sys.path[:0] = [os.path.join(repository, "examples"), os.path.join(repository, "tests", "examples")]

from talvo_client import DRIVE_CALLBACK, Talvo, TalvoRefusal, cvec, from_cvec, term  # noqa: E402,F401

PROFILE = os.environ.get("TALVO_PROPERTY_PROFILE", "ci")
SCALE = int(os.environ.get("TALVO_PROPERTY_SCALE", "50"))
_quiet = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]
settings.register_profile("ci", derandomize=True, database=None, deadline=None, print_blob=True,
                          suppress_health_check=_quiet)
settings.register_profile("soak", derandomize=False, database=None, deadline=None, print_blob=True,
                          suppress_health_check=_quiet)
settings.load_profile(PROFILE)


def budget(examples):
    """The settings of a property that draws `examples` examples in CI and
    SCALE times as many in a soak."""
    if PROFILE == "soak":
        examples *= SCALE
    return settings(max_examples=examples)


class Engine:
    """The engine's command interface: `command` answers the "result" object
    or raises TalvoRefusal with the engine's text; `answer` answers the whole
    parsed answer of any export without raising."""

    def __init__(self, path):
        self.talvo = Talvo(path)
        self.lib = self.talvo.lib
        self.trace = os.environ.get("TALVO_PROPERTY_TRACE")

    def _record(self, what, request):
        """Writes the request to the trace file, when there is one (a dict is
        written as JSON, bytes as their repr)."""
        if self.trace:
            if isinstance(request, dict):
                request = json.dumps(request)
            with open(self.trace, "w", encoding="utf-8") as out:
                out.write(what + "\n" + (request if isinstance(request, str) else repr(request)) + "\n")

    def command(self, request):
        self._record("talvo_command_json", request)
        return self.talvo.command(request)

    def run(self, request):
        self._record("talvo_run_json", request)
        return self.talvo.run(request)

    def evolve_driven(self, handle, component_names, vectors, initial_time, evolution, coefficients):
        self._record("talvo_evolve_model_with_drive_json",
                     {"handle": handle, "component_names": list(component_names),
                      "initial_time": initial_time, "evolution": evolution})
        return self.talvo.evolve_driven(handle, component_names, vectors, initial_time, evolution, coefficients)

    def raw(self, export, text):
        """Sends raw bytes (or None) to a one-argument export and answers the
        parsed answer; the answer must be one JSON object with a status."""
        self._record(export, text)
        function = getattr(self.lib, export)
        pointer = function(text)
        assert pointer, f"{export} answered a null pointer"
        try:
            data = ctypes.string_at(pointer).decode("utf-8")
        finally:
            self.lib.talvo_string_free(pointer)
        answer = json.loads(data)
        assert isinstance(answer, dict) and answer.get("status") in ("ok", "error"), data[:200]
        if answer["status"] == "error":
            assert isinstance(answer.get("error"), str) and answer["error"], data[:200]
        return answer

    def model(self, basis, terms, **fields):
        return self.command(dict({"operation": "create_model", "basis": basis, "terms": terms}, **fields))["handle"]

    def release(self, handle):
        self.command({"operation": "release_model", "handle": handle})


def refused(function, *args, **kwargs):
    """The engine's refusal text of a call, or None when it answers."""
    try:
        function(*args, **kwargs)
    except TalvoRefusal as refusal:
        return str(refusal)
    return None


def engine():
    """The engine of the library named on the command line (default
    build/libtalvo.so); one per process."""
    global _engine
    if _engine is None:
        path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repository, "build", "libtalvo.so")
        _engine = Engine(path)
    return _engine


_engine = None


def close(actual, expected, tolerance):
    """max |actual - expected| within tolerance times max(1, |expected|)."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    if actual.size == 0:
        return
    scale = max(1.0, float(np.max(np.abs(expected))))
    error = float(np.max(np.abs(actual - expected)))
    assert error <= tolerance * scale, f"off by {error:.3g} (allowed {tolerance * scale:.3g})"


def run(namespace):
    """Runs every `test_*` property of the calling script and exits 1 if any
    failed, after printing each failure with its shrunk example."""
    only = os.environ.get("TALVO_PROPERTY_ONLY", "")
    names = [n for n, f in namespace.items() if n.startswith("test_") and callable(f) and only in n]
    failed = []
    for name in names:
        started = time.monotonic()
        try:
            namespace[name]()
        except Exception:  # noqa: BLE001 - reported below, the other properties still run
            failed.append(name)
            print(f"FAILED {name}", flush=True)
            traceback.print_exc()
            sys.stderr.flush()
            continue
        print(f"ok     {name} ({time.monotonic() - started:.1f} s)", flush=True)
    if failed:
        print(f"{len(failed)} of {len(names)} properties failed: {', '.join(failed)}", flush=True)
        sys.exit(1)

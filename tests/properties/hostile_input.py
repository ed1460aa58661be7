"""Every export answers whatever it is given: the answer is exactly one JSON
object whose "status" is "ok" or "error", an error carries a non-empty
message, the call returns (a watchdog of two minutes ends one that hangs)
without growing the process beyond a few gigabytes, and the engine answers
the next valid request correctly afterwards. Cost is judged by memory and by
counted callbacks, never by the clock: the machine may be busy.

The inputs are hostile: random bytes, text that is not UTF-8, valid
requests truncated, flipped, nested deeply or with a field replaced by a
value of any type, sizes far beyond memory (which are refused before
anything is allocated), small requests that declare huge sizes (refused
with their own text by a child process whose address space is far below
what the declared work would take), handles that are released, never issued, of
another kind or malformed, user-basis registrations whose callbacks
misbehave, and driven evolutions whose drive is null, fails or answers
non-finite coefficients.
"""

import ctypes
import json
import math
import os
import resource
import subprocess
import sys

import numpy as np
import scipy.linalg
from hypothesis import example, given, settings
from hypothesis import strategies as st

from property_support import DRIVE_CALLBACK, budget, engine, repository, run

sys.path.insert(0, os.path.join(repository, "tests"))
from child_process import PYTHON, failure, hang_guard  # noqa: E402

# A call still running after this long has hung: the alarm ends the
# process, and the soak log keeps the request. It is the only clock here.
HANG_SECONDS = 120
# The resident size the process may reach.
MEMORY_KIB = 4 << 20

u32, u64, i32, i64 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int64
OPERATOR = {32: ctypes.CFUNCTYPE(i32, ctypes.c_void_p, ctypes.c_char, i32, i32, ctypes.POINTER(u32)),
            64: ctypes.CFUNCTYPE(i32, ctypes.c_void_p, ctypes.c_char, i32, i32, ctypes.POINTER(u64))}
NEXT = {32: ctypes.CFUNCTYPE(u32, u32, u32, u64, ctypes.POINTER(u32)),
        64: ctypes.CFUNCTYPE(u64, u64, u64, u64, ctypes.POINTER(u64))}
PRE = {32: ctypes.CFUNCTYPE(i32, u32, i32, ctypes.POINTER(u32)),
       64: ctypes.CFUNCTYPE(i64, u64, u64, ctypes.POINTER(u64))}
SYMMETRY = {32: ctypes.CFUNCTYPE(u32, u32, i32, ctypes.POINTER(ctypes.c_int8), ctypes.POINTER(u32)),
            64: ctypes.CFUNCTYPE(u64, u64, i32, ctypes.POINTER(ctypes.c_int8), ctypes.POINTER(u64))}


class Record32(ctypes.Structure):
    _fields_ = [("re", ctypes.c_double), ("im", ctypes.c_double), ("state", u32), ("padding_", u32)]


class Record64(ctypes.Structure):
    _fields_ = [("re", ctypes.c_double), ("im", ctypes.c_double), ("state", u64)]


RECORD = {32: Record32, 64: Record64}


def bounded(examples):
    """The settings of a property here: no per-example deadline (a busy
    machine stretches any), the hang guard is the alarm of `guarded`."""
    return settings(budget(examples), deadline=None)


def exports():
    lib = engine().lib
    for width in (32, 64):
        function = getattr(lib, f"talvo_register_user_basis_{width}_json")
        function.argtypes = [ctypes.c_char_p, OPERATOR[width], ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                             ctypes.c_size_t]
        function.restype = ctypes.c_void_p
    return lib


def envelope(pointer):
    """The parsed answer behind an answer pointer, after checking its shape."""
    assert pointer, "the engine answered a null pointer"
    try:
        data = ctypes.string_at(pointer).decode("utf-8")
    finally:
        engine().lib.talvo_string_free(pointer)
    answer = json.loads(data)
    assert isinstance(answer, dict) and answer.get("status") in ("ok", "error"), data[:300]
    assert list(answer)[0] == "status", data[:300]
    if answer["status"] == "error":
        assert isinstance(answer.get("error"), str) and answer["error"].strip(), data[:300]
        assert set(answer) == {"status", "error"}, data[:300]
    else:
        assert set(answer) == {"status", "result"}, data[:300]
    return answer


def guarded(call):
    """Runs one export call under the hang guard and the memory bound."""
    with hang_guard(HANG_SECONDS):
        answer = call()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert rss < MEMORY_KIB, f"the process grew to {rss} KiB"
    return answer


def send(export, text):
    """Raw bytes (or None) to a one-argument export."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    return guarded(lambda: engine().raw(export, text))


def command(request):
    return send("talvo_command_json", json.dumps(request))


def ok(request):
    answer = command(request)
    assert answer["status"] == "ok", (request, answer)
    return answer["result"]


USABLE_CHECKS = [0]


def still_usable():
    """A valid request after a hostile one answers what NumPy says."""
    USABLE_CHECKS[0] += 1
    rng = np.random.default_rng(USABLE_CHECKS[0])
    a = rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))
    h = (a + a.conj().T) / 2
    result = ok({"operation": "eigh_operator_expression", "expression": matrix_leaf(h)})
    assert np.allclose(result["eigenvalues"], np.linalg.eigvalsh(h), atol=1e-12), result


# ---------------------------------------------------------------------------
# valid requests that the generators corrupt

def pair(z):
    return [float(np.real(z)), float(np.imag(z))]


def matrix_leaf(m):
    m = np.asarray(m, dtype=complex)
    entries = [{"row": i, "column": j, "value": pair(m[i, j])}
               for i in range(m.shape[0]) for j in range(m.shape[1]) if m[i, j] != 0]
    return {"kind": "matrix", "operator": {"shape": list(m.shape), "entries": entries}}


def heisenberg(sites):
    bonds = [[i, (i + 1) % sites] for i in range(sites)]
    return [{"product": {"local": [a, b]}, "couplings": [{"coefficient": [c, 0.0], "sites": s} for s in bonds]}
            for a, b, c in (("z", "z", 1.0), ("raising", "lowering", 0.5), ("lowering", "raising", 0.5))]


SIGMA_X = {"shape": [2, 2], "entries": [{"row": 0, "column": 1, "value": [1.0, 0.0]},
                                        {"row": 1, "column": 0, "value": [1.0, 0.0]}]}
SIGMA_Z = {"shape": [2, 2], "entries": [{"row": 0, "column": 0, "value": [1.0, 0.0]},
                                        {"row": 1, "column": 1, "value": [-1.0, 0.0]}]}
SMALLEST = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}
SPIN = {"kind": "spin", "sites": 4, "up": 2}
UP = [[1.0, 0.0]] + [[0.0, 0.0]] * 5

RUN_REQUESTS = [
    {"basis": SPIN, "terms": heisenberg(4), "solver": SMALLEST},
    {"basis": {"kind": "spin", "sites": 4, "momentum": 0}, "terms": heisenberg(4), "format": "dense",
     "solver": {"eigenpairs": 2, "target": {"kind": "shift", "value": 0.1}, "max_iterations": 50}},
]

COMMAND_REQUESTS = [
    {"operation": "describe_basis", "basis": {"kind": "boson", "sites": 3, "states_per_site": 3, "particles": 2}},
    {"operation": "describe_basis", "basis": {"kind": "spinful_fermion", "sites": 2, "particles_up": 1}},
    {"operation": "describe_basis", "basis": {"kind": "photon", "matter": {"kind": "spin", "sites": 2},
                                              "photon_cutoff": 2}},
    {"operation": "describe_basis", "basis": {"kind": "tensor", "factors": [{"kind": "spin", "sites": 1},
                                                                             {"kind": "spin", "sites": 2}]}},
    {"operation": "materialize", "basis": SPIN, "terms": heisenberg(4), "format": "dia"},
    {"operation": "eigh", "basis": SPIN, "terms": heisenberg(4), "eigenvectors": True},
    {"operation": "eigsh", "basis": {"kind": "spin", "sites": 4}, "terms": heisenberg(4),
     "solver": dict(SMALLEST, krylov_dimension=12, max_iterations=200)},
    {"operation": "bitwise_states", "bitwise_operation": "left_shift", "width_bits": 200,
     "left": ["5", "1606938044258990275541962092341162602522202993782792835301375"], "shifts": [3, 199]},
    {"operation": "floquet_time_grid", "period": 1.0, "constant_cycles": 2, "points_per_cycle": 4,
     "ramp_up_cycles": 1},
    {"operation": "evaluate_operator_expression",
     "expression": {"kind": "binary", "operation": "product", "left": {"kind": "matrix", "operator": SIGMA_X},
                    "right": {"kind": "scale", "coefficient": [0.0, 2.0],
                              "operand": {"kind": "matrix", "operator": SIGMA_Z, "action": "adjoint"}}}},
    {"operation": "expm_operator_expression", "expression": {"kind": "matrix", "operator": SIGMA_X},
     "coefficient": [0.0, -1.0], "vectors": [[[1.0, 0.0], [0.0, 0.0]]]},
    {"operation": "lanczos_operator", "expression": {"kind": "matrix", "operator": SIGMA_Z},
     "initial": [[1.0, 0.0], [1.0, 0.0]], "krylov_dimension": 2},
    {"operation": "create_operator_model",
     "components": [{"name": "J", "operator": SIGMA_X}, {"name": "h", "operator": SIGMA_Z}]},
    {"operation": "mean_level_spacing", "eigenvalues": [0.0, 0.3, 1.1, 1.5, 2.6]},
]


# ---------------------------------------------------------------------------
# hostile values

json_scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(-(2 ** 63), 8), st.integers(2 ** 31, 2 ** 66),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(max_size=12), st.sampled_from(["", "csc", "spin", "user:1", "lanczos:1", "1", "-1", "é", "\u0000"]))
json_values = st.recursive(json_scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=8), inner, max_size=4)), max_leaves=12)


def paths(value, prefix=()):
    """Every path to a value inside a JSON document."""
    yield prefix
    if isinstance(value, dict):
        for key, item in value.items():
            yield from paths(item, prefix + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from paths(item, prefix + (index,))


def replaced(document, path, value):
    if not path:
        return value
    copy = json.loads(json.dumps(document))
    inner = copy
    for step in path[:-1]:
        inner = inner[step]
    inner[path[-1]] = value
    return copy


def request_of(export):
    return RUN_REQUESTS if export == "talvo_run_json" else COMMAND_REQUESTS


ONE_ARGUMENT = ["talvo_run_json", "talvo_command_json"]


@st.composite
def malformed_texts(draw):
    export = draw(st.sampled_from(ONE_ARGUMENT))
    valid = json.dumps(draw(st.sampled_from(request_of(export)))).encode()
    kind = draw(st.sampled_from(["bytes", "not utf-8", "truncated", "flipped", "nested", "number",
                                 "duplicate", "operation"]))
    if kind == "bytes":
        text = draw(st.binary(max_size=64))
    elif kind == "not utf-8":
        at = draw(st.integers(0, len(valid)))
        bad = draw(st.sampled_from([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\x80"]))
        text = valid[:at] + bad + valid[at:]
    elif kind == "truncated":
        text = valid[:draw(st.integers(0, len(valid) - 1))]
    elif kind == "flipped":
        at = draw(st.integers(0, len(valid) - 1))
        text = valid[:at] + bytes([valid[at] ^ (1 << draw(st.integers(0, 7)))]) + valid[at + 1:]
    elif kind == "nested":
        depth = draw(st.integers(1, 200000))
        opener, closer = draw(st.sampled_from([(b"[", b"]"), (b'{"a":', b"}")]))
        inner = opener * depth + b"1" + closer * draw(st.sampled_from([depth, 0]))
        text = valid[:-1] + b', "x": ' + inner + b"}"
    elif kind == "number":
        number = draw(st.sampled_from([b"1e999999", b"-1e400", b"123456789012345678901234567890", b"1e-400",
                                       b"-0", b"0.0000000000000000000000001e-330", b"18446744073709551616",
                                       b"NaN", b"Infinity", b"1" * 5000]))
        document = json.loads(valid)
        path = draw(st.sampled_from([p for p in paths(document) if p]))
        marker = "\u0001marker"
        text = json.dumps(replaced(document, path, marker)).encode().replace(
            json.dumps(marker).encode(), number)
    elif kind == "duplicate":
        document = json.loads(valid)
        key = draw(st.sampled_from(sorted(document)))
        extra = draw(json_values)
        text = (b"{" + json.dumps(key).encode() + b": " + json.dumps(extra).encode() + b", " + valid[1:])
    else:
        document = dict(json.loads(valid), operation=draw(st.one_of(
            st.text(max_size=30), st.sampled_from(["Describe_basis", "describe_basis ", "eigh\u0000"]))))
        text = json.dumps(document).encode()
    return export, text


@bounded(1200)
@given(malformed_texts())
@example(("talvo_command_json", None))
@example(("talvo_run_json", None))
def test_malformed_text_answers_one_envelope(case):
    export, text = case
    send(export, text)
    still_usable()


@st.composite
def retyped_requests(draw):
    export = draw(st.sampled_from(ONE_ARGUMENT))
    document = draw(st.sampled_from(request_of(export)))
    path = draw(st.sampled_from(list(paths(document))))
    return export, replaced(document, path, draw(json_values))


@bounded(2400)
@given(retyped_requests())
def test_a_field_of_any_type_answers_one_envelope(case):
    export, request = case
    send(export, json.dumps(request))


# Sizes far beyond any memory: (request, path of the size). Each must be
# refused at once, without the memory or the time it names.
HUGE = [
    ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": None}}, ("basis", "sites")),
    ({"operation": "describe_basis", "basis": {"kind": "boson", "sites": 4, "states_per_site": None}},
     ("basis", "states_per_site")),
    ({"operation": "describe_basis", "basis": {"kind": "photon", "matter": {"kind": "spin", "sites": 2},
                                               "photon_cutoff": None}}, ("basis", "photon_cutoff")),
    ({"operation": "describe_basis", "basis": {"kind": "spinless_fermion", "sites": None}}, ("basis", "sites")),
    ({"operation": "eigsh", "basis": SPIN, "terms": heisenberg(4), "solver": dict(SMALLEST, eigenpairs=None)},
     ("solver", "eigenpairs")),
    ({"operation": "eigsh", "basis": SPIN, "terms": heisenberg(4),
      "solver": dict(SMALLEST, krylov_dimension=None, max_iterations=None)}, ("solver", "krylov_dimension")),
    ({"basis": SPIN, "terms": heisenberg(4), "solver": dict(SMALLEST, eigenpairs=None)}, ("solver", "eigenpairs")),
    ({"operation": "floquet_time_grid", "period": 1.0, "constant_cycles": None, "points_per_cycle": 64},
     ("constant_cycles",)),
    ({"operation": "floquet_time_grid", "period": 1.0, "constant_cycles": 1, "points_per_cycle": None},
     ("points_per_cycle",)),
    ({"operation": "evaluate_operator_expression",
      "expression": {"kind": "matrix", "operator": {"shape": [None, None], "entries": []}}},
     ("expression", "operator", "shape")),
    ({"operation": "describe_basis", "basis": {"kind": "tensor", "factors": [
        {"kind": "boson", "sites": 1, "states_per_site": None}, {"kind": "spin", "sites": 40}]}},
     ("basis", "factors", 0, "states_per_site")),
]


@bounded(450)
@given(st.sampled_from(range(len(HUGE))), st.integers(40, 63), st.integers(0, 2 ** 30))
def test_sizes_beyond_memory_are_refused(which, exponent, low):
    template, path = HUGE[which]
    size = (1 << exponent) + low
    if path[-1] == "shape":
        value = [size, size]
    else:
        value = size
    request = replaced(template, path, value)
    if path[-1] == "krylov_dimension" and "solver" in path:
        request["solver"]["max_iterations"] = size
    export = "talvo_command_json" if "operation" in request else "talvo_run_json"
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    answer = send(export, json.dumps(request))
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert answer["status"] == "error", (request, answer)
    assert grown < 256 << 10, f"the refusal grew the process by {grown} KiB"


# A wide matrix with few entries is held by rows: its storage does not grow
# with its declared width, and neither does its verdict (the vectors an
# application would need are judged by the commands that apply it).
@bounded(30)
@given(st.integers(10 ** 8, 10 ** 9), st.sampled_from(["inspect_operator_expression", "evaluate_operator_expression"]),
       st.booleans())
def test_a_wide_sparse_matrix_costs_no_pointer_per_column(width, operation, with_entry):
    entries = [{"row": 0, "column": width - 1, "value": [2.0, 0.0]}] if with_entry else []
    request = {"operation": operation,
               "expression": {"kind": "matrix", "operator": {"shape": [1, width], "entries": entries}}}
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    answer = command(request)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown < 256 << 10, f"a matrix of width {width} grew the process by {grown} KiB"
    if answer["status"] == "error":
        assert answer["error"] == f"dimension mismatch: matrix request of shape (1, {width}) is too large to hold", \
            answer
        return
    result = answer["result"]
    assert result["shape"] == [1, width], result
    if operation == "inspect_operator_expression":
        assert result["nonzeros"] == len(entries) and result["diagonal"] == [[0.0, 0.0]], result
    else:
        assert result["entries"] == [dict(e, value=[2.0, 0.0]) for e in entries], result


# ---------------------------------------------------------------------------
# handles

def spin_model():
    return ok({"operation": "create_model", "basis": SPIN, "terms": heisenberg(4)})["handle"]


def lanczos_object():
    return ok({"operation": "lanczos_operator", "expression": {"kind": "matrix", "operator": SIGMA_Z},
               "initial": [[1.0, 0.0], [1.0, 0.0]], "krylov_dimension": 2})["handle"]


def expm_object():
    return ok({"operation": "create_expm_action", "handle": spin_model(), "coefficient": [0.0, -0.5]})["handle"]


def plan_object():
    return ok({"operation": "create_basis_plan", "basis": {"kind": "spin", "sites": 4, "symmetries": [
        {"destinations": [1, 2, 3, 0], "sector": 0}]}})["handle"]


def user_object():
    return register(32, {"sites": 2, "states_per_site": 2, "allowed_ops": "z+-", "reverse": False},
                    spin_callback(32))[1]["result"]["handle"]


MAKERS = {"model": spin_model, "lanczos": lanczos_object, "expm": expm_object, "plan": plan_object,
          "user": user_object}

# (kind of handle, the request with the handle at "@", whether the request
# consumes the object). Each answers with a live handle in its place.
V = [UP[:6]]
HANDLE_REQUESTS = [
    ("model", {"operation": "describe_model", "handle": "@"}, False),
    ("model", {"operation": "materialize_model", "handle": "@", "format": "dense"}, False),
    ("model", {"operation": "apply_model", "handle": "@", "vectors": V, "action": "adjoint"}, False),
    ("model", {"operation": "eigh_model", "handle": "@"}, False),
    ("model", {"operation": "eigsh_model", "handle": "@", "solver": SMALLEST}, False),
    ("model", {"operation": "evolve_model", "handle": "@", "vectors": V, "evolution": {"times": [0.5]}}, False),
    ("model", {"operation": "measure_model", "handle": "@", "measurement": "expectation",
               "samples": [{"kind": "pure", "values": V[0]}]}, False),
    ("model", {"operation": "matrix_elements_model", "handle": "@", "left_vectors": V, "right_vectors": V}, False),
    ("model", {"operation": "materialize_terms_model", "handle": "@", "terms": heisenberg(4)[:1]}, False),
    ("model", {"operation": "apply_terms_model", "handle": "@", "terms": heisenberg(4)[:1], "vectors": V}, False),
    ("model", {"operation": "bra_ket_terms_model", "handle": "@", "terms": heisenberg(4)[1:2], "kets": ["3"]},
     False),
    ("model", {"operation": "reduce_states_model", "handle": "@", "states": ["5"]}, False),
    ("model", {"operation": "apply_terms_between_models", "source_handle": "@", "target_handle": "@",
               "terms": heisenberg(4)[:1], "vectors": V}, False),
    ("model", {"operation": "create_expm_action", "handle": "@", "coefficient": [0.0, -1.0]}, False),
    ("model", {"operation": "create_block_model", "handles": ["@", "@"]}, False),
    ("model", {"operation": "apply_operator_expression", "expression": {"kind": "model", "handle": "@"},
               "vectors": V}, False),
    ("model", {"operation": "release_model", "handle": "@"}, True),
    ("lanczos", {"operation": "lanczos_combine", "lanczos_handle": "@", "coefficients": [[1.0, 0.0], [0.0, 0.0]]},
     False),
    ("lanczos", {"operation": "lanczos_exponential", "lanczos_handle": "@", "coefficient": [0.0, -1.0]}, False),
    ("lanczos", {"operation": "export_lanczos_basis", "lanczos_handle": "@"}, False),
    ("lanczos", {"operation": "release_lanczos", "lanczos_handle": "@"}, True),
    ("expm", {"operation": "apply_expm_action", "expm_handle": "@", "vectors": V}, False),
    ("expm", {"operation": "release_expm_action", "expm_handle": "@"}, True),
    ("plan", {"operation": "reduce_states_plan", "plan_handle": "@", "states": ["5"]}, False),
    ("plan", {"operation": "materialize_basis_plan", "plan_handle": "@"}, False),
    ("plan", {"operation": "bra_ket_terms_plan", "plan_handle": "@", "terms": heisenberg(4)[:1], "kets": ["5"]},
     False),
    ("plan", {"operation": "release_basis_plan", "plan_handle": "@"}, True),
    ("user", {"operation": "release_user_basis", "user_basis_handle": "@"}, True),
    ("user", {"operation": "describe_basis", "basis": {"kind": "user", "handle": "@"}}, False),
]


def with_handle(request, handle):
    return json.loads(json.dumps(request).replace('"@"', json.dumps(handle)))


PREFIX = {"lanczos": "lanczos:", "expm": "expm:", "user": "user:", "model": "", "plan": ""}


@st.composite
def bad_handles(draw, kind):
    """A handle of `kind` that names no live object of that kind."""
    how = draw(st.sampled_from(["released", "never issued", "wrong kind", "malformed"]))
    if how == "released":
        handle = MAKERS[kind]()
        release = {"model": ("release_model", "handle"), "lanczos": ("release_lanczos", "lanczos_handle"),
                   "expm": ("release_expm_action", "expm_handle"), "plan": ("release_basis_plan", "plan_handle"),
                   "user": ("release_user_basis", "user_basis_handle")}[kind]
        ok({"operation": release[0], release[1]: handle})
        return handle
    if how == "never issued":
        return PREFIX[kind] + str(draw(st.integers(10 ** 9, 2 ** 64 + 10)))
    if how == "wrong kind":
        # Models and plans are numbered apart but alike, so a bare number
        # names no wrong kind for either.
        other = draw(st.sampled_from([k for k in ("lanczos", "expm", "user") if k != kind]))
        return MAKERS[other]()
    number = draw(st.integers(10 ** 6, 10 ** 7))
    return draw(st.sampled_from([
        "", " ", "0", "-1", f"{number}.0", f"{number}e0", f"+{number}", f" {number}", f"{number} ",
        f"{PREFIX[kind] or 'model:'}{number}x", PREFIX[kind] or "x", "lanczos:", "expm:-1", "user:0x10",
        "\u0000", "é" * 300, "9" * 400, f"{number}\u0000", f"LANCZOS:{number}", f"user: {number}"]))


@bounded(750)
@given(st.data())
def test_handles_that_name_no_live_object_are_refused(data):
    kind, request, consumes = data.draw(st.sampled_from(HANDLE_REQUESTS))
    handle = data.draw(bad_handles(kind))
    answer = command(with_handle(request, handle))
    assert answer["status"] == "error", (request, handle, answer)
    # The same request with a live handle answers: the refusal was the handle's.
    live = MAKERS[kind]()
    ok(with_handle(request, live))
    if not consumes:
        release = {"model": ("release_model", "handle"), "lanczos": ("release_lanczos", "lanczos_handle"),
                   "expm": ("release_expm_action", "expm_handle"), "plan": ("release_basis_plan", "plan_handle"),
                   "user": ("release_user_basis", "user_basis_handle")}[kind]
        ok({"operation": release[0], release[1]: live})


@bounded(120)
@given(st.data())
def test_driven_evolution_refuses_a_bad_handle(data):
    handle = data.draw(bad_handles("model"))
    answer = drive(handle, ["J", "h"], constant_drive([1.0, 0.5]))
    assert answer["status"] == "error", (handle, answer)


# ---------------------------------------------------------------------------
# user bases

def spin_callback(width, fault=None):
    """Spin one-half letters on a bit string; `fault` (state -> None or a
    misbehaviour) lets the callback answer out-of-range states, non-finite
    amplitudes or failing statuses."""
    record_type = RECORD[width]

    def call(io, letter, site, n_sites, _arguments):
        record = ctypes.cast(io, ctypes.POINTER(record_type)).contents
        if fault is not None:
            what = fault(record.state, letter, site)
            if what is not None:
                kind, value = what
                if kind == "status":
                    return value
                if kind == "state":
                    record.state = value
                    record.re, record.im = 1.0, 0.0
                    return 0
                record.re, record.im = value
                return 0
        bit = 1 << site
        up = record.state & bit
        if letter == b"z":
            record.re, record.im = (0.5 if up else -0.5), 0.0
        elif letter == b"+":
            record.re, record.im = (0.0 if up else 1.0), 0.0
            record.state |= bit
        elif letter == b"-":
            record.re, record.im = (1.0 if up else 0.0), 0.0
            record.state &= ~bit
        else:
            return 1
        return 0
    return OPERATOR[width](call)


KEEP = []  # callbacks stay alive for the life of the process, as models may call them


def register(width, request, operator, next_state=None, pre_check=None, symmetries=None, count=None):
    """Registers and answers (the callbacks, the parsed answer)."""
    lib = exports()
    array = None
    if symmetries is not None:
        array = (ctypes.c_void_p * max(len(symmetries), 1))(
            *[ctypes.cast(f, ctypes.c_void_p) if f is not None else None for f in symmetries])
    if count is None:
        count = len(symmetries) if symmetries else 0
    KEEP.append((operator, next_state, pre_check, symmetries, array))
    text = request if isinstance(request, (bytes, type(None))) else json.dumps(request).encode()
    if isinstance(request, str):
        text = request.encode()
    function = getattr(lib, f"talvo_register_user_basis_{width}_json")
    engine()._record(function.__name__, text)
    answer = guarded(lambda: envelope(function(
        text, operator, ctypes.cast(next_state, ctypes.c_void_p) if next_state else None,
        ctypes.cast(pre_check, ctypes.c_void_p) if pre_check else None,
        ctypes.cast(array, ctypes.c_void_p) if array is not None else None, count)))
    return (operator, next_state, pre_check, symmetries), answer


def user_basis_still_answers(width):
    """A valid registration after a hostile one, and its XXZ spectrum on the
    zero-magnetisation states of four sites against NumPy."""
    sites = 4
    states = [s for s in range(16) if bin(s).count("1") == 2]
    _, answer = register(width, {"sites": sites, "states_per_site": 2, "allowed_ops": "z+-",
                                 "explicit_states": states, "reverse": False}, spin_callback(width))
    assert answer["status"] == "ok", answer
    handle = answer["result"]["handle"]
    result = ok({"operation": "eigh", "basis": {"kind": "user", "handle": handle}, "terms": heisenberg(sites)})
    # Index 0 of a site is down (bit clear), 1 is up; site 0 is the least
    # significant digit, so it is the last factor of the Kronecker product.
    sz = np.diag([-0.5, 0.5])
    sp = np.array([[0.0, 0.0], [1.0, 0.0]])

    def site_op(m, i):
        out = np.eye(1)
        for j in reversed(range(sites)):
            out = np.kron(out, m if j == i else np.eye(2))
        return out
    h = sum(site_op(sz, i) @ site_op(sz, (i + 1) % sites)
            + 0.5 * site_op(sp, i) @ site_op(sp.T, (i + 1) % sites)
            + 0.5 * site_op(sp.T, i) @ site_op(sp, (i + 1) % sites)
            for i in range(sites))
    expected = np.linalg.eigvalsh(h[np.ix_(states, states)])
    assert np.allclose(result["eigenvalues"], expected, atol=1e-12), (result["eigenvalues"], expected)
    ok({"operation": "release_user_basis", "user_basis_handle": handle})


BASE = {"sites": 3, "states_per_site": 2, "allowed_ops": "z+-"}


@st.composite
def hostile_registrations(draw):
    """A registration with one fault: (width, request, callbacks and terms, the fault)."""
    width = draw(st.sampled_from([32, 64]))
    top = 2 ** width - 1
    product = 2 ** BASE["sites"]
    how = draw(st.sampled_from(["malformed", "refusable", "null operator", "state out of range", "non-finite",
                                "failing status", "not a permutation", "symmetry out of range",
                                "null symmetry", "symmetry count", "next_state out of range",
                                "explicit out of range", "phase zero", "repeating next_state",
                                "huge segment"]))
    if how == "malformed":
        # A field replaced by any value may leave the request valid (three
        # sites become two), so these may answer; the rest must be refused.
        request = draw(st.one_of(
            st.builds(lambda path, value: replaced(BASE, path, value), st.sampled_from(list(paths(BASE))),
                      json_values),
            st.sampled_from([dict(BASE, explicit_states=[1, 1]), dict(BASE, sites=0),
                             dict(BASE, states_per_site=2 ** 40, explicit_states=[1])])))
        return width, request, {}, how
    if how == "refusable":
        request = draw(st.one_of(
            st.just(None), st.binary(max_size=40).filter(lambda b: not b.strip().startswith(b"{")),
            st.sampled_from([dict(BASE, states_per_site=1), dict(BASE, allowed_ops=""),
                             dict(BASE, explicit_states=[1], state_segments=[{"start": 0, "count": 1}]),
                             dict(BASE, state_segments=[{"start": 0, "count": 2}]),
                             dict(BASE, symmetries=[{"period": 2, "sector": 0}]),
                             dict(BASE, sites=2 ** 40, explicit_states=[1]),
                             {"states_per_site": 2, "allowed_ops": "z"}, [3, 2], "{}"])))
        return width, request, {}, how
    if how == "null operator":
        return width, BASE, {"operator": OPERATOR[width]()}, how
    if how == "explicit out of range":
        return width, dict(BASE, explicit_states=[0, draw(st.integers(product, top))]), {}, how
    if how == "next_state out of range":
        bad = draw(st.integers(product, top))
        step_at = draw(st.integers(0, 2))
        nxt = NEXT[width](lambda state, step, n, _a: bad if step == step_at else state + 1)
        return width, dict(BASE, state_segments=[{"start": 0, "count": 4}]), {"next_state": nxt}, how
    if how in ("state out of range", "non-finite", "failing status"):
        if how == "state out of range":
            what = ("state", draw(st.integers(product, top)))
        elif how == "non-finite":
            bad = draw(st.sampled_from([math.nan, math.inf, -math.inf]))
            what = ("amplitude", draw(st.sampled_from([(bad, 0.0), (0.0, bad), (bad, bad)])))
        else:
            what = ("status", draw(st.integers(-(2 ** 31), 2 ** 31 - 1).filter(lambda s: s != 0)))
        victim = draw(st.integers(0, product - 1))
        letter = draw(st.sampled_from([b"z", b"+", b"-"]))
        fault = (lambda state, l, site: what if state == victim and l == letter else None)  # noqa: E731
        terms = [{"product": {"local": [name]}, "couplings": [{"coefficient": [1.0, 0.0], "sites": [s]}
                                                              for s in range(3)]}
                 for name in {b"z": ["z"], b"+": ["raising"], b"-": ["lowering"]}[letter]]
        return width, BASE, {"operator": spin_callback(width, fault), "terms": terms}, how
    # symmetry faults: a translation on three sites that misbehaves
    def rotate(state):
        return ((state << 1) | (state >> 2)) & 7
    if how == "not a permutation":
        target = draw(st.integers(0, product - 1))
        mapping = SYMMETRY[width](lambda state, n, phase, _a: target)
        return width, dict(BASE, symmetries=[{"period": 3, "sector": 0}]), {"symmetries": [mapping]}, how
    if how == "symmetry out of range":
        bad = draw(st.integers(product, top))
        victim = draw(st.integers(0, product - 1))
        mapping = SYMMETRY[width](lambda state, n, phase, _a: bad if state == victim else rotate(state))
        return width, dict(BASE, symmetries=[{"period": 3, "sector": 0}]), {"symmetries": [mapping]}, how
    if how == "null symmetry":
        return width, dict(BASE, symmetries=[{"period": 3, "sector": 0}]), {"symmetries": [None]}, how
    if how == "phase zero":
        victim = draw(st.integers(0, product - 1))

        def zero_phase(state, n, phase, _a):
            if state == victim:
                phase[0] = 0
            return rotate(state)
        mapping = SYMMETRY[width](zero_phase)
        return width, dict(BASE, symmetries=[{"period": 3, "sector": 0}]), {"symmetries": [mapping]}, how
    if how == "repeating next_state":
        back = draw(st.integers(0, 2))
        nxt = NEXT[width](lambda state, step, n, _a: back if step == 2 else state + 1)
        return width, dict(BASE, state_segments=[{"start": 0, "count": 5}]), {"next_state": nxt}, how
    if how == "huge segment":
        count = draw(st.integers(2 ** 40, 2 ** 64 - 1))
        nxt = NEXT[width](lambda state, step, n, _a: state + 1)
        return width, dict(BASE, state_segments=[{"start": 0, "count": count}]), {"next_state": nxt}, how
    mapping = SYMMETRY[width](lambda state, n, phase, _a: rotate(state))
    count = draw(st.sampled_from([0, 2]))
    return width, dict(BASE, symmetries=[{"period": 3, "sector": 0}]), \
        {"symmetries": [mapping] if count == 0 else None, "count": count}, how


@bounded(900)
@given(hostile_registrations())
def test_hostile_registrations_are_refused_and_leave_the_engine_usable(case):
    width, request, options, how = case
    options = dict(options)
    terms = options.pop("terms", None)
    operator = options.pop("operator") if "operator" in options else spin_callback(width)
    _, answer = register(width, request, operator, **options)
    if answer["status"] == "ok":
        # Faults of the operator callback surface when a command calls it.
        assert how in ("state out of range", "non-finite", "failing status", "malformed"), (how, answer)
        handle = answer["result"]["handle"]
        if terms is not None:
            refused = command({"operation": "materialize", "basis": {"kind": "user", "handle": handle},
                               "terms": terms, "checks": {"hermiticity": False, "particle_conservation": False}})
            assert refused["status"] == "error", (how, refused)
        command({"operation": "release_user_basis", "user_basis_handle": handle})
    user_basis_still_answers(width)


# ---------------------------------------------------------------------------
# the driven export

def constant_drive(values):
    def call(_user_data, out, n, t):
        for k in range(n):
            z = complex(values[k % len(values)])
            out[2 * k], out[2 * k + 1] = z.real, z.imag
        return 0
    return DRIVE_CALLBACK(call)


def drive(handle, names, callback, vectors=None, text=None, raw=False):
    if text is None and not raw:
        text = json.dumps({"handle": handle, "component_names": names,
                           "vectors": vectors or [[[1.0, 0.0], [0.0, 0.0]]], "initial_time": 0.0,
                           "evolution": {"times": [0.25, 0.5]}}).encode()
    lib = engine().lib
    engine()._record("talvo_evolve_model_with_drive_json", text)
    return guarded(lambda: envelope(lib.talvo_evolve_model_with_drive_json(text, callback, None)))


def two_level_model():
    return ok({"operation": "create_operator_model",
               "components": [{"name": "J", "operator": SIGMA_X}, {"name": "h", "operator": SIGMA_Z}]})["handle"]


@st.composite
def hostile_drives(draw):
    how = draw(st.sampled_from(["null", "status", "non-finite", "unwritten", "malformed"]))
    at = draw(st.integers(0, 6))
    calls = [0]
    if how == "null":
        return how, DRIVE_CALLBACK(), None
    bad = draw(st.sampled_from([math.nan, math.inf, -math.inf]))
    status = draw(st.integers(-(2 ** 31), 2 ** 31 - 1).filter(lambda s: s != 0))
    slot = draw(st.integers(0, 3))

    def call(_user_data, out, n, t):
        calls[0] += 1
        for k in range(n):
            out[2 * k], out[2 * k + 1] = 1.0, 0.0
        if calls[0] > at:
            if how == "status":
                return status
            if how == "non-finite":
                out[slot] = bad
            if how == "unwritten":
                out[slot] = math.nan
        return 0
    text = None
    if how == "malformed":
        valid = {"handle": "@", "component_names": ["J", "h"], "vectors": [[[1.0, 0.0], [0.0, 0.0]]],
                 "initial_time": 0.0, "evolution": {"times": [0.25, 0.5]}}
        text = draw(st.one_of(
            st.builds(lambda path, value: ("retyped", replaced(valid, path, value)),
                      st.sampled_from(list(paths(valid))), json_values),
            st.just(("null", None)),
            st.sampled_from([["h", "J"], ["J"], ["J", "h", "x"], [], ["J", "J"], ["J", "h\u0000"]]).map(
                lambda names: ("refused", dict(valid, component_names=names))),
            st.sampled_from([[[[1.0, 0.0]]], [[[1.0, 0.0], [0.0, 0.0], [0.0, 0.0]]], [[[1.0, 0.0], [0.0, 0.0]], []],
                             [[[1.0, 0.0], [0.0, 0.0], [0.0]]]]).map(lambda vectors: ("refused", dict(valid, vectors=vectors))),
            st.binary(max_size=30).filter(lambda b: not b.strip().startswith(b"{")).map(lambda b: ("bytes", b))))
    return how, DRIVE_CALLBACK(call), text


@bounded(750)
@given(hostile_drives())
def test_driven_evolution_refuses_a_bad_drive(case):
    how, callback, text = case
    handle = two_level_model()
    if how == "malformed" and text[0] == "retyped":
        # A replacement may keep the request valid (the times [0.25, 0.5]
        # become [0.25, 7]); an answer must then be a trajectory.
        answer = drive(handle, None, callback, text=json.dumps(with_handle(text[1], handle)).encode())
        if answer["status"] == "ok":
            assert "states" in answer["result"], answer
    elif how == "malformed" and text[0] == "refused":
        answer = drive(handle, None, callback, text=json.dumps(with_handle(text[1], handle)).encode())
        assert answer["status"] == "error", (text, answer)
    elif how == "malformed":
        answer = drive(handle, None, callback, text=text[1], raw=True)
        assert answer["status"] == "error", answer
    else:
        answer = drive(handle, ["J", "h"], callback)
        assert answer["status"] == "error", (how, answer)
    # A well-behaved drive still answers the exact evolution under J σx + h σz.
    answer = drive(handle, ["J", "h"], constant_drive([1.0, 0.5]))
    assert answer["status"] == "ok", answer
    h = np.array([[0.5, 1.0], [1.0, -0.5]])
    for t, states in zip(answer["result"]["times"], answer["result"]["states"]):
        expected = scipy.linalg.expm(-1j * t * h) @ np.array([1.0, 0.0])
        got = np.array([complex(re, im) for re, im in states[0]])
        assert np.allclose(got, expected, atol=1e-7), (t, got, expected)
    ok({"operation": "release_model", "handle": handle})


# ---------------------------------------------------------------------------
# callbacks that call back into the engine

def inner_command(request):
    """A command sent from inside a callback, on the thread of the outer call."""
    lib = engine().lib
    return envelope(lib.talvo_command_json(request if isinstance(request, bytes) else json.dumps(request).encode()))


REENTRY = ["release", "describe", "malformed", "evolve another", "register"]


def reenter(action, handle):
    if action == "release":
        inner_command({"operation": "release_model", "handle": handle})
    elif action == "describe":
        inner_command({"operation": "describe_model", "handle": handle})
    elif action == "malformed":
        inner_command(b'{"operation": "describe_model", "handle": ')
    elif action == "evolve another":
        other = inner_command({"operation": "create_operator_model",
                               "components": [{"name": "J", "operator": SIGMA_X}]})["result"]["handle"]
        inner_command({"operation": "evolve_model", "handle": other, "vectors": [[[1.0, 0.0], [0.0, 0.0]]],
                       "parameters": {"J": [1.0, 0.0]}, "evolution": {"times": [1.0]}})
        inner_command({"operation": "release_model", "handle": other})
    else:
        register(32, {"sites": 2, "states_per_site": 2, "allowed_ops": "z"}, spin_callback(32))


@bounded(150)
@given(st.lists(st.tuples(st.integers(1, 40), st.sampled_from(REENTRY)), min_size=1, max_size=4),
       st.floats(-2.0, 2.0), st.floats(-2.0, 2.0))
def test_a_drive_that_reenters_the_engine_still_evolves_exactly(actions, j, field):
    handle = two_level_model()
    plan = dict(actions)
    calls = [0]

    def call(_user_data, out, n, t):
        calls[0] += 1
        if calls[0] in plan:
            reenter(plan[calls[0]], handle)
        out[0], out[1], out[2], out[3] = j, 0.0, field, 0.0
        return 0
    answer = drive(handle, ["J", "h"], DRIVE_CALLBACK(call))
    # The call keeps its model however the callback treats the handle.
    assert answer["status"] == "ok", answer
    h = np.array([[field, j], [j, -field]])
    for t, states in zip(answer["result"]["times"], answer["result"]["states"]):
        expected = scipy.linalg.expm(-1j * t * h) @ np.array([1.0, 0.0])
        got = np.array([complex(re, im) for re, im in states[0]])
        assert np.allclose(got, expected, atol=1e-7), (t, got, expected)
    # Only the calls the drive was asked for ran their actions.
    released = any(action == "release" and at <= calls[0] for at, action in plan.items())
    after = command({"operation": "describe_model", "handle": handle})
    assert (after["status"] == "error") == released, after
    if not released:
        ok({"operation": "release_model", "handle": handle})


@bounded(150)
@given(st.sampled_from([32, 64]), st.lists(st.tuples(st.integers(1, 60), st.sampled_from(["release", "describe",
                                                                                          "register"])),
                                            min_size=1, max_size=3), st.lists(st.floats(-2.0, 2.0), min_size=3,
                                                                                max_size=3))
def test_a_user_operator_that_reenters_the_engine_still_builds_exactly(width, actions, fields):
    """The z fields of three sites on the full space of a user basis whose
    operator callback releases, lists or adds user bases meanwhile."""
    plan = dict(actions)
    calls = [0]
    handle = []
    record_type = RECORD[width]

    def call(io, letter, site, n_sites, arguments):
        calls[0] += 1
        action = plan.get(calls[0])
        if action == "release":
            inner_command({"operation": "release_user_basis", "user_basis_handle": handle[0]})
        elif action == "describe":
            inner_command({"operation": "describe_basis", "basis": {"kind": "user", "handle": handle[0]}})
        elif action == "register":
            register(width, {"sites": 2, "states_per_site": 2, "allowed_ops": "z"}, spin_callback(width))
        record = ctypes.cast(io, ctypes.POINTER(record_type)).contents
        record.re, record.im = (0.5 if record.state >> site & 1 else -0.5), 0.0
        return 0
    _, answer = register(width, {"sites": 3, "states_per_site": 2, "allowed_ops": "z", "reverse": False},
                         OPERATOR[width](call))
    assert answer["status"] == "ok", answer
    handle.append(answer["result"]["handle"])
    terms = [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [f, 0.0], "sites": [i]}
                                                         for i, f in enumerate(fields)]}]
    # The command keeps the basis it found, whatever its callbacks do meanwhile.
    answer = command({"operation": "eigh", "basis": {"kind": "user", "handle": handle[0]}, "terms": terms})
    assert answer["status"] == "ok", answer
    diagonal = [sum(f * (0.5 if s >> i & 1 else -0.5) for i, f in enumerate(fields)) for s in range(8)]
    assert np.allclose(answer["result"]["eigenvalues"], np.sort(diagonal), atol=1e-12), answer

# ---------------------------------------------------------------------------
# small requests that declare huge sizes

# Each runs in a child process whose address space may grow, once the
# library is loaded (its size there is the CPUs' and the BLAS kernel's to
# decide), by far less than the declared work would take: a
# refusal that the request alone decides must come before anything grows
# with the declared sizes, with its own text. The child reports how far the
# last call raised its peak resident size and how often it called back the
# host; a refusal grows the process by no more than its request text takes
# to read, and calls back nothing.
ADDRESS_SPACE_BYTES = 512 << 20
# What reading a request may take besides its text's own bytes, in KiB.
READING_KIB = 32 << 10
READING_BYTES_PER_BYTE = 16
# The longest refusal text: long lists and descriptions are cut.
MESSAGE_BYTES = 1024

CHILD = r"""
import ctypes, json, resource, sys
path, limit = sys.argv[1], int(sys.argv[2])
steps = json.loads(sys.stdin.read())
lib = ctypes.CDLL(path)
with open("/proc/self/status") as status:
    loaded = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (loaded + limit, loaded + limit))
lib.talvo_command_json.restype = ctypes.c_void_p
lib.talvo_command_json.argtypes = [ctypes.c_char_p]
lib.talvo_run_json.restype = ctypes.c_void_p
lib.talvo_run_json.argtypes = [ctypes.c_char_p]
lib.talvo_string_free.argtypes = [ctypes.c_void_p]
u32 = ctypes.c_uint32
OPERATOR = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char, ctypes.c_int32, ctypes.c_int32,
                            ctypes.POINTER(u32))
NEXT = ctypes.CFUNCTYPE(u32, u32, u32, ctypes.c_uint64, ctypes.POINTER(u32))
callbacks = [0]
def counted(function):
    def call(*arguments):
        callbacks[0] += 1
        return function(*arguments)
    return call
operator = OPERATOR(counted(lambda io, letter, site, n, arguments: 0))
next_state = NEXT(counted(lambda state, step, n, arguments: state + 1))
register = lib.talvo_register_user_basis_32_json
register.restype = ctypes.c_void_p
register.argtypes = [ctypes.c_char_p, OPERATOR, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
handles = []
for export, request in steps:
    text = json.dumps(request)
    for i, handle in enumerate(handles):
        text = text.replace('"@%d"' % i, json.dumps(handle))
    text = text.encode()
    callbacks[0] = 0
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if export == "register_user_basis_32":
        pointer = register(text, operator, ctypes.cast(next_state, ctypes.c_void_p), None, None, 0)
    elif export == "run":
        pointer = lib.talvo_run_json(text)
    else:
        pointer = lib.talvo_command_json(text)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    answer = json.loads(ctypes.string_at(pointer).decode())
    lib.talvo_string_free(pointer)
    handles.append((answer.get("result") or {}).get("handle"))
print(json.dumps({"answer": answer, "grown_kib": grown, "text_bytes": len(text), "callbacks": callbacks[0]}))
"""


def in_small_address_space(steps):
    """What the child reports of the last of the steps (export, request),
    run in a fresh child under the address-space limit: its answer, the
    growth of its peak resident size in KiB, its text's length and its host
    callbacks. A request value "@k" stands for the handle that step k
    answered."""
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repository, "build", "libtalvo.so")
    child = subprocess.run([*PYTHON, "-c", CHILD, path, str(ADDRESS_SPACE_BYTES)], input=json.dumps(steps),
                           capture_output=True, text=True, timeout=HANG_SECONDS,
                           env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert child.returncode == 0, failure(child, steps)
    return json.loads(child.stdout)


def check_declared(steps, expected):
    """`expected` None: the last step answers; otherwise it is refused by a
    short text that starts with `expected`, before any work or memory that
    grows with the sizes it declares."""
    out = in_small_address_space(steps)
    answer = out["answer"]
    last = json.dumps(steps[-1])[:300]
    if expected is None:
        assert answer["status"] == "ok", (last, answer)
        return
    assert answer["status"] == "error", (last, str(answer)[:300])
    text = answer["error"]
    assert text.startswith(expected), (last, text[:500], expected)
    assert len(text.encode()) <= MESSAGE_BYTES, (last, len(text), text[:300])
    reading = READING_KIB + READING_BYTES_PER_BYTE * out["text_bytes"] // 1024
    assert out["grown_kib"] <= reading, (last, out["grown_kib"], reading)
    assert out["callbacks"] == 0, (last, out["callbacks"])


def describe(basis):
    return [("command", {"operation": "describe_basis", "basis": basis})]


def map_on(destinations, **local):
    return [dict({"destinations": destinations, "sector": 0}, **local)]


def wide_matrix(rows, cols):
    return {"shape": [rows, cols], "entries": []}


def square_requiring(operation, matrix):
    """A request of `operation` whose operator is the matrix alone, and the
    refusal text of a non-square one."""
    leaf = {"kind": "matrix", "operator": matrix}
    return {
        "eigh_operator_expression": ({"expression": leaf}, "a square operator is required"),
        "eigsh_operator_expression": ({"expression": leaf, "solver": SMALLEST}, "eigsh requires a square operator"),
        "expm_operator_expression": ({"expression": leaf, "coefficient": [0.0, -1.0], "vectors": [[[1.0, 0.0]]]},
                                     "operator exponential requires a square expression"),
        "create_operator_expression_model": ({"expression": leaf}, "a persistent operator model must be square"),
        "create_operator_model": ({"components": [{"name": "J", "operator": matrix}]},
                                  "a persistent operator model must be square"),
        "analyze_floquet": ({"steps": [{"expression": leaf, "duration": 1.0}]}, "a drive Hamiltonian must be square"),
        "analyze_floquet_unitary": ({"unitary": matrix, "period": 1.0}, "a Floquet propagator must be square"),
    }[operation]


SQUARE_REQUIRING = ["eigh_operator_expression", "eigsh_operator_expression", "expm_operator_expression",
                    "create_operator_expression_model", "create_operator_model", "analyze_floquet",
                    "analyze_floquet_unitary"]


def square_case(operation, matrix):
    request, text = square_requiring(operation, matrix)
    return [("command", dict(request, operation=operation))], "dimension mismatch: " + text


def segments(sites, count):
    return [("register_user_basis_32", {"sites": sites, "states_per_site": 2, "allowed_ops": "z",
                                        "state_segments": [{"start": 0, "count": count}]})]


def segment_refusal(sites, count):
    return (f"invalid Hilbert-space sector: user-basis state segments count {count} states, more than the "
            f"{2 ** sites} states of the local product space")


def between_tensor_and_chain(factors):
    """Terms between a model on a tensor of `factors` one-state factors and
    a two-site chain."""
    return [("command", {"operation": "create_model", "terms": [],
                         "basis": {"kind": "tensor", "factors": [{"kind": "spin", "sites": 1, "up": 0}] * factors}}),
            ("command", {"operation": "create_model", "basis": {"kind": "spin", "sites": 2}, "terms": []}),
            ("command", {"operation": "apply_terms_between_models", "source_handle": "@0", "target_handle": "@1",
                         "terms": [], "vectors": [[[1.0, 0.0]]]})]


PHOTON_24 = {"kind": "photon", "photon_cutoff": 1, "matter": {"kind": "spin", "sites": 24, "up": 12}}
# A reduced factor has no closed-form size, so only its build would find it.
REDUCED_TENSOR = {"kind": "tensor", "factors": [{"kind": "spin", "sites": 28, "up": 14, "momentum": 0},
                                                {"kind": "spin", "sites": 2}]}
SMALL_TENSOR = {"kind": "tensor", "factors": [{"kind": "spin", "sites": 2}] * 3}
COMPOSITE_ROUTES = [("command", "create_model"), ("command", "materialize"), ("command", "eigh"),
                    ("command", "eigsh"), ("run", None)]


def zz(letters=2, **split):
    """Two z letters (or `letters`) on the first sites, with a split or splits."""
    return [{"product": dict({"local": ["z"] * letters}, **split),
             "couplings": [{"coefficient": [1.0, 0.0], "sites": [0, 1, 0][:letters]}]}]


ZZ = zz()


def composite_terms(export, operation, basis, terms):
    request = {"basis": basis, "terms": terms}
    if export == "run" or operation == "eigsh":
        request["solver"] = SMALLEST
    if export == "command":
        request["operation"] = operation
    return [(export, request)]


def tensor_then(factor):
    """A tensor whose large first factor comes before `factor`."""
    return {"kind": "tensor", "factors": [{"kind": "spin", "sites": 28, "up": 14}, factor]}


def bitwise(operation, left, **operands):
    return [("command", dict({"operation": "bitwise_states", "bitwise_operation": operation, "width_bits": 8,
                              "left": left}, **operands))]


BISECTED = "incompatible symmetry request: symmetry site destinations must be a bijection"
CROSS = "invalid options: cross-basis operations require two bases of the same lattice and state encoding: tensor of ("
HALF_FILLED_60 = {"kind": "spin", "sites": 60, "up": 30}
HALF_FILLED_28 = {"kind": "spin", "sites": 28, "up": 14}
ZZ_01 = [{"product": {"local": ["z", "z"]}, "couplings": [{"coefficient": [1.0, 0.0], "sites": [0, 1]}]}]
ZERO_PAIRS = "invalid options: eigenpairs must be positive and smaller than the operator dimension; eigenpairs is 0"
UNFIT_KRYLOV = "invalid options: krylov_dimension must exceed eigenpairs and not exceed dimension"
POSITIVE = "invalid options: tolerance and max_iterations must be positive"


def eigsh_on(export, solver, basis=HALF_FILLED_28):
    """A partial solve of one zz bond on `basis` through `export` ("command" or "run")."""
    request = {"basis": basis, "terms": ZZ_01, "solver": dict(SMALLEST, **solver)}
    return [(export, dict(request, operation="eigsh") if export == "command" else request)]


HALF_FILLED_24 = {"kind": "spin", "sites": 24, "up": 12}
STATES_24 = 2704156


def on_model(operation, **fields):
    """`operation` on the Heisenberg ring of HALF_FILLED_24 (its basis fits,
    its operator does not), created first."""
    return [("command", {"operation": "create_model", "basis": HALF_FILLED_24, "terms": heisenberg(24)}),
            ("command", dict({"operation": operation, "handle": "@0"}, **fields))]


def far_term(basis, local, sites, **split):
    return [("command", {"operation": "create_model", "basis": basis, "terms": [
        {"product": dict({"local": local}, **split), "couplings": [{"coefficient": [1.0, 0.0], "sites": sites}]}]})]


# One line a case: (what, steps, the start of the refusal or None for an
# answer). The answers show that the limit leaves room for the real work.
DECLARED = [
    ("short map on a wide chain", describe({"kind": "spin", "sites": 4097, "up": 2, "symmetries": map_on([1, 2, 3, 0])}),
     "invalid options: symmetry map has 4 sites, expected 4097"),
    ("short map, model on a wide chain",
     [("command", {"operation": "create_model", "terms": [],
                   "basis": {"kind": "spin", "sites": 2049, "up": 3, "symmetries": map_on([1, 0])}})],
     "invalid options: symmetry map has 2 sites, expected 2049"),
    ("map not a bijection", describe(dict(HALF_FILLED_60, symmetries=map_on([0] * 60))), BISECTED),
    ("local map not a permutation",
     describe({"kind": "boson", "sites": 40, "states_per_site": 3, "particles": 40,
               "symmetries": map_on(list(range(40)), local_permutations=[[0, 0, 1]] * 40)}),
     "incompatible symmetry request: every local-state map must be a permutation"),
    ("short map on spinful orbitals",
     describe({"kind": "spinful_fermion", "sites": 30, "particles_up": 15, "particles_down": 15,
               "symmetries": map_on([1, 0])}),
     "invalid options: symmetry map has 2 sites, expected 60"),
    ("bad map in a later tensor factor",
     describe({"kind": "tensor", "factors": [HALF_FILLED_60, {"kind": "spin", "sites": 4,
                                                              "symmetries": map_on([1, 1, 3, 0])}]}), BISECTED),
    ("short map in photon matter",
     describe({"kind": "photon", "photon_cutoff": 2,
               "matter": {"kind": "boson", "sites": 40, "states_per_site": 3, "symmetries": map_on([1, 2, 3, 0])}}),
     "invalid options: symmetry map has 4 sites, expected 40"),
] + [(f"{operation} of a [1, 10^9] matrix",) + square_case(operation, wide_matrix(1, 10 ** 9))
     for operation in SQUARE_REQUIRING] + [
    ("segment above the lattice's states", segments(6, 2 ** 32 - 1), segment_refusal(6, 2 ** 32 - 1)),
    ("terms between a tensor of 1000 factors and a chain", between_tensor_and_chain(1000), CROSS),
    ("a lattice map that fits", describe({"kind": "spin", "sites": 4, "up": 2, "symmetries": map_on([1, 2, 3, 0])}),
     None),
    ("a small eigh", [("command", {"operation": "eigh_operator_expression",
                                   "expression": {"kind": "matrix", "operator": SIGMA_Z}})], None),
    ("a square product of non-square leaves",
     [("command", {"operation": "eigh_operator_expression", "expression": {
         "kind": "binary", "operation": "product",
         "left": {"kind": "matrix", "operator": {"shape": [1, 2], "entries": [{"row": 0, "column": 1,
                                                                                "value": [1.0, 0.0]}]},
                  "action": "adjoint"},
         "right": {"kind": "matrix", "operator": {"shape": [1, 2], "entries": []}}}})], None),
    ("segment of every state", segments(6, 64), None),
] + [(f"{export} {what}", eigsh_on(export, solver), refusal) for export in ["command", "run"]
     for what, solver, refusal in [
         ("eigenpairs 0", {"eigenpairs": 0}, ZERO_PAIRS),
         ("tolerance -1", {"tolerance": -1.0}, POSITIVE),
         ("max_iterations 0", {"max_iterations": 0}, POSITIVE),
         ("krylov_dimension above max_iterations", {"krylov_dimension": 50, "max_iterations": 20},
          "invalid options: krylov_dimension must not exceed max_iterations"),
         ("krylov_dimension not above eigenpairs", {"eigenpairs": 3, "krylov_dimension": 3},
          UNFIT_KRYLOV + "; krylov_dimension is 3, eigenpairs 3"),
         ("zero start vector", {"v0": [[0.0, 0.0]] * 3},
          "invalid options: eigsh initial vector must have nonzero finite norm"),
     ]] + [
    ("eigsh_model, eigenpairs past the dimension", on_model("eigsh_model", solver=dict(
        SMALLEST, eigenpairs=STATES_24)), "invalid options: eigenpairs must be positive and smaller than the "
     f"operator dimension; eigenpairs is {STATES_24} and the operator dimension {STATES_24}"),
    ("eigsh_model, krylov_dimension past the dimension", on_model("eigsh_model", solver=dict(
        SMALLEST, krylov_dimension=STATES_24 + 1, max_iterations=STATES_24 + 1)),
     UNFIT_KRYLOV + f"; krylov_dimension is {STATES_24 + 1}, eigenpairs 1, the operator dimension {STATES_24}"),
    ("eigsh_model, start vector of another length", on_model("eigsh_model", solver=dict(
        SMALLEST, v0=[[1.0, 0.0]] * 3)),
     f"dimension mismatch: eigsh initial vector does not match the operator: needs length {STATES_24}, got 3"),
    ("evolve_model, zero max_substeps", on_model("evolve_model", vectors=[[[1.0, 0.0]]],
                                                 evolution={"times": [1.0], "max_substeps": 0}),
     "invalid options: evolution controls must be positive: max_substeps is 0"),
    ("evolve_model, decreasing times", on_model("evolve_model", vectors=[[[1.0, 0.0]]],
                                                evolution={"times": [2.0, 1.0]}),
     "invalid options: times must be a nonempty finite nondecreasing grid"),
    ("term off a chain of 26", far_term({"kind": "spin", "sites": 26, "up": 13}, ["z", "z"], [0, 1000]),
     "site 1000 is outside a lattice with 26 sites"),
    ("term off a wide chain", far_term({"kind": "spin", "sites": 16384, "up": 1}, ["z", "z"], [0, 20000]),
     "site 20000 is outside a lattice with 16384 sites"),
    ("term off a tensor's second factor",
     far_term({"kind": "tensor", "factors": [{"kind": "spin", "sites": 24, "up": 12}, {"kind": "spin", "sites": 2}]},
              ["z", "z"], [0, 99], split=1), "site 99 is outside a lattice with 2 sites"),
] + [
    # Composite bases judge their factors' requests and their terms' forms
    # before any factor lists a state; bitwise operands are counted first.
    (f"{export} {operation} with an unsplit photon term", composite_terms(export, operation, PHOTON_24, ZZ),
     "invalid options: a term on a photon basis needs exactly one split")
    for export, operation in COMPOSITE_ROUTES] + [
    ("a photon term split twice", composite_terms("command", "create_model", PHOTON_24, zz(splits=[1, 1])),
     "invalid options: a term on a photon basis needs exactly one split"),
    ("an unsplit term on a tensor", composite_terms("command", "eigh", REDUCED_TENSOR, ZZ),
     "invalid or unregistered operator: tensor operator has 1 factors, expected 2"),
    ("a photon term whose matter part reaches a tensor",
     composite_terms("command", "create_model", {"kind": "photon", "photon_cutoff": 1, "matter": REDUCED_TENSOR},
                     zz(split=1)), "invalid or unregistered operator: tensor operator has 1 factors, expected 2"),
    ("a term with one part a factor", composite_terms("command", "materialize", SMALL_TENSOR,
                                                      zz(splits=[1, 2], letters=3)), None),
    ("a later factor's particle count", describe(tensor_then({"kind": "spin", "sites": 2, "up": 5})),
     "invalid Hilbert-space sector: particle count exceeds site count"),
    ("a later factor's parity", describe(tensor_then({"kind": "spin", "sites": 2, "parity": 3})),
     "invalid Hilbert-space sector: parity must be either -1 or +1"),
    ("a later factor's local states", describe(tensor_then({"kind": "boson", "sites": 2, "states_per_site": 0})),
     "invalid Hilbert-space sector: boson sites and states_per_site must be positive"),
    ("a later factor's fault before the terms'", composite_terms("command", "create_model",
                                                  tensor_then({"kind": "spin", "sites": 2, "up": 5}), ZZ),
     "invalid Hilbert-space sector: particle count exceeds site count"),
    ("a tensor of one factor", describe({"kind": "tensor", "factors": [{"kind": "spin", "sites": 28, "up": 14}]}),
     "invalid Hilbert-space sector: a packed tensor basis requires at least two factors"),
    ("bitwise operands of unequal counts", bitwise("and", ["1"] * 10 ** 6, right=["1"]),
     "dimension mismatch: binary bitwise operands must have matching lengths"),
    ("bitwise values and fewer shifts", bitwise("left_shift", ["1"] * 10 ** 6, shifts=[1]),
     "dimension mismatch: bitwise values and shifts must have matching lengths"),
    ("a million narrow bitwise pairs", bitwise("xor", ["5"] * 10 ** 6, right=["3"] * 10 ** 6), None),
] + [
    # A subsystem answer of dA^2 + dB^2 entries a sample, judged before any
    # lift: one magnon of 16 spins cut after 2 sites, then at the middle.
    (f"subsystem cut after {keep} of 16 sites", [
        ("command", {"operation": "create_model", "basis": {"kind": "spin", "sites": 16, "up": 1}, "terms": []}),
        ("command", {"operation": "create_model", "basis": {"kind": "spin", "sites": 16}, "terms": []}),
        ("command", {"operation": "analyze_subsystem_model", "handle": "@0", "parent_handle": "@1",
                     "local_dimensions": [2] * 16, "retained_sites": list(range(keep)),
                     "samples": [{"kind": "pure", "values": [[0.25, 0.0]] * 16}]})], refusal)
    for keep, refusal in ((2, "unsupported backend: the answer of 13958644544 bytes is too large to hold: each "
                              "sample answers density_a of dA^2 and density_b of dB^2 entries, with dA = 4"),
                          (8, None))
]


def test_declared_sizes_are_refused_before_the_work():
    for what, steps, expected in DECLARED:
        try:
            check_declared(steps, expected)
        except AssertionError as failure:
            raise AssertionError(f"{what}: {failure}") from None


@st.composite
def declared_sizes(draw):
    """A small request with a drawn huge size: (steps, the start of its refusal)."""
    kind = draw(st.sampled_from(["map", "segment", "matrix", "factors"]))
    if kind == "map":
        sites = draw(st.integers(20, 9000))
        length = draw(st.integers(1, 64).filter(lambda n: n != sites))
        basis = {"kind": "spin", "sites": sites, "up": min(sites // 2, 4),
                 "symmetries": map_on([(i + 1) % length for i in range(length)])}
        return describe(basis), f"invalid options: symmetry map has {length} sites, expected {sites}"
    if kind == "segment":
        sites = draw(st.integers(1, 24))
        count = draw(st.integers(2 ** sites + 1, 2 ** 32 - 1))
        return segments(sites, count), segment_refusal(sites, count)
    if kind == "matrix":
        size = draw(st.integers(10 ** 8, 2 ** 40))
        small = draw(st.integers(1, 3))
        matrix = wide_matrix(*draw(st.permutations([small, size])))
        return square_case(draw(st.sampled_from(SQUARE_REQUIRING)), matrix)
    return between_tensor_and_chain(draw(st.integers(100, 3000))), CROSS


@bounded(40)
@given(declared_sizes())
def test_drawn_declared_sizes_are_refused_before_the_work(case):
    check_declared(*case)


if __name__ == "__main__":
    run(globals())

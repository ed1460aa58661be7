"""Callback-defined bases from the host's side: registration through the
32-bit and 64-bit exports with ctypes callbacks, the order in which a
registration's checks fail, and what the answers carry."""

import ctypes
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import OPERATOR_32, OPERATOR_64, Talvo, peak_growth, under_address_limit  # noqa: E402

u32, u64, i32 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int32
NEXT_32 = ctypes.CFUNCTYPE(u32, u32, u32, u64, ctypes.POINTER(u32))
NEXT_64 = ctypes.CFUNCTYPE(u64, u64, u64, u64, ctypes.POINTER(u64))
PRE_32 = ctypes.CFUNCTYPE(i32, u32, i32, ctypes.POINTER(u32))
PRE_64 = ctypes.CFUNCTYPE(ctypes.c_int64, u64, u64, ctypes.POINTER(u64))
SYMMETRY_32 = ctypes.CFUNCTYPE(u32, u32, i32, ctypes.POINTER(ctypes.c_int8), ctypes.POINTER(u32))
SYMMETRY_64 = ctypes.CFUNCTYPE(u64, u64, i32, ctypes.POINTER(ctypes.c_int8), ctypes.POINTER(u64))


class OperatorResult32(ctypes.Structure):
    _fields_ = [("re", ctypes.c_double), ("im", ctypes.c_double), ("state", u32), ("padding_", u32)]


class OperatorResult64(ctypes.Structure):
    _fields_ = [("re", ctypes.c_double), ("im", ctypes.c_double), ("state", u64)]


def spin_letter(io, symbol, site):
    """Spin one-half letters on a bit string (bit i set = site i up)."""
    bit = 1 << site
    up = io.state & bit
    if symbol == b"z":
        io.re = 0.5 if up else -0.5
    elif symbol == b"+":
        io.re = 0.0 if up else 1.0
        io.state |= bit
    elif symbol == b"-":
        io.re = 1.0 if up else 0.0
        io.state &= ~bit
    else:
        return 1
    return 0


def spin_operator(record):
    def call(io, symbol, site, n_sites, arguments):
        return spin_letter(ctypes.cast(io, ctypes.POINTER(record)).contents, symbol, site)
    return call


SPIN_32 = OPERATOR_32(spin_operator(OperatorResult32))
SPIN_64 = OPERATOR_64(spin_operator(OperatorResult64))


def next_same_weight(v, step, n_sites, arguments):
    t = v | (v - 1)
    return (t + 1) | (((~t & (t + 1)) - 1) >> ((v & -v).bit_length()))


class Host:
    def __init__(self, path):
        self.talvo = Talvo(path)

    def register(self, request, width=32, op=None, next_state=None, pre_check=None, symmetries=None,
                 count=None):
        """Registers and answers the parsed answer; symmetries is a list of
        callbacks or None entries, count defaults to its length."""
        symmetry_type = SYMMETRY_32 if width == 32 else SYMMETRY_64
        array = None
        if symmetries is not None:
            array = (ctypes.c_void_p * len(symmetries))(
                *[ctypes.cast(f, ctypes.c_void_p) if f is not None else None for f in symmetries])
            for f in symmetries:
                assert f is None or isinstance(f, symmetry_type)
        if count is None:
            count = len(symmetries) if symmetries else 0
        if op is None:
            op = SPIN_32 if width == 32 else SPIN_64
        name = "talvo_register_user_basis_%d_json" % width
        text = json.dumps(request).encode() if isinstance(request, dict) else request
        return self.talvo.raw(name, text, op, next_state, pre_check, array, count)[1]


def ok(answer):
    assert answer["status"] == "ok", answer
    return answer["result"]


def check_failure_order(host):
    calls = []

    def symmetry(state, n_sites, phase, arguments):
        calls.append(state)
        return state

    keep_nothing = PRE_32(lambda state, n_sites, arguments: 0)
    repeat = NEXT_32(lambda state, step, n_sites, arguments: state)
    identity = SYMMETRY_32(symmetry)
    spin = {"sites": 4, "states_per_site": 2, "allowed_ops": "z"}
    two_symmetries = dict(spin, symmetries=[{"period": 1, "sector": 0}, {"period": 1, "sector": 0}])
    table = [
        # (request, keyword arguments, error text)
        (two_symmetries, dict(symmetries=[identity, identity], count=1),
         "invalid options: received 1 user symmetry callbacks for 2 symmetry requests"),
        (two_symmetries, dict(symmetries=[identity, None]), "invalid options: user symmetry callback is null"),
        (dict(spin, sites=2147483648), {},
         "unsupported backend: the user operator callback requires N <= i32::MAX"),
        (dict(spin, states_per_site=1), {},
         "invalid Hilbert-space sector: a user basis requires at least two states per site"),
        (dict(spin, sites=33, explicit_states=[1]), {},
         "unsupported backend: the 32-bit user callback ABI cannot represent the requested local state space"),
        (dict(spin, sites=2, states_per_site=4294967296, explicit_states=[1]), {},
         "unsupported backend: the user-basis full dimension overflows usize"),
        (dict(spin, explicit_states=[1], state_segments=[{"start": 1, "count": 1}]), {},
         "invalid options: a user basis accepts either explicit_states or state_segments, not both"),
        (dict(spin, state_segments=[{"start": 1, "count": 1}]), {},
         "invalid options: state_segments require a next_state callback"),
        (dict(spin, state_segments=[{"start": 1, "count": 2 ** 63}, {"start": 1, "count": 2 ** 63}]),
         dict(next_state=repeat), "unsupported backend: the user-basis state count overflows usize"),
        (dict(spin, state_segments=[{"start": 1, "count": 2 ** 62}]), dict(next_state=repeat),
         "invalid Hilbert-space sector: user-basis state segments count 4611686018427387904 states, more than the "
         "16 states of the local product space; the segments list distinct states of that space"),
        (dict(spin, state_segments=[{"start": 1, "count": 10}, {"start": 0, "count": 7}]), dict(next_state=repeat),
         "invalid Hilbert-space sector: user-basis state segments count 17 states, more than the "
         "16 states of the local product space; the segments list distinct states of that space"),
        (dict(spin, state_segments=[{"start": 1, "count": 3}]), dict(next_state=repeat),
         "invalid Hilbert-space sector: UserBasis states must be unique: next_state at step 0 repeats state 1"),
        (dict(spin, allowed_ops="z+"), dict(pre_check=keep_nothing),
         "invalid Hilbert-space sector: UserBasis requires at least one accepted state"),
        (dict(spin, allowed_ops="a\u00e9"), dict(pre_check=keep_nothing),
         "invalid or unregistered operator: the 32-bit user callback ABI requires ASCII operator symbols, "
         "got '\u00e9'"),
        (dict(spin, allowed_ops=""), {}, "invalid options: allowed_ops must contain at least one operator character"),
        (dict(spin, symmetries=[{"period": 0, "sector": 0}]), dict(symmetries=[identity]),
         "invalid Hilbert-space sector: a symmetry-map period must be positive"),
        (b'{"states_per_site":2}', {},
         "invalid options: invalid 32-bit user-basis registration request: missing field `sites` "
         "at line 1 column 21"),
    ]
    for request, options, text in table:
        answer = host.register(request, **options)
        assert answer == {"status": "error", "error": text}, (request, answer)
    assert calls == [], "a symmetry callback ran before the checks"

    # The 64-bit convention: the same texts name it, d^N beyond 64 bits
    # leaves only the whole space unenumerable, and a 2^40-state space is
    # refused before anything is enumerated.
    answer = host.register(dict(spin, allowed_ops="\u00e9"), width=64)
    assert answer["error"] == ("invalid or unregistered operator: the 64-bit user callback ABI requires ASCII "
                               "operator symbols, got '\u00e9'"), answer
    answer = host.register(dict(spin, sites=64), width=64)
    assert answer["error"] == ("unsupported backend: the unconstrained user basis does not fit the runtime "
                               "index type; supply constrained state segments"), answer
    answer = host.register(dict(spin, sites=40), width=64)
    assert answer["error"].startswith("unsupported backend: a basis of 1099511627776 states is too large to hold: "
                                      "they take "), answer
    # The whole space of 64^4 states is listed, then becomes the basis: the
    # list already held is not counted again. Room for the list and the
    # basis's 48 bytes a state (its states and index slots) suffices.
    states = 64 ** 4
    answer = under_address_limit(lambda: host.register(dict(spin, states_per_site=64), width=64),
                                 states * (8 + 48) + (64 << 20))
    assert answer["status"] == "ok" and answer["result"]["dimension"] == states, answer
    # Beyond 64 bits of product space only memory bounds the segments.
    repeat_64 = NEXT_64(lambda state, step, n_sites, arguments: state)
    answer = host.register(dict(spin, sites=64, state_segments=[{"start": 1, "count": 2 ** 62}]), width=64,
                           next_state=repeat_64)
    assert answer["error"] == ("unsupported backend: the user-basis state count 4611686018427387904 is too large "
                               "to hold"), answer
    assert ok(host.register(dict(spin, sites=64, explicit_states=[2 ** 64 - 1, 5]), width=64))["dimension"] == 2
    # 2^32 states are countable in 32 bits; listing two of them is fine.
    assert ok(host.register(dict(spin, sites=32, explicit_states=[2 ** 32 - 1, 0])))["dimension"] == 2


def check_answers(host):
    # The answer names a fresh handle and the primary dimension; a symmetry
    # count of 0 ignores the array pointer.
    first = ok(host.register({"sites": 3, "states_per_site": 2, "allowed_ops": "z"}))
    assert first["kind"] == "user_basis" and first["dimension"] == 8, first
    second = ok(host.register({"sites": 3, "states_per_site": 3, "allowed_ops": "z"}, width=64,
                              symmetries=[SYMMETRY_64(lambda s, n, p, a: s)], count=0))
    assert second["dimension"] == 27, second
    number = int(first["handle"].split(":")[1])
    assert second["handle"] == "user:%d" % (number + 1), (first, second)
    released = host.talvo.command({"operation": "release_user_basis", "user_basis_handle": second["handle"]})
    assert released["result"] == {"kind": "released", "handle": second["handle"]}, released

    # Sites 0: one state; callbacks see n_sites 0.
    seen = []

    def pre(state, n_sites, arguments):
        seen.append((state, n_sites))
        return 1
    assert ok(host.register({"sites": 0, "states_per_site": 2, "allowed_ops": "z"},
                            pre_check=PRE_32(pre)))["dimension"] == 1
    assert seen == [(0, 0)], seen

    # The 8-site ring with four ups, walked by segments, and its
    # translation sector 0.
    ring = {"sites": 8, "states_per_site": 2, "allowed_ops": "z+-", "state_segments": [{"start": 15, "count": 70}]}
    assert ok(host.register(ring, next_state=NEXT_32(next_same_weight)))["dimension"] == 70
    translate = SYMMETRY_32(lambda s, n, p, a: ((s << 1) | (s >> 7)) & 0xFF)
    reduced = dict(ring, symmetries=[{"period": 8, "sector": 0}])
    assert ok(host.register(reduced, next_state=NEXT_32(next_same_weight), symmetries=[translate]))[
        "dimension"] == 10

    def zero_phase(state, n_sites, phase, arguments):
        phase[0] = 0
        return state
    answer = host.register(dict(reduced, symmetries=[{"period": 1, "sector": 0}]),
                           next_state=NEXT_32(next_same_weight), symmetries=[SYMMETRY_32(zero_phase)])
    assert answer["error"] == "incompatible symmetry request: user symmetry 0 returned zero phase", answer


def ring_solve(sites, basis):
    bonds = [[i, (i + 1) % sites] for i in range(sites)]

    def term(local, c):
        return {"product": {"local": local}, "couplings": [{"coefficient": [c, 0.0], "sites": b} for b in bonds]}

    return {"basis": basis,
            "terms": [term(["z", "z"], 1.0), term(["raising", "lowering"], 0.5), term(["lowering", "raising"], 0.5)],
            "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}}


# Ground energy of the Heisenberg ring of 8 spins one-half (J = 1).
E0_8 = -3.651093408937


def check_solves(host):
    # The ring with four ups as a user basis, with and without the
    # translation callback, against the built-in basis.
    ring = {"sites": 8, "states_per_site": 2, "allowed_ops": "z+-", "state_segments": [{"start": 15, "count": 70}]}
    walker = NEXT_32(next_same_weight)
    plain = ok(host.register(ring, next_state=walker))["handle"]
    translate = SYMMETRY_32(lambda s, n, p, a: ((s << 1) | (s >> 7)) & 0xFF)
    reduced = ok(host.register(dict(ring, symmetries=[{"period": 8, "sector": 0}]), next_state=walker,
                               symmetries=[translate]))
    assert reduced["dimension"] == 10, reduced
    built_in = ok(host.talvo.run(ring_solve(8, {"kind": "spin", "sites": 8, "up": 4})))
    for handle in (plain, reduced["handle"]):
        user = ok(host.talvo.run(ring_solve(8, {"kind": "user", "handle": handle})))
        assert abs(user["eigenvalues"][0] - E0_8) < 1e-9, user
        assert abs(user["eigenvalues"][0] - built_in["eigenvalues"][0]) < 1e-10, (user, built_in)

    # The operator adapter through a solve: letters that fail, vanish or
    # flip bit 0 (e: element 1e-17, so no transition; f: element 1).
    def letters(io, symbol, site, n_sites, arguments):
        io = ctypes.cast(io, ctypes.POINTER(OperatorResult32)).contents
        if symbol == b"x":
            return 3
        if symbol == b"n":
            io.re = float("nan")
        elif symbol in (b"e", b"f"):
            io.re = 1e-17 if symbol == b"e" else 1.0
            io.state ^= 1
        return 0
    op = OPERATOR_32(letters)
    handle = ok(host.register({"sites": 1, "states_per_site": 2, "allowed_ops": "xnef"}, op=op))["handle"]

    def solve(letter, coefficient=1.0):
        return host.talvo.run({
            "basis": {"kind": "user", "handle": handle},
            "terms": [{"product": {"local": ["custom:" + letter]},
                       "couplings": [{"coefficient": [coefficient, 0.0], "sites": [0]}]}],
            "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}})
    assert solve("x")["error"] == "invalid or unregistered operator: user operator 'x' returned status 3"
    assert solve("n")["error"] == (
        "invalid or unregistered operator: user operator 'n' returned a non-finite matrix element")
    assert abs(ok(solve("f", 1e3))["eigenvalues"][0] + 1e3) < 1e-9
    assert ok(solve("e", 1e20))["eigenvalues"][0] == 0.0

    # A 64-bit basis over 64 sites has no full view.
    wide = ok(host.register({"sites": 64, "states_per_site": 2, "allowed_ops": "z", "explicit_states": [1, 2]},
                            width=64))["handle"]
    answer = host.talvo.run(dict(ring_solve(2, {"kind": "user", "handle": wide, "view": "full"}), terms=[]))
    assert answer["error"] == ("unsupported backend: the callback state width can represent this basis, but its "
                               "full Hilbert space does not fit the runtime index type"), answer


def check_hostile_registrations(host):
    # Each refused at the state that breaks the rule, after at most the
    # callbacks named and without holding anything of the declared size: a
    # listed state or segment start outside d^N, a walk that leaves d^N or
    # comes back to a state, a symmetry whose cycle cannot close within the
    # basis. Declared counts and periods are far beyond what is walked.
    calls = []

    def counted(f):
        def call(*args):
            calls.append(1)
            return f(*args)
        return call

    space = "invalid Hilbert-space sector: "
    unique = space + "UserBasis states must be unique: "
    three = {"sites": 3, "states_per_site": 2, "allowed_ops": "z"}
    # A walk as long as the whole space is refused at the answer that
    # breaks it, not after the declared count; a longer one at once.
    whole = 8
    step_up = NEXT_32(counted(lambda s, step, n, a: s + 1))
    same = NEXT_32(counted(lambda s, step, n, a: s))
    cycle = NEXT_32(counted(lambda s, step, n, a: (s + 1) % 3))
    wide_up = NEXT_64(counted(lambda s, step, n, a: s + 1))
    halve = SYMMETRY_32(counted(lambda s, n, p, a: s >> 1))
    shift = SYMMETRY_64(counted(lambda s, n, p, a: (s + 1) % 2 ** 64))
    table = [
        # (request, width, keyword arguments, error text, most callbacks)
        (dict(three, explicit_states=[5, 8, 100]), 32, {},
         space + "user-basis state 8 lies outside the local product space of 8 states", 0),
        (dict(three, sites=40, explicit_states=[3, 2 ** 40]), 64, {},
         space + "user-basis state 1099511627776 lies outside the local product space of 1099511627776 states", 0),
        (dict(three, states_per_site=3, state_segments=[{"start": 27, "count": 2}]), 32, dict(next_state=step_up),
         space + "the segment start 27 lies outside the local product space of 27 states", 0),
        (dict(three, state_segments=[{"start": 1, "count": whole}]), 32, dict(next_state=step_up),
         space + "next_state answered state 8 at step 6, outside the local product space of 8 states", 7),
        (dict(three, state_segments=[{"start": 0, "count": 2 ** 26}]), 32, dict(next_state=step_up),
         space + "user-basis state segments count 67108864 states, more than the 8 states of the local product "
         "space; the segments list distinct states of that space", 0),
        (dict(three, sites=22, state_segments=[{"start": 2 ** 22 - 3, "count": 2 ** 22}]), 64,
         dict(next_state=wide_up),
         space + "next_state answered state 4194304 at step 2, outside the local product space of 4194304 states", 3),
        (dict(three, state_segments=[{"start": 1, "count": whole}]), 32, dict(next_state=same),
         unique + "next_state at step 0 repeats state 1", 1),
        (dict(three, state_segments=[{"start": 0, "count": whole}]), 32, dict(next_state=cycle),
         unique + "next_state at step 2 repeats state 0", 3),
        (dict(three, state_segments=[{"start": 0, "count": 2}, {"start": 1, "count": 1}]), 32,
         dict(next_state=step_up), unique + "a segment start repeats state 1", 1),
        (dict(three, symmetries=[{"period": 2, "sector": 0}]), 32,
         dict(symmetries=[SYMMETRY_32(counted(lambda s, n, p, a: s ^ 8))]),
         "incompatible symmetry request: user symmetry 0 returned state 8 outside the local product space of "
         "8 states", 1),
        (dict(three, symmetries=[{"period": 3, "sector": 0}]), 32,
         dict(symmetries=[SYMMETRY_32(counted(lambda s, n, p, a: s ^ 1))]),
         "incompatible symmetry request: user symmetry 0 does not close at its declared period", 3),
        # A map that sends two states to one is named so, with the two.
        (dict(three, symmetries=[{"period": 2 ** 40, "sector": 0}]), 32, dict(symmetries=[halve]),
         "incompatible symmetry request: user symmetry 0 is no permutation of the states: it takes both state 1 "
         "and state 0 to state 0", 16),
        (dict(three, symmetries=[{"period": 2, "sector": 0}]), 32,
         dict(symmetries=[SYMMETRY_32(counted(lambda s, n, p, a: 5))]),
         "incompatible symmetry request: user symmetry 0 is no permutation of the states: it takes both state 0 "
         "and state 5 to state 5", 5),
        # A phase off the unit circle is named, not the cycle it spoils.
        (dict(three, symmetries=[{"period": 2, "sector": 0}]), 32,
         dict(symmetries=[SYMMETRY_32(counted(lambda s, n, p, a: (p.__setitem__(0, 2), s ^ 7)[1]))]),
         "incompatible symmetry request: user symmetry 0 returned phase 2 for state 0, not of modulus one: a "
         "symmetry's phase is 1 or -1", 1),
        (dict(three, symmetries=[{"period": 1, "sector": 0}, {"period": 2, "sector": 0}]), 32,
         dict(symmetries=[SYMMETRY_32(lambda s, n, p, a: s),
                          SYMMETRY_32(counted(lambda s, n, p, a: (p.__setitem__(0, -128), s ^ 7)[1]))]),
         "incompatible symmetry request: user symmetry 1 returned phase -128 for state 0, not of modulus one: a "
         "symmetry's phase is 1 or -1", 1),
        # A global flip on states with at most one up takes 0 to 7, which
        # the pre-check does not accept.
        (dict(three, symmetries=[{"period": 2, "sector": 0}]), 32,
         dict(pre_check=PRE_32(lambda s, n, a: int(bin(s).count("1") <= 1)),
              symmetries=[SYMMETRY_32(counted(lambda s, n, p, a: s ^ 7))]),
         "incompatible symmetry request: a symmetry map leaves the parent basis: user symmetry 0 takes an accepted "
         "state outside the 4 accepted states of the basis", 4),
        (dict(three, sites=64, explicit_states=[5, 9], symmetries=[{"period": 1, "sector": 0},
                                                                   {"period": 2 ** 40, "sector": 0}]), 64,
         dict(symmetries=[SYMMETRY_64(lambda s, n, p, a: s), shift]),
         "incompatible symmetry request: a symmetry map leaves the parent basis: user symmetry 1 takes an accepted "
         "state outside the 2 accepted states of the basis", 2),
    ]
    for request, width, options, text, most in table:
        del calls[:]
        answer, grown_kib = peak_growth(lambda: host.register(request, width=width, **options))
        assert answer == {"status": "error", "error": text}, (request, answer)
        assert len(calls) <= most and grown_kib < 64 << 10, (request, len(calls), grown_kib)

    # An operator image outside d^N is refused naming it; one inside d^N but
    # outside the accepted states is dropped.
    def jump(io, symbol, site, n_sites, arguments):
        io = ctypes.cast(io, ctypes.POINTER(OperatorResult32)).contents
        io.state = {b"o": 100, b"i": 6, b"k": 3}[symbol]
        return 0
    op = OPERATOR_32(jump)
    handle = ok(host.register(dict(three, allowed_ops="oik", explicit_states=[5, 3]), op=op))["handle"]

    def entries(letter):
        answer = host.talvo.command({
            "operation": "materialize", "basis": {"kind": "user", "handle": handle}, "checks": {"hermiticity": False},
            "terms": [{"product": {"local": ["custom:" + letter]},
                       "couplings": [{"coefficient": [1.0, 0.0], "sites": [0]}]}]})
        if answer["status"] != "ok":
            return answer["error"]
        return sorted((e["row"], e["column"], tuple(e["value"])) for e in answer["result"]["entries"])
    assert entries("o") == ("invalid or unregistered operator: user operator 'o' returned state 100 "
                            "outside the local product space of 8 states")
    assert entries("i") == []
    # k maps both accepted states to 3: both columns have their entry in
    # the row of state 3.
    states = ok(host.talvo.command({"operation": "describe_basis",
                                    "basis": {"kind": "user", "handle": handle}}))["states"]
    row = states.index("3")
    assert entries("k") == [(row, 0, (1.0, 0.0)), (row, 1, (1.0, 0.0))], (states, entries("k"))


def check_tensor_factor(host):
    # A user factor of a tensor takes its own letters, with the particle
    # check on or off and on either side of the product: q (a letter no
    # built-in basis knows) is the callback's z on bit 0, beside a spin
    # factor's identity; the reference is the Kronecker product of the
    # callback's diagonal with the identity.
    def q_letter(io, symbol, site, n_sites, arguments):
        record = ctypes.cast(io, ctypes.POINTER(OperatorResult32)).contents
        if symbol not in (b"q", b"x", b"z"):
            return 1
        if symbol == b"x":
            record.re, record.state = 1.0, record.state ^ (1 << site)
        else:
            record.re = 0.5 if record.state >> site & 1 else -0.5
        return 0
    letters = OPERATOR_32(q_letter)
    handle = ok(host.register({"sites": 2, "states_per_site": 2, "allowed_ops": "xzq"}, op=letters))["handle"]
    user = {"kind": "user", "handle": handle}
    states = ok(host.talvo.command({"operation": "describe_basis", "basis": user}))["states"]
    q = [0.5 if int(s) & 1 else -0.5 for s in states]
    spin = {"kind": "spin", "sites": 1}
    for user_first in (True, False):
        factors = [user, spin] if user_first else [spin, user]
        expected = {}
        for i, value in enumerate(q):
            for j in range(2):
                flat = i * 2 + j if user_first else j * len(q) + i
                expected[(flat, flat)] = value
        for checks in ({}, {"particle_conservation": False}):
            def materialize(letter):
                return host.talvo.command({
                    "operation": "materialize", "basis": {"kind": "tensor", "factors": factors}, "checks": checks,
                    "format": "csr",
                    "terms": [{"product": {"local": [letter], "split": 1 if user_first else 0},
                               "couplings": [{"coefficient": [1.0, 0.0], "sites": [0]}]}]})
            built = ok(materialize("custom:q"))
            assert built["shape"] == [8, 8], built
            entries = {(e["row"], e["column"]): e["value"][0] for e in built["entries"] if e["value"] != [0.0, 0.0]}
            assert entries == expected, (factors, checks, entries)
            # A letter outside allowed_ops: the factor's own refusal, its
            # letters listed.
            assert materialize("custom:w")["error"] == (
                'invalid or unregistered operator: w; this basis accepts ["custom:q", "x", "z"]'), (factors, checks)


def check_repeated_symmetries(host):
    """A symmetry callback given many times with the same period, sector and
    arguments is one generator: the basis of 60,000 copies is that of one,
    after the callback calls of one (a repeat adds nothing to judge). Copies
    that differ in sector or arguments are generators of their own."""
    calls = []

    def flip(state, n_sites, phase, arguments):
        calls.append(state)
        return state ^ arguments[0]
    callback = SYMMETRY_32(flip)
    spin = {"sites": 5, "states_per_site": 2, "allowed_ops": "z"}
    # Two ups or three: the flip maps the union onto itself, 20 states in 10
    # orbits, each of weight +1 and -1 once, so 10 states in each sector.
    union = PRE_32(lambda s, n, a: int(bin(s).count("1") in (2, 3)))
    entry = {"period": 2, "sector": 0, "arguments": [31]}

    def register(entries):
        del calls[:]
        answer, _ = peak_growth(lambda: host.register(dict(spin, symmetries=entries), pre_check=union,
                                                      symmetries=[callback] * len(entries)))
        return answer, len(calls)

    once, once_calls = register([entry])
    assert ok(once)["dimension"] == 10 and once_calls == 40, (once, once_calls)
    for copies in (2, 1000, 60000):
        answer, count = register([entry] * copies)
        assert ok(answer)["dimension"] == 10 and count == once_calls, (copies, answer, count)
    # The same callback in the other sector keeps nothing with the first;
    # with other arguments (a flip of the lowest site only) it is a
    # generator of its own, refused where it leaves the accepted states.
    assert ok(register([entry, dict(entry, sector=1)])[0])["dimension"] == 0
    other = register([entry, dict(entry, arguments=[1])])[0]
    assert other["error"] == ("incompatible symmetry request: a symmetry map leaves the parent basis: user symmetry 1 "
                              "takes an accepted state outside the 20 accepted states of the basis"), other


if __name__ == "__main__":
    host = Host(sys.argv[1])
    check_repeated_symmetries(host)
    check_tensor_factor(host)
    check_failure_order(host)
    check_answers(host)
    check_solves(host)
    check_hostile_registrations(host)

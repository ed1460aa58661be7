"""The term checks name only faults that are there, and their advice mends
them.

What the engine promises, each checked against dense matrices built here
from the engine's own whole-space matrix:
- The particle check of a fixed sector (one count, a union, a spinful pair)
  refuses a product exactly where some element of its matrix leads from a
  state of the sector to a state outside it: the sector-to-outside block of
  the product on the whole space (materialised with the checks off) is
  zero where the product is accepted and not where it is refused, on spins
  one-half and higher, bosons, spinless and spinful fermions. An accepted
  product's matrix is the sector's block of the whole one.
- A Hermiticity refusal of a sum on a momentum sector names a change (a
  coupling or a whole term and the coefficient it needs) that, made as
  written and the request asked again, ends in a Hermitian answer within a
  few rounds, never refused by the symmetry check on the way.
"""

import json
import re

import numpy as np
from hypothesis import example, given, strategies as st

from property_support import budget, engine, run

SECTOR_REFUSAL = "invalid Hilbert-space sector: operator sum does not preserve the selected particle sector"

# Per kind: the plain chain, its letters, the sector fields a draw picks
# from, and whether a product may name a site twice (the check judges each
# part of the product apart, which is exact where two parts never reach one
# state from the same one: two local values, or one letter a site).
KINDS = {
    "spin": dict(base={"kind": "spin", "sites": 4}, letters=["z", "raising", "lowering", "x", "y", "identity"],
                 sites=4, repeats=True),
    "spin1": dict(base={"kind": "spin", "sites": 3, "spin_twice": 2},
                  letters=["z", "raising", "lowering", "x", "y", "identity"], sites=3, repeats=False),
    "boson": dict(base={"kind": "boson", "sites": 3, "states_per_site": 3},
                  letters=["z", "raising", "lowering", "number", "identity"], sites=3, repeats=True),
    "fermion": dict(base={"kind": "spinless_fermion", "sites": 4},
                    letters=["z", "raising", "lowering", "number", "x", "y", "identity"], sites=4, repeats=True),
    "spinful": dict(base={"kind": "spinful_fermion", "sites": 2},
                    letters=["z", "raising", "lowering", "number", "x", "y", "identity"], sites=4, repeats=True),
}


def most_count(kind):
    return {"spin": 4, "spin1": 6, "boson": 6, "fermion": 4, "spinful": 2}[kind]


@st.composite
def sectors(draw, kind):
    top = most_count(kind)
    if kind == "spinful":
        pairs = st.tuples(st.integers(0, top), st.integers(0, top))
        if draw(st.booleans()):
            return {"particle_sectors": [list(p) for p in draw(st.lists(pairs, min_size=1, max_size=3))]}
        fields = {}
        if draw(st.booleans()):
            fields["particles_up"] = draw(st.integers(0, top))
        if draw(st.booleans()) or not fields:
            fields["particles_down"] = draw(st.integers(0, top))
        return fields
    one, union = ("up", "up_sectors") if kind in ("spin", "spin1") else ("particles", "particle_sectors")
    if draw(st.booleans()):
        return {union: sorted(draw(st.sets(st.integers(0, top), min_size=1, max_size=3)))}
    return {one: draw(st.integers(0, top))}


@st.composite
def products(draw):
    kind = draw(st.sampled_from(sorted(KINDS)))
    spec = KINDS[kind]
    size = draw(st.integers(1, 4 if spec["repeats"] else spec["sites"]))
    letters = draw(st.lists(st.sampled_from(spec["letters"]), min_size=size, max_size=size))
    if spec["repeats"]:
        sites = draw(st.lists(st.integers(0, spec["sites"] - 1), min_size=size, max_size=size))
    else:
        sites = draw(st.permutations(range(spec["sites"])))[:size]
    return kind, letters, list(sites), draw(sectors(kind))


def materialize(basis, letters, sites, checks):
    return {"operation": "materialize", "basis": basis, "format": "dense", "checks": checks,
            "terms": [{"product": {"local": letters}, "couplings": [{"coefficient": [1.0, 0.0], "sites": sites}]}]}


def dense(result):
    h = np.zeros(result["shape"], dtype=complex)
    for entry in result["entries"]:
        h[entry["row"], entry["column"]] += complex(*entry["value"])
    return h


def states_of(basis):
    return engine().command({"operation": "describe_basis", "basis": basis})["states"]


def judge_product(kind, letters, sites, sector):
    base = KINDS[kind]["base"]
    basis = dict(base, **sector)
    # The sector's states among the whole chain's, and the product there.
    whole_states = states_of(base)
    inside = [whole_states.index(s) for s in states_of(basis)]
    outside = [i for i in range(len(whole_states)) if i not in inside]
    whole = dense(engine().command(materialize(base, letters, sites,
                                               {"hermiticity": False, "particle_conservation": False})))
    leaves = bool(outside) and np.abs(whole[np.ix_(outside, inside)]).max() > 1e-12
    answer = answer_of(materialize(basis, letters, sites, {"hermiticity": False}))
    if answer["status"] == "error":
        assert answer["error"].startswith(SECTOR_REFUSAL), answer["error"]
        assert leaves, (kind, letters, sites, sector, "refused, but no element leaves the sector")
        return
    assert not leaves, (kind, letters, sites, sector, "accepted, but an element leaves the sector")
    # The accepted matrix is the sector's block of the whole one.
    assert np.allclose(dense(answer["result"]), whole[np.ix_(inside, inside)], atol=1e-12), \
        (kind, letters, sites, sector)


# The products the check refused though nothing leaves (each element from
# the sector out of it is zero), then ones it must still refuse.
@budget(300)
@example(setting=("spin", ["x", "x", "x", "x"], [0, 1, 2, 3], {"up": 2}))
@example(setting=("spin", ["x", "x", "y", "y"], [0, 1, 2, 3], {"up": 2}))
@example(setting=("fermion", ["x", "x", "x", "x"], [0, 1, 2, 3], {"particles": 2}))
@example(setting=("boson", ["raising", "raising", "lowering"], [0, 1, 2], {"particles": 0}))
@example(setting=("spinful", ["raising", "lowering"], [0, 2], {"particles_up": 0, "particles_down": 0}))
@example(setting=("spinful", ["raising", "lowering"], [0, 2], {"particles_up": 2, "particles_down": 2}))
@example(setting=("spinful", ["raising", "lowering"], [0, 2], {"particles_up": 1, "particles_down": 1}))
@example(setting=("spin", ["x", "x"], [0, 1], {"up": 2}))
@example(setting=("spin1", ["z", "raising"], [0, 1], {"up": 0}))
@example(setting=("boson", ["z", "raising"], [0, 1], {"particle_sectors": [0, 1]}))
@given(setting=products())
def test_particle_check_refuses_exactly_where_the_sector_is_left(setting):
    judge_product(*setting)


MIRROR = re.compile(r'give that coupling the coefficient \[([-0-9.e+]+), ([-0-9.e+]+)\]')
MIRROR_TERM = re.compile(r'has its mirror from term (\d+), "[^"]*" on sites \[([0-9, ]+)\]')
WHOLE = re.compile(r"term (\d+)'s \d+ couplings all have \[[^\]]*\], as term \d+'s have \[[^\]]*\]: if they are "
                   r"their mirrors, give them all \[([-0-9.e+]+), ([-0-9.e+]+)\]\)")
CONJUGATES = re.compile(r"give term (\d+)'s couplings the coefficient \[([-0-9.e+]+), ([-0-9.e+]+)\], or give")
# The mirror's whole term, where only that change keeps the translation.
MIRROR_WHOLE = re.compile(r"give term (\d+)'s \d+ couplings? the coefficient \[([-0-9.e+]+), ([-0-9.e+]+)\], or give")
OWN = re.compile(r"the first term without its Hermitian conjugate is term (\d+), .*; the term is its own conjugate, so "
                 r"make its coefficient real")


def answer_of(request):
    """The whole answer of a command, an error included."""
    return engine().raw("talvo_command_json", json.dumps(request).encode())


def follow(request):
    """Asks the request, following each Hermiticity advice as written, until
    it answers; answers the rounds taken and the answer."""
    terms = request["terms"]
    for rounds in range(5):
        answer = answer_of(request)
        if answer["status"] == "ok":
            return rounds, answer["result"]
        error = answer["error"]
        assert error.startswith("a Hermitian operator is required: the first term"), error
        if found := OWN.search(error):
            # The term's coefficient: every coupling of it.
            for coupling in terms[int(found.group(1))]["couplings"]:
                coupling["coefficient"][1] = 0.0
        elif found := CONJUGATES.search(error):
            for coupling in terms[int(found.group(1))]["couplings"]:
                coupling["coefficient"] = [float(found.group(2)), float(found.group(3))]
        elif (found := WHOLE.search(error)) or (found := MIRROR_WHOLE.search(error)):
            for coupling in terms[int(found.group(1))]["couplings"]:
                coupling["coefficient"] = [float(found.group(2)), float(found.group(3))]
        elif (found := MIRROR.search(error)) and (named := MIRROR_TERM.search(error)):
            sites = [int(s) for s in named.group(2).split(",")]
            changed = [c for c in terms[int(named.group(1))]["couplings"] if c["sites"] == sites]
            assert len(changed) == 1, error
            changed[0]["coefficient"] = [float(found.group(1)), float(found.group(2))]
        else:
            raise AssertionError("no change to follow: " + error)
    raise AssertionError("the advice did not end in an answer: " + answer["error"])


# Non-Hermitian products with the product that is their conjugate on a
# translation-invariant ring of spins: (letters, conjugate letters, whether
# the conjugate is written on the reversed sites or on the same ones).
MOMENTUM_PAIRS = [
    (["raising", "lowering"], ["raising", "lowering"], True),
    (["raising", "lowering"], ["lowering", "raising"], False),
    (["raising", "z"], ["lowering", "z"], False),
    (["x", "raising"], ["x", "lowering"], False),
    (["raising", "raising"], ["lowering", "lowering"], False),
]


def momentum_request(sites, momentum, up, pair, a, b):
    letters, conjugate, reversed_sites = pair
    forward = [[i, (i + 1) % sites] for i in range(sites)]
    basis = {"kind": "spin", "sites": sites, "momentum": momentum}
    if up is not None:
        basis["up"] = up
    return {"operation": "materialize", "basis": basis, "format": "dense",
            "terms": [{"product": {"local": letters},
                       "couplings": [{"coefficient": list(a), "sites": s} for s in forward]},
                      {"product": {"local": conjugate},
                       "couplings": [{"coefficient": list(b), "sites": s[::-1] if reversed_sites else s}
                                     for s in forward]}]}


def keeps_up(pair):
    return all(sum({"raising": 1, "lowering": -1}.get(l, 0) for l in letters) == 0 for letters in pair[:2]
               if "x" not in letters)


def test_momentum_advice_is_followed_to_an_answer_over_a_table():
    # Raising-lowering at a on [i, i + 1] and again at a on [i + 1, i]: the
    # second term's coefficient is the one to conjugate.
    table = [
        (6, 1, 2, MOMENTUM_PAIRS[0], (0.6, -0.8), (0.6, -0.8)),
        (6, 2, 3, MOMENTUM_PAIRS[0], (0.6, -0.8), (0.6, -0.8)),
        (5, 1, 2, MOMENTUM_PAIRS[0], (0.0, 1.0), (0.0, 1.0)),
        (6, 1, 2, MOMENTUM_PAIRS[1], (0.6, -0.8), (0.6, -0.8)),
        (4, 1, None, MOMENTUM_PAIRS[2], (1.0, 0.5), (1.0, 0.5)),
        (6, 0, None, MOMENTUM_PAIRS[4], (0.3, 0.4), (-0.3, 0.4)),
    ]
    for sites, momentum, up, pair, a, b in table:
        request = momentum_request(sites, momentum, up, pair, a, b)
        first = answer_of(request)
        assert first["status"] == "error", (sites, momentum, pair)
        rounds, result = follow(request)
        h = dense(result)
        assert rounds >= 1 and np.allclose(h, h.conj().T, atol=1e-12), (sites, momentum, pair, rounds)
    # The case reported: the advice names term 1 and conj(a).
    error = answer_of(momentum_request(6, 1, 2, MOMENTUM_PAIRS[0], (0.6, -0.8), (0.6, -0.8)))["error"]
    assert CONJUGATES.search(error).groups() == ("1", "0.6", "0.8"), error


# Nonzero, so that each term is there and has its mirror in the other.
coefficients = st.tuples(st.sampled_from([-1.0, -0.5, 0.0, 0.3, 0.6, 1.0]),
                         st.sampled_from([-0.8, -0.4, 0.0, 0.5, 1.0])).filter(lambda c: c != (0.0, 0.0))


@st.composite
def momentum_sums(draw):
    sites = draw(st.integers(3, 6))
    pair = draw(st.sampled_from(MOMENTUM_PAIRS))
    up = draw(st.one_of(st.none(), st.integers(1, sites - 1))) if keeps_up(pair) else None
    a = draw(coefficients)
    b = (a[0], -a[1]) if draw(st.integers(0, 3)) == 0 else draw(coefficients)
    return sites, draw(st.integers(0, sites - 1)), up, pair, a, b


@budget(120)
@given(setting=momentum_sums())
def test_momentum_advice_is_followed_to_an_answer(setting):
    request = momentum_request(*setting)
    first = answer_of(request)
    if first["status"] == "error" and not first["error"].startswith("a Hermitian operator is required"):
        # An empty sector is the only other refusal these sums meet.
        assert "invalid Hilbert-space sector" in first["error"], first["error"]
        return
    _, result = follow(request)
    h = dense(result)
    assert np.allclose(h, h.conj().T, atol=1e-12), setting


run(globals())

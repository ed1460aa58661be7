"""Basis plans through the built library: creation and its refusals, state
reductions, materialised models and the reduced bra-ket listings of terms.
Run with the library path as the argument."""

import cmath
import math
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402


def ok(answer):
    assert answer["status"] == "ok", answer
    return answer["result"]


def error(answer):
    assert answer["status"] == "error", answer
    return answer["error"]


def translation(sites, sector):
    return {"destinations": [(i + 1) % sites for i in range(sites)], "sector": sector}


def ring_terms(sites, scale=1.0):
    """The spin one-half Heisenberg ring: hopping and zz bonds."""
    bonds = [[i, (i + 1) % sites] for i in range(sites)]

    def term(local, c):
        return {"product": {"local": local}, "couplings": [{"coefficient": [c * scale, 0.0], "sites": b} for b in bonds]}

    return [term(["raising", "lowering"], 0.5), term(["lowering", "raising"], 0.5), term(["z", "z"], 1.0)]


class Plans:
    def __init__(self, talvo):
        self.talvo = talvo

    def create(self, basis, **extra):
        return self.talvo.command({"operation": "create_basis_plan", "basis": basis, **extra})

    def plan(self, basis, **extra):
        return ok(self.create(basis, **extra))["handle"]

    def reduce(self, plan, states):
        return self.talvo.command({"operation": "reduce_states_plan", "plan_handle": plan, "states": states})

    def materialize(self, plan):
        return self.talvo.command({"operation": "materialize_basis_plan", "plan_handle": plan})

    def bra_ket(self, plan, terms, kets):
        return self.talvo.command({"operation": "bra_ket_terms_plan", "plan_handle": plan, "terms": terms,
                                   "kets": kets})


def check_creation(p):
    chain = {"kind": "spin", "sites": 4}
    assert error(p.create({**chain, "parity": 1})) == (
        "invalid options: deferred basis plans require serializable symmetry generators; encode built-in "
        "momentum/parity as lattice maps")
    refusals = [
        ({"kind": "spinless_fermion", "sites": 4, "momentum": 1},
         "deferred basis plans require momentum as a serializable lattice map"),
        ({"kind": "tensor", "factors": [chain, chain]},
         "deferred symmetry plans are defined on tensor factors, not on the tensor product"),
        ({"kind": "photon", "matter": chain, "photon_cutoff": 2},
         "deferred symmetry plans are defined on the matter basis, not on the matter-photon product"),
        ({"kind": "user", "handle": "user:1"},
         "callback-defined user bases are materialized when their callback ABI is registered"),
    ]
    for basis, text in refusals:
        assert error(p.create(basis)) == "invalid options: " + text, basis
    # The reflection given as a lattice map is kept.
    reflection = {"destinations": [3, 2, 1, 0], "sector": 1}
    assert ok(p.create({**chain, "symmetries": [reflection]}))["handle"].isdigit()




PLAN_REFUSAL = (
    "invalid options: matrix-valued symmetry sectors materialize as projected operator models, not as basis "
    "plans (their label states are not orbit representatives with a single phase): create the sector's "
    "model with create_model; describe_model lists its label states, projector_model its columns and "
    "bra_ket_terms_model its matrix elements")
MODEL_REFUSAL = (
    "invalid options: matrix-valued symmetry sectors do not define state reductions: a label state is not "
    "an orbit representative with a single phase (its column spreads over its orbit with amplitudes of "
    "different sizes, and one orbit may give several columns); read the columns with projector_model or "
    "apply_projector_model into a model of the sector's chain, and the label states with describe_model")


def hexagon_e1(row=0):
    """The two-dimensional irrep of the hexagon's rotations and reflections."""
    c, s = math.cos(math.pi / 3), math.sin(math.pi / 3)
    pair = lambda m: [[[v, 0.0] for v in r] for r in m]  # noqa: E731
    return {"dimension": 2, "selected_row": row, "generators": [
        {"destinations": [(i + 1) % 6 for i in range(6)], "matrix": pair([[c, -s], [s, c]])},
        {"destinations": [(6 - i) % 6 for i in range(6)], "matrix": pair([[1, 0], [0, -1]])}]}


def check_matrix_valued_sectors(p):
    """A matrix-valued sector's label states are no orbit representatives
    with one phase: plans refuse the sector when created, whatever the
    chain, and its model refuses reductions, so no two answers differ."""
    reflection = {"destinations": [3, 2, 1, 0], "matrix": [[[-1.0, 0.0]]]}
    one = {"dimension": 1, "selected_row": 0, "generators": [reflection]}
    for basis in [{"kind": "spin", "sites": 4, "up": 2}, {"kind": "spin", "sites": 4, "spin_twice": 2},
                  {"kind": "boson", "sites": 4, "states_per_site": 3},
                  {"kind": "spinless_fermion", "sites": 4, "particles": 2},
                  {"kind": "spinful_fermion", "sites": 2}]:
        sector = one
        if basis["kind"] == "spinful_fermion":
            sector = {"dimension": 1, "selected_row": 0,
                      "generators": [{"destinations": [1, 0, 3, 2], "matrix": [[[1.0, 0.0]]]}]}
        assert error(p.create({**basis, "matrix_symmetry": sector})) == PLAN_REFUSAL, basis
    assert error(p.create({"kind": "spin", "sites": 6, "up": 3, "matrix_symmetry": hexagon_e1()})) == PLAN_REFUSAL
    # The refusal consumed no handle and left plain plans alone.
    assert ok(p.reduce(p.plan({"kind": "spin", "sites": 4}), ["3"]))["entries"][0]["representative"] == "3"

    # The hexagon's case: the projector's column of label 7 spreads over the
    # orbit 7, 14, 28, 35, 49, 56 with amplitudes of two sizes.
    talvo = p.talvo
    sector = ok(talvo.command({"operation": "create_model", "basis": {
        "kind": "spin", "sites": 6, "up": 3, "matrix_symmetry": hexagon_e1()}, "terms": []}))["handle"]
    full = ok(talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 6},
                             "terms": []}))["handle"]
    labels = ok(talvo.command({"operation": "describe_model", "handle": sector}))["states"]
    projector = ok(talvo.command({"operation": "projector_model", "handle": sector, "parent_handle": full}))
    column = {e["row"]: complex(*e["value"]) for e in projector["entries"] if e["column"] == labels.index("7")}
    assert sorted(column) == [7, 14, 28, 35, 49, 56], column
    assert len({round(abs(v), 9) for v in column.values()}) == 2, column
    for states in [["7"], ["14", "28"], [], ["x"]]:
        answer = talvo.command({"operation": "reduce_states_model", "handle": sector, "states": states})
        assert error(answer) == MODEL_REFUSAL, states

def check_reductions(p):
    plan = p.plan({"kind": "spin", "sites": 4, "up": 2})
    result = ok(p.reduce(plan, ["+5", "0", "15"]))
    # 15 lies outside the up = 2 sector and is still reduced.
    assert result["period_product"] == 1
    assert [e["state"] for e in result["entries"]] == ["5", "0", "15"]
    for e in result["entries"]:
        assert e == {"state": e["state"], "representative": e["state"], "phase": [1.0, 0.0],
                     "amplitude": [1.0, 0.0], "orbit_size": 1, "compatible": True,
                     "physical_phase_to_representative": [1.0, 0.0], "generator_word": []}, e
    for text in ["-5", "5.0", "", "+", " 5"]:
        assert error(p.reduce(plan, ["1", text])) == (
            'invalid options: physical state "%s" is not an unsigned 128-bit integer' % text), text
    # The largest numbers, of 128 bits or more, are no states of four sites,
    # and lie in no sector; on 200 sites 2^128 - 1 is a state and its own
    # representative, while a number of 2^128 or more is beyond what a plan
    # reads.
    top = str(2**128 - 1)
    beyond = [str(2**128), str(10**60)]
    assert ok(p.reduce(plan, [top, "+0" + beyond[0], beyond[1]]))["entries"] == [
        {"state": s, "compatible": False} for s in [top] + beyond]
    wide = p.plan({"kind": "spin", "sites": 200})
    assert ok(p.reduce(wide, [top]))["entries"][0]["representative"] == top
    assert error(p.reduce(wide, [beyond[0]])) == (
        'invalid options: physical state "%s" is not an unsigned 128-bit integer' % beyond[0])
    # Beyond the lattice no orbit is traced, however large the orbit of its
    # low digits would be (every permutation of 64 sites, 32 up).
    swap = {"destinations": [1, 0] + list(range(2, 64)), "sector": 0}
    every = p.plan({"kind": "spin", "sites": 64, "symmetries": [translation(64, 0), swap]})
    beyond = str((1 << 64) | ((1 << 32) - 1))
    assert ok(p.reduce(every, [beyond]))["entries"] == [{"state": beyond, "compatible": False}]
    assert error(p.reduce(every, [str((1 << 32) - 1)])).startswith(
        "unsupported backend: the orbit of a state under the symmetry maps holds more than")

    # Translation at k = 1 on four sites: 0101 has an orbit of two states,
    # which k = 1 does not allow.
    plan = p.plan({"kind": "spin", "sites": 4, "symmetries": [translation(4, 1)]})
    result = ok(p.reduce(plan, ["5", "2", "1"]))
    assert result["period_product"] == 4
    five, two, one = result["entries"]
    assert five == {"state": "5", "representative": "5", "orbit_size": 2, "compatible": False,
                    "physical_phase_to_representative": [1.0, 0.0], "generator_word": []}, five
    # 2 reaches 1 by three translations; its amplitude is its phase over
    # the root of the orbit size.
    assert two["representative"] == "1" and two["orbit_size"] == 4 and two["generator_word"] == [0, 0, 0]
    phase = complex(*two["phase"])
    assert abs(abs(phase) - 1) < 1e-12 and abs(complex(*two["amplitude"]) - phase / 2) < 1e-15
    # The character of three steps at k = 1: the phase is the conjugate of
    # exp(-2 pi i 3 / 4).
    assert abs(phase - cmath.exp(2j * math.pi * 3 / 4)) < 1e-12, phase
    assert one["phase"] == [1.0, 0.0] and one["generator_word"] == []

    # The largest orbit state represents with reverse.
    plan = p.plan({"kind": "spin", "sites": 4, "symmetries": [translation(4, 0)], "reverse": True})
    assert [e["representative"] for e in ok(p.reduce(plan, ["1", "3", "5"]))["entries"]] == ["8", "12", "10"]


def check_materialisation(p):
    # Translation sectors of the six-site ring at up = 3: 20 = C(6, 3) states.
    dimensions = []
    for k in range(6):
        plan = p.plan({"kind": "spin", "sites": 6, "up": 3, "symmetries": [translation(6, k)]})
        dimensions.append(ok(p.materialize(plan))["dimension"])
    assert dimensions == [4, 3, 3, 4, 3, 3], dimensions

    first, second = ok(p.materialize(plan)), ok(p.materialize(plan))
    assert first["handle"] != second["handle"] and first["dimension"] == second["dimension"] == 3

    # A plan is refused what its model would be refused, when it is created.
    assert error(p.create({"kind": "spin", "sites": 6, "up": 3, "symmetries": [translation(6, 0)]},
                          site_permutation=[0, 1, 2, 3, 4, 4])) == "invalid options: site permutation must be bijective"
    # A chain wider than 128 bits is planned, not materialised; the failed
    # materialisation consumed no model handle.
    wide = p.plan({"kind": "spin", "sites": 200, "up": 1})
    assert error(p.materialize(wide)).startswith("unsupported backend: spin-state place value exceeds the u128 backend")
    assert int(ok(p.materialize(plan))["handle"]) == int(second["handle"]) + 1


def entries_by_ket(entries):
    out = {}
    for e in entries:
        out.setdefault(e["input"], []).append((e["bra"], complex(*e["value"])))
    return out


def check_bra_ket(p):
    sites = 6
    plan = p.plan({"kind": "spin", "sites": sites, "up": 3, "symmetries": [translation(sites, 1)]})
    terms = ring_terms(sites)
    kets = ["7", "11", "21", "9"]
    entries = ok(p.bra_ket(plan, terms, kets))["entries"]
    by_ket = entries_by_ket(entries)
    # 21 (010101) and 9 lie outside the up = 3 sector or have orbits k = 1
    # forbids: no entries.
    assert set(by_ket) == {0, 1}, by_ket
    for i, listed in by_ket.items():
        bras = [int(b) for b, _ in listed]
        assert bras == sorted(set(bras)), listed
        assert all(abs(v) > 2.0**-52 for _, v in listed)
        assert all(e["ket"] == kets[e["input"]] for e in entries)

    # A term listed twice doubles every entry; a term and its negative
    # cancel completely.
    doubled = entries_by_ket(ok(p.bra_ket(plan, terms + terms, kets))["entries"])
    assert doubled.keys() == by_ket.keys()
    for i in by_ket:
        assert [b for b, _ in doubled[i]] == [b for b, _ in by_ket[i]]
        assert all(abs(d - 2 * v) < 1e-12 for (_, d), (_, v) in zip(doubled[i], by_ket[i]))
    assert ok(p.bra_ket(plan, terms + ring_terms(sites, -1.0), kets))["entries"] == []

    assert error(p.bra_ket(plan, terms, ["7", "1.5"])) == (
        'invalid options: physical state "1.5" is not an unsigned 128-bit integer')

    # With reverse the bras are the largest orbit states.
    reverse = p.plan({"kind": "spin", "sites": sites, "up": 3, "symmetries": [translation(sites, 0)],
                      "reverse": True})
    for e in ok(p.bra_ket(reverse, terms, ["7"]))["entries"]:
        bra = int(e["bra"])
        orbit = {((bra << s) | (bra >> (sites - s))) & 63 for s in range(sites)}
        assert bra == max(orbit), e


def check_model_states(p, tmp):
    """Bra-ket and reduction commands on a model materialised from a plan."""
    t = p.talvo
    plan = p.plan({"kind": "spin", "sites": 4, "up": 2, "symmetries": [translation(4, 0)]})
    model = ok(p.materialize(plan))["handle"]

    def bra_ket(terms, kets):
        return t.command({"operation": "bra_ket_terms_model", "handle": model, "terms": terms, "kets": kets})

    def reduce(states):
        return t.command({"operation": "reduce_states_model", "handle": model, "states": states})

    assert ok(bra_ket(ring_terms(4), [])) == {"kind": "transitions", "entries": []}
    assert error(bra_ket([{"product": {"local": ["bogus"]}, "couplings": []}], [])).startswith(
        "invalid or unregistered operator")
    for text in ["-1", "1.5", str(2**128)]:
        assert error(bra_ket(ring_terms(4), [text])) == (
            'invalid options: ket state "%s" is not an unsigned 128-bit integer' % text)
    # The unreduced hops of 0011: to 0101 and 1010, half each.
    hops = {e["bra"]: e["value"] for e in ok(bra_ket(ring_terms(4)[:2], ["+3"]))["entries"]}
    assert hops == {"5": [0.5, 0.0], "10": [0.5, 0.0]}, hops

    result = ok(reduce(["6", "15"]))
    assert "period_product" not in result
    six, fifteen = result["entries"]
    assert six["representative"] == "3" and six["orbit_size"] == 4 and six["compatible"] is True
    assert "generator_word" not in six and "physical_phase_to_representative" not in six
    assert fifteen == {"state": "15", "compatible": False}

    # The model has no named component to archive.
    assert error(t.command({"operation": "save_operator_archive", "handle": model,
                            "path": os.path.join(tmp, "none.zip")})) == (
        "invalid options: an operator archive requires at least one named component")
    # A missing archive registers nothing and consumes no model handle.
    missing = os.path.join(tmp, "missing.zip")
    assert error(t.command({"operation": "load_operator_archive", "path": missing})) == (
        f"archive error: No such file or directory: archive path \"{missing}\" cannot be read")
    assert int(ok(p.materialize(plan))["handle"]) == int(model) + 1


# Requests that create_model refuses, with or without a site permutation.
FAULTY_REQUESTS = [
    ({"kind": "spin", "sites": 0, "up": 2}, None),
    ({"kind": "spin", "sites": 3, "up": 7}, None),
    ({"kind": "spin", "sites": 4, "up_sectors": [1, 9]}, None),
    ({"kind": "spin", "sites": 3, "spin_twice": 2, "up": 7}, None),
    ({"kind": "boson", "sites": 3, "states_per_site": 0}, None),
    ({"kind": "boson", "sites": 2, "states_per_site": 3, "particles": 5}, None),
    ({"kind": "spinless_fermion", "sites": 3, "particle_sectors": [4]}, None),
    ({"kind": "spinful_fermion", "sites": 3, "particles_up": 9}, None),
    ({"kind": "spinful_fermion", "sites": 3, "allowed_local_occupancies": [0, 9]}, None),
    ({"kind": "spin", "sites": 4, "symmetries": [{"destinations": [1, 2, 3, 3], "sector": 0}]}, None),
    ({"kind": "spin", "sites": 4, "symmetries": [translation(4, 0)], "up": 5}, None),
    ({"kind": "spin", "sites": 4}, [0, 0, 1, 2]),
    ({"kind": "spin", "sites": 3}, [0, 0, 1, 2]),
    ({"kind": "boson", "sites": 3, "states_per_site": 2, "symmetries": [translation(3, 1)]}, [2, 1, 1]),
    # Maps that leave the particle sector, or do not close at their period.
    ({"kind": "spin", "sites": 2, "up": 0, "symmetries": [
        {"destinations": [0, 1], "local_permutations": [[1, 0], [1, 0]], "sector": 0}]}, None),
    ({"kind": "boson", "sites": 2, "states_per_site": 3, "particles": 1, "symmetries": [
        {"destinations": [1, 0], "local_permutations": [[2, 1, 0], [2, 1, 0]], "sector": 0}]}, None),
    ({"kind": "spinless_fermion", "sites": 2, "particles": 0, "symmetries": [
        {"destinations": [0, 1], "local_permutations": [[1, 0], [1, 0]], "sector": 0}]}, None),
    ({"kind": "spinless_fermion", "sites": 2, "symmetries": [
        {"destinations": [1, 0], "local_permutations": [[1, 0], [1, 0]], "sector": 0}]}, None),
    # Chains wider than 128 bits, judged as their wide models.
    ({"kind": "spin", "sites": 129, "up": 1}, [0] * 129),
    ({"kind": "spin", "sites": 129, "up": 1}, list(range(1, 130))),
    ({"kind": "spin", "sites": 129, "up": 200}, None),
    ({"kind": "spin", "sites": 129, "up_sectors": []}, None),
    ({"kind": "spin", "sites": 2, "spin_twice": 0, "up_sectors": [0]}, [2, 1]),
]


def check_plans_judged_as_models(p):
    """Each request is refused by create_basis_plan, at once, with the text
    create_model and materialize give it. (A chain wider than 128 bits is
    planned for its reductions alone: its plan is never materialised.)"""
    t = p.talvo
    for basis, permutation in FAULTY_REQUESTS:
        extra = {} if permutation is None else {"site_permutation": permutation}
        model = error(t.command({"operation": "create_model", "basis": basis, "terms": [], **extra}))
        assert error(t.command({"operation": "materialize", "basis": basis, "terms": [], **extra})) == model
        assert error(p.create(basis, **extra)) == model, (basis, permutation, model)


def check_wide_reductions(p):
    """A plan of a chain wider than 128 bits with symmetries names the model
    that reduces its states; following that advice answers."""
    t = p.talvo
    basis = {"kind": "spin", "sites": 129, "up": 1, "symmetries": [translation(129, 0)]}
    plan = p.plan(basis)
    text = error(p.reduce(plan, ["1"]))
    assert text.startswith("unsupported backend: this lattice symmetry requires a wide fixed-width state"), text
    assert "reduce_states_model" in text, text
    model = ok(t.command({"operation": "create_model", "basis": basis, "terms": []}))["handle"]
    entry = ok(t.command({"operation": "reduce_states_model", "handle": model, "states": ["1"]}))["entries"][0]
    assert entry["representative"] == "1" and entry["orbit_size"] == 129, entry
    ok(t.command({"operation": "release_model", "handle": model}))


def summed(entries):
    """The transitions summed by (input, bra), rounded."""
    out = {}
    for e in entries:
        key = (e["input"], e["bra"])
        out[key] = out.get(key, 0) + complex(*e["value"])
    return {k: complex(round(v.real, 12), round(v.imag, 12)) for k, v in out.items() if abs(v) > 1e-12}


# Plans, states (in and out of the lattice) and terms that keep the plans'
# sectors and symmetries.
PLAN_TABLE = [
    ({"kind": "spin", "sites": 4, "up": 2}, ["3", "5", "15", "0", "16", "99999999999999999999"], ring_terms(4)),
    ({"kind": "spin", "sites": 4, "up": 2, "reverse": True}, ["12", "3", "16"], ring_terms(4)),
    ({"kind": "spin", "sites": 4, "up": 2, "symmetries": [translation(4, 0)]}, ["3", "6", "5", "17", str(2**127)],
     ring_terms(4)),
    ({"kind": "spin", "sites": 3, "spin_twice": 2}, ["0", "26", "27", "30"], ring_terms(3)),
    ({"kind": "boson", "sites": 3, "states_per_site": 3, "particles": 2}, ["2", "4", "26", "27", "80"],
     [{"product": {"local": ["raising", "lowering"]}, "couplings": [
         {"coefficient": [1.0, 0.0], "sites": b} for b in [[0, 1], [1, 0], [1, 2], [2, 1]]]}]),
    ({"kind": "spinless_fermion", "sites": 4, "particles": 2, "symmetries": [translation(4, 1)]},
     ["3", "5", "16", "255"], [{"product": {"local": ["z", "z"]}, "couplings": [
         {"coefficient": [1.0, 0.0], "sites": [i, (i + 1) % 4]} for i in range(4)]}]),
    ({"kind": "spinful_fermion", "sites": 2, "particles_up": 1, "particles_down": 1}, ["5", "9", "15", "16", "64"],
     [{"product": {"local": ["number", "number"]}, "couplings": [
         {"coefficient": [2.0, 0.0], "sites": [i, i + 2]} for i in range(2)]}]),
    ({"kind": "spin", "sites": 200, "up": 1}, ["1", str(2**127)], ring_terms(200)[2:]),
    ({"kind": "spin", "sites": 4, "up": 2}, ["6", "9", "12", "16"],
     [{"product": {"local": ["raising", "lowering"]}, "couplings": [{"coefficient": [1.0, 0.0], "sites": [0, 1]}]}],
     {"site_permutation": [1, 0, 3, 2]}),
]


def check_plan_commands_as_model_commands(p):
    """On the same requests the plan commands answer as their model
    counterparts: a number beyond the lattice lies in no sector and is no
    ket; a state the model's sector holds reduces alike; the plan's reduced
    elements are the model's (summed) where the plan has no symmetries."""
    t = p.talvo
    for basis, states, terms, *extra in PLAN_TABLE:
        extra = extra[0] if extra else {}
        plan = p.plan(basis, **extra)
        wide = basis["sites"] > 128
        reductions = ok(p.reduce(plan, states))["entries"]
        assert [e["state"] for e in reductions] == [s.lstrip("+") for s in states]
        if wide:
            # The model holds wide states, the plan packed ones: each number
            # below 2^128 is a state of a 200-site chain.
            assert all(e["compatible"] for e in reductions), reductions
            assert error(p.materialize(plan)).startswith("unsupported backend:")
            continue
        model = ok(t.command({"operation": "create_model", "basis": basis, "terms": [], **extra}))["handle"]
        by_model = ok(t.command({"operation": "reduce_states_model", "handle": model, "states": states}))["entries"]
        for mine, theirs in zip(reductions, by_model):
            if "representative" not in theirs:
                # Outside the model's sector: beyond the lattice, the plan
                # answers alike; inside it, the plan judges its symmetry
                # sector only.
                if not lattice_state(basis, int(theirs["state"])):
                    assert mine == theirs, (basis, mine, theirs)
                continue
            for key in ["representative", "orbit_size", "compatible"]:
                assert mine[key] == theirs[key], (basis, key, mine, theirs)
            for key in ["phase", "amplitude"]:
                assert abs(complex(*mine[key]) - complex(*theirs[key])) < 1e-12, (basis, key, mine, theirs)
        for i, state in enumerate(states):
            plan_answer = p.bra_ket(plan, terms, [state])
            model_answer = t.command({"operation": "bra_ket_terms_model", "handle": model, "terms": terms,
                                      "kets": [state]})
            if not lattice_state(basis, int(state)):
                text = 'invalid options: ket state "%s" is not a state of the %s lattice'
                assert error(model_answer) == text % (state, "model's"), model_answer
                assert error(plan_answer) == text % (state, "plan's"), (basis, state, plan_answer)
            elif "symmetries" not in basis and by_model[i].get("compatible"):
                assert summed(ok(plan_answer)["entries"]) == summed(ok(model_answer)["entries"]), (basis, state)
        ok(t.command({"operation": "release_model", "handle": model}))


def lattice_state(basis, state):
    local = {"spin": basis.get("spin_twice", 1) + 1, "boson": basis.get("states_per_site"), "spinless_fermion": 2,
             "spinful_fermion": 4}[basis["kind"]]
    return state < local ** basis["sites"]


def main(path):
    p = Plans(Talvo(path))
    check_creation(p)
    check_reductions(p)
    check_materialisation(p)
    check_bra_ket(p)
    check_matrix_valued_sectors(p)
    check_plans_judged_as_models(p)
    check_plan_commands_as_model_commands(p)
    check_wide_reductions(p)
    with tempfile.TemporaryDirectory() as tmp:
        check_model_states(p, tmp)
    assert error(p.reduce("999999", ["1"])) == "invalid options: basis-plan handle 999999 is not registered"


if __name__ == "__main__":
    main(sys.argv[1])

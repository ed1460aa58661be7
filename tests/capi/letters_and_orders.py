"""What docs/ states about operator letters and state orders, checked
against the engine: the photon mode's letters, the one-letter spellings of
the built-in letters, the representatives that `reverse` keeps, what a
basis plan's `compatible` judges and how the particle-conservation check
treats products of `x` letters. Each check first finds the documented text,
so that the text and the engine cannot drift apart."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_claims import dense, documented, ok  # noqa: E402
from talvo_host import Talvo  # noqa: E402


def materialize(talvo, basis, local, sites, split=None, checks=None):
    product = {"local": local}
    if split is not None:
        product["split"] = split
    return talvo.command({"operation": "materialize", "basis": basis, "format": "dense",
                          "checks": checks if checks is not None else {"hermiticity": False},
                          "terms": [{"product": product, "couplings": [{"coefficient": [1, 0], "sites": sites}]}]})


def check_photon_letters(talvo):
    documented("requests.md", "`z` (n − c/2)")
    cutoff = 3
    basis = {"kind": "photon", "matter": {"kind": "spin", "sites": 1}, "photon_cutoff": cutoff}
    n = np.diag(np.arange(cutoff + 1, dtype=float))
    up = np.diag(np.sqrt(np.arange(1, cutoff + 1)), -1)
    # States m * (c + 1) + p: the photon factor acts on the low digit.
    expected = {"identity": np.eye(cutoff + 1), "number": n, "z": n - cutoff / 2 * np.eye(cutoff + 1),
                "raising": up, "lowering": up.T}
    for letter, local in expected.items():
        got = dense(ok(materialize(talvo, basis, [letter], [0], split=0)))
        assert np.allclose(got, np.kron(np.eye(2), local), atol=1e-14), letter
    for letter in ("x", "y"):
        answer = materialize(talvo, basis, [letter], [0], split=0)
        assert answer == {"status": "error", "error": f"invalid or unregistered operator: {letter}; this basis "
                          'accepts ["identity", "number", "z", "raising", "lowering"]'}, answer


def check_one_letter_spellings(talvo):
    documented("requests.md", '`"custom:I"` is `identity`, `"custom:n"` `number`, `"custom:z"` `z`, '
               '`"custom:+"` `raising`, `"custom:-"` `lowering`, `"custom:x"` `x` and `"custom:y"` `y`')
    spellings = {"I": "identity", "n": "number", "z": "z", "+": "raising", "-": "lowering", "x": "x", "y": "y"}
    for basis in ({"kind": "spin", "sites": 2}, {"kind": "spin", "sites": 2, "spin_twice": 2},
                  {"kind": "boson", "sites": 2, "states_per_site": 3}, {"kind": "spinless_fermion", "sites": 2}):
        for letter, name in spellings.items():
            named = materialize(talvo, basis, [name], [1])
            spelled = materialize(talvo, basis, [f"custom:{letter}"], [1])
            if named["status"] == "error":
                assert spelled == named and spelled["error"].startswith(
                    f"invalid or unregistered operator: {letter}; this basis accepts ["), (basis, letter, spelled)
            else:
                assert spelled == named, (basis, letter)
        assert materialize(talvo, basis, ["custom:q"], [0]) == {
            "status": "error", "error": 'invalid or unregistered operator: q; the built-in bases accept ["identity", '
            '"number", "z", "raising", "lowering", "x", "y"]'}


def check_reverse_representatives(talvo):
    documented("interface.md", "on 4 spins one-half with `up` = 2, `momentum` 0 lists `3, 5` and with "
               "`reverse` `5, 3`; the same translation given as `symmetries` lists `12, 10` with `reverse`")

    def states(**fields):
        basis = {"kind": "spin", "sites": 4, "up": 2, **fields}
        return ok(talvo.command({"operation": "describe_basis", "basis": basis}))["states"]

    shift = [{"destinations": [1, 2, 3, 0], "sector": 0}]
    assert states(momentum=0) == ["3", "5"]
    assert states(momentum=0, reverse=True) == ["5", "3"]
    assert states(parity=1, reverse=True) == ["9", "6", "5", "3"]
    assert states(symmetries=shift) == ["3", "5"]
    assert states(symmetries=shift, reverse=True) == ["12", "10"]
    fermions = {"kind": "spinless_fermion", "sites": 4, "particles": 2, "momentum": 0}
    plain = ok(talvo.command({"operation": "describe_basis", "basis": fermions}))["states"]
    reverse = ok(talvo.command({"operation": "describe_basis", "basis": {**fermions, "reverse": True}}))["states"]
    assert reverse == plain[::-1], (plain, reverse)


def check_plan_compatibility(talvo):
    documented("commands.md", "(on 4 spins one-half with `up` = 2, the states `\"0\"` and `\"15\"` are "
               "`compatible`). `reduce_states_model` judges both.")
    basis = {"kind": "spin", "sites": 4, "up": 2, "symmetries": [{"destinations": [1, 2, 3, 0], "sector": 0}]}
    plan = ok(talvo.command({"operation": "create_basis_plan", "basis": basis}))["handle"]
    model = ok(talvo.command({"operation": "create_model", "basis": basis, "terms": []}))["handle"]
    states = ["0", "15", "3"]
    by_plan = ok(talvo.command({"operation": "reduce_states_plan", "plan_handle": plan, "states": states}))
    by_model = ok(talvo.command({"operation": "reduce_states_model", "handle": model, "states": states}))
    assert [e["compatible"] for e in by_plan["entries"]] == [True, True, True]
    assert by_model["entries"][:2] == [{"state": "0", "compatible": False}, {"state": "15", "compatible": False}]
    assert by_model["entries"][2]["compatible"]
    for refused in ({"kind": "spin", "sites": 4, "momentum": 0}, {"kind": "spin", "sites": 4, "parity": 1},
                    {"kind": "spinless_fermion", "sites": 4, "momentum": 1}):
        answer = talvo.command({"operation": "create_basis_plan", "basis": refused})
        assert answer["status"] == "error" and answer["error"].startswith("invalid options: deferred basis plans"), (
            refused, answer)
        documented("commands.md", answer["error"].removeprefix("invalid options: "))


def check_conservation_of_x_products(talvo):
    documented("requests.md", "`[\"x\", \"x\"]` alone there (a change of −2, 0 or +2) is refused")
    refusal = ("invalid Hilbert-space sector: operator sum does not preserve the selected particle sector; the first "
               "term that leaves it is term 0, \"xx\" on sites [0, 1]: drop the sector from the basis request (`up`, "
               "`up_sectors`, `particles`, `particles_up`, `particles_down`, `particle_sectors`, "
               "`total_excitations`), or give \"checks\": {\"particle_conservation\": false} to keep only the "
               "transitions that stay in it")
    for basis, full in (({"kind": "spin", "sites": 3, "up": 1}, {"kind": "spin", "sites": 3}),
                        ({"kind": "spinless_fermion", "sites": 3, "particles": 1},
                         {"kind": "spinless_fermion", "sites": 3}),
                        ({"kind": "spinful_fermion", "sites": 3, "particles_up": 1, "particles_down": 0},
                         {"kind": "spinful_fermion", "sites": 3})):
        assert materialize(talvo, basis, ["x", "x"], [0, 1]) == {"status": "error", "error": refusal}, basis
        # Unchecked: the full-space matrix restricted to the sector's states.
        kept = dense(ok(materialize(talvo, basis, ["x", "x"], [0, 1],
                                    checks={"hermiticity": False, "particle_conservation": False})))
        sector = [int(s) for s in ok(talvo.command({"operation": "describe_basis", "basis": basis}))["states"]]
        every = [int(s) for s in ok(talvo.command({"operation": "describe_basis", "basis": full}))["states"]]
        whole = dense(ok(materialize(talvo, full, ["x", "x"], [0, 1])))
        rows = [every.index(s) for s in sector]
        assert np.allclose(kept, whole[np.ix_(rows, rows)], atol=1e-14), basis
    # One particle on two orbitals: the changes of two cannot happen.
    ok(materialize(talvo, {"kind": "spin", "sites": 2, "up": 1}, ["x", "x"], [0, 1], checks={}))
    ok(materialize(talvo, {"kind": "spinful_fermion", "sites": 2, "particles_up": 1, "particles_down": 0},
                   ["x", "x"], [0, 1], checks={"hermiticity": False}))
    # The same sites in two orders are judged apart, and the refusal names
    # the other order.
    hop = [{"product": {"local": ["x", "x"]}, "couplings": [{"coefficient": [1.0, 0.0], "sites": [0, 1]}]},
           {"product": {"local": ["y", "y"]}, "couplings": [{"coefficient": [1.0, 0.0], "sites": [1, 0]}]}]
    answer = talvo.command({"operation": "materialize", "basis": {"kind": "spin", "sites": 4, "up": 2}, "terms": hop})
    assert answer["error"] == refusal.replace(
        ": drop", ": term 1, \"yy\" on sites [1, 0], names the same sites in another order, and the check judges "
        "the parts of two site orders apart: write both couplings in one site order, drop"), answer
    documented("requests.md", "names the same sites in another order, and")
    hop[1]["couplings"][0]["sites"] = [0, 1]
    ok(talvo.command({"operation": "materialize", "basis": {"kind": "spin", "sites": 4, "up": 2}, "terms": hop}))


def main(path):
    talvo = Talvo(path)
    check_photon_letters(talvo)
    check_one_letter_spellings(talvo)
    check_reverse_representatives(talvo)
    check_plan_compatibility(talvo)
    check_conservation_of_x_products(talvo)


if __name__ == "__main__":
    main(sys.argv[1])

"""How a host reads states: the integer of every basis kind, the order of
the states and the site each operator factor acts on, as the reference
(docs/interface.md, "States and bits") describes them. Each diagonal
operator is checked against the local value the state integer encodes."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402


def ok(answer):
    assert answer["status"] == "ok", answer
    return answer["result"]


def main(path):
    talvo = Talvo(path)

    def states(basis):
        return [int(s) for s in ok(talvo.command({"operation": "describe_basis", "basis": basis}))["states"]]

    def diagonal(basis, local, site):
        """The diagonal of one factor on one site, by basis index."""
        answer = ok(talvo.command({
            "operation": "materialize", "basis": basis, "format": "dense",
            "terms": [{"product": {"local": [local]}, "couplings": [{"coefficient": [1, 0], "sites": [site]}]}]}))
        out = [0.0] * answer["shape"][0]
        for e in answer["entries"]:
            assert e["row"] == e["column"], e
            out[e["row"]] = e["value"][0]
        return out

    # (basis, states in index order, local value of site `site` of a state,
    # its factor, the factor's value from the local value).
    table = [
        # Spin one-half: bit i is site i, 1 = up; ascending within a sector.
        ({"kind": "spin", "sites": 4, "up": 1}, [1, 2, 4, 8], lambda s, i: (s >> i) & 1, "z", lambda k: k - 0.5),
        ({"kind": "spin", "sites": 4, "up": 1, "reverse": True}, [8, 4, 2, 1], lambda s, i: (s >> i) & 1, "z",
         lambda k: k - 0.5),
        # Spin one: base-3 digits, site 0 least significant, digit k is m = k - 1.
        ({"kind": "spin", "sites": 2, "spin_twice": 2, "up": 1}, [1, 3], lambda s, i: (s // 3 ** i) % 3, "z",
         lambda k: k - 1.0),
        ({"kind": "spin", "sites": 2, "spin_twice": 2}, list(range(9)), lambda s, i: (s // 3 ** i) % 3, "z",
         lambda k: k - 1.0),
        # Bosons: base-d occupations, site 0 least significant.
        ({"kind": "boson", "sites": 2, "states_per_site": 3, "particles": 2}, [2, 4, 6],
         lambda s, i: (s // 3 ** i) % 3, "number", float),
        # Spinless fermions: bit i is orbital i.
        ({"kind": "spinless_fermion", "sites": 3, "particles": 2}, [3, 5, 6], lambda s, i: (s >> i) & 1, "number",
         float),
        # Spinful fermions: up orbital i is bit i, down orbital i is bit L + i;
        # ordered by up bits, then down bits.
        ({"kind": "spinful_fermion", "sites": 2, "particles_up": 1, "particles_down": 1}, [5, 9, 6, 10],
         lambda s, i: (s >> i) & 1, "number", float),
        ({"kind": "spinful_fermion", "sites": 2}, [0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15],
         lambda s, i: (s >> i) & 1, "number", float),
        # With symmetries each orbit is represented by its smallest state.
        ({"kind": "spin", "sites": 4, "up": 2, "symmetries": [{"destinations": [1, 2, 3, 0], "sector": 0}]}, [3, 5],
         None, None, None),
        ({"kind": "spin", "sites": 4, "up": 2, "reverse": True,
          "symmetries": [{"destinations": [1, 2, 3, 0], "sector": 0}]}, [12, 10], None, None, None),
    ]
    for basis, expected, digit, local, value in table:
        got = states(basis)
        assert got == expected, (basis, got)
        if local is None:
            continue
        orbitals = 2 * basis["sites"] if basis["kind"] == "spinful_fermion" else basis["sites"]
        for site in range(orbitals):
            assert diagonal(basis, local, site) == [value(digit(s, site)) for s in expected], (basis, site)

    # A product's split puts the factors before it on up orbitals and the
    # others on down orbitals, each by its site: the down number of site 1
    # is the number on orbital L + 1.
    spinful = {"kind": "spinful_fermion", "sites": 2}
    split = ok(talvo.command({
        "operation": "materialize", "basis": spinful, "format": "dense",
        "terms": [{"product": {"local": ["number"], "split": 0},
                   "couplings": [{"coefficient": [1, 0], "sites": [1]}]}]}))
    assert sorted(e["row"] for e in split["entries"]) == [i for i, s in enumerate(states(spinful)) if s >> 3 & 1]


if __name__ == "__main__":
    main(sys.argv[1])

"""The one-shot solve through talvo_run_json, checked against the exact
ground energies of Heisenberg rings."""

import math
import sys

from talvo_host import Talvo


def ring(sites, **basis):
    bonds = [[i, (i + 1) % sites] for i in range(sites)]

    def term(local, c):
        return {"product": {"local": local}, "couplings": [{"coefficient": [c, 0.0], "sites": b} for b in bonds]}

    return {"basis": {"kind": "spin", "sites": sites, **basis},
            "terms": [term(["z", "z"], 1.0), term(["raising", "lowering"], 0.5), term(["lowering", "raising"], 0.5)],
            "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}}


# Ground energy of the Heisenberg ring of 12 spins one-half (J = 1).
E0_12 = -5.387390917445


def ok(answer):
    assert answer["status"] == "ok", answer
    return answer["result"]


def main(path):
    talvo = Talvo(path)

    plain = ok(talvo.run(ring(12, up=6)))
    assert plain["dimension"] == 924
    assert abs(plain["eigenvalues"][0] - E0_12) < 1e-9, plain["eigenvalues"]
    assert plain["converged"] and len(plain["residuals"]) == 1
    assert "eigenvectors" not in plain

    # The all-ones vector is an eigenvector, so the start is the first unit
    # vector; both spellings of the start vector take the same route.
    for key in ("v0", "initial_vector"):
        request = ring(12, up=6)
        request["solver"].update({key: [[1.0, 0.0]] + [[0.0, 0.0]] * 923, "eigenvectors": True})
        with_vector = ok(talvo.run(request))
        assert abs(with_vector["eigenvalues"][0] - E0_12) < 1e-9
        (vector,) = with_vector["eigenvectors"]
        assert len(vector) == 924
        assert abs(math.fsum(re * re + im * im for re, im in vector) - 1.0) < 1e-10

    # The momentum-zero block is small enough for the dense path.
    momentum = ok(talvo.run(ring(12, up=6, momentum=0)))
    assert momentum["dimension"] == 80
    assert abs(momentum["eigenvalues"][0] - E0_12) < 1e-9

    # Four spins: E0 = -2 exactly.
    assert abs(ok(talvo.run(ring(4, up=2)))["eigenvalues"][0] + 2.0) < 1e-10

    too_many = ring(12, up=6)
    too_many["solver"]["eigenpairs"] = 924
    assert talvo.run(too_many) == {
        "status": "error",
        "error": "invalid options: eigenpairs must be positive and smaller than the operator dimension; "
                 "eigenpairs is 924 and the operator dimension 924: ask for 1 to 923, or for all 924 by a dense "
                 "solve (`eigh` for `talvo_run_json` and `eigsh`, `eigh_model` for `eigsh_model`, "
                 "`eigh_operator_expression` for `eigsh_operator_expression`)"}

    # Only packed models are solved here: a wide request is refused by the
    # packed basis builder.
    wide = talvo.run(ring(4, up=2) | {"basis": {"kind": "spin", "sites": 200, "up": 1}})
    assert wide["status"] == "error", wide

    # Nothing was registered by the solves: the first model is still "1".
    created = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 2}, "terms": []})
    assert created["result"]["handle"] == "1", created


if __name__ == "__main__":
    main(sys.argv[1])

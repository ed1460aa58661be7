"""A coupling on a site off the lattice is refused from the request, on
every command that takes terms, whatever states the command would walk:
data whose walk reaches the site, data whose walk ends before it (a
raising on an up site empties the ket first), and empty batches all get
the one text "site s is outside a lattice with 4 sites"."""

import os
import sys

from talvo_host import Talvo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import talvo_client  # noqa: E402

SITES = 4
OFF_LATTICE = (4, 5, 7, 2 ** 32, 2 ** 64 - 1)
HALF = {"kind": "spin", "sites": SITES, "up": 2}
# Every site up: the raising on site 0 empties each state before the other
# site is read.
FULL = {"kind": "spin", "sites": SITES, "up": SITES}
RING = dict(HALF, symmetries=[{"destinations": [1, 2, 3, 0], "sector": 0}])
SOLVER = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}


def hop(site):
    """Lowering on `site` after raising on site 0 (the last letter acts
    first)."""
    return [{"product": {"local": ["lowering", "raising"]},
             "couplings": [{"coefficient": [1.0, 0.0], "sites": [site, 0]}]}]


def ring_with(site):
    """The ring's hopping with its last coupling moved to [site, 0]."""
    couplings = [{"coefficient": [0.5, 0.0], "sites": [i, (i + 1) % SITES]} for i in range(SITES - 1)]
    couplings.append({"coefficient": [0.5, 0.0], "sites": [site, 0]})
    return [{"product": {"local": ["lowering", "raising"]}, "couplings": couplings}]


def half_filled_letters(state, letter, site, _n_sites):
    bit = 1 << site
    if letter == "+":
        return None if state & bit else (1.0, state | bit)
    if letter == "-":
        return (1.0, state & ~bit) if state & bit else None
    raise ValueError(letter)


def main(path):
    talvo = Talvo(path)

    def ok(request, runner=None):
        answer = (runner or talvo.command)(request)
        assert answer["status"] == "ok", (request, answer)
        return answer["result"]

    half = ok({"operation": "create_model", "basis": HALF, "terms": []})["handle"]
    other = ok({"operation": "create_model", "basis": HALF, "terms": []})["handle"]
    plan = ok({"operation": "create_basis_plan", "basis": RING})["handle"]
    # The client keeps the callbacks alive for the whole run.
    client = talvo_client.Talvo(path)
    user_basis = client.register_user_basis(
        {"sites": SITES, "states_per_site": 2, "allowed_ops": "+-"}, half_filled_letters,
        pre_check=lambda state, _n: bin(state).count("1") == 2)
    user = ok({"operation": "create_model", "basis": {"kind": "user", "handle": user_basis}, "terms": []})["handle"]
    states = ok({"operation": "describe_model", "handle": half})["states"]

    def unit(state):
        return [[1.0, 0.0] if s == state else [0.0, 0.0] for s in states]

    # Per command, the requests for one site: (label, request, runner).
    # "3" is emptied by the raising on site 0, "6" is not.
    def requests(site):
        terms = hop(site)
        out = []
        for kets in (["6"], ["3"], []):
            out.append(("bra_ket_terms_model %s" % kets,
                        {"operation": "bra_ket_terms_model", "handle": half, "terms": terms, "kets": kets}, None))
            out.append(("bra_ket_terms_model user %s" % kets,
                        {"operation": "bra_ket_terms_model", "handle": user, "terms": terms, "kets": kets}, None))
            out.append(("bra_ket_terms_plan %s" % kets,
                        {"operation": "bra_ket_terms_plan", "plan_handle": plan, "terms": terms, "kets": kets}, None))
        out.append(("bra_ket_terms_plan ring", {"operation": "bra_ket_terms_plan", "plan_handle": plan,
                                                "terms": ring_with(site), "kets": ["3", "5"]}, None))
        for vectors in ([unit("6")], [unit("3")], []):
            for handle, name in ((half, "lattice"), (user, "user")):
                out.append(("apply_terms_model %s %d" % (name, len(vectors)),
                            {"operation": "apply_terms_model", "handle": handle, "terms": terms,
                             "vectors": vectors}, None))
            out.append(("apply_terms_between_models %d" % len(vectors),
                        {"operation": "apply_terms_between_models", "source_handle": half, "target_handle": other,
                         "terms": terms, "vectors": vectors}, None))
        for handle in (half, user):
            out.append(("materialize_terms_model", {"operation": "materialize_terms_model", "handle": handle,
                                                    "terms": terms}, None))
        for basis in (HALF, FULL, {"kind": "user", "handle": user_basis}):
            out.append(("create_model", {"operation": "create_model", "basis": basis, "terms": terms}, None))
            out.append(("create_model component", {"operation": "create_model", "basis": basis, "terms": [],
                                                    "components": [{"name": "h", "terms": terms}]}, None))
            out.append(("create_operator_model", {"operation": "create_operator_model", "basis": basis,
                                                  "components": [{"name": "h", "terms": terms}]}, None))
            out.append(("materialize", {"operation": "materialize", "basis": basis, "terms": terms}, None))
            out.append(("eigh", {"operation": "eigh", "basis": basis, "terms": terms}, None))
            out.append(("eigsh", {"operation": "eigsh", "basis": basis, "terms": terms, "solver": SOLVER}, None))
            out.append(("run_json", {"basis": basis, "terms": terms, "solver": SOLVER}, talvo.run))
        return out

    for site in OFF_LATTICE:
        refusal = {"status": "error", "error": "site %d is outside a lattice with %d sites" % (site, SITES)}
        for label, request, runner in requests(site):
            answer = (runner or talvo.command)(request)
            assert answer == refusal, (site, label, answer)

    # Controls: the same requests on a site of the lattice are not refused
    # for a site (some are for the hop's Hermiticity).
    for label, request, runner in requests(SITES - 1):
        answer = (runner or talvo.command)(request)
        assert answer["status"] == "ok" or "outside a lattice" not in answer["error"], (label, answer)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

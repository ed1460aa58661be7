"""Refusals that say what to do: each request of the table is refused with
its kind's text and present wording first (callers match on them), then
what the caller can do about it; the right requests next to them answer as
before. Also the rule for calls made from inside an operator callback."""

import ctypes
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import OPERATOR_32, Talvo  # noqa: E402

SPIN_NAMES = '["identity", "z", "raising", "lowering", "x", "y"]'
FERMION_NAMES = '["identity", "number", "z", "raising", "lowering", "x", "y"]'
BOSON_NAMES = '["identity", "number", "z", "raising", "lowering"]'
ALL_NAMES = '["identity", "number", "z", "raising", "lowering", "x", "y", "custom:<letter>"]'
KINDS = "one of `spin`, `boson`, `spinless_fermion`, `spinful_fermion`, `tensor`, `photon`, `user`"
MOMENTUM = ("built-in `momentum` is taken only by `spin` and `spinless_fermion` bases (chains): on this basis "
            "kind give the translation as a site map in `symmetries`")
PARITY = ("built-in `parity` is taken only by a `spin` basis (a chain): on this basis kind give the reflection "
          "as a site map in `symmetries`")
SECTOR_REMEDY = (": drop the sector from the basis request (`up`, `up_sectors`, `particles`, `particles_up`, "
                 "`particles_down`, `particle_sectors`, `total_excitations`), or give \"checks\": "
                 "{\"particle_conservation\": false} to keep only the transitions that stay in it")
# A tensor or photon basis has no `symmetries`: its refusal points to the factors or the matter.
IN_FACTOR = ": on a `tensor` basis give it in a factor that takes it"
IN_MATTER = ": on a `photon` basis give it in the matter basis when that takes it"
MOMENTUM_TAKEN = "built-in `momentum` is taken only by `spin` and `spinless_fermion` bases (chains)"
PARITY_TAKEN = "built-in `parity` is taken only by a `spin` basis (a chain)"
HERMITIAN_REMEDY = ("; add the conjugate term, or give \"checks\": {\"hermiticity\": false} for a "
                    "non-Hermitian operator")
OWN_CONJUGATE_REMEDY = ("; the term is its own conjugate, so make its coefficient real (adding the conjugate "
                        "term would only double the real part), or give \"checks\": {\"hermiticity\": false} for "
                        "a non-Hermitian operator")
LEAVES_PARENT = "incompatible symmetry request: a symmetry map leaves the parent basis"
WIDEN_REMEDY = ("; drop the map, or widen the sector to one the maps send onto itself (a union of the sectors "
                "they connect, or no particle restriction)")
RING_REMEDY = ("; built-in `momentum` translates the sites as one ring, site i to i + 1 (mod 6): give the "
               "translations of another lattice as site maps in `symmetries`, one per direction (docs/recipes.md, "
               "\"A square cluster by lattice momenta and a reflection\"), or drop `momentum`")
CACHE_REFUSAL = ("unsupported backend: model operator caches cannot be used from a callback during an operator "
                 "build; a callback that runs while an operator is built may make only calls that need no "
                 "model's built operator (such as creating and releasing handles): make the others after the "
                 "build has returned")


def term(local, *site_lists, coefficient=1.0):
    value = list(coefficient) if isinstance(coefficient, (list, tuple)) else [coefficient, 0]
    return {"product": {"local": local},
            "couplings": [{"coefficient": value, "sites": sites} for sites in site_lists]}


def materialize(basis, terms, checks=None):
    request = {"operation": "materialize", "basis": basis, "format": "dense", "terms": terms}
    if checks is not None:
        request["checks"] = checks
    return request


SPIN2 = {"kind": "spin", "sites": 2}
SPIN2_UP1 = {"kind": "spin", "sites": 2, "up": 1}
BOSONS = {"kind": "boson", "sites": 2, "states_per_site": 3}
HOPPING = [term(["raising", "lowering"], [0, 1], [1, 0])]
# A 3 x 2 torus (site x + 3y): its bonds and the translations as site maps.
CLUSTER_BONDS = [[x + 3 * y, (x + 1) % 3 + 3 * y] for y in range(2) for x in range(3)] + \
                [[x, x + 3] for x in range(3)]
CLUSTER = [term([a, a], *CLUSTER_BONDS) for a in ("x", "y", "z")]
CLUSTER_TRANSLATIONS = [{"destinations": [(x + 1) % 3 + 3 * y for y in range(2) for x in range(3)], "sector": 0},
                        {"destinations": [x + 3 * ((y + 1) % 2) for y in range(2) for x in range(3)], "sector": 0}]
RING4 = [1, 2, 3, 0]
FLIP4 = {"destinations": [0, 1, 2, 3], "local_permutations": [[1, 0]] * 4, "sector": 0}
PARTICLE_HOLE8 = {"destinations": list(range(8)), "local_permutations": [[1, 0]] * 8, "sector": 0}

# (request, the whole refusal text). Every text starts as it did before.
REFUSALS = [
    (materialize(SPIN2, [term(["sz"], [0])]),
     "invalid or unregistered operator: sz; a local operator is one of " + ALL_NAMES),
    # The particle check meets an unknown letter first; with it off, the basis.
    (materialize(SPIN2, [term(["custom:q"], [0])]),
     "invalid or unregistered operator: q; the built-in bases accept " + FERMION_NAMES),
    (materialize(SPIN2, [term(["custom:q"], [0])], checks={"particle_conservation": False}),
     "invalid or unregistered operator: q; this basis accepts " + SPIN_NAMES),
    (materialize(SPIN2, [term(["number"], [0])]),
     "invalid or unregistered operator: n; this basis accepts " + SPIN_NAMES),
    (materialize(BOSONS, [term(["x"], [0])]),
     "invalid or unregistered operator: x; this basis accepts " + BOSON_NAMES),
    (materialize(SPIN2_UP1, [term(["z"], [0]), term(["x"], [0], [1])]),
     "invalid Hilbert-space sector: operator sum does not preserve the selected particle sector; the first "
     "term that leaves it is term 1, \"x\" on sites [0]" + SECTOR_REMEDY),
    (materialize(dict(SPIN2_UP1, sites=3), HOPPING + [term(["raising", "raising"], [0, 1])]),
     "invalid Hilbert-space sector: operator sum does not preserve the selected particle sector; the first "
     "term that leaves it is term 1, \"++\" on sites [0, 1]" + SECTOR_REMEDY),
    (materialize(SPIN2, [term(["z"], [0]), term(["z"], [1]), term(["raising"], [1])]),
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 2, \"+\" on "
     "sites [1] (its element between basis states 2 and 0 has no conjugate mirror)" + HERMITIAN_REMEDY),
    (materialize(SPIN2, [term(["raising", "lowering"], [0, 1], coefficient=1.0),
                         term(["raising", "lowering"], [1, 0], coefficient=2.0)]),
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, \"+-\" on "
     "sites [0, 1] (its element between basis states 1 and 2 has no conjugate mirror)" + HERMITIAN_REMEDY),
    # A Hermitian term that shares the element is not the one named.
    (materialize(SPIN2, [term(["raising", "lowering"], [0, 1], [1, 0]), term(["z"], [1]),
                         {"product": {"local": ["z"]}, "couplings": [{"coefficient": [0, 1], "sites": [0]}]}]),
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 2, \"z\" on "
     "sites [0] (its diagonal element at basis state 0 is not real)" + OWN_CONJUGATE_REMEDY),
    (materialize("spin", HOPPING),
     "invalid options: invalid binding command: invalid type: string \"spin\", expected internally tagged "
     "enum BasisRequest; write an object {\"kind\": ..., ...} with `kind` set to " + KINDS),
    (materialize({"sites": 2}, HOPPING),
     "invalid options: invalid binding command: missing field `kind`; write an object {\"kind\": ..., ...} "
     "with `kind` set to " + KINDS),
    (materialize(dict(BOSONS, momentum=0), HOPPING),
     "invalid options: invalid binding command: " + MOMENTUM),
    (materialize(dict(BOSONS, parity=1), HOPPING),
     "invalid options: invalid binding command: " + PARITY),
    (materialize({"kind": "spinful_fermion", "sites": 2, "momentum": 1}, HOPPING),
     "invalid options: invalid binding command: " + MOMENTUM),
    (materialize({"kind": "spinless_fermion", "sites": 4, "parity": -1}, HOPPING),
     "invalid options: invalid binding command: " + PARITY),
    (materialize({"kind": "tensor", "factors": [SPIN2, SPIN2], "momentum": 0}, HOPPING),
     "invalid options: invalid binding command: " + MOMENTUM_TAKEN + IN_FACTOR),
    (materialize({"kind": "tensor", "factors": [SPIN2, SPIN2], "parity": 1}, HOPPING),
     "invalid options: invalid binding command: " + PARITY_TAKEN + IN_FACTOR),
    (materialize({"kind": "photon", "matter": SPIN2, "photon_cutoff": 2, "parity": 1}, HOPPING),
     "invalid options: invalid binding command: " + PARITY_TAKEN + IN_MATTER),
    (materialize({"kind": "photon", "matter": SPIN2, "photon_cutoff": 2, "momentum": 0}, HOPPING),
     "invalid options: invalid binding command: " + MOMENTUM_TAKEN + IN_MATTER),
    # With or without a sector the particle check reads the letters first.
    (materialize({"kind": "spin", "sites": 4}, [term(["custom:q"], [0])]),
     "invalid or unregistered operator: q; the built-in bases accept " + FERMION_NAMES),
    (materialize({"kind": "spinful_fermion", "sites": 2}, [term(["custom:q"], [0])],
                 checks={"particle_conservation": False}),
     "invalid or unregistered operator: q; this basis accepts " + FERMION_NAMES),
    # A term of a component is named with its component; fixed terms as before.
    ({"operation": "create_model", "basis": SPIN2_UP1, "terms": [term(["z"], [0])],
      "components": [{"name": "a", "terms": [term(["z"], [1]), term(["raising"], [0])]}]},
     "invalid Hilbert-space sector: operator sum does not preserve the selected particle sector; the first "
     "term that leaves it is term 1 of component \"a\", \"+\" on sites [0]" + SECTOR_REMEDY),
    ({"operation": "create_model", "basis": SPIN2_UP1, "terms": [term(["z"], [0]), term(["raising"], [0])],
      "components": [{"name": "a", "terms": [term(["z"], [1])]}]},
     "invalid Hilbert-space sector: operator sum does not preserve the selected particle sector; the first "
     "term that leaves it is term 1, \"+\" on sites [0]" + SECTOR_REMEDY),
    # A self-conjugate term with a complex coefficient, maps that leave the sector, built-in momentum on a
    # two-dimensional cluster: the texts say what to do (followed in check_followed_remedies).
    (materialize({"kind": "spin", "sites": 1}, [term(["z"], [0], coefficient=[1, 0.5])]),
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, \"z\" on "
     "sites [0] (its diagonal element at basis state 0 is not real)" + OWN_CONJUGATE_REMEDY),
    (materialize(SPIN2, [term(["x"], [0], coefficient=[1, 0.5])]),
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, \"x\" on "
     "sites [0] (its element between basis states 1 and 0 has no conjugate mirror)" + OWN_CONJUGATE_REMEDY),
    (materialize(SPIN2, [term(["raising"], [0], coefficient=[1, 0.5])]),
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, \"+\" on "
     "sites [0] (its element between basis states 1 and 0 has no conjugate mirror)" + HERMITIAN_REMEDY),
    ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 4, "up": 0, "symmetries": [
        {"destinations": RING4, "sector": 0}, FLIP4]}},
     LEAVES_PARENT + ": symmetry generator 1 takes a basis state through more than the 1 state of the basis"
     + WIDEN_REMEDY),
    ({"operation": "describe_basis", "basis": {"kind": "spinful_fermion", "sites": 4, "particles_up": 0,
                                                "particles_down": 4, "symmetries": [PARTICLE_HOLE8]}},
     LEAVES_PARENT + ": symmetry generator 0 takes a basis state through more than the 1 state of the basis"
     + WIDEN_REMEDY),
    ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 4, "up": 1, "symmetries": [FLIP4]}},
     LEAVES_PARENT + WIDEN_REMEDY),
    (materialize({"kind": "spin", "sites": 6, "momentum": 0}, CLUSTER),
     "incompatible symmetry request: the terms do not commute with the momentum symmetry (translation by one "
     "site)" + RING_REMEDY),
]


def check_refusals(talvo):
    for request, expected in REFUSALS:
        answer = talvo.command(request)
        assert answer == {"status": "error", "error": expected}, (json.dumps(request), answer)
    # The command's own tag names its key.
    answer = talvo.command({"basis": SPIN2})
    assert answer["error"].startswith(
        "invalid options: invalid binding command: missing field `operation` at line 1 column 39; write an "
        "object {\"operation\": ..., ...} with `operation` set to one of `describe_basis`, "), answer


def dimension(talvo, basis):
    answer = talvo.command({"operation": "describe_basis", "basis": basis})
    assert answer["status"] == "ok", answer
    return answer["result"]["dimension"]


def check_right_requests(talvo):
    # The chains keep their built-in sectors; a null is still "absent".
    assert dimension(talvo, {"kind": "spin", "sites": 4, "momentum": 0}) == 6
    assert dimension(talvo, {"kind": "spin", "sites": 4, "momentum": 0, "parity": 1}) == 6
    assert dimension(talvo, {"kind": "spinless_fermion", "sites": 4, "particles": 2, "momentum": 1}) == 2
    assert dimension(talvo, dict(BOSONS, momentum=None, parity=None)) == 9
    # A boson translation given as a site map, as the refusal says.
    ring = dict(BOSONS, symmetries=[{"destinations": [1, 0], "sector": 0}])
    assert dimension(talvo, ring) == 6
    # Sector-keeping and Hermitian terms build as before.
    for request in (materialize(SPIN2_UP1, HOPPING), materialize(SPIN2, [term(["raising"], [1]),
                                                                        term(["lowering"], [1])])):
        assert talvo.command(request)["status"] == "ok", request
    assert talvo.command(materialize(SPIN2_UP1, [term(["x"], [0])], checks={"particle_conservation": False,
                                                                           "hermiticity": False}))["status"] == "ok"


def eigenvalues(talvo, basis, terms):
    answer = talvo.command({"operation": "eigh", "basis": basis, "terms": terms})
    assert answer["status"] == "ok", (basis, answer)
    return answer["result"]["eigenvalues"]


def check_followed_remedies(talvo):
    """Each remedy above, done literally, is answered."""
    # A real coefficient: the term builds (the conjugate term would give 2 z, not z).
    built = talvo.command(materialize({"kind": "spin", "sites": 1}, [term(["z"], [0], coefficient=1.0)]))
    assert built["status"] == "ok" and [e["value"] for e in built["result"]["entries"]] == [[-0.5, 0], [0.5, 0]]
    # The sector widened to the union the maps connect, or the map dropped.
    for basis, size in (({"kind": "spin", "sites": 4, "up_sectors": [0, 4], "symmetries": [
                            {"destinations": RING4, "sector": 0}, FLIP4]}, 1),
                        ({"kind": "spin", "sites": 4, "up": 0, "symmetries": [{"destinations": RING4, "sector": 0}]},
                         1),
                        ({"kind": "spin", "sites": 4, "up_sectors": [1, 3], "symmetries": [FLIP4]}, 4),
                        ({"kind": "spinful_fermion", "sites": 4, "particle_sectors": [[0, 4], [4, 0]],
                          "symmetries": [PARTICLE_HOLE8]}, 1),
                        ({"kind": "spinful_fermion", "sites": 4, "symmetries": [PARTICLE_HOLE8]}, 128)):
        assert dimension(talvo, basis) == size, basis
    # The cluster's translations as site maps: the four momentum sectors hold the 64 levels of the cluster.
    levels = []
    for kx in range(3):
        for ky in range(2):
            maps = [dict(CLUSTER_TRANSLATIONS[0], sector=kx), dict(CLUSTER_TRANSLATIONS[1], sector=ky)]
            levels += eigenvalues(talvo, {"kind": "spin", "sites": 6, "symmetries": maps}, CLUSTER)
    whole = eigenvalues(talvo, {"kind": "spin", "sites": 6}, CLUSTER)
    assert len(levels) == 64 and max(abs(a - b) for a, b in zip(sorted(levels), whole)) < 1e-10


def check_component_hermiticity(talvo):
    """A model with components is tested at the action's parameters: the
    refusal is the plain text, naming no term (as the docs say)."""
    model = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [term(["z"], [0])],
                           "components": [{"name": "a", "terms": [term(["z"], [1]), term(["raising"], [1])],
                                           "default": [1, 0]}]})
    assert model["status"] == "ok", model
    answer = talvo.command({"operation": "eigh_model", "handle": model["result"]["handle"]})
    assert answer == {"status": "error", "error": "a Hermitian operator is required"}, answer


def check_calls_from_callbacks(talvo):
    """While an operator is built, its callbacks may create and release
    handles but not reach a model's built operator."""
    spin = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [term(["z"], [0])]})["result"]["handle"]
    armed = []
    answers = []

    def operator(io, letter, site, n_sites, _arguments):
        if armed and not answers:
            answers.append(talvo.command({"operation": "materialize_model", "handle": spin, "format": "dense"}))
            made = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [term(["z"], [1])]})
            answers.append(made)
            answers.append(talvo.command({"operation": "release_model", "handle": made["result"]["handle"]}))
        # The record: re, im (doubles), then the state (32 bits).
        state = ctypes.cast(io, ctypes.POINTER(ctypes.c_uint32))[4]
        ctypes.cast(io, ctypes.POINTER(ctypes.c_double))[0] = 0.5 if (state >> site) & 1 else -0.5
        return 0

    callback = OPERATOR_32(operator)
    registration = json.dumps({"sites": 2, "states_per_site": 2, "allowed_ops": "z"}).encode()
    _, answer = talvo.raw("talvo_register_user_basis_32_json", registration, callback, None, None, None, 0)
    assert answer["status"] == "ok", answer
    user = {"kind": "user", "handle": answer["result"]["handle"]}
    # A user basis lists its letters as a request writes them.
    unknown = talvo.command(materialize(user, [term(["custom:q"], [0])]))
    assert unknown == {"status": "error", "error": "invalid or unregistered operator: q; this basis accepts "
                                                   "[\"z\"]"}, unknown
    model = talvo.command({"operation": "create_model", "basis": user, "terms": [term(["z"], [0])]})
    assert model["status"] == "ok", model
    armed.append(True)
    built = talvo.command({"operation": "materialize_model", "handle": model["result"]["handle"],
                          "format": "dense"})
    assert built["status"] == "ok", built
    assert answers and answers[0] == {"status": "error", "error": CACHE_REFUSAL}, answers
    assert answers[1]["status"] == "ok" and answers[2]["status"] == "ok", answers
    # After the build the same call answers.
    assert talvo.command({"operation": "materialize_model", "handle": spin, "format": "dense"})["status"] == "ok"


def main(path):
    talvo = Talvo(path)
    check_refusals(talvo)
    check_right_requests(talvo)
    check_followed_remedies(talvo)
    check_component_hermiticity(talvo)
    check_calls_from_callbacks(talvo)


if __name__ == "__main__":
    main(sys.argv[1])

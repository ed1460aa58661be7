"""Refusals that say what to do: each request of the table is refused with
its kind's text and present wording first (callers match on them), then
what the caller can do about it; the right requests next to them answer as
before. Also the rule for calls made from inside an operator callback."""

import ctypes
import json
import os
import random
import re
import sys
import tempfile
import zipfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scipy.linalg import expm  # noqa: E402

from talvo_host import DRIVE, OPERATOR_32, Talvo  # noqa: E402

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
                 "build; a callback that runs while an operator is built may not reach the operator of a model on "
                 "a user basis (whose build runs callbacks too, as the model being built does): make such calls "
                 "after the build has returned")


class Unconverged:
    """A refusal whose residual is the rounding's to decide (the BLAS kernel,
    the CPU count and the thread schedule move its digits): the text is
    matched exactly around the number, and the number is finite, above the
    tolerance the run missed and below twice the operator's norm, which no
    residual of a unit vector (nor a relative GMRES residual) reaches."""

    NUMBER = r"(\d(?:\.\d+)?e-?\d+)"

    def __init__(self, iterations, advice, tolerance=1e-10):
        self.before = "solver did not converge after %d iterations; residual=" % iterations
        self.after = "; " + advice
        self.tolerance = tolerance

    def check(self, text, norm):
        match = re.fullmatch(re.escape(self.before) + self.NUMBER + re.escape(self.after), text)
        assert match, (text, self.before, self.after)
        residual = float(match.group(1))
        assert self.tolerance < residual < 2 * norm, (residual, self.tolerance, norm, text)
        return True


def refused_as(answer, expected, norm=None):
    """Whether the answer is the refusal expected: the whole text, or the
    form of an Unconverged one (of an operator of that norm)."""
    if isinstance(expected, Unconverged):
        return list(answer) == ["status", "error"] and answer["status"] == "error" and \
            expected.check(answer["error"], norm)
    return answer == {"status": "error", "error": expected}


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
     # The mirror is there with the wrong value: its coupling and the coefficient it needs are named.
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, \"+-\" on "
     "sites [0, 1] (its element between basis states 1 and 2 has its mirror from term 1, \"+-\" on sites [1, 0], "
     "with coefficient [2, 0] where the conjugate needs conj([1, 0]) = [1, 0]); give that coupling the "
     "coefficient [1, 0], or give \"checks\": {\"hermiticity\": false} for a non-Hermitian operator"),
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
    # An archive path that no file call reaches is named.
    ({"operation": "load_operator_archive", "path": "/nonexistent-talvo-folder/a.zip"},
     "archive error: No such file or directory: archive path \"/nonexistent-talvo-folder/a.zip\" cannot be read"),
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
    # A model created with the check off is tested once built by every
    # eigen-solve, whatever its format: the anti-Hermitian i Sz on one site
    # of a ring, above the size a "matrix_free" solve applies on the fly.
    sites = 14
    ring = [term([a, a], *[[i, (i + 1) % sites] for i in range(sites)]) for a in ("x", "y", "z")]
    off = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": sites, "up": 7},
                         "terms": ring + [term(["z"], [0], coefficient=[0, 1])], "checks": {"hermiticity": False}})
    assert off["status"] == "ok", off
    solver = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}
    for request in [{"operation": "eigh_model"}] + [{"operation": "eigsh_model", "format": f, "solver": solver}
                                                     for f in ("matrix_free", "csr")]:
        answer = talvo.command(dict(request, handle=off["result"]["handle"]))
        assert answer == {"status": "error", "error": "a Hermitian operator is required"}, (request, answer)


def check_calls_from_callbacks(talvo):
    """While an operator is built, its callbacks may create and release
    handles and reach the operators of models on built-in bases and of
    explicit matrices, but not the operator of a model on a user basis: the
    one being built, nor another."""
    spin = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [term(["z"], [0])]})["result"]["handle"]
    matrix = talvo.command({"operation": "create_operator_model", "static_operator": {
        "shape": [2, 2], "entries": [{"row": 0, "column": 1, "value": [1, 0]},
                                     {"row": 1, "column": 0, "value": [1, 0]}]}})["result"]["handle"]
    armed = []
    answers = []
    models = {}

    def operator(io, letter, site, n_sites, _arguments):
        if armed and not answers:
            answers.append(talvo.command({"operation": "materialize_model", "handle": spin, "format": "dense"}))
            made = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [term(["z"], [1])]})
            answers.append(made)
            answers.append(talvo.command({"operation": "release_model", "handle": made["result"]["handle"]}))
            answers.append(talvo.command({"operation": "eigh_model", "handle": matrix}))
            for name in ("built", "other"):
                answers.append(talvo.command({"operation": "apply_model", "handle": models[name],
                                              "vectors": [[[1, 0], [0, 0], [0, 0], [0, 0]]]}))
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
    models["built"] = model["result"]["handle"]
    models["other"] = talvo.command({"operation": "create_model", "basis": user,
                                     "terms": [term(["z"], [1])]})["result"]["handle"]
    armed.append(True)
    built = talvo.command({"operation": "materialize_model", "handle": models["built"], "format": "dense"})
    assert built["status"] == "ok", built
    assert len(answers) == 6, answers
    # The spin model and the matrix model answer as they do after the build.
    assert answers[0] == talvo.command({"operation": "materialize_model", "handle": spin, "format": "dense"}), answers[0]
    assert answers[1]["status"] == "ok" and answers[2]["status"] == "ok", answers
    assert answers[3]["status"] == "ok" and np.allclose(answers[3]["result"]["eigenvalues"], [-1, 1]), answers
    # The model being built and another on a user basis are refused.
    assert answers[4:] == [{"status": "error", "error": CACHE_REFUSAL}] * 2, answers
    # After the build the same calls answer: z on the first state.
    first = int(talvo.command({"operation": "describe_model", "handle": models["built"]})["result"]["states"][0])
    for name, site in (("built", 0), ("other", 1)):
        applied = talvo.command({"operation": "apply_model", "handle": models[name],
                                 "vectors": [[[1, 0], [0, 0], [0, 0], [0, 0]]]})
        assert applied["result"]["vectors"][0][0] == [0.5 if (first >> site) & 1 else -0.5, 0.0], applied


def check_archive_folders(talvo):
    """A save into a folder that does not exist names it and says to create
    it; done, the same save answers and its file loads."""
    model = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [],
                           "components": [{"name": "a", "terms": [term(["z"], [0])]}]})["result"]["handle"]
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "made", "later")
        target = os.path.join(folder, "a.zip")
        save = {"operation": "save_operator_archive", "handle": model, "path": target}
        assert talvo.command(save) == {"status": "error", "error": (
            f"archive error: No such file or directory: archive path \"{target}\" cannot be written: no file can "
            f"be created in its directory \"{folder}\"; create the directory and its missing parents first")}
        os.makedirs(folder)
        assert talvo.command(save)["status"] == "ok"
        loaded = talvo.command({"operation": "load_operator_archive", "path": target})
        assert loaded["status"] == "ok" and loaded["result"]["components"][0]["name"] == "a", loaded
        # Advice only where it can be followed: one missing level says plain
        # mkdir; a dangling link, a name that is no file, too long a name
        # get none (the last is refused before anything is made).
        single = os.path.join(tmp, "one", "a.zip")
        assert talvo.command(dict(save, path=single))["error"].endswith(
            f"its directory \"{os.path.dirname(single)}\"; create the directory first")
        os.mkdir(os.path.dirname(single))
        assert talvo.command(dict(save, path=single))["status"] == "ok"
        os.symlink(os.path.join(tmp, "nowhere"), os.path.join(tmp, "dangling"))
        dangling = os.path.join(tmp, "dangling", "a.zip")
        assert talvo.command(dict(save, path=dangling))["error"].endswith(
            f"no file can be created in its directory \"{os.path.dirname(dangling)}\""), dangling
        for path, text in ((os.path.join(tmp, "gone") + "/", f"archive path \"{tmp}/gone/\" is not a regular file"),
                           (os.path.join(tmp, "gone", ".."), f"archive path \"{tmp}/gone/..\" is not a regular file"),
                           (os.path.join(tmp, "gone", "x" * 300),
                            "File name too long: archive path ")):
            answer = talvo.command(dict(save, path=path))
            assert answer["status"] == "error" and text in answer["error"] and "create" not in answer["error"], answer
        assert not os.path.exists(os.path.join(tmp, "gone"))
        # A file where a folder should be: named, with no advice to create it.
        blocked = os.path.join(target, "b.zip")
        assert talvo.command(dict(save, path=blocked)) == {"status": "error", "error": (
            f"archive error: Not a directory: archive path \"{blocked}\" cannot be written")}


def check_manifest_line_breaks(talvo):
    """A line break in a manifest field that is not read is refused with
    what to write there; written, the file loads."""
    source = talvo.command({"operation": "create_operator_model", "components": [
        {"name": "H", "operator": {"shape": [1, 1], "entries": [{"row": 0, "column": 0, "value": [1, 0]}]}}]})
    with tempfile.TemporaryDirectory() as tmp:
        target = os.path.join(tmp, "a.zip")
        saved = talvo.command({"operation": "save_operator_archive", "handle": source["result"]["handle"],
                               "path": target})
        assert saved["status"] == "ok", saved
        with zipfile.ZipFile(target) as z:
            members = {name: z.read(name) for name in z.namelist()}
        line = members["manifest.tsv"].decode().split("\t")
        assert line[4] == "0", line

        def write(real):
            with zipfile.ZipFile(target, "w") as z:
                for name, data in members.items():
                    manifest = "\t".join(line[:5] + [real] + line[6:]).encode()
                    z.writestr(name, manifest if name == "manifest.tsv" else data)

        write("0\x0c")
        assert talvo.command({"operation": "load_operator_archive", "path": target}) == {"status": "error", "error": (
            "archive error: invalid archive manifest row: line 1 of archive member \"manifest.tsv\", field 6 "
            "(default real part) \"0\\u{c}\" holds a form feed (U+000C) at byte 1 of the field; a row is one line: "
            "no LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028 or U+2029 in any field, read or not; an entry without "
            "a default has its default parts unread: write 0 there")}
        write("0")
        loaded = talvo.command({"operation": "load_operator_archive", "path": target})
        assert loaded["status"] == "ok" and loaded["result"]["components"] == [{"name": "H", "format": "csc"}], loaded


# Partial solves, evolution and the one-shot solve's bases: each refusal in
# full, then its advice followed literally, and what that answers.
def heisenberg_ring(sites):
    bonds = [[i, (i + 1) % sites] for i in range(sites)]
    return [{"product": {"local": letters},
             "couplings": [{"coefficient": [value, 0], "sites": bond} for bond in bonds]}
            for letters, value in ((["z", "z"], 1.0), (["raising", "lowering"], 0.5), (["lowering", "raising"], 0.5))]


def pxp_ring(sites):
    """P X P with P = 1/2 - z, expanded into products of letters."""
    def ring(letters, value, offsets):
        return {"product": {"local": letters}, "couplings": [
            {"coefficient": [value, 0], "sites": [(i + o) % sites for o in offsets]} for i in range(sites)]}
    return [ring(["x"], 0.25, [0]), ring(["z", "x"], -0.5, [-1, 0]), ring(["x", "z"], -0.5, [0, 1]),
            ring(["z", "x", "z"], 1.0, [-1, 0, 1])]


DENSE_SOLVES = ("a dense solve (`eigh` for `talvo_run_json` and `eigsh`, `eigh_model` for `eigsh_model`, "
                "`eigh_operator_expression` for `eigsh_operator_expression`)")
PAIRS = "invalid options: eigenpairs must be positive and smaller than the operator dimension; "
STORED = "give a stored format (\"csc\", \"csr\", \"dia\" or \"dense\"), whose LU solves with A - shift I exactly"
NEAREST_ZERO = ("the eigenvalues nearest 0 lie inside the spectrum, where Lanczos converges slowest: ask for target "
                "{\"kind\": \"shift\", \"value\": 0} (shift-invert")
PLACE_VALUE = "unsupported backend: spin-state place value exceeds the u128 backend: "
ONE_SHOT = "the one-shot solve (talvo_run_json) builds packed bases only, up to 128 encoded bits"
RING17 = {"basis": {"kind": "spin", "sites": 17, "up": 4}, "terms": heisenberg_ring(17)}   # 2380 states
RING10 = {"basis": {"kind": "spin", "sites": 10, "up": 5}, "terms": heisenberg_ring(10)}   # 252 states
RING14 = {"basis": {"kind": "spin", "sites": 14, "up": 7}, "terms": heisenberg_ring(14)}   # 3432 states
HEISENBERG4 = {"basis": {"kind": "spin", "sites": 4, "up": 2}, "terms": heisenberg_ring(4)}      # 6 states
PXP10 = {"basis": {"kind": "spin", "sites": 10}, "terms": pxp_ring(10)}                    # 1024 states


def solver(k, target="smallest_algebraic", **settings):
    kind = {"kind": "shift", "value": target} if isinstance(target, float) else {"kind": target}
    return {"eigenpairs": k, "target": kind, **settings}


def one_shot(model, solver_settings, **fields):
    return {**model, **fields, "solver": solver_settings}


def as_command(operation, request):
    return {"operation": operation, **request}


def nearest(values, sigma, k):
    values = np.asarray(values)
    return np.sort(values[np.argsort(np.abs(values - sigma), kind="stable")[:k]])


# (name, request to talvo_run_json, the whole refusal text, the advice
# followed: the next request (to run_json, or a command), and the check of its
# answer against the dense spectrum of the same model).
def partial_solve_rows():
    shift_gmres = ("on the \"matrix_free\" format nothing is factorised, so each product with (A - shift I)^-1 at "
                   "the shift {shift} is a GMRES solve of up to max(max_iterations, 128) = {steps} steps, and a "
                   "failed one gives its steps as the count: ")
    return [
        ("a large share of the pairs", one_shot(RING17, solver(1200)),
         "invalid options: the effective Krylov dimension must exceed eigenpairs; it is min(max(8k + 64, 256), n, "
         "max_iterations) = 1000 for eigenpairs 1200: 1200 eigenpairs of 2380 states take a Krylov run of the whole "
         "space (8k + 64 vectors, at most n), slower than diagonalising it: " + DENSE_SOLVES +
         " answers all 2380 pairs",
         as_command("eigh", RING17), lambda result, dense: np.allclose(result["eigenvalues"], dense, atol=1e-9)),
        ("a budget below the pairs", one_shot(RING17, solver(20, max_iterations=20)),
         "invalid options: the effective Krylov dimension must exceed eigenpairs; it is min(max(8k + 64, 256), n, "
         "max_iterations) = 20 for eigenpairs 20: raise max_iterations (now 20) to 1024, four times the run of 256 "
         "vectors that 20 eigenpairs take",
         one_shot(RING17, solver(20, max_iterations=1024)),
         lambda result, dense: np.allclose(result["eigenvalues"], dense[:20], atol=1e-9)),
        ("an interior shift on matrix_free", one_shot(RING17, solver(10, 0.3), format="matrix_free"),
         Unconverged(768, shift_gmres.format(shift="0.3", steps=1000) + STORED),
         one_shot(RING17, solver(10, 0.3), format="csc"),
         lambda result, dense: np.allclose(np.sort(result["eigenvalues"]), nearest(dense, 0.3, 10), atol=1e-9)),
        # Counted beyond max_iterations 61: the steps of one GMRES solve.
        ("GMRES steps above the budget",
         one_shot(RING10, solver(40, 0.0, krylov_dimension=60, max_iterations=61), format="matrix_free"),
         Unconverged(128, shift_gmres.format(shift="0", steps=128) + STORED),
         one_shot(RING10, solver(40, 0.0, krylov_dimension=60, max_iterations=61), format="csc"), None),
        # ... whose follow-up names the budget, which then answers.
        ("the factorised shift's budget",
         one_shot(RING10, solver(40, 0.0, krylov_dimension=60, max_iterations=61), format="csc"),
         Unconverged(61, "raise max_iterations (now 61, e.g. to 244) or krylov_dimension (now 60, at most 61, the "
                     "max_iterations), or leave krylov_dimension unset"),
         one_shot(RING10, solver(40, 0.0, krylov_dimension=60, max_iterations=244), format="csc"),
         lambda result, dense: np.allclose(np.sort(result["eigenvalues"]), nearest(dense, 0.0, 40), atol=1e-9)),
        # A set krylov_dimension: leaving it unset answers at the same budget, and one at its cap is not raised.
        ("the default route",
         one_shot(RING10, solver(40, 0.0, krylov_dimension=60, max_iterations=61), format="csc"),
         Unconverged(61, "raise max_iterations (now 61, e.g. to 244) or krylov_dimension (now 60, at most 61, the "
                     "max_iterations), or leave krylov_dimension unset"),
         one_shot(RING10, solver(40, 0.0, max_iterations=61), format="csc"),
         lambda result, dense: np.allclose(np.sort(result["eigenvalues"]), nearest(dense, 0.0, 40), atol=1e-9)),
        ("krylov_dimension at its cap",
         one_shot(RING10, solver(40, 0.0, krylov_dimension=95, max_iterations=96), format="csc"),
         Unconverged(96, "raise max_iterations (now 96, e.g. to 384), or leave krylov_dimension (now 95, at most 95 "
                     "for thick restart) unset"),
         one_shot(RING10, solver(40, 0.0, max_iterations=96), format="csc"),
         lambda result, dense: np.allclose(np.sort(result["eigenvalues"]), nearest(dense, 0.0, 40), atol=1e-9)),
        # A budget far below the default run: the first advice names four times that run, which answers.
        ("a budget below the default run", one_shot(RING14, solver(30, max_iterations=40)),
         "solver did not converge after 40 iterations; residual=inf; raise max_iterations (now 40, e.g. to 1216), "
         "which the Lanczos runs and their searches for further copies of degenerate levels share, or set "
         "krylov_dimension (now unset)",
         one_shot(RING14, solver(30, max_iterations=1216)),
         lambda result, dense: np.allclose(result["eigenvalues"], dense[:30], atol=1e-9)),
        ("the eigenvalues nearest 0", one_shot(PXP10, solver(6, "smallest_magnitude", krylov_dimension=40)),
         Unconverged(1000, NEAREST_ZERO + ")"),
         one_shot(PXP10, solver(6, 0.0, krylov_dimension=40)),
         lambda result, dense: np.allclose(np.sort(result["eigenvalues"]), nearest(dense, 0.0, 6), atol=1e-9)),
        ("the eigenvalues nearest 0 on matrix_free",
         one_shot(PXP10, solver(6, "smallest_magnitude", krylov_dimension=40), format="matrix_free"),
         Unconverged(1000, NEAREST_ZERO + ", with a stored format (\"csc\", \"csr\", \"dia\" or \"dense\") in "
                     "place of \"matrix_free\")"),
         one_shot(PXP10, solver(6, 0.0, krylov_dimension=40), format="csc"),
         lambda result, dense: np.allclose(np.sort(result["eigenvalues"]), nearest(dense, 0.0, 6), atol=1e-9)),
        ("all pairs", one_shot(HEISENBERG4, solver(6)),
         PAIRS + "eigenpairs is 6 and the operator dimension 6: ask for 1 to 5, or for all 6 by " + DENSE_SOLVES,
         one_shot(HEISENBERG4, solver(5)), lambda result, dense: np.allclose(result["eigenvalues"], dense[:5], atol=1e-9)),
        ("all pairs, densely", one_shot(HEISENBERG4, solver(6)),
         PAIRS + "eigenpairs is 6 and the operator dimension 6: ask for 1 to 5, or for all 6 by " + DENSE_SOLVES,
         as_command("eigh", HEISENBERG4), lambda result, dense: np.allclose(result["eigenvalues"], dense, atol=1e-12)),
    ]


# How many times an unconverged run's budget advice is followed again: the
# rounding (the BLAS kernel, the CPUs) decides how far a shift-invert run
# gets within a budget, so the advised budget may itself fall short.
ADVICE_FOLLOWED = 3


def followed_to_an_answer(talvo, request, answer, norm):
    """The answer of the request once an unconverged run's advice to raise
    max_iterations is followed (each refusal of the same form as the first,
    naming the budget it was given), at most ADVICE_FOLLOWED times more."""
    for _ in range(ADVICE_FOLLOWED):
        if answer["status"] == "ok":
            break
        budget = request["solver"].get("max_iterations")
        advice = re.search(r"; raise max_iterations \(now (\d+), e\.g\. to (\d+)\)", answer["error"])
        assert advice and int(advice.group(1)) == budget, (request["solver"], answer)
        raised = int(advice.group(2))
        assert raised > budget, (budget, answer)
        Unconverged(budget, answer["error"].split("; ", 2)[2]).check(answer["error"], norm)
        request = dict(request, solver=dict(request["solver"], max_iterations=raised))
        answer = talvo.command(request) if "operation" in request else talvo.run(request)
    return answer


def check_partial_solve_remedies(talvo):
    spectra = {}

    def spectrum(request):
        model = json.dumps([request["basis"], request["terms"]])
        if model not in spectra:
            dense = talvo.command(as_command("eigh", {"basis": request["basis"], "terms": request["terms"]}))
            spectra[model] = np.array(dense["result"]["eigenvalues"])
        return spectra[model]
    for name, request, expected, follow, check in partial_solve_rows():
        answer = talvo.run(request)
        norm = np.abs(spectrum(request)).max() if isinstance(expected, Unconverged) else None
        assert refused_as(answer, expected, norm), (name, answer)
        answer = talvo.command(follow) if "operation" in follow else talvo.run(follow)
        if check is None:
            continue
        if isinstance(expected, Unconverged):
            answer = followed_to_an_answer(talvo, follow, answer, np.abs(spectrum(follow)).max())
        assert answer["status"] == "ok", (name, answer)
        if follow.get("operation") == "eigh":
            spectra[json.dumps([follow["basis"], follow["terms"]])] = np.array(answer["result"]["eigenvalues"])
        assert check(answer["result"], spectrum(follow)), (name, answer)
    # The advice that ends a chain names no other route. An empty sector:
    empty = {"kind": "spin", "sites": 4, "up": 1, "momentum": 0, "parity": -1}
    assert dimension(talvo, empty) == 0
    answer = talvo.run(one_shot({"basis": empty, "terms": heisenberg_ring(4)}, solver(1)))
    assert answer == {"status": "error", "error": PAIRS + "the operator dimension is 0: the basis sector is empty, "
                                                          "no state lies in it"}, answer
    # One state: the dense solve answers its pair.
    single = {"basis": {"kind": "spin", "sites": 4, "up": 0}, "terms": heisenberg_ring(4)}
    answer = talvo.run(one_shot(single, solver(1)))
    assert answer == {"status": "error", "error": PAIRS + "the operator dimension is 1: a partial solve needs two "
                                                          "states or more; " + DENSE_SOLVES +
                                                          " answers the one pair"}, answer
    assert talvo.command(as_command("eigh", single))["result"]["eigenvalues"] == [1.0]


def check_precision_floor(talvo):
    """A tolerance below the rounding of the phases over the path is refused
    at once, counting no step, with the tolerance the path allows; that
    tolerance answers, within it of the exact evolution."""
    terms = [term(["z", "z"], [0, 1], coefficient=228.0), term(["x"], [0], coefficient=10.0)]
    model = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": terms})["result"]["handle"]
    vector = [[0.5, 0.0]] * 4
    floor = ("solver did not converge after 0 iterations; residual=1e2; the tolerance (now 1e-12) lies below what "
             "double precision can reach over this path of length 100: its phases carry rounding of about 4 * "
             "2^-52 * ||H|| per unit of time (||H|| ~ 58), 5.1e-12 over the path; ask for a tolerance of 2e-11 or "
             "more")
    for budget in (10000, 1000000):
        answer = talvo.command({"operation": "evolve_model", "handle": model, "vectors": [vector],
                                "evolution": {"times": [100.0], "tolerance": 1e-12, "max_substeps": budget}})
        assert answer == {"status": "error", "error": floor}, answer
    answer = talvo.command({"operation": "evolve_model", "handle": model, "vectors": [vector],
                            "evolution": {"times": [100.0], "tolerance": 2e-11}})
    assert answer["status"] == "ok", answer
    entries = talvo.command({"operation": "materialize_model", "handle": model, "format": "dense"})["result"]
    h = np.zeros((4, 4), dtype=complex)
    for entry in entries["entries"]:
        h[entry["row"], entry["column"]] = complex(*entry["value"])
    values, vectors = np.linalg.eigh(h)
    assert abs(np.max(np.abs(values)) - 57.2) < 0.1
    exact = vectors @ (np.exp(-100j * values) * (vectors.conj().T @ np.full(4, 0.5)))
    got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
    assert np.linalg.norm(got - exact) < 2e-11, np.linalg.norm(got - exact)
    # A path whose floor is the state's own size bounds nothing: shorter
    # times, as short as the text says, answer.
    answer = talvo.command({"operation": "evolve_model", "handle": model, "vectors": [vector],
                            "evolution": {"times": [1e13]}})
    assert answer["error"].startswith("solver did not converge after 0 iterations; residual=1e13; the tolerance "
                                      "(now 1e-10) lies below") and answer["error"].endswith(
        "(||H|| ~ 58), as much as the state itself over the path; shorten the times to a path of length 980 or "
        "less"), answer
    answer = talvo.command({"operation": "evolve_model", "handle": model, "vectors": [vector],
                            "evolution": {"times": [980.0]}})
    got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
    exact = vectors @ (np.exp(-980j * values) * (vectors.conj().T @ np.full(4, 0.5)))
    assert np.linalg.norm(got - exact) < 1e-10, np.linalg.norm(got - exact)


def check_solve_rounding_floor(talvo):
    """A shift solve of s H at a large scale s, whose pairs nearest the
    shift lie far below the operator's scale (the criterion is relative to
    the eigenvalue, or absolute below 1), is refused where its budget ends
    on a residual within 2^-36 of that scale, naming the residual, which the
    test checks against the dense spectrum, and a tolerance; that tolerance
    answers the dense pairs nearest the shift. The transverse-field ring
    at s = 1e3 and 1e8, and a complex fermion ring whose empty state lies
    exactly at the shift, at s = 1e8 and 1e12."""
    ring = [[i, (i + 1) % 9] for i in range(9)]
    phase = complex(np.cos(0.3), np.sin(0.3))
    fixtures = [
        ({"kind": "spin", "sites": 9},
         lambda s: [term(["z", "z"], *ring, coefficient=s), term(["x"], *[[i] for i in range(9)], coefficient=0.7 * s)],
         (1e3, 1e8)),
        ({"kind": "spinless_fermion", "sites": 9},
         lambda s: [term(["raising", "lowering"], *ring, coefficient=[-s * phase.real, -s * phase.imag]),
                    term(["raising", "lowering"], *[[j, i] for i, j in ring],
                         coefficient=[-s * phase.real, s * phase.imag]),
                    term(["number", "number"], *ring, coefficient=0.5 * s)],
         (1e8, 1e12)),
    ]
    for basis, terms, scales in fixtures:
        for s in scales:
            values = np.array(talvo.command({"operation": "eigh", "basis": basis, "terms": terms(s)})["result"]
                              ["eigenvalues"])
            scale = np.abs(values).max()
            solver = {"eigenpairs": 2, "target": {"kind": "shift", "value": 0.0}, "krylov_dimension": 40}
            request = {"operation": "eigsh", "basis": basis, "terms": terms(s), "format": "csc", "solver": solver}
            answer = talvo.command(request)
            if answer["status"] != "ok":
                floor = re.search(r"; the residual ([0-9.e+-]+) of the eigenvalue ([0-9.e+-]+) lies within 2\^-36 of "
                                  r"the operator's scale \(about ([0-9.e+-]+)\), where the rounding of its products "
                                  r"decides it, above what the tolerance \(now 1e-10\) allows for that eigenvalue: "
                                  r"ask for a tolerance of ([0-9.e+-]+) or more$", answer["error"])
                assert floor, (s, answer)
                residual, value, named_scale, tolerance = (float(x) for x in floor.groups())
                assert residual <= 2.0 ** -36 * scale and named_scale <= 1.1 * scale, (s, answer, scale)
                assert residual > 1e-10 * max(abs(value), min(1.0, scale)), (s, answer)
                solver["tolerance"] = tolerance
                answer = talvo.command(request)
            assert answer["status"] == "ok", (s, answer)
            got = np.sort(answer["result"]["eigenvalues"])
            assert np.abs(got - nearest(values, 0.0, 2)).max() <= 1e-12 * scale, (s, got, nearest(values, 0.0, 2))


def check_substep_prediction(talvo):
    """A Krylov dimension too short for the substep budget is refused after
    the substeps taken (one), whatever the budget; the dimension it names
    answers within the tolerance. No substep meets its bound (each would be
    allowed less than the rounding of a substep), which the text says in
    place of a count, and no budget is named (budgets are followed in
    check_krylov_chains)."""
    bonds = [[i, (i + 1) % 8] for i in range(8)]
    terms = [term([a, a], *bonds, coefficient=50.0) for a in ("x", "y", "z")]
    model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 8, "up": 4},
                           "terms": terms})["result"]["handle"]
    vector = [[1.0, 0.0]] + [[0.0, 0.0]] * 69
    for budget in (10000, 1000000):
        answer = talvo.command({"operation": "evolve_model", "handle": model, "vectors": [vector], "evolution": {
            "times": [1.0], "tolerance": 1e-10, "krylov_dimension": 3, "max_substeps": budget}})
        assert answer == {"status": "error", "error": (
            "solver did not converge after 1 iterations; residual=1e0; at krylov_dimension 3 no substep meets its "
            "error bound, down to steps too short to turn any phase (2^-48 / ||H||), so no max_substeps (now %d) "
            "covers the path: raise krylov_dimension (now 3, e.g. to 64), or loosen the tolerance (now 1e-10)"
            % budget)}, answer
    answer = talvo.command({"operation": "evolve_model", "handle": model, "vectors": [vector], "evolution": {
        "times": [1.0], "tolerance": 1e-10, "krylov_dimension": 64, "max_substeps": 10000}})
    assert answer["status"] == "ok", answer
    entries = talvo.command({"operation": "materialize_model", "handle": model, "format": "dense"})["result"]
    h = np.zeros((70, 70), dtype=complex)
    for entry in entries["entries"]:
        h[entry["row"], entry["column"]] = complex(*entry["value"])
    values, vectors = np.linalg.eigh(h)
    exact = vectors @ (np.exp(-1j * values) * vectors[0].conj())
    got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
    assert np.linalg.norm(got - exact) < 1e-9, np.linalg.norm(got - exact)


def check_wide_chains(talvo):
    """The one-shot solve holds packed bases only: a spin-one-half chain
    beyond 128 bits goes to the eigsh command, which answers it (one magnon
    on the ring: L/4 - 1 + cos(2 pi 64/129)); longer chains of higher spin
    and composite bases are refused there as well, and the text says so."""
    chain = {"basis": {"kind": "spin", "sites": 129, "up": 1}, "terms": heisenberg_ring(129)}
    answer = talvo.run(one_shot(chain, solver(1)))
    assert answer == {"status": "error", "error": (
        PLACE_VALUE + "129 sites of spin 1/2 take more than the 128 encoded bits of a packed state; " + ONE_SHOT +
        ": send the same basis, terms, format and solver to talvo_command_json with \"operation\": \"eigsh\", "
        "which holds longer spin-one-half chains in wide states")}, answer
    answer = talvo.command(as_command("eigsh", one_shot(chain, solver(1))))
    assert abs(answer["result"]["eigenvalues"][0] - (129 / 4 - 1 + np.cos(2 * np.pi * 64 / 129))) < 1e-10, answer
    spin_one = {"basis": {"kind": "spin", "sites": 82, "spin_twice": 2, "up": 1}, "terms": heisenberg_ring(82)}
    answer = talvo.run(one_shot(spin_one, solver(1)))
    assert answer == {"status": "error", "error": (
        PLACE_VALUE + "82 sites of spin 1 take more than the 128 encoded bits of a packed state; " + ONE_SHOT +
        ", and beyond them only spin-one-half chains are held (by the `eigsh` command)")}, answer
    assert talvo.command(as_command("eigsh", one_shot(spin_one, solver(1))))["status"] == "error"
    tensor = {"basis": {"kind": "tensor", "factors": [{"kind": "spin", "sites": 129, "up": 1}, SPIN2]},
              "terms": heisenberg_ring(129)}
    inner = PLACE_VALUE + "129 sites of spin 1/2 take more than the 128 encoded bits of a packed state"
    answer = talvo.run(one_shot(tensor, solver(1)))
    assert answer == {"status": "error", "error": (
        inner + "; " + ONE_SHOT + ", and tensor and photon bases are packed on every route")}, answer
    answer = talvo.command(as_command("eigsh", one_shot(tensor, solver(1))))
    assert answer == {"status": "error", "error": inner}, answer


# Refusals that give the numbers they judge: each names the received value and
# the bound; the request mended by those numbers alone is answered.
def check_refusal_numbers(talvo):
    model = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 4},
                           "terms": heisenberg_ring(4)})["result"]["handle"]
    odd = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [],
                         "components": [{"name": "a b", "terms": [term(["z"], [0])]}]})["result"]["handle"]
    smallest = {"kind": "smallest_algebraic"}
    folder = tempfile.mkdtemp()
    rows = [
        ({"operation": "evolve_model", "handle": model, "vectors": [[[0.25, 0]] * 15], "evolution": {"times": [1.0]}},
         "dimension mismatch: evolution operator and initial state do not match: needs state length 16, got 15",
         {"operation": "evolve_model", "handle": model, "vectors": [[[0.25, 0]] * 16], "evolution": {"times": [1.0]}}),
        (as_command("eigsh", one_shot(RING10, {"eigenpairs": 1, "target": smallest, "initial_vector": [[1, 0]] * 251})),
         "dimension mismatch: eigsh initial vector does not match the operator: needs length 252, got 251",
         as_command("eigsh", one_shot(RING10, {"eigenpairs": 1, "target": smallest,
                                               "initial_vector": [[1, 0]] * 252}))),
        (as_command("eigsh", one_shot(RING10, solver(200, krylov_dimension=60))),
         "invalid options: krylov_dimension must exceed eigenpairs and not exceed dimension; krylov_dimension is 60, "
         "eigenpairs 200", as_command("eigsh", one_shot(RING10, solver(200, krylov_dimension=252)))),
        (as_command("eigsh", one_shot(RING10, solver(2, krylov_dimension=260, max_iterations=300))),
         "invalid options: krylov_dimension must exceed eigenpairs and not exceed dimension; krylov_dimension is 260, "
         "eigenpairs 2, the operator dimension 252",
         as_command("eigsh", one_shot(RING10, solver(2, krylov_dimension=252, max_iterations=300)))),
        ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 4, "up": 5}},
         "invalid Hilbert-space sector: particle count exceeds site count: 5 particles on 4 sites",
         {"operation": "describe_basis", "basis": {"kind": "spin", "sites": 4, "up": 4}}),
        ({"operation": "describe_basis", "basis": {"kind": "spinful_fermion", "sites": 4, "particles_up": 1,
                                                    "particles_down": 5}},
         "invalid Hilbert-space sector: particle count exceeds site count: 5 particles on 4 sites",
         {"operation": "describe_basis", "basis": {"kind": "spinful_fermion", "sites": 4, "particles_up": 1,
                                                    "particles_down": 4}}),
        ({"operation": "save_operator_archive", "handle": odd, "path": os.path.join(folder, "odd.zip")},
         "archive error: archive entry names may contain only ASCII letters, digits, `_`, `-`, and `.`; the entry "
         "\"a b\" does not", None),
        ({"operation": "floquet_time_grid", "period": 1e308, "constant_cycles": 2, "points_per_cycle": 4},
         "invalid options: Floquet time-vector overflow: the last time 2 x period 1e+308 lies beyond the double range",
         {"operation": "floquet_time_grid", "period": 1e308, "constant_cycles": 1, "points_per_cycle": 4}),
        ({"operation": "floquet_time_grid", "period": 1e308, "ramp_up_cycles": 3, "constant_cycles": 1,
          "points_per_cycle": 4},
         "invalid options: Floquet time-vector overflow: the first time -3 x period 1e+308 lies beyond the double "
         "range", {"operation": "floquet_time_grid", "period": 1e308, "ramp_up_cycles": 1, "constant_cycles": 1,
                   "points_per_cycle": 4}),
        ({"operation": "floquet_time_grid", "period": 1.0, "constant_cycles": 1, "points_per_cycle": 10 ** 12},
         "invalid options: Floquet time-vector overflow: 1 cycles x 1000000000000 points_per_cycle + 1 = 1000000000001 "
         "points, too many to hold",
         {"operation": "floquet_time_grid", "period": 1.0, "constant_cycles": 1, "points_per_cycle": 1000}),
        ({"operation": "floquet_time_grid", "period": 1.0, "constant_cycles": 2 ** 40, "points_per_cycle": 2 ** 40},
         "invalid options: Floquet time-vector overflow: 1099511627776 cycles x 1099511627776 points_per_cycle + 1 "
         "points, more than 2^64 - 1", None),
    ]
    for request, expected, mended in rows:
        answer = talvo.command(request)
        assert answer == {"status": "error", "error": expected}, (json.dumps(request)[:200], answer)
        if mended is not None:
            answer = talvo.command(mended)
            assert answer["status"] == "ok", (json.dumps(mended)[:200], answer)
    # The mended Floquet grids hold the exact multiples.
    grid = talvo.command(rows[-2][2])["result"]["times"]
    assert len(grid) == 1001 and grid[1000] == 1.0 and grid[250] == 0.25
    # The archive refusal names the component: renamed, the same terms save and load back.
    renamed = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [],
                             "components": [{"name": "a_b", "terms": [term(["z"], [0])]}]})["result"]["handle"]
    target = os.path.join(folder, "renamed.zip")
    assert talvo.command({"operation": "save_operator_archive", "handle": renamed, "path": target})["status"] == "ok"
    loaded = talvo.command({"operation": "load_operator_archive", "path": target})
    assert loaded["status"] == "ok" and [c["name"] for c in loaded["result"]["components"]] == ["a_b"], loaded


def dense_model(talvo, h):
    n = len(h)
    entries = [{"row": i, "column": j, "value": [h[i, j].real, h[i, j].imag]}
               for i in range(n) for j in range(n) if h[i, j] != 0]
    return talvo.command({"operation": "create_operator_model",
                          "static_operator": {"shape": [n, n], "entries": entries}})["result"]["handle"]


def model_matrix(talvo, handle):
    entries = talvo.command({"operation": "materialize_model", "handle": handle, "format": "dense"})["result"]
    h = np.zeros(tuple(entries["shape"]), dtype=complex)
    for entry in entries["entries"]:
        h[entry["row"], entry["column"]] = complex(*entry["value"])
    return h


SUBSTEP_COUNT = re.compile(r"(about |at least )(\d+)")
RESIDUAL = re.compile(r"(residual=)([-+.e\d]+)")


def substep_counts_agree(expected, got):
    """Whether a refusal matches the expected text except for its substep
    counts ("about N substeps", "max_substeps to at least N"), which may lie
    within 3 % of the expected ones, and the time left after its first
    substep ("residual="), within 0.1 %: the substeps a long path near the
    rounding floor takes depend on the rounding of the CPU's vector kernels.
    Answers the map from each expected budget to the one the text names, or
    None where the texts differ."""
    def shape(text):
        return RESIDUAL.sub(r"\1R", SUBSTEP_COUNT.sub(r"\1N", text))
    if shape(expected) != shape(got):
        return None
    residuals = [(float(a.group(2)), float(b.group(2)))
                 for a, b in zip(RESIDUAL.finditer(expected), RESIDUAL.finditer(got))]
    if any(abs(a - b) > 1e-3 * abs(a) for a, b in residuals):
        return None
    mine = [int(m.group(2)) for m in SUBSTEP_COUNT.finditer(expected)]
    theirs = [int(m.group(2)) for m in SUBSTEP_COUNT.finditer(got)]
    if any(abs(a - b) > 0.03 * a for a, b in zip(mine, theirs)):
        return None
    return dict(zip(mine, theirs))


def check_krylov_chains(talvo):
    """Each refusal of evolve_model on its Krylov route names changes that
    answer, and each of them, made as the text says, answers within the
    tolerance of SciPy's exponential: a projection of one state (refused at
    once), a budget too small for the path (refused after the first
    substep), and a tolerance below the rounding floor of a long path, whose
    advised tolerance needs more substeps than the budget (the text says
    what else to change)."""
    sigma_x = dense_model(talvo, np.array([[0, 1], [1, 0]], dtype=complex))
    hopping = np.diag(np.ones(5), 1)
    chain6 = dense_model(talvo, hopping + hopping.T + 0j)
    bonds = [[i, i + 1] for i in range(7)]
    heisenberg = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 8, "up": 4},
                                "terms": [term([a, a], *bonds) for a in ("x", "y", "z")]})["result"]["handle"]
    wave = [[np.cos(0.3 * k), np.sin(0.7 * k)] for k in range(70)]
    long_path = {"times": [2e4], "tolerance": 1e-12, "max_substeps": 200}
    hopping12 = np.diag(np.ones(11), 1)
    chain12 = dense_model(talvo, hopping12 + hopping12.T + 0j)
    many_steps = {"times": [10.0], "tolerance": 1e-13, "krylov_dimension": 6}
    fields = [term([a, a], *[[i, i + 1] for i in range(5)]) for a in ("x", "y", "z")] + [
        {"product": {"local": ["z"]}, "couplings": [{"coefficient": [0.3 * (i % 3), 0], "sites": [i]}
                                                    for i in range(6)]}]
    chain6_fields = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 6},
                                   "terms": fields})["result"]["handle"]
    rows = [
        (sigma_x, [[1, 0], [0, 0]], {"times": [1.0], "krylov_dimension": 1},
         "solver did not converge after 0 iterations; residual=1e0; at krylov_dimension 1 a projection holds only the "
         "state itself and turns it by one phase, which misses the evolution by about 1.3 per unit of time however "
         "short the substeps (1.25 times the state's energy spread), more than the tolerance (now 1e-10) allows over "
         "this path of length 1: raise krylov_dimension (now 1, e.g. to 2)",
         [{"krylov_dimension": 2}]),
        # Refused after its first substep (it used to run 2617 before).
        (chain6, [[1, 0]] + [[0, 0]] * 5, {"times": [10.0], "krylov_dimension": 4},
         "solver did not converge after 1 iterations; residual=9.99942421913147e0; at krylov_dimension 4 the path "
         "takes about 17368 substeps, more than max_substeps (now 10000) allows: raise krylov_dimension (now 4, e.g. "
         "to 6), or max_substeps to at least 23157, or loosen the tolerance (now 1e-10)",
         [{"krylov_dimension": 6}, {"max_substeps": 23157}]),
        (heisenberg, wave, long_path,
         "solver did not converge after 0 iterations; residual=2e4; the tolerance (now 1e-12) lies below what double "
         "precision can reach over this path of length 20000: its phases carry rounding of about 4 * 2^-52 * ||H|| "
         "per unit of time (||H|| ~ 3.4), 6e-11 over the path; ask for a tolerance of 2e-10 or more; so changed, the "
         "path takes about 1001 substeps at krylov_dimension 64, more than max_substeps (now 200) allows: also raise "
         "krylov_dimension (now 64, e.g. to 70), or max_substeps to at least 1335",
         [{"tolerance": 2e-10, "krylov_dimension": 70}, {"tolerance": 2e-10, "max_substeps": 1335}]),
        # The advised tolerance alone: the next text names the same changes.
        (heisenberg, wave, dict(long_path, tolerance=2e-10),
         "solver did not converge after 1 iterations; residual=1.9980010986328125e4; at krylov_dimension 64 the path "
         "takes about 1001 substeps, more than max_substeps (now 200) allows: raise krylov_dimension (now 64, e.g. to "
         "70), or max_substeps to at least 1334, or loosen the tolerance (now 2e-10)",
         [{"krylov_dimension": 70}]),
        # Substeps each allowed less than their own rounding: refused (it
        # used to answer, 1.8 times the tolerance away), naming the dimension
        # that answers.
        (chain12, [[1, 0]] + [[0, 0]] * 11, many_steps,
         "solver did not converge after 1 iterations; residual=9.999999999999998e0; at krylov_dimension 6 no "
         "substep meets its error bound, down to steps too short to turn any phase (2^-48 / ||H||), so no "
         "max_substeps (now 10000) covers the path: raise krylov_dimension (now 6, e.g. to 12), or loosen the "
         "tolerance (now 1e-13)",
         [{"krylov_dimension": 12}]),
        # Tens of thousands of substeps near the floor: the time they reach
        # is kept exactly (it used to drift from the output time, 1.3 times
        # the tolerance away), and the budget named covers the substeps that
        # later projections, seeing the rounding of the state, cut shorter.
        (chain6_fields, [[0, 0]] * 42 + [[1, 0]] + [[0, 0]] * 21, {"times": [1e5], "krylov_dimension": 14},
         "solver did not converge after 0 iterations; residual=1e5; the tolerance (now 1e-10) lies below what double "
         "precision can reach over this path of length 1e+05: its phases carry rounding of about 4 * 2^-52 * ||H|| "
         "per unit of time (||H|| ~ 2.6), 2.3e-10 over the path; ask for a tolerance of 5e-10 or more; so changed, "
         "the path takes about 21903 substeps at krylov_dimension 14, more than max_substeps (now 10000) allows: also "
         "raise krylov_dimension (now 14, e.g. to 64), or max_substeps to at least 29204",
         [{"tolerance": 5e-10, "krylov_dimension": 64}, {"tolerance": 5e-10, "max_substeps": 29204}]),
    ]
    for handle, vector, evolution, expected, changes in rows:
        def evolve(settings):
            return talvo.command({"operation": "evolve_model", "handle": handle, "vectors": [vector],
                                  "evolution": settings})
        answer = evolve(evolution)
        assert answer["status"] == "error", (evolution, answer)
        advised = substep_counts_agree(expected, answer["error"])
        assert advised is not None, (evolution, answer, expected)
        h = model_matrix(talvo, handle)
        v = np.array([complex(*z) for z in vector])
        for change in changes:
            # A budget the text names is followed as this machine's text names it.
            change = {key: advised.get(value, value) if key == "max_substeps" else value
                      for key, value in change.items()}
            settings = dict(evolution, **change)
            answer = evolve(settings)
            assert answer["status"] == "ok", (settings, answer)
            got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
            t = settings["times"][0]
            values, vectors = np.linalg.eigh(h)
            exact = vectors @ (np.exp(-1j * t * values) * (vectors.conj().T @ v))
            allowed = settings.get("tolerance", 1e-10) * np.linalg.norm(v)
            assert np.linalg.norm(got - exact) <= allowed, (settings, np.linalg.norm(got - exact), allowed)


def sigma_x_drive_model(talvo):
    sigma_x = {"shape": [2, 2], "entries": [{"row": 0, "column": 1, "value": [1, 0]},
                                            {"row": 1, "column": 0, "value": [1, 0]}]}
    return talvo.command({"operation": "create_operator_model",
                          "components": [{"name": "x", "operator": sigma_x}]})["result"]["handle"]


def driven(talvo, handle, names, vector, evolution, coefficients):
    """The driven evolution's answer, and how often it asked for the
    coefficients (each call writes `coefficients`)."""
    calls = [0]

    def drive(_user_data, out, n, _t):
        calls[0] += 1
        for k, z in enumerate(coefficients[:n]):
            out[2 * k], out[2 * k + 1] = z.real, z.imag
        return 0
    request = {"handle": handle, "component_names": names, "vectors": [vector], "initial_time": 0.0,
               "evolution": evolution}
    answer = talvo.raw("talvo_evolve_model_with_drive_json", json.dumps(request).encode(), DRIVE(drive), None)[1]
    return answer, calls[0]


def check_driven_floor(talvo):
    """The driven evolution judges the rounding floor of its path before any
    step, as evolve_model does (a path of sigma_x to t = 1e7 at tolerance
    1e-6 under a budget of 1e18 steps used to run for minutes): refused
    after one call of the drive, naming the path that the tolerance allows;
    a shorter floor names the tolerance it allows, and that tolerance, with
    the step budget the next refusal names, answers (cos t, -i sin t); so
    does the path named under the default budget, with the budget named
    beside it."""
    handle = sigma_x_drive_model(talvo)
    floor = ("solver did not converge after 0 iterations; residual=%s; the tolerance (now %s) lies below what double "
             "precision can reach over this path of length %s: its Runge-Kutta steps carry rounding of about 6e-14 * "
             "s t + 1e-14 * (s t)^2 over a time t at the generator's scale s (s ~ 1 at the start), ")
    answer, calls = driven(talvo, handle, ["x"], [[1, 0], [0, 0]],
                           {"times": [1e7], "tolerance": 1e-6, "max_substeps": 10 ** 18}, [1.0])
    assert answer == {"status": "error", "error": floor % ("1e7", "1e-06", "1e+07") + (
        "as much as the state itself over the path; shorten the times to a path of length 7000 or less")}, answer
    assert calls == 1, calls
    # Under the default budget the shorter path comes with the budget it
    # takes; both followed as written, it answers (cos t, -i sin t).
    answer, _ = driven(talvo, handle, ["x"], [[1, 0], [0, 0]], {"times": [1e7], "tolerance": 1e-6}, [1.0])
    named = re.search(r"shorten the times to a path of length (\d+) or less; so changed, raise max_substeps \(now "
                      r"10000\) to at least (\d+)$", answer["error"])
    assert named, answer
    path = float(named.group(1))
    answer, _ = driven(talvo, handle, ["x"], [[1, 0], [0, 0]],
                       {"times": [path], "tolerance": 1e-6, "max_substeps": int(named.group(2))}, [1.0])
    assert answer["status"] == "ok", answer
    got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
    assert np.linalg.norm(got - [np.cos(path), -1j * np.sin(path)]) <= 1e-6, got
    answer, calls = driven(talvo, handle, ["x"], [[1, 0], [0, 0]], {"times": [100.0], "tolerance": 1e-13}, [1.0])
    assert answer == {"status": "error", "error": floor % ("1e2", "1e-13", "100") + (
        "1.1e-10 over the path; ask for a tolerance of 3e-10 or more; so changed, raise max_substeps (now 10000) to "
        "at least 37992")}, answer
    assert calls == 1, calls
    # The tolerance alone meets the budget, as the text says: its refusal
    # names a budget below the one named with it.
    evolution = {"times": [100.0], "tolerance": 3e-10}
    answer, _ = driven(talvo, handle, ["x"], [[1, 0], [0, 0]], evolution, [1.0])
    budget = answer["error"].split("; residual=")[1].split("; ", 1)[1]
    assert budget.startswith("raise max_substeps (now 10000, the Runge-Kutta steps allowed between two output "
                             "times; the residual is the time still to go to the pending one) to at least "), answer
    assert int(budget.split("to at least ")[1].split(" ")[0]) <= 37992, answer
    answer, calls = driven(talvo, handle, ["x"], [[1, 0], [0, 0]], dict(evolution, max_substeps=37992), [1.0])
    assert answer["status"] == "ok", answer
    got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
    assert np.linalg.norm(got - [np.cos(100.0), -1j * np.sin(100.0)]) <= 3e-10, got


def check_driven_texts(talvo):
    """A drive of a model without components, and imaginary time asked of
    evolve_model: each text says where to go, and going there answers."""
    field = [term(["x"], [0]), term(["z"], [0], coefficient=0.5)]
    plain = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 1},
                           "terms": field})["result"]["handle"]
    answer, calls = driven(talvo, plain, [], [[1, 0], [0, 0]], {"times": [1.0]}, [])
    assert answer == {"status": "error", "error": (
        "invalid options: QuantumOperator requires at least one component; the driven evolution writes the "
        "coefficients of the model's named components, and this model has none: create it with \"components\" (in "
        "create_model [{\"name\": \"h\", \"terms\": [...]}], in create_operator_model [{\"name\": \"h\", "
        "\"operator\": {...}}]), put the terms to drive there (terms outside them stay fixed) and list the names in "
        "component_names")}, answer
    assert calls == 0, calls
    named = talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 1}, "terms": [],
                           "components": [{"name": "h", "terms": field}]})["result"]["handle"]
    h = model_matrix(talvo, plain)
    answer, _ = driven(talvo, named, ["h"], [[1, 0], [0, 0]], {"times": [1.0]}, [1.0])
    got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
    assert np.linalg.norm(got - expm(-1j * h) @ [1, 0]) <= 1e-9, got

    answer = talvo.command({"operation": "evolve_model", "handle": plain, "vectors": [[[1, 0], [0, 0]]],
                            "evolution": {"times": [2.0], "imaginary_time": True}})
    assert answer == {"status": "error", "error": (
        "invalid options: static imaginary-time evolution is not exposed by this command yet; the driven evolution "
        "(talvo_evolve_model_with_drive_json) takes \"imaginary_time\": true and answers the normalised exp(-tau H) "
        "v: give it a model whose terms are named components and a drive callback that writes their constant "
        "coefficients")}, answer
    answer, _ = driven(talvo, named, ["h"], [[1, 0], [0, 0]], {"times": [2.0], "imaginary_time": True}, [1.0])
    got = np.array([complex(*z) for z in answer["result"]["states"][0][0]])
    expected = expm(-2.0 * h) @ [1, 0]
    assert np.linalg.norm(got - expected / np.linalg.norm(expected)) <= 1e-8, (got, expected)


def dense_of(answer):
    assert answer["status"] == "ok", answer
    result = answer["result"]
    h = np.zeros(result["shape"], dtype=complex)
    for entry in result["entries"]:
        h[entry["row"], entry["column"]] += complex(*entry["value"])
    return h


def check_sector_hermiticity(talvo):
    """A sum that is not Hermitian is refused before its operator is built,
    on a chain, on a sector of one particle count (walked without listing
    it) and on a registered model alike: refused exactly when the matrix
    built without the test is not Hermitian, naming the first stored entry
    (in column order) that has no conjugate mirror, with one text on every
    route."""
    rng = random.Random(79)
    bases = [{"kind": "spin", "sites": 7, "up": 3}, {"kind": "spin", "sites": 129, "up": 1},
             {"kind": "spinless_fermion", "sites": 8, "particles": 3}, {"kind": "spin", "sites": 6, "up": 6},
             {"kind": "spin", "sites": 6}, {"kind": "spinless_fermion", "sites": 6}]
    products = ["+", "-", "z", "x", "y", "+-", "-+", "zz", "+z", "xy", "n+", "nn"]
    names = {"+": "raising", "-": "lowering", "z": "z", "x": "x", "y": "y", "n": "number"}
    off = {"particle_conservation": False, "symmetry_compatibility": False}
    refused = 0
    for _ in range(120):
        basis = rng.choice(bases)
        terms = []
        for _ in range(rng.randint(1, 3)):
            product = rng.choice(products)
            if basis["kind"] == "spin":
                product = product.replace("n", "z")
            couplings = [{"coefficient": rng.choice([[1.0, 0.0], [0.5, 0.0], [0.0, 1.0], [1.0, 0.5]]),
                          "sites": rng.sample(range(6), len(product))} for _ in range(rng.randint(1, 2))]
            terms.append({"product": {"local": [names[c] for c in product]}, "couplings": couplings})

        def answer(request):
            reply = talvo.command(request)
            return "ok" if reply["status"] == "ok" else reply["error"]

        h = dense_of(talvo.command(materialize(basis, terms, dict(off, hermiticity=False))))
        scale = np.abs(h).max(initial=0.0)
        # The stored entries without a conjugate mirror, as (column, row) in
        # column order.
        broken = np.argwhere(((np.abs(h - h.conj().T) > 1e-9 * scale) & (h != 0)).T)
        one_shot = answer(materialize(basis, terms, off))
        model = talvo.command({"operation": "create_model", "basis": basis, "terms": [], "checks": off})
        handle = model["result"]["handle"]
        on_model = answer({"operation": "materialize_terms_model", "handle": handle, "terms": terms,
                           "format": "dense", "checks": off})
        talvo.command({"operation": "release_model", "handle": handle})
        assert one_shot == on_model, (basis, terms, one_shot, on_model)
        if len(broken) == 0:
            assert one_shot == "ok", (basis, terms, one_shot)
            continue
        refused += 1
        col, row = broken[0]
        named = ([f"diagonal element at basis state {row} "] if row == col else
                 [f"between basis states {row} and {col} ", f"between basis states {col} and {row} "])
        assert one_shot.startswith("a Hermitian operator is required") and any(
            n in one_shot for n in named), (basis, terms, one_shot, (row, col))
    assert refused > 20, refused


PERMUTE = ("; the lattice has 4 sites: give a permutation of 0 to 3")
PERMUTATION_RULE = ": a permutation of n sites holds each of 0 to n - 1 once"
BATCH = ("; a batch is an array of vectors, [[[re, im], ...], ...]: write one vector inside one more array, "
         "[[[re, im], ...]]")
NO_COMPONENTS = "; the model has no components, so it takes no parameters: drop them"
FIXED_PART = ("invalid options: the named-component archive cannot omit a nonzero fixed operator; to save it, make "
              "the fixed part a component: build the model again with \"terms\": [] (create_model) or no "
              "`static_operator` (create_operator_model) and one more component with the fixed part and the "
              "default coefficient 1, e.g. {\"name\": \"H0\", \"terms\": [...], \"default\": [1, 0]}")
PARITY_AT = ("incompatible symmetry request: parity can share a one-dimensional sector with momentum only at k=0 "
             "or k=pi; the request's `momentum` m is k = 2 pi m / L, so k=0 and k=pi are `momentum` 0 and L/2: ")


def check_fields_named(talvo):
    """Refusals that name the field the request gave and the value to give
    instead; each followed answers, against an independent count or
    matrix."""
    chain4 = {"kind": "spin", "sites": 4}
    z0 = [term(["z"], [0])]
    rows = [
        # (request, the whole refusal, the request with the advice followed, its check)
        ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 0}},
         "invalid Hilbert-space sector: symmetry sectors require at least one site; the request gave `sites` 0: "
         "give `sites` 1 or more",
         {"operation": "describe_basis", "basis": {"kind": "spin", "sites": 1}},
         lambda r: r["dimension"] == 2),
        ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 3, "spin_twice": 0}},
         "invalid Hilbert-space sector: states_per_site must be at least two; the request gave `spin_twice` 0, "
         "spin_twice + 1 = 1 state per site: give `spin_twice` 1 (spin one-half) or more",
         {"operation": "describe_basis", "basis": {"kind": "spin", "sites": 3, "spin_twice": 1}},
         lambda r: r["dimension"] == 8),
        ({"operation": "describe_basis", "basis": {"kind": "tensor", "factors": [
            {"kind": "spin", "sites": 1, "spin_twice": 0}, SPIN2]}},
         "invalid Hilbert-space sector: spin_twice must be positive; give `spin_twice` 1 (spin one-half) or more",
         {"operation": "describe_basis", "basis": {"kind": "tensor", "factors": [
             {"kind": "spin", "sites": 1, "spin_twice": 1}, SPIN2]}},
         lambda r: r["dimension"] == 8),
        # Parity with a momentum other than 0 or L/2: on six sites 0 or 3.
        # The 64 states of six spins one-half split over the momenta 0..5;
        # at 0 and 3 parity splits each sector in two.
        ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 6, "momentum": 1, "parity": 1}},
         PARITY_AT + "on 6 sites give `momentum` 0 or 3 (not 1), or drop `parity`",
         [{"operation": "describe_basis", "basis": {"kind": "spin", "sites": 6, "momentum": k, "parity": p}}
          for k in (0, 3) for p in (1, -1)] +
         [{"operation": "describe_basis", "basis": {"kind": "spin", "sites": 6, "momentum": k}}
          for k in (1, 2, 4, 5)],
         None),
        ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 5, "momentum": -3, "parity": -1}},
         PARITY_AT + "on 5 sites (odd, no L/2) give `momentum` 0 (not -3), or drop `parity`",
         {"operation": "describe_basis", "basis": {"kind": "spin", "sites": 5, "momentum": -3}},
         lambda r: r["dimension"] == 6),
        # A permutation's own sites and the lattice's, named apart.
        ({"operation": "create_model", "basis": chain4, "terms": z0, "site_permutation": [3]},
         "site 3 is outside the 1 site that `site_permutation` [3] relabels" + PERMUTATION_RULE + PERMUTE,
         {"operation": "create_model", "basis": chain4, "terms": z0, "site_permutation": [3, 0, 1, 2]}, "z3"),
        ({"operation": "create_model", "basis": chain4, "terms": z0, "site_permutation": [0, 1, 2, 3, 5]},
         "site 5 is outside the 5 sites that `site_permutation` [0, 1, 2, 3, 5] relabels" + PERMUTATION_RULE +
         PERMUTE,
         {"operation": "create_model", "basis": chain4, "terms": z0, "site_permutation": [0, 1, 2, 3]}, "z0"),
        ({"operation": "create_model", "basis": chain4, "terms": [term(["z"], [3])], "site_permutation": [1, 0]},
         "site 3 is outside the 2 sites that `site_permutation` [1, 0] relabels, and a term acts on it: the "
         "permutation relabels every site a term acts on" + PERMUTE,
         {"operation": "create_model", "basis": chain4, "terms": [term(["z"], [3])],
          "site_permutation": [1, 0, 2, 3]}, "z3"),
    ]
    for request, expected, follow, check in rows:
        answer = talvo.command(request)
        assert answer == {"status": "error", "error": expected}, (json.dumps(request), answer)
        if isinstance(follow, list):
            dims = [talvo.command(f)["result"]["dimension"] for f in follow]
            assert sum(dims) == 64 and all(d > 0 for d in dims), dims
            continue
        answer = talvo.command(follow)
        assert answer["status"] == "ok", (json.dumps(follow), answer)
        if callable(check):
            assert check(answer["result"]), answer
        else:
            # The permuted model is z on the site the permutation names.
            site = int(check[1])
            got = dense_of(talvo.command({"operation": "materialize_model", "handle": answer["result"]["handle"],
                                          "format": "dense"}))
            diagonal = [0.5 if (s >> site) & 1 else -0.5 for s in range(16)]
            assert np.allclose(got, np.diag(diagonal)), (check, got.diagonal())


def check_record_forms(talvo):
    """A batch given as one vector, a sample given as its values: the texts
    say how to write them; written so, they answer."""
    model = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [term(["x"], [0])]})
    handle = model["result"]["handle"]
    vector = [[0.5, 0], [0.5, 0], [0.5, 0], [-0.5, 0]]
    answer = talvo.command({"operation": "apply_model", "handle": handle, "vectors": vector})
    assert answer == {"status": "error", "error": "invalid options: invalid binding command: invalid type: "
                                                  "floating point `0.5`, expected an array of length 2" + BATCH}
    answer = talvo.command({"operation": "apply_model", "handle": handle, "vectors": [vector]})
    # x on site 0 swaps states 0 <-> 1 and 2 <-> 3 (times 1/2).
    assert answer["result"]["vectors"] == [[[0.25, 0.0], [0.25, 0.0], [-0.25, 0.0], [0.25, 0.0]]], answer
    sample_form = "; write an object {\"kind\": ..., ...} with `kind` set to `pure` or `density`"
    analysis = {"operation": "analyze_subsystem_model", "handle": handle, "parent_handle": handle,
                "local_dimensions": [2, 2], "retained_sites": [0]}
    for samples, got in (([vector], "sequence"), (vector, "floating point `0.5`")):
        answer = talvo.command(dict(analysis, samples=samples))
        assert answer == {"status": "error", "error": "invalid options: invalid binding command: invalid type: "
                                                      + got + ", expected variant identifier" + sample_form}, answer
    answer = talvo.command(dict(analysis, samples=[{"kind": "pure", "values": vector}]))
    assert answer["status"] == "ok", answer
    # The entropy of site 0 against NumPy's reduced density matrix.
    psi = np.array([complex(*z) for z in vector]).reshape(2, 2)  # [site 1][site 0]
    weights = np.linalg.eigvalsh(psi.T @ psi.conj())
    entropy = -sum(w * np.log(w) for w in weights if w > 1e-15)
    assert abs(answer["result"]["samples"][0]["entropy_a"] - entropy) < 1e-12, (answer, entropy)
    # A listed site beyond local_dimensions names its list and the sites there are.
    answer = talvo.command(dict(analysis, retained_sites=[2], samples=[{"kind": "pure", "values": vector}]))
    assert answer == {"status": "error", "error": "site 2 is outside a lattice with 2 sites; retained_sites names "
                                                  "sites of local_dimensions, 0 to 1: give local_dimensions one "
                                                  "entry a site of the parent, or name a site below 2"}, answer
    answer = talvo.command(dict(analysis, noncommuting_groups=[[0], [5]], samples=[{"kind": "pure", "values": vector}]))
    assert answer["error"].startswith("site 5 is outside a lattice with 2 sites; noncommuting_groups[1] names"), answer


def check_parameters_and_archives(talvo):
    """An unknown parameter lists the model's components (or says it takes
    none); a save refused for a fixed part says how to save it: each
    followed answers with the same operator."""
    terms = [term(["z", "z"], [0, 1]), term(["x"], [0], [1], coefficient=0.3)]
    fixed = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": terms})["result"]["handle"]
    family = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [], "components": [
        {"name": "J", "terms": terms[:1]}, {"name": "h", "terms": terms[1:], "default": [1, 0]}]})["result"]["handle"]
    materialize = {"operation": "materialize_model", "format": "dense"}
    assert talvo.command(dict(materialize, handle=fixed, parameters={"J": [1, 0]})) == {
        "status": "error", "error": "invalid options: unknown operator parameter \"J\"" + NO_COMPONENTS}
    assert talvo.command(dict(materialize, handle=family, parameters={"J": [1, 0], "g": [1, 0]})) == {
        "status": "error", "error": "invalid options: unknown operator parameter \"g\"; a parameter is the "
                                    "coefficient of one of the model's components, [\"J\", \"h\"]"}
    # A component without a default must be given; the example value answers.
    assert talvo.command(dict(materialize, handle=family)) == {
        "status": "error", "error": "invalid options: missing required operator parameter \"J\"; the component has "
                                    "no default coefficient, so give it in the request's parameters (e.g. "
                                    "{\"J\": [1, 0]})"}
    whole = dense_of(talvo.command(dict(materialize, handle=fixed)))
    assert np.allclose(dense_of(talvo.command(dict(materialize, handle=family, parameters={"J": [1, 0]}))), whole)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "h.zip")
        save = {"operation": "save_operator_archive", "path": path}
        assert talvo.command(dict(save, handle=fixed)) == {"status": "error", "error": FIXED_PART}
        # As the text says: no fixed terms, the fixed part as a component with the default 1.
        split = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [], "components": [
            {"name": "H0", "terms": terms, "default": [1, 0]}]})["result"]["handle"]
        assert talvo.command(dict(save, handle=split))["status"] == "ok"
        loaded = talvo.command({"operation": "load_operator_archive", "path": path})["result"]["handle"]
        assert np.allclose(dense_of(talvo.command(dict(materialize, handle=loaded))), whole)


def check_archive_member_named(talvo):
    """A directory record whose size is the large-file mark without the
    large-file field names its member; saved again, the archive loads."""
    model = talvo.command({"operation": "create_model", "basis": SPIN2, "terms": [], "components": [
        {"name": "a", "terms": [term(["z"], [0])]}]})["result"]["handle"]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.zip")
        save = {"operation": "save_operator_archive", "handle": model, "path": path}
        assert talvo.command(save)["status"] == "ok"
        with open(path, "rb") as f:
            data = bytearray(f.read())
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
        end = data.rindex(b"PK\x05\x06")
        at = int.from_bytes(data[end + 16:end + 20], "little")
        for info in infos:
            length = sum(int.from_bytes(data[at + k:at + k + 2], "little") for k in (28, 30, 32))
            if info.filename == "manifest.tsv":
                for field in (20, 24):
                    patched = bytearray(data)
                    patched[at + field:at + field + 4] = b"\xff\xff\xff\xff"
                    with open(path, "wb") as f:
                        f.write(patched)
                    answer = talvo.command({"operation": "load_operator_archive", "path": path})
                    assert answer == {"status": "error", "error": (
                        "archive error: specified file not found in archive: the directory record of archive "
                        "member \"manifest.tsv\" gives a size or offset as 0xFFFFFFFF, the mark of a large-file "
                        "(ZIP64) value, without the large-file field that holds it (an altered or damaged file); "
                        "save the archive again")}, answer
            at += 46 + length
        assert talvo.command(save)["status"] == "ok"
        assert talvo.command({"operation": "load_operator_archive", "path": path})["status"] == "ok"


def check_empty_products(talvo):
    """A product of no factors is the identity: a coupling adds its
    coefficient times the identity, on a chain and a tensor basis alike."""
    chain = {"kind": "spinless_fermion", "sites": 3, "particles": 1}
    tensor = {"kind": "tensor", "factors": [SPIN2, {"kind": "boson", "sites": 1, "states_per_site": 3}]}
    for basis, product, n in ((chain, {"local": []}, 3), (tensor, {"local": [], "splits": [0]}, 12)):
        shift = {"product": product, "couplings": [{"coefficient": [1.5, 0], "sites": []}]}
        assert np.allclose(dense_of(talvo.command(materialize(basis, [shift]))), 1.5 * np.eye(n)), basis
    # With other terms: the spectrum moves by the coefficient.
    hopping = [term(["raising", "lowering"], [0, 1], [1, 2], [1, 0], [2, 1])]
    shift = {"product": {"local": []}, "couplings": [{"coefficient": [-2, 0], "sites": []}]}
    moved = eigenvalues(talvo, chain, hopping + [shift])
    assert np.allclose(moved, np.array(eigenvalues(talvo, chain, hopping)) - 2), moved


def spin_half_chain(sites, *site_terms):
    """The matrix of sum c * (a_i b_j ...) over spin-1/2 sites, site k at bit
    k of the state index (the engine's order), from NumPy's Kronecker
    products: the independent reference of the followed advice."""
    ops = {"z": np.diag([-0.5, 0.5]), "x": np.array([[0, 0.5], [0.5, 0]]),
           "raising": np.array([[0, 0], [1, 0]]), "lowering": np.array([[0, 1], [0, 0]])}
    h = np.zeros((2 ** sites, 2 ** sites), dtype=complex)
    for coefficient, factors in site_terms:
        product = np.eye(1)
        for site in reversed(range(sites)):
            product = np.kron(product, ops[factors[site]] if site in factors else np.eye(2))
        h += coefficient * product
    return h


SOLVER = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}
ONLY_HERMITIAN = ": an eigen-solve takes only a Hermitian operator"
BY_EIGSH = (": drop the sector from the basis request (`up`, `up_sectors`, `particles`, `particles_up`, "
            "`particles_down`, `particle_sectors`, `total_excitations`), or send the same basis, terms, format and "
            "solver to talvo_command_json with \"operation\": \"eigsh\" and \"checks\": {\"particle_conservation\": "
            "false} to keep only the transitions that stay in it (the one-shot request takes no `checks`)")


def check_solve_advice_followed(talvo):
    """A solve's build-check refusal advises only what answers there: the
    one-shot request (which takes no `checks`) names the `eigsh` command for
    the particle check, and an eigen-solve does not offer to turn the
    Hermiticity check off (it would refuse the operator all the same).
    Each advice followed answers, against NumPy."""
    half = {"kind": "spin", "sites": 4, "up": 2}
    leaving = heisenberg_ring(4) + [term(["x"], [0])]
    answer = talvo.run({"basis": half, "terms": leaving, "solver": SOLVER})
    assert answer == {"status": "error", "error": "invalid Hilbert-space sector: operator sum does not preserve the "
                                                  "selected particle sector; the first term that leaves it is term "
                                                  "3, \"x\" on sites [0]" + BY_EIGSH}, answer
    # The command keeps its own advice, which it can follow.
    assert talvo.command(as_command("eigsh", {"basis": half, "terms": leaving, "solver": SOLVER}))["error"].endswith(
        SECTOR_REMEDY)
    # Followed: x leaves Sz = 0 on every transition, so the ring's level there.
    followed = talvo.command({"operation": "eigsh", "basis": half, "terms": leaving, "solver": SOLVER,
                              "checks": {"particle_conservation": False}})
    assert followed["status"] == "ok", followed
    bonds = [[i, (i + 1) % 4] for i in range(4)]
    h = spin_half_chain(4, *[(1, {a: "z", b: "z"}) for a, b in bonds],
                        *[(0.5, {a: "raising", b: "lowering"}) for a, b in bonds],
                        *[(0.5, {a: "lowering", b: "raising"}) for a, b in bonds])
    sector = [s for s in range(16) if bin(s).count("1") == 2]
    assert abs(followed["result"]["eigenvalues"][0] - np.linalg.eigvalsh(h[np.ix_(sector, sector)])[0]) < 1e-10

    spin2 = {"kind": "spin", "sites": 2}
    lone = [term(["z"], [0]), term(["raising"], [0])]
    own = [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [1, 0.5], "sites": [0]}]}]
    conjugate_text = ("a Hermitian operator is required: the first term without its Hermitian conjugate is term 1, "
                      "\"+\" on sites [0] (its element between basis states 1 and 0 has no conjugate mirror); add "
                      "the conjugate term" + ONLY_HERMITIAN)
    own_text = ("a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, \"z\" "
                "on sites [0] (its diagonal element at basis state 0 is not real); the term is its own conjugate, "
                "so make its coefficient real (adding the conjugate term would only double the real part)"
                + ONLY_HERMITIAN)
    solves = [lambda terms: talvo.run({"basis": spin2, "terms": terms, "solver": SOLVER}),
              lambda terms: talvo.command({"operation": "eigsh", "basis": spin2, "terms": terms, "solver": SOLVER}),
              lambda terms: talvo.command({"operation": "eigh", "basis": spin2, "terms": terms})]
    # Turning the check off does not help an eigen-solve: why it is not advised.
    assert talvo.command({"operation": "eigh", "basis": spin2, "terms": lone, "checks": {"hermiticity": False}}) == {
        "status": "error", "error": "a Hermitian operator is required"}
    # The one-shot materialisation still offers the check.
    assert talvo.command(materialize(spin2, lone))["error"].endswith(HERMITIAN_REMEDY)
    for solve in solves:
        assert solve(lone) == {"status": "error", "error": conjugate_text}
        assert solve(own) == {"status": "error", "error": own_text}
        # Followed: with the conjugate term, and with a real coefficient.
        answered = solve(lone + [term(["lowering"], [0])])
        ground = np.linalg.eigvalsh(spin_half_chain(2, (1, {0: "z"}), (1, {0: "raising"}), (1, {0: "lowering"})))[0]
        assert abs(answered["result"]["eigenvalues"][0] - ground) < 1e-10, answered
        answered = solve([term(["z"], [0])])
        assert abs(answered["result"]["eigenvalues"][0] + 0.5) < 1e-12, answered


def check_texts_name_the_field(talvo):
    """Refusals that name the field, the value or length given and what is
    expected; each row's request written as the text says answers, checked
    against an independent count or matrix."""
    spin2 = talvo.command({"operation": "create_model", "basis": SPIN2,
                           "terms": [term(["x"], [0]), term(["z"], [1], coefficient=0.3)]})["result"]["handle"]
    h2 = spin_half_chain(2, (1, {0: "x"}), (0.3, {1: "z"}))
    lanczos = talvo.command({"operation": "lanczos_operator", "expression": {"kind": "model", "handle": spin2},
                             "initial": [[1, 0], [0, 0], [0, 0], [0, 0]], "krylov_dimension": 2})["result"]["handle"]
    sigma_x = {"shape": [2, 2], "entries": [{"row": 0, "column": 1, "value": [1, 0]},
                                            {"row": 1, "column": 0, "value": [1, 0]}]}
    flip8 = {"destinations": list(range(8)), "sector": 0}
    rho = np.outer([0.6, 0.8j, 0, 0], np.conj([0.6, 0.8j, 0, 0]))
    pair = lambda z: [z.real, z.imag]  # noqa: E731
    density = [pair(z) for z in rho.reshape(-1)]
    subsystem = {"operation": "analyze_subsystem_model", "handle": spin2, "parent_handle": spin2,
                 "local_dimensions": [2, 2], "retained_sites": [0]}
    pure = [[0.6, 0], [0, 0.8], [0, 0], [0, 0]]
    exponential = {"operation": "expm_operator_expression", "expression": {"kind": "matrix", "operator": sigma_x},
            "coefficient": [0, -0.7], "vectors": [[[1, 0], [0, 0]]]}
    tensor = {"kind": "tensor", "factors": [SPIN2, {"kind": "spin", "sites": 1}]}
    bits = {"operation": "bitwise_states", "bitwise_operation": "not", "left": ["1"]}
    width = ("unsupported backend: basis state requires more than 16384 bits; the request gave `width_bits` {}: a "
             "state holds at most 16384 bits, give `width_bits` 1 to 16384")
    two_states = "the 2 local states 0 to 1"
    rows = [
        # (request, the whole refusal, the request written as it says, a check of its answer)
        ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 8, "symmetries": [
            dict(flip8, local_permutations=[[1, 0]] * 3)]}},
         "incompatible symmetry request: every local-state map must be a permutation; `local_permutations` gives 3 "
         "maps for 8 sites: give one map per site, 8 in all, each a permutation of " + two_states,
         {"operation": "describe_basis", "basis": {"kind": "spin", "sites": 8, "symmetries": [
             dict(flip8, local_permutations=[[1, 0]] * 8)]}},
         # The even states of the global flip: 2^8 / 2.
         lambda r: r["dimension"] == 128),
        ({"operation": "describe_basis", "basis": {"kind": "spin", "sites": 8, "symmetries": [
            dict(flip8, local_permutations=[[1, 0]] * 7 + [[1, 0, 2]])]}},
         "incompatible symmetry request: every local-state map must be a permutation; map 7 of "
         "`local_permutations` has 3 entries, but a site has 2 local states: give the image of each of " + two_states,
         None, None),
        ({"operation": "describe_basis", "basis": {"kind": "boson", "sites": 2, "states_per_site": 3, "symmetries": [
            {"destinations": [0, 1], "local_permutations": [[0, 1, 2], [2, 0, 2]], "sector": 0}]}},
         "incompatible symmetry request: every local-state map must be a permutation; map 1 of "
         "`local_permutations` sends local states 0 and 2 both to 2: each of the 3 local states 0 to 2 "
         "must be the image of exactly one",
         None, None),
        (dict(exponential, threads=0),
         "invalid options: execution profiles require at least one rank and one thread per rank; the request gave "
         "`threads` 0: give `threads` 1 or more (a count above the usable CPUs or the vectors is capped there), or "
         "leave it out for one worker per usable CPU",
         dict(exponential, threads=1),
         lambda r: np.allclose([complex(*z) for z in r["vectors"][0]],
                               expm(-0.7j * np.array([[0, 1], [1, 0]])) @ [1, 0], atol=1e-12)),
        ({"operation": "create_operator_model", "static_operator": {"shape": [2, 2], "entries": [
            sigma_x["entries"][0], {"row": 2, "column": 0, "value": [1, 0]}]}},
         "invalid coupling: triplet index is out of bounds or its value is non-finite; entry 1 (`row` 2, `column` 0) "
         "lies outside the `shape` 2 x 2: rows run 0 to 1 and columns 0 to 1",
         {"operation": "create_operator_model", "static_operator": sigma_x},
         lambda r: np.allclose(dense_of(talvo.command({"operation": "materialize_model", "handle": r["handle"],
                                                       "format": "dense"})), [[0, 1], [1, 0]])),
        ({"operation": "measure_model", "handle": spin2, "measurement": "expectation",
          "samples": [{"kind": "density", "values": density[:3]}]},
         "dimension mismatch: density expectation requires a square operator and matching density; the density has "
         "3 values, the operator's shape is (4, 4): a density has 4 x 4 = 16 values (row-major)",
         {"operation": "measure_model", "handle": spin2, "measurement": "expectation",
          "samples": [{"kind": "density", "values": density}]},
         lambda r: abs(complex(*r["values"][0]) - np.trace(h2 @ rho)) < 1e-12),
        ({"operation": "measure_model", "handle": spin2, "measurement": "quantum_fluctuation",
          "samples": [{"kind": "pure", "values": pure[:3]}]},
         "dimension mismatch: raw quantum fluctuation requires a square operator matching the state; the state has "
         "3 values, the operator's shape is (4, 4): a state has 4 values",
         None, None),
        (dict(subsystem, samples=[{"kind": "pure", "values": pure}, {"kind": "pure", "values": pure[:3]}]),
         "dimension mismatch: pure subsystem sample does not match the source model; sample 1 has 3 values, and the "
         "source model has 4 states: a pure sample gives 4 values",
         dict(subsystem, samples=[{"kind": "pure", "values": pure}, {"kind": "density", "values": density}]),
         # A state and its density: one answer, the entropy of site 0.
         lambda r: abs(r["samples"][0]["entropy_a"] - r["samples"][1]["entropy_a"]) < 1e-10),
        (dict(subsystem, samples=[{"kind": "density", "values": density[:15]}]),
         "dimension mismatch: density subsystem sample does not match the source model; sample 0 has 15 values, and "
         "the source model has 4 states: a density sample gives 4 x 4 = 16 values (row-major)",
         None, None),
        ({"operation": "release_model", "handle": lanczos},
         f"invalid options: model handle \"{lanczos}\" is not a positive integer; it is a Lanczos handle: "
         "`release_lanczos` releases it, and the commands' `lanczos_handle` fields take it",
         {"operation": "release_lanczos", "lanczos_handle": lanczos},
         lambda r: r["handle"] == lanczos),
        ({"operation": "release_lanczos", "lanczos_handle": spin2},
         f"invalid options: Lanczos handle \"{spin2}\" does not use the lanczos: prefix; it is a model or basis-plan "
         "handle: `release_model` or `release_basis_plan` releases it",
         None, None),
        (materialize(tensor, [{"product": {"local": ["z"], "split": 3},
                               "couplings": [{"coefficient": [1, 0], "sites": [1]}]}]),
         "invalid or unregistered operator: operator factor boundaries must be ordered within the product arity; "
         "`split` 3 is beyond the product's length, 1 factor in `local`: a boundary counts the factors before it, "
         "0 to 1",
         materialize(tensor, [{"product": {"local": ["z"], "split": 1},
                               "couplings": [{"coefficient": [1, 0], "sites": [1]}]}]),
         # z on site 1 of the first factor: the Kronecker product of the factors, the first leftmost.
         lambda r: np.allclose(dense_of({"status": "ok", "result": r}),
                               np.kron(spin_half_chain(2, (1, {1: "z"})), np.eye(2)))),
        (materialize(tensor, [{"product": {"local": ["z"], "splits": [1, 0]},
                               "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]),
         "invalid or unregistered operator: operator factor boundaries must be ordered within the product arity; "
         "`splits` entry 1, 0, is below the entry before it, 1: give the boundaries in ascending order",
         None, None),
        (dict(bits, width_bits=16385), width.format(16385), dict(bits, width_bits=16384),
         # not 1 = 2^16384 - 2: its 4933 digits and its last twelve.
         lambda r: len(r["values"][0]) == 4933 and
         r["values"][0][-12:] == str((pow(2, 16384, 10 ** 12) - 2) % 10 ** 12).zfill(12)),
        # Beyond any memory, the same text.
        (dict(bits, width_bits=2 ** 33), width.format(2 ** 33), None, None),
        (dict(bits, width_bits=2 ** 40), width.format(2 ** 40), None, None),
    ]
    for request, expected, follow, check in rows:
        answer = talvo.command(request)
        assert answer == {"status": "error", "error": expected}, (json.dumps(request)[:300], answer)
        if follow is not None:
            answer = talvo.command(follow)
            assert answer["status"] == "ok" and check(answer["result"]), (json.dumps(follow)[:300], answer)
    # The released decomposition is gone.
    assert talvo.command({"operation": "release_lanczos", "lanczos_handle": lanczos}) == {
        "status": "error", "error": f"invalid options: Lanczos handle {lanczos} is not registered"}


def main(path):
    talvo = Talvo(path)
    check_refusals(talvo)
    check_archive_folders(talvo)
    check_manifest_line_breaks(talvo)
    check_right_requests(talvo)
    check_followed_remedies(talvo)
    check_component_hermiticity(talvo)
    check_calls_from_callbacks(talvo)
    check_partial_solve_remedies(talvo)
    check_precision_floor(talvo)
    check_solve_rounding_floor(talvo)
    check_substep_prediction(talvo)
    check_krylov_chains(talvo)
    check_driven_floor(talvo)
    check_driven_texts(talvo)
    check_wide_chains(talvo)
    check_refusal_numbers(talvo)
    check_fields_named(talvo)
    check_record_forms(talvo)
    check_parameters_and_archives(talvo)
    check_archive_member_named(talvo)
    check_empty_products(talvo)
    check_solve_advice_followed(talvo)
    check_texts_name_the_field(talvo)
    check_sector_hermiticity(talvo)


if __name__ == "__main__":
    main(sys.argv[1])

"""Refusals that say what to do: each request of the table is refused with
its kind's text and present wording first (callers match on them), then
what the caller can do about it; the right requests next to them answer as
before. Also the rule for calls made from inside an operator callback."""

import ctypes
import json
import os
import sys
import tempfile
import zipfile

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
CACHE_REFUSAL = ("unsupported backend: model operator caches cannot be used from a callback during an operator "
                 "build; a callback that runs while an operator is built may make only calls that need no "
                 "model's built operator (such as creating and releasing handles): make the others after the "
                 "build has returned")


def term(local, *site_lists, coefficient=1.0):
    return {"product": {"local": local},
            "couplings": [{"coefficient": [coefficient, 0], "sites": sites} for sites in site_lists]}


def materialize(basis, terms, checks=None):
    request = {"operation": "materialize", "basis": basis, "format": "dense", "terms": terms}
    if checks is not None:
        request["checks"] = checks
    return request


SPIN2 = {"kind": "spin", "sites": 2}
SPIN2_UP1 = {"kind": "spin", "sites": 2, "up": 1}
BOSONS = {"kind": "boson", "sites": 2, "states_per_site": 3}
HOPPING = [term(["raising", "lowering"], [0, 1], [1, 0])]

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
     "sites [0] (its diagonal element at basis state 0 is not real)" + HERMITIAN_REMEDY),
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


def main(path):
    talvo = Talvo(path)
    check_refusals(talvo)
    check_archive_folders(talvo)
    check_manifest_line_breaks(talvo)
    check_right_requests(talvo)
    check_component_hermiticity(talvo)
    check_calls_from_callbacks(talvo)


if __name__ == "__main__":
    main(sys.argv[1])

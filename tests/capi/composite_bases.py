"""Tensor and photon bases combined with sectors, through the built library:
terms between two bases against numpy references built from spin one-half
and photon ladder matrices, the particle check of a photon's matter sector,
site permutations, hostile sizes and the texts of refusals.
Run with the library path as the argument."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo, peak_growth  # noqa: E402

SPLIT = ("invalid options: a term on a photon basis needs exactly one split, between its matter letters and "
         "its photon letters")
LATTICE = "invalid options: cross-basis operations require two bases of the same lattice and state encoding: "


def spin(sites, **fields):
    return dict({"kind": "spin", "sites": sites}, **fields)


def tensor(*factors):
    return {"kind": "tensor", "factors": list(factors)}


def photon(matter, cutoff, **fields):
    return dict({"kind": "photon", "matter": matter, "photon_cutoff": cutoff}, **fields)


def term(letters, sites, split=None, coefficient=1.0):
    product = {"local": letters}
    if split is not None:
        product["split"] = split
    return {"product": product, "couplings": [{"coefficient": [coefficient, 0], "sites": s} for s in sites]}


def spin_letter(letter, sites, site):
    """A letter on one site of a full spin one-half chain (state s at index s, site i on bit i)."""
    d = 2 ** sites
    out = np.zeros((d, d))
    for s in range(d):
        up = (s >> site) & 1
        if letter == "z":
            out[s, s] = up - 0.5
        elif letter == "raising" and not up:
            out[s | (1 << site), s] = 1.0
        elif letter == "lowering" and up:
            out[s & ~(1 << site), s] = 1.0
    return out


def photon_letter(letter, cutoff):
    d = cutoff + 1
    out = np.zeros((d, d))
    for n in range(d):
        if letter == "raising" and n < cutoff:
            out[n + 1, n] = np.sqrt(n + 1)
        elif letter == "lowering" and n > 0:
            out[n - 1, n] = np.sqrt(n)
        elif letter == "number":
            out[n, n] = n
    return out


class Host:
    def __init__(self, path):
        self.talvo = Talvo(path)

    def ok(self, request):
        answer = self.talvo.command(request)
        assert answer["status"] == "ok", (request, answer)
        return answer["result"]

    def error(self, request):
        answer = self.talvo.command(request)
        assert answer["status"] == "error", (request, answer)
        return answer["error"]

    def states(self, basis):
        return [int(s) for s in self.ok({"operation": "describe_basis", "basis": basis})["states"]]

    def model(self, basis):
        return self.ok({"operation": "create_model", "basis": basis, "terms": []})["handle"]

    def dense(self, basis, terms, **fields):
        answer = self.ok(dict({"operation": "materialize", "basis": basis, "terms": terms, "format": "dense"},
                              **fields))
        rows, cols = answer["shape"]
        out = np.zeros((rows, cols), dtype=complex)
        for e in answer["entries"]:
            out[e["row"], e["column"]] += complex(*e["value"])
        return out

    def between(self, source, target, terms, vectors):
        answer = self.ok({"operation": "apply_terms_between_models", "source_handle": self.model(source),
                          "target_handle": self.model(target), "terms": terms,
                          "vectors": [[[v.real, v.imag] for v in x] for x in vectors]})
        return np.array([[complex(*z) for z in y] for y in answer["vectors"]])


def tensor_embedding(host, factors):
    """Columns: the states of a tensor of spin-chain factors (possibly sectors) in the full tensor of their
    chains, first factor most significant."""
    lists = [host.states(f) for f in factors]
    full = [2 ** f["sites"] for f in factors]
    dims = [len(s) for s in lists]
    count = int(np.prod(dims))
    out = np.zeros((int(np.prod(full)), count))
    for i in range(count):
        rest, position = i, 0
        digits = []
        for d in reversed(dims):
            digits.append(rest % d)
            rest //= d
        for k, digit in enumerate(reversed(digits)):
            position = position * full[k] + lists[k][digit]
        out[position, i] = 1.0
    return out


def terms_between(host):
    rng = np.random.default_rng(7)
    # Spin chains: S+ summed over the sites, from one up to two.
    raise_all = [term(["raising"], [[i] for i in range(4)])]
    full = sum(spin_letter("raising", 4, i) for i in range(4))
    src, dst = host.states(spin(4, up=1)), host.states(spin(4, up=2))
    x = rng.normal(size=len(src)) + 1j * rng.normal(size=len(src))
    got = host.between(spin(4, up=1), spin(4, up=2), raise_all, [x])[0]
    assert np.allclose(got, full[np.ix_(dst, src)] @ x, atol=1e-12), got

    # Tensors whose factors fix sectors: one more up spin in factor 0, and a
    # term acting on both factors; the identity factor keeps its states.
    cases = [
        ([spin(2, up=1), spin(1)], [spin(2, up=2), spin(1)], [term(["raising"], [[0]], split=1)],
         lambda: np.kron(spin_letter("raising", 2, 0), np.eye(2))),
        ([spin(3, up=1), spin(2, up=1)], [spin(3, up=2), spin(2, up=1)],
         [term(["raising", "raising", "lowering"], [[1, 0, 1], [2, 1, 0]], split=1)],
         lambda: np.kron(spin_letter("raising", 3, 1), spin_letter("raising", 2, 0) @ spin_letter("lowering", 2, 1))
         + np.kron(spin_letter("raising", 3, 2), spin_letter("raising", 2, 1) @ spin_letter("lowering", 2, 0))),
        ([spin(2), spin(2, up=0)], [spin(2), spin(2, up=1)], [term(["z", "raising"], [[1, 0]], split=1)],
         lambda: np.kron(spin_letter("z", 2, 1), spin_letter("raising", 2, 0))),
    ]
    for source, target, terms, reference in cases:
        e_source, e_target = tensor_embedding(host, source), tensor_embedding(host, target)
        x = rng.normal(size=e_source.shape[1]) + 1j * rng.normal(size=e_source.shape[1])
        got = host.between(tensor(*source), tensor(*target), terms, [x])[0]
        want = e_target.T @ reference() @ e_source @ x
        assert np.abs(want).sum() > 0.5 and np.allclose(got, want, atol=1e-12), (source, target, got, want)

    # A momentum-reduced factor: its states are normalised orbit sums.
    def orbit(rep, sites=4):
        v = np.zeros(2 ** sites)
        for t in range(sites):
            v[((rep << t) | (rep >> (sites - t))) & (2 ** sites - 1)] = 1.0
        return v / np.linalg.norm(v)
    lower, upper = spin(4, up=1, momentum=0), spin(4, up=2, momentum=0)
    into = np.array([orbit(r) for r in host.states(upper)]).T
    out_of = np.array([orbit(r) for r in host.states(lower)]).T
    factor = into.T @ sum(spin_letter("raising", 4, i) for i in range(4)) @ out_of
    x = np.array([1.0, 2.0j])
    got = host.between(tensor(lower, spin(1)), tensor(upper, spin(1)),
                       [term(["raising"], [[i] for i in range(4)], split=1)], [x])[0]
    assert np.allclose(got, np.kron(factor, np.eye(2)) @ x, atol=1e-12), got
    # One site's S+ carries no momentum: between factor sectors the
    # projection is not built, and the refusal names the symmetry.
    assert host.error({"operation": "apply_terms_between_models", "source_handle": host.model(tensor(lower, spin(1))),
                       "target_handle": host.model(tensor(upper, spin(1))),
                       "terms": [term(["raising"], [[0]], split=1)], "vectors": [[[1, 0]] * 2]}).startswith(
        "incompatible symmetry request: the terms do not carry the source sector into the target sector of "
        "the momentum symmetry (translation by one site) of tensor factor 0")
    # A photon basis's momentum matter: the exact projection, orbit by orbit.
    v = np.array([1.0, -0.5j])
    got = host.between(photon(lower, 1), photon(upper, 1), [term(["raising", "lowering"], [[0, 0]], split=1)], [v])[0]
    one_site = into.T @ spin_letter("raising", 4, 0) @ out_of
    assert np.allclose(one_site, [[0.5], [np.sqrt(0.125)]]), one_site
    assert np.allclose(got, np.kron(one_site, photon_letter("lowering", 1)) @ v, atol=1e-12), got

    # Another operator convention is no other lattice: the letters are the source's (Pauli z = 2 Sz).
    for source, target, scale in [(spin(2, normalization="pauli"), spin(2), 2.0),
                                  (spin(2), spin(2, normalization="pauli"), 1.0)]:
        got = host.between(source, target, [term(["z"], [[0]])], [np.ones(4)])[0]
        assert np.allclose(got, scale * np.diag(spin_letter("z", 2, 0)), atol=1e-12), (source, got)

    # Another lattice or another encoding of the states is refused by name.
    mismatched = [
        (spin(5, up=2), "spin chain of 5 sites (spin 1/2)"),
        ({"kind": "spinless_fermion", "sites": 4, "particles": 2}, "spinless fermion chain of 4 sites"),
        ({"kind": "boson", "sites": 4, "states_per_site": 3, "particles": 2}, "boson chain of 4 sites (3 states per site)"),
        (spin(4, up=2, spin_twice=2), "spin chain of 4 sites (spin 1)"),
        (tensor(spin(2), spin(2)), "tensor of (spin chain of 2 sites (spin 1/2); spin chain of 2 sites (spin 1/2))"),
    ]
    source = host.model(spin(4, up=1))
    for basis, named in mismatched:
        assert host.error({"operation": "apply_terms_between_models", "source_handle": source,
                           "target_handle": host.model(basis), "terms": raise_all,
                           "vectors": [[[1, 0]] * 4]}) == LATTICE + "spin chain of 4 sites (spin 1/2) and " + named
    # A description past 256 bytes is cut after its last whole item there,
    # with its length: 11 + 31 k + 2 (k - 1) + 1 bytes for k one-site factors.
    for k in (7, 8, 1000):
        description = "tensor of (" + "; ".join(["spin chain of 1 site (spin 1/2)"] * k) + ")"
        assert len(description) == 11 + 31 * k + 2 * (k - 1) + 1
        shown = description if len(description) <= 256 else (
            description[:256] + f"... ({len(description)} bytes in all)")
        wide = host.model(tensor(*[spin(1, up=0)] * k))
        assert host.error({"operation": "apply_terms_between_models", "source_handle": wide,
                           "target_handle": source, "terms": [], "vectors": [[[1, 0]]]}) == (
            LATTICE + shown + " and spin chain of 4 sites (spin 1/2)")
    a, b = host.model(photon(spin(2), 1)), host.model(photon(spin(2), 2))
    assert host.error({"operation": "apply_terms_between_models", "source_handle": a, "target_handle": b,
                       "terms": [], "vectors": []}) == LATTICE + (
        "photon mode (cutoff 1) with spin chain of 2 sites (spin 1/2) and photon mode (cutoff 2) with spin chain "
        "of 2 sites (spin 1/2)")

    # A tensor matter's states are flat indices: two matter tensors of equal
    # factor dimensions but other factor sectors encode other states.
    a = host.model(photon(tensor(spin(2, up=0), spin(1)), 1))
    b = host.model(photon(tensor(spin(2, up=2), spin(1)), 1))
    assert host.error({"operation": "apply_terms_between_models", "source_handle": a, "target_handle": b,
                       "terms": [], "vectors": []}) == (
        "invalid options: cross-basis operations require the same tensor matter in both photon bases: its "
        "states are flat indices over the factors' own sectors")

    # Photon bases of one cutoff: a photon absorbed by the matter, N -> N + 1.
    source, target = photon(spin(2, up=0), 2), photon(spin(2, up=1), 2)
    src, dst = host.states(source), host.states(target)
    absorb = [term(["raising", "lowering"], [[0, 0], [1, 0]], split=1)]
    full = sum(np.kron(spin_letter("raising", 2, i), photon_letter("lowering", 2)) for i in range(2))
    x = rng.normal(size=len(src)) + 0j
    got = host.between(source, target, absorb, [x])[0]
    assert np.allclose(got, full[np.ix_(dst, src)] @ x, atol=1e-12), got


def photon_matter_sector(host):
    fixed = photon(spin(2, up=1), 2)
    def refusal(culprit):
        return ("invalid Hilbert-space sector: operator sum does not preserve the selected particle sector; the "
                f"first term that leaves it is term 0, {culprit}: drop the sector from the basis request (`up`, "
                "`up_sectors`, `particles`, `particles_up`, `particles_down`, `particle_sectors`, "
                "`total_excitations`), or give \"checks\": {\"particle_conservation\": false} to keep only the "
                "transitions that stay in it")
    coupling = [term(["raising", "lowering"], [[0, 0]], split=1), term(["lowering", "raising"], [[0, 0]], split=1)]
    for terms, culprit in (([term(["x"], [[0]], split=1)], '"x|" on sites [0]'),
                           (coupling, '"+|-" on sites [0, 0]')):
        # Refused as on the matter basis alone, with or without a total.
        assert host.error({"operation": "materialize", "basis": fixed, "terms": terms}) == refusal(culprit)
        assert host.error({"operation": "materialize", "basis": dict(fixed, total_excitations=2),
                           "terms": terms}) == refusal(culprit)
    assert host.error({"operation": "materialize", "basis": spin(2, up=1),
                       "terms": [term(["x"], [[0]])]}) == refusal('"x" on sites [0]')
    # Terms that keep the matter sector build, and with the check off the
    # others keep the transitions that stay in the sector.
    states = host.states(fixed)
    hop = [term(["raising", "lowering", "raising"], [[0, 1, 0]], split=2),
           term(["raising", "lowering", "lowering"], [[1, 0, 0]], split=2)]
    full = (np.kron(spin_letter("raising", 2, 0) @ spin_letter("lowering", 2, 1), photon_letter("raising", 2))
            + np.kron(spin_letter("raising", 2, 1) @ spin_letter("lowering", 2, 0), photon_letter("lowering", 2)))
    assert np.allclose(host.dense(fixed, hop, checks={"hermiticity": False}), full[np.ix_(states, states)])
    off = host.dense(fixed, coupling, checks={"particle_conservation": False})
    assert not off.any()
    assert host.error({"operation": "materialize", "basis": photon(spin(2), 1),
                       "terms": [term(["z", "x"], [[0, 0]])]}) == SPLIT


def tensor_check_off(host):
    # n on the one-boson factor times S- on the spin: the lowering leaves the
    # spin's sector, so the check-off build is zero, as on the spin alone.
    boson = {"kind": "boson", "sites": 2, "states_per_site": 3, "particles": 1}
    basis = tensor(boson, spin(1, up=1))
    terms = [term(["number", "lowering"], [[0, 0]], split=1)]
    checks = {"particle_conservation": False, "hermiticity": False}
    assert not host.dense(basis, terms, checks=checks).any()
    assert not host.dense(spin(1, up=1), [term(["lowering"], [[0]])], checks=checks).any()
    # A hop inside the boson factor's sector and a spin flip out of the
    # spin's: only the in-sector part stays.
    basis = tensor(boson, spin(2, up=1))
    terms = [term(["raising", "lowering", "raising", "lowering"], [[1, 0, 0, 1]], split=2),
             term(["raising", "lowering", "raising"], [[1, 0, 0]], split=2)]
    got = host.dense(basis, terms, checks=checks)
    bosons, spins = host.states(boson), host.states(spin(2, up=1))
    hop = np.zeros((2, 2))
    hop[bosons.index(3), bosons.index(1)] = 1.0  # one boson from site 0 to site 1 (3 states per site)
    flip = spin_letter("raising", 2, 0) @ spin_letter("lowering", 2, 1)
    want = np.kron(hop, flip[np.ix_(spins, spins)])
    assert np.allclose(got, want), (got, want)


def site_permutations(host):
    basis = photon(spin(3), 1)
    on_two = host.dense(basis, [term(["z", "number"], [[2, 0]], split=1)])
    permuted = host.dense(basis, [term(["z", "number"], [[0, 0]], split=1)], site_permutation=[2, 0, 1])
    assert np.allclose(on_two, permuted) and on_two.any()
    assert host.error({"operation": "materialize", "basis": tensor(spin(2), spin(1)),
                       "terms": [term(["z", "z"], [[0, 0]], split=1)], "site_permutation": [1, 0]}) == (
        "invalid options: a site permutation is not defined on a tensor basis: each factor numbers its own "
        "sites; give the terms' sites in the order wanted instead")
    assert host.error({"operation": "create_model", "basis": photon(tensor(spin(1), spin(1)), 1),
                       "terms": [term(["number"], [[0]], split=0)], "site_permutation": [1, 0]}) == (
        "invalid options: a site permutation is not defined on a photon basis whose matter is a tensor basis: "
        "each factor numbers its own sites")


def shapes_and_states(host):
    assert host.error({"operation": "create_operator_model", "components": [
        {"name": "a", "operator": {"shape": [2, 3], "entries": [{"row": 0, "column": 2, "value": [1, 0]}]}}]}) == (
        "dimension mismatch: a persistent operator model must be square")
    lattices = [(spin(4, up=1), ["16", str(2 ** 100 + 1)]), (spin(2, spin_twice=2), ["9"]),
                ({"kind": "boson", "sites": 2, "states_per_site": 3, "particles": 1}, ["9"]),
                ({"kind": "spinful_fermion", "sites": 2}, ["16"]), (tensor(spin(2, up=1), spin(1)), ["4"]),
                (photon(spin(2), 2), ["12"]), (spin(130, up=1), [str(2 ** 130), "9" * 60])]
    for basis, kets in lattices:
        model = host.model(basis)
        for ket in kets:
            assert host.error({"operation": "bra_ket_terms_model", "handle": model, "terms": [],
                               "kets": ["0", ket]}) == (
                'invalid options: ket state "%s" is not a state of the model\'s lattice' % ket), (basis, ket)
    # A state of the lattice outside the sector keeps its unreduced images.
    entries = host.ok({"operation": "bra_ket_terms_model", "handle": host.model(spin(4, up=1)),
                       "terms": [term(["z"], [[0]])], "kets": ["15"]})["entries"]
    assert entries == [{"input": 0, "bra": "15", "ket": "15", "value": [0.5, 0.0]}]
    # So on photon bases: a matter state outside the matter's sector or a
    # total outside total_excitations; state m (c + 1) + p, matter bit i up.
    # Sz0 n + a† on matter 2, 1 or 3 with p photons.
    hop = [term(["z", "number"], [[0, 0]], split=1), term(["identity", "raising"], [[0, 0]], split=1)]
    for basis, m, p in [(photon(spin(2, up=1), 2), 3, 2), (photon(spin(2), 2, total_excitations=1), 0, 0),
                        (photon(spin(4, up=1, momentum=0), 1), 2, 0), (photon(spin(2, up=1, reverse=True), 3), 0, 1)]:
        c = basis["photon_cutoff"]
        want = {m * (c + 1) + p: ((m & 1) - 0.5) * p}
        if p < c:
            want[m * (c + 1) + p + 1] = np.sqrt(p + 1)
        entries = host.ok({"operation": "bra_ket_terms_model", "handle": host.model(basis), "terms": hop,
                           "kets": [str(m * (c + 1) + p)]})["entries"]
        got = {int(e["bra"]): e["value"][0] for e in entries}
        assert got.keys() == {k for k, v in want.items() if v != 0} and all(
            abs(got[k] - want[k]) < 1e-12 for k in got), (basis, got, want)


def same_refusal(actual, expected):
    """Whether a refusal's text is `expected`; a basis too large to hold goes
    on with its bytes against this machine's memory."""
    return actual == expected or (expected.endswith("states is too large to hold")
                                  and actual.startswith(expected + ": they take "))


def sizes_and_empties(host):
    deep = spin(1)
    for _ in range(24):
        deep = photon(deep, 1)
    hostile = [
        (tensor(*[spin(1)] * 40), "unsupported backend: a basis of 1099511627776 states is too large to hold"),
        (spin(4096, up=2), "unsupported backend: a basis of 8386560 states is too large to hold"),
        # Each factor is holdable (2^20 * 11 and 2^20 states), their product's listing is not.
        (tensor(photon(spin(20), 10), spin(20)),
         "unsupported backend: a basis of %d states is too large to hold" % (2 ** 40 * 11)),
        (deep, "invalid options: the matter of a photon basis cannot be a photon basis: a term has one matter "
               "part and one photon part, so an inner mode could not be reached; give further modes as a "
               "boson chain in the matter"),
        ({"kind": "boson", "sites": 1, "states_per_site": 2 ** 64 - 1, "particles": 2 ** 64 - 2}, None),
        ({"kind": "boson", "sites": 3, "states_per_site": 2 ** 40, "particles": 3 * (2 ** 40 - 1) - 1}, None),
    ]
    # Each is answered or refused without listing or walking its states:
    # nothing of their size is held, and a walk of 2^40 or more states
    # would meet the hang guard.
    for basis, refusal in hostile:
        answer, grown_kib = peak_growth(lambda: host.talvo.command({"operation": "describe_basis", "basis": basis}))
        assert grown_kib < 64 << 10, (basis, grown_kib)
        if refusal is None:
            assert answer["status"] == "ok", answer
        else:
            assert answer["status"] == "error" and same_refusal(answer["error"], refusal), answer
    # So is the listing of a registered chain of 2^40 states.
    chain = host.model(spin(40))
    answer, grown_kib = peak_growth(lambda: host.talvo.command({"operation": "describe_model", "handle": chain}))
    assert grown_kib < 64 << 10, grown_kib
    assert answer["status"] == "error" and same_refusal(
        answer["error"], "unsupported backend: a basis of 1099511627776 states is too large to hold"), answer
    # One boson short of full: the missing one on any of the three sites.
    d = 2 ** 40
    fullest = sum((d - 1) * d ** k for k in range(3))
    assert host.states({"kind": "boson", "sites": 3, "states_per_site": d, "particles": 3 * (d - 1) - 1}) == sorted(
        fullest - d ** j for j in range(3))
    # Empty sectors answer dimension 0, alone and inside composite bases.
    empties = [
        {"kind": "spinless_fermion", "sites": 2, "particles": 2, "momentum": 0},
        tensor(spin(2), {"kind": "spinless_fermion", "sites": 2, "particles": 2, "momentum": 0}),
        photon({"kind": "spinless_fermion", "sites": 2, "particles": 2, "momentum": 0}, 2),
        photon(spin(2), 1, total_excitations=4),
    ]
    for basis in empties:
        got = host.ok({"operation": "describe_basis", "basis": basis})
        assert got == {"kind": "basis", "dimension": 0, "states": []}, (basis, got)
        assert host.ok({"operation": "create_model", "basis": basis, "terms": []})["dimension"] == 0


if __name__ == "__main__":
    host = Host(sys.argv[1])
    for check in (terms_between, photon_matter_sector, tensor_check_off, site_permutations, shapes_and_states,
                  sizes_and_empties):
        check(host)

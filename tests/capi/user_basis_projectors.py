"""Projectors of a callback-defined basis, against NumPy.

The views of one registration (primary, constrained, full) share the host's
integers: a constrained view (a pre_check or explicit_states) is a subset of
the full view, and a symmetric primary view spreads each representative over
its orbit there. So the projector into the full view is the subset
embedding (an isometry; lift then project is the identity), the PXP ground
state lifts into the full view, and its half-chain entropy is the NumPy
partial trace's. What the registration does not fix (which local state of
which site a host integer stands for) is refused with a text that says so
and what to do: a plain chain of the same sites, or another registration
with other states."""

import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "..", "examples")]
from talvo_client import Talvo, TalvoRefusal, cvec, from_cvec  # noqa: E402
from user_basis import letters, no_adjacent_ups, pxp_terms  # noqa: E402

PREFIX = "invalid options: basis projectors need bases of one lattice and encoding: "


def dense(answer):
    out = np.zeros(answer["shape"], dtype=complex)
    for entry in answer["entries"]:
        out[entry["row"], entry["column"]] += complex(*entry["value"])
    return out


def mirror(sites):
    """The reflection i -> L - 1 - i of the open chain, as a symmetry callback."""
    def call(state, _n_sites):
        return int(format(state, "0%db" % sites)[::-1], 2), 1
    return call


class Views:
    """The models of the views of one PXP registration (and of the plain spin
    chain of the same sites), with their states."""

    def __init__(self, talvo, sites, **registration):
        self.talvo, self.sites = talvo, sites
        request = dict({"sites": sites, "states_per_site": 2, "allowed_ops": "xp"}, **registration.pop("request", {}))
        self.handle = talvo.register_user_basis(request, letters, **registration)
        self.models, self.states = {}, {}
        for view in ("primary", "constrained", "full"):
            basis = {"kind": "user", "handle": self.handle, "view": view}
            self.models[view] = talvo.model(basis, pxp_terms(sites))
            self.states[view] = [int(s) for s in talvo.command({"operation": "describe_basis",
                                                                "basis": basis})["states"]]

    def projector(self, source, parent, embedding=False):
        return dense(self.talvo.command({"operation": "projector_model", "handle": source,
                                         "parent_handle": parent, "embedding": embedding}))


def subset_embedding(states, parent_states):
    out = np.zeros((len(parent_states), len(states)))
    position = {s: i for i, s in enumerate(parent_states)}
    for a, s in enumerate(states):
        out[position[s], a] = 1.0
    return out


def check_constrained_views(talvo):
    """Constrained views by pre_check and by explicit_states, in both orders:
    the projector into the full view is the subset embedding, an isometry,
    with and without `embedding`; lift then project is the identity, and
    apply_projector_model acts as the matrix does."""
    sites = 8
    allowed = [s for s in range(2 ** sites) if no_adjacent_ups(s, sites)]
    shuffled = list(np.random.default_rng(3).permutation(allowed))
    rng = np.random.default_rng(7)
    for registration in ({"pre_check": no_adjacent_ups},
                         {"pre_check": no_adjacent_ups, "request": {"reverse": False}},
                         {"request": {"explicit_states": [int(s) for s in shuffled]}},
                         {"request": {"explicit_states": [int(s) for s in shuffled], "reverse": False}}):
        views = Views(talvo, sites, **registration)
        assert sorted(views.states["constrained"]) == allowed, registration
        source, parent = views.models["constrained"], views.models["full"]
        expected = subset_embedding(views.states["constrained"], views.states["full"])
        for embedding in (False, True):
            p = views.projector(source, parent, embedding)
            assert np.array_equal(p, expected), (registration, embedding)
            assert np.allclose(p.conj().T @ p, np.eye(len(allowed)), atol=0), registration
        # The primary view without symmetries is the constrained view.
        assert np.array_equal(views.projector(views.models["primary"], parent), expected), registration
        v = rng.normal(size=(2, len(allowed))) + 1j * rng.normal(size=(2, len(allowed)))
        lifted = talvo.command({"operation": "apply_projector_model", "handle": source, "parent_handle": parent,
                                "vectors": [cvec(x) for x in v], "action": "lift"})["vectors"]
        lifted = [from_cvec(x) for x in lifted]
        assert all(np.allclose(x, expected @ y, atol=1e-15) for x, y in zip(lifted, v)), registration
        back = talvo.command({"operation": "apply_projector_model", "handle": source, "parent_handle": parent,
                              "vectors": [cvec(x) for x in lifted], "action": "project"})["vectors"]
        assert all(np.allclose(from_cvec(x), y, atol=1e-15) for x, y in zip(back, v)), registration
        for model in views.models.values():
            talvo.release(model)


def reference_entropy(full_vector, sites, retained):
    """The von Neumann entropy of the first `retained` sites (the low bits
    of the index) by a NumPy partial trace, and that reduced density matrix."""
    psi = full_vector / np.linalg.norm(full_vector)
    m = psi.reshape(2 ** (sites - retained), 2 ** retained)
    rho = m.T @ m.conj()
    weights = np.linalg.eigvalsh(rho)
    weights = weights[weights > 1e-14]
    return float(-np.sum(weights * np.log(weights))), rho


def check_entanglement(talvo):
    """The PXP ground state, in the constrained view and in the reflection-
    symmetric primary view, lifted into the full view: the half-chain
    entropy and reduced density matrix of analyze_subsystem_model against a
    NumPy partial trace of the same state placed by hand, and the symmetric
    view's columns against (|s> + |Rs>)/norm."""
    sites = 10
    views = Views(talvo, sites, pre_check=no_adjacent_ups, symmetries=[mirror(sites)],
                  request={"symmetries": [{"period": 2, "sector": 0}]})
    full_states = views.states["full"]
    reflect = mirror(sites)
    # The symmetric columns in the full view.
    p = views.projector(views.models["primary"], views.models["full"])
    expected = np.zeros(p.shape)
    for a, s in enumerate(views.states["primary"]):
        orbit = {s, reflect(s, sites)[0]}
        for t in orbit:
            expected[full_states.index(t), a] = 1 / np.sqrt(len(orbit))
    assert np.allclose(p, expected, atol=1e-15), "symmetric columns"
    assert np.allclose(p.conj().T @ p, np.eye(p.shape[1]), atol=1e-14)
    into_constrained = views.projector(views.models["primary"], views.models["constrained"])
    assert np.allclose(subset_embedding(views.states["constrained"], full_states) @ into_constrained, p,
                       atol=1e-15)

    energies = {}
    for view in ("constrained", "primary"):
        solved = talvo.command({"operation": "eigh_model", "handle": views.models[view], "eigenvectors": True})
        energies[view] = solved["eigenvalues"][0]
        ground = from_cvec(solved["eigenvectors"][0])
        placed = np.zeros(2 ** sites, dtype=complex)
        if view == "constrained":
            for amplitude, s in zip(ground, views.states[view]):
                placed[s] = amplitude
        else:
            placed[full_states] = p @ ground  # full_states[i] is the integer of row i
        for retained in (sites // 2, 3):
            want, rho = reference_entropy(placed, sites, retained)
            answer = talvo.command({
                "operation": "analyze_subsystem_model", "handle": views.models[view],
                "parent_handle": views.models["full"], "local_dimensions": [2] * sites,
                "retained_sites": list(range(retained)), "samples": [{"kind": "pure", "values": cvec(ground)}]})
            got = answer["samples"][0]
            assert abs(got["entropy_a"] - want) < 1e-12 and abs(got["entropy_b"] - want) < 1e-12, (view, got, want)
            assert np.allclose(from_cvec(got["density_a"]).reshape(rho.shape), rho, atol=1e-13), view
            assert want > 0.1, want  # entangled: the check would catch a wrong placement
    assert abs(energies["constrained"] - energies["primary"]) < 1e-12, energies
    for model in views.models.values():
        talvo.release(model)


def refusal(talvo, request):
    try:
        talvo.command(request)
    except TalvoRefusal as refused:
        return str(refused)
    raise AssertionError("answered: %s" % request)


def check_refusals(talvo):
    """What the registration does not fix is refused, naming why and the
    full view to use instead; equal state lists of two registrations still
    match (the identity)."""
    sites = 6
    first = Views(talvo, sites, pre_check=no_adjacent_ups)
    other = Views(talvo, sites)  # another registration: the whole product space
    chain = talvo.model({"kind": "spin", "sites": sites}, [])
    chain_sector = talvo.model({"kind": "spin", "sites": sites, "up": 1}, [])
    user = "a callback-defined basis of 6 sites"
    not_matched = (
        " are not matched: a callback-defined basis's states are its host's integers, and the registration does "
        "not fix which local state of which site they stand for, so they need not mean the chain's states of the "
        "same number; project into the registration's own \"full\" view instead (its product states 0 ... d^N - 1), "
        "which analyze_subsystem_model also takes as the parent")
    other_registration = (
        user + " and " + user + " come from different registrations, whose states are each host's own integers "
        "(the registration does not fix which local state of which site they stand for), so only equal state lists "
        "are matched; project between the views of one registration (primary, constrained, full) instead")
    cases = [
        (first.models["constrained"], chain, user + " and a spin-1/2 chain of 6 sites" + not_matched),
        (first.models["full"], chain, user + " and a spin-1/2 chain of 6 sites" + not_matched),
        (chain_sector, first.models["full"], user + " and a spin-1/2 chain of 6 sites" + not_matched),
        (first.models["constrained"], other.models["full"], other_registration),
        (other.models["constrained"], first.models["primary"], other_registration),
    ]
    for source, parent, text in cases:
        for embedding in (False, True):
            for request in ({"operation": "projector_model"},
                            {"operation": "apply_projector_model", "vectors": [cvec(np.ones(2))]}):
                got = refusal(talvo, dict(request, handle=source, parent_handle=parent, embedding=embedding))
                assert got == PREFIX + text, (got, text)
        analysis = {"operation": "analyze_subsystem_model", "handle": source, "parent_handle": parent,
                    "local_dimensions": [2] * sites, "retained_sites": [0], "samples": []}
        assert refusal(talvo, analysis) == PREFIX + text
    # Two registrations of the same states: the identity, as before.
    same = Views(talvo, sites)
    assert np.array_equal(first.projector(same.models["full"], other.models["full"]), np.eye(2 ** sites))
    # Terms between models match states by the projectors' rule: refused
    # where they are, and between equal state lists of two registrations the
    # answer is the one within a single registration.
    between_prefix = ("invalid options: cross-basis operations require two bases of the same lattice and state "
                      "encoding: ")
    rng = np.random.default_rng(7)
    for (source, source_view), (target, target_view), refused in [
            ((first, "constrained"), (other, "full"), True),
            ((other, "constrained"), (first, "primary"), True),
            ((other, "full"), (first, "full"), False),
            ((same, "full"), (other, "full"), False),
            ((first, "constrained"), (first, "full"), False)]:
        x = rng.normal(size=len(source.states[source_view])) + 1j * rng.normal(size=len(source.states[source_view]))
        request = {"operation": "apply_terms_between_models", "source_handle": source.models[source_view],
                   "target_handle": target.models[target_view], "terms": pxp_terms(sites), "vectors": [cvec(x)]}
        if refused:
            assert refusal(talvo, request) == between_prefix + other_registration, refusal(talvo, request)
            continue
        got = from_cvec(talvo.command(request)["vectors"][0])
        within = from_cvec(talvo.command(dict(request, target_handle=source.models[target_view]))["vectors"][0])
        assert np.allclose(got, within, atol=1e-12), (source_view, target_view)
    for model in [chain, chain_sector] + [m for v in (first, other, same) for m in v.models.values()]:
        talvo.release(model)


def sector_projector(maps, sites):
    """The projector onto a sector of commuting maps, each (function, order,
    period, sector): map g of order o declared with period P acts as Z_P
    through Z_o, so the sector's projector (1/P) sum_n exp(2 pi i k n / P) g^n
    vanishes unless k o / P is an integer t (decided with Python integers),
    and is then (1/o) sum_j exp(2 pi i t j / o) g^j."""
    size = 1 << sites
    out = np.eye(size, dtype=complex)
    for function, order, period, sector in maps:
        if (sector * order) % period != 0:
            return np.zeros((size, size))
        turns = (sector * order) // period
        g = np.zeros((size, size))
        for state in range(size):
            image, sign = function(state, sites)
            g[image, state] = sign
        one = sum(np.exp(2j * np.pi * turns * j / order) * np.linalg.matrix_power(g, j) for j in range(order))
        out = out @ (one / order)
    return out


def check_fine_sector_characters(talvo):
    """A declared period far beyond a map's order gives characters within
    rounding of 1: the sector's dimension is still the rank of its projector,
    or the periods are refused when no exact angle fits them."""
    flip = lambda state, sites: (state ^ ((1 << sites) - 1), 1)  # noqa: E731
    shift = lambda state, sites: (((state << 1) | (state >> (sites - 1))) & ((1 << sites) - 1), 1)  # noqa: E731
    same = lambda state, _sites: (state, 1)  # noqa: E731
    odd = (1 << 64) - 1  # a multiple of 3
    cases = [
        [(flip, 2, 4, 1)], [(flip, 2, 2 ** 40, 1)], [(flip, 2, 2 ** 40, 0)], [(flip, 2, 2 ** 40, 2 ** 30)],
        [(flip, 2, 2 ** 40, 2 ** 31 - 1)], [(flip, 2, 2 ** 63, -(2 ** 31))], [(flip, 2, 2, 1)],
        [(shift, 3, 3, 1)], [(shift, 3, odd, 1)], [(shift, 3, odd, 0)], [(shift, 3, 3 * 2 ** 40, -1)],
        [(shift, 3, odd, 2 ** 31 - 1)],
        [(flip, 2, 2 ** 40, 1), (shift, 3, odd, 1)], [(flip, 2, 2, 1), (shift, 3, odd, 0)],
        [(flip, 2, 2 ** 62, 0), (shift, 3, 3, 2)], [(same, 1, 2 ** 50, 1)], [(same, 1, 2 ** 50, 0)],
    ]
    for maps in cases:
        request = {"sites": 3, "states_per_site": 2, "allowed_ops": "x",
                   "symmetries": [{"period": period, "sector": sector} for _, _, period, sector in maps]}
        handle = talvo.register_user_basis(request, letters, symmetries=[m[0] for m in maps])
        described = talvo.command({"operation": "describe_basis", "basis": {"kind": "user", "handle": handle}})
        want = np.linalg.matrix_rank(sector_projector(maps, 3), tol=1e-9)
        assert described["dimension"] == want, (request, described, want)
    # Two characters whose orders share no factor and whose common
    # denominator no exact angle holds: refused, naming what to give.
    request = {"sites": 3, "states_per_site": 2, "allowed_ops": "x",
               "symmetries": [{"period": odd, "sector": 1}, {"period": odd - 2, "sector": 1}]}
    try:
        handle = talvo.register_user_basis(request, letters, symmetries=[same, same])
        talvo.command({"operation": "describe_basis", "basis": {"kind": "user", "handle": handle}})
        raise AssertionError("periods that cannot be resolved were accepted")
    except TalvoRefusal as refused:
        assert str(refused).startswith("unsupported backend: the symmetry sectors' characters cannot be "
                                       "resolved"), refused
        assert "give each map's period as its order" in str(refused), refused


if __name__ == "__main__":
    talvo = Talvo(sys.argv[1])
    check_constrained_views(talvo)
    check_entanglement(talvo)
    check_refusals(talvo)
    check_fine_sector_characters(talvo)
    print("ok")

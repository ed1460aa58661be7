"""Entanglement and diagonal-ensemble entropies at every order, and the
diagonal-ensemble observable at every scale, from the host against numpy."""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_expressions import cvec, error, matrix_leaf, ok  # noqa: E402
from talvo_host import Talvo  # noqa: E402

ORDERS = [0.1, 0.5, 2.0, 1e4]
LN2 = math.log(2.0)


def reference_entropy(p, order, count=None):
    """The entropy of the weights above count 2^-52 times the largest (count
    the number of weights unless given), with the moment taken relative to
    the largest weight."""
    p = np.asarray(p, dtype=float)
    p = p[p > (count or p.size) * 2.0 ** -52 * p.max()]
    q = p / p.sum()
    if order is None or order == 1.0:
        return float(-np.sum(q * np.log(q)))
    top = q.max()
    return float((order * math.log(top) + math.log(np.sum((q / top) ** order))) / (1.0 - order))


def random_qubit(rng):
    v = rng.normal(size=2) + 1j * rng.normal(size=2)
    return v / np.linalg.norm(v)


def product(*factors):
    """The state of sites 0, 1, ... with site 0 the least significant digit."""
    state = np.array([1.0 + 0j])
    for f in factors:
        state = np.kron(f, state)
    return state


def reduced_spectrum(psi, sites, retained):
    """Eigenvalues of the reduced density matrix of the retained sites."""
    t = psi.reshape([2] * sites)  # axis k is site sites - 1 - k
    axes = [sites - 1 - s for s in retained]
    rest = [a for a in range(sites) if a not in axes]
    m = np.transpose(t, axes + rest).reshape(2 ** len(retained), -1)
    return np.clip(np.linalg.eigvalsh(m @ m.conj().T), 0.0, None)


def check_subsystem_orders(talvo):
    rng = np.random.default_rng(11)
    sites = 4
    full = ok(talvo, {"operation": "create_model", "basis": {"kind": "spin", "sites": sites}, "terms": []})["handle"]
    bell = np.zeros(4, dtype=complex)
    bell[0] = bell[3] = 2 ** -0.5  # (|00> + |11>)/sqrt 2 on sites 1 and 3
    bell_state = np.zeros(16, dtype=complex)
    a, b = random_qubit(rng), random_qubit(rng)
    for f in range(16):
        pair = ((f >> 1) & 1) | (((f >> 3) & 1) << 1)
        bell_state[f] = bell[pair] * a[f & 1] * b[(f >> 2) & 1]
    random_state = rng.normal(size=16) + 1j * rng.normal(size=16)
    cases = [
        ("product", product(*(random_qubit(rng) for _ in range(sites))), lambda order: 0.0),
        ("bell", bell_state, lambda order: LN2),
        ("random", random_state, None),
    ]
    retained = [2, 1]
    for name, psi, exact in cases:
        scaled = 3.0 * psi  # samples need not be normalised
        rho = np.outer(scaled, scaled.conj())
        spectrum = reduced_spectrum(psi / np.linalg.norm(psi), sites, retained)
        for order in [None] + ORDERS:
            request = {"operation": "analyze_subsystem_model", "handle": full, "parent_handle": full,
                       "local_dimensions": [2] * sites, "retained_sites": retained,
                       "samples": [{"kind": "pure", "values": cvec(scaled)},
                                   {"kind": "density", "values": cvec(rho.reshape(-1))}]}
            if order is not None:
                request["renyi_order"] = order
            pure, density = ok(talvo, request)["samples"]
            want = exact(order) if exact else reference_entropy(spectrum, order, count=4)
            for got in (pure["entropy_a"], pure["entropy_b"], density["entropy_a"], density["entropy_b"]):
                assert got is not None and abs(got - want) < 1e-12, (name, order, got, want)
            assert abs(pure["entropy_a"] - density["entropy_a"]) < 1e-13, (name, order)
        # Orders 1 and 0 are refused here (absent means von Neumann, which
        # the refusal of order 1 says).
        refused = "invalid options: Renyi order must be positive, finite, and different from one"
        advice = "; order 1 is the von Neumann entropy: leave `renyi_order` out for it"
        for order, text in ((1.0, refused + advice), (0.0, refused)):
            assert error(talvo, dict(request, renyi_order=order)) == text, (order, text)

    # One floor for both sides, that of the larger: a Schmidt weight of 5e-15
    # lies above 2 x 2^-52 (the one-site side) but is rounding on the 64-state
    # side, and all four entropies leave it out alike.
    sites = 7
    chain = ok(talvo, {"operation": "create_model", "basis": {"kind": "spin", "sites": sites}, "terms": []})["handle"]
    w = 5e-15
    psi = np.zeros(2 ** sites, dtype=complex)
    psi[0], psi[-1] = math.sqrt(1.0 - w), math.sqrt(w)
    for order in [None] + ORDERS:
        request = {"operation": "analyze_subsystem_model", "handle": chain, "parent_handle": chain,
                   "local_dimensions": [2] * sites, "retained_sites": [3],
                   "samples": [{"kind": "pure", "values": cvec(psi)},
                               {"kind": "density", "values": cvec(np.outer(psi, psi).reshape(-1))}]}
        if order is not None:
            request["renyi_order"] = order
        for entry in ok(talvo, request)["samples"]:
            assert entry["entropy_a"] == entry["entropy_b"] and abs(entry["entropy_a"]) < 1e-12, (order, entry)


def check_ensemble_orders(talvo):
    rng = np.random.default_rng(12)
    n = 6
    h = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    energies, vectors = np.linalg.eigh(h + h.conj().T)
    random_state = rng.normal(size=n) + 1j * rng.normal(size=n)
    cases = [
        ("eigenstate", vectors[:, 2], lambda order: 0.0),
        ("pair", (vectors[:, 1] - 1j * vectors[:, 4]) / math.sqrt(2.0), lambda order: LN2),
        ("random", random_state, None),
    ]
    base = {"operation": "analyze_diagonal_ensemble", "eigenvalues": energies.tolist(),
            "eigenvectors": [cvec(vectors[:, k]) for k in range(n)]}
    for name, psi, exact in cases:
        weights = np.abs(vectors.conj().T @ psi) ** 2
        rho = 5.0 * np.outer(psi, psi.conj())
        for order in [1.0] + ORDERS:
            answers = [ok(talvo, dict(base, alpha=order, input=given))["diagonal_entropies"][0] for given in (
                {"kind": "pure", "values": cvec(psi)},
                {"kind": "density", "values": cvec(rho.reshape(-1))},
                {"kind": "probabilities", "columns": [weights.tolist()]})]
            want = exact(order) if exact else reference_entropy(weights, order)
            for got in answers:
                assert abs(got - want) < 1e-12, (name, order, answers, want)
        # Order 0 counts the weights: 1, 2 and n.
        counted = ok(talvo, dict(base, alpha=0.0, input={"kind": "density", "values": cvec(rho.reshape(-1))}))
        assert abs(counted["diagonal_entropies"][0] - math.log({"eigenstate": 1, "pair": 2, "random": n}[name])) < 1e-14
    # A distribution whose moment at order 1000 underflows without scaling.
    p = [0.1, 0.2, 0.3, 0.4]
    got = ok(talvo, {"operation": "analyze_diagonal_ensemble", "eigenvalues": [0, 1, 2, 3],
                     "eigenvectors": [cvec(np.eye(4)[k]) for k in range(4)], "alpha": 1000.0,
                     "input": {"kind": "probabilities", "columns": [p]}})["diagonal_entropies"][0]
    assert abs(got - reference_entropy(p, 1000.0)) < 1e-14 and abs(got - 0.917208) < 1e-6


def check_observable_scales(talvo):
    rng = np.random.default_rng(13)
    n = 4
    h = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    energies, vectors = np.linalg.eigh(h + h.conj().T)
    o = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    o = o + o.conj().T
    psi = rng.normal(size=n) + 1j * rng.normal(size=n)
    base = {"operation": "analyze_diagonal_ensemble", "eigenvalues": energies.tolist(),
            "eigenvectors": [cvec(vectors[:, k]) for k in range(n)], "input": {"kind": "pure", "values": cvec(psi)}}
    # References: x = V^H O V, weights p.
    p = np.abs(vectors.conj().T @ psi) ** 2
    p /= p.sum()
    x = vectors.conj().T @ o @ vectors
    value = float(np.real(np.diag(x)) @ p)
    off = np.abs(x) ** 2 * np.outer(p, p)
    temporal = math.sqrt(off.sum() - np.trace(off))
    quantum = math.sqrt(float(np.real(np.diag(x @ x)) @ p) - value ** 2 - temporal ** 2)
    skew = np.zeros((n, n), dtype=complex)
    skew[0, 1] = 1e-6 * np.abs(o).max()  # a relative asymmetry of 1e-6
    for scale in (1e-8, 1.0, 1e8):
        got = ok(talvo, dict(base, observable=matrix_leaf(scale * o)))
        for key, want in (("observables", value), ("temporal_fluctuations", temporal),
                          ("quantum_fluctuations", quantum)):
            assert abs(got[key][0] - scale * want) <= 1e-12 * scale * np.abs(o).max(), (scale, key)
        assert error(talvo, dict(base, observable=matrix_leaf(scale * (o + skew)))) == (
            "invalid options: diagonal-ensemble observable must be Hermitian"), scale

    # Far from unit size: the observable's elements would overflow their
    # squares, and at a largest entry of 1.7e308 the products O v themselves.
    # Answers that fit are written; one beyond the largest double is refused
    # with its name and size, never written as null.
    names = {"observables": "observable value", "temporal_fluctuations": "temporal fluctuation",
             "quantum_fluctuations": "quantum fluctuation"}
    for scale in (1e300, 1.7e308 / np.abs(o).max()):
        wants = {"observables": value, "temporal_fluctuations": temporal, "quantum_fluctuations": quantum}
        beyond = [key for key, want in wants.items() if abs(want) * scale >= 1.7976931348623157e308]
        answer = talvo.command(dict(base, observable=matrix_leaf(scale * o)))
        if beyond:
            assert answer["status"] == "error", (scale, answer)
            assert answer["error"].startswith(
                f"invalid options: the diagonal ensemble's {names[beyond[0]]} overflows: it is about "), answer
            assert answer["error"].endswith(
                ", beyond the largest double (about 1.8e308); scale the observable down"), answer
            continue
        huge = answer["result"]
        for key, want in wants.items():
            assert abs(huge[key][0] / scale - want) < 1e-12 * np.abs(o).max(), (scale, key)


def check_ensemble_scales(talvo):
    rng = np.random.default_rng(14)
    n = 5
    h = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    h = h + h.conj().T
    energies, vectors = np.linalg.eigh(h)
    base = {"operation": "analyze_diagonal_ensemble", "eigenvalues": energies.tolist(),
            "eigenvectors": [cvec(vectors[:, k]) for k in range(n)], "alpha": 0.5}
    psi = rng.normal(size=n) + 1j * rng.normal(size=n)
    p = np.abs(vectors.conj().T @ psi) ** 2
    # Any nonzero multiple of a state, density or column gives the same answer.
    for scale in (1e-150, 1.0, 1e150):
        for given in ({"kind": "pure", "values": cvec(scale * psi)},
                      {"kind": "density", "values": cvec((scale * np.outer(psi, psi.conj())).reshape(-1))},
                      {"kind": "probabilities", "columns": [(scale * p).tolist()]}):
            got = ok(talvo, dict(base, input=given))
            assert np.allclose(got["probabilities"][0], p / p.sum(), rtol=0, atol=1e-14), (scale, given["kind"])
            assert abs(got["diagonal_entropies"][0] - reference_entropy(p, 0.5)) < 1e-12, (scale, given["kind"])
    # The Hamiltonian observed in its own eigenstates: no fluctuation of
    # either kind, as a state and as a density.
    for k in range(n):
        v = vectors[:, k]
        for given in ({"kind": "pure", "values": cvec(v)},
                      {"kind": "density", "values": cvec(np.outer(v, v.conj()).reshape(-1))}):
            got = ok(talvo, dict(base, input=given, observable=matrix_leaf(h)))
            assert abs(got["observables"][0] - energies[k]) < 1e-12 * np.abs(energies).max(), (k, given["kind"])
            assert got["temporal_fluctuations"][0] < 1e-14 and got["quantum_fluctuations"][0] < 1e-14, (k, got)


if __name__ == "__main__":
    talvo = Talvo(sys.argv[1])
    check_subsystem_orders(talvo)
    check_ensemble_orders(talvo)
    check_observable_scales(talvo)
    check_ensemble_scales(talvo)

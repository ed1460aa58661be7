"""The recipes of docs/recipes.md, run as written: every Python block
marked `<!-- recipe: name -->` is executed with the `command` helper of the
reference, and its answers are checked here against an independent
computation (free fermions, dense NumPy matrices, counting, an explicit
translation of the state)."""

import cmath
import itertools
import math
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402

RECIPES_MD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "recipes.md")


def recipes():
    text = open(RECIPES_MD, encoding="utf-8").read()
    found = re.findall(r"<!-- recipe: (\w+) -->\n```python\n(.*?)```", text, re.S)
    assert len(found) == text.count("<!-- recipe:"), "a recipe marker without a python block after it"
    return dict(found)


def check_ising_ring(ns):
    L, J, h, spectrum = ns["L"], ns["J"], ns["h"], ns["spectrum"]
    # Free fermions: the ground state lies in the sector of even fermion
    # parity, with antiperiodic wave numbers.
    exact = -sum(math.sqrt(J * J + h * h - 2 * J * h * math.cos((2 * n + 1) * math.pi / L)) for n in range(L))
    assert abs(ns["ground"] - exact) < 1e-12, (ns["ground"], exact)
    assert abs(min(spectrum[0, 1]) - exact) < 1e-12, spectrum[0, 1]
    # The sectors together: the dense spectrum of the Pauli-matrix ring.
    sx = np.array([[0, 1], [1, 0]])
    sz = np.diag([-1.0, 1.0])  # state bit 1 is up

    def site(op, i):
        return np.kron(np.kron(np.eye(2 ** (L - 1 - i)), op), np.eye(2 ** i))
    dense = sum(-J * site(sz, i) @ site(sz, (i + 1) % L) - h * site(sx, i) for i in range(L))
    union = sorted(itertools.chain.from_iterable(spectrum.values()))
    assert np.allclose(union, np.linalg.eigvalsh(dense), atol=1e-11), "sector spectra differ from the dense ring"


def check_ising_flip(ns):
    L, J, h = ns["L"], ns["J"], ns["h"]
    sx = np.array([[0, 1], [1, 0]])
    sz = np.diag([-1.0, 1.0])  # state bit 1 is up

    def site(op, i):
        return np.kron(np.kron(np.eye(2 ** (L - 1 - i)), op), np.eye(2 ** i))
    dense = sum(-J * site(sz, i) @ site(sz, (i + 1) % L) - h * site(sx, i) for i in range(L))
    # The flip complements every bit; its sectors are H on the
    # (anti)symmetric combinations of a state and its complement.
    full = 2 ** L - 1
    for sector, sign in ((ns["even"], 1), (ns["odd"], -1)):
        kept = np.zeros((2 ** L, 2 ** (L - 1)))
        for column, s in enumerate(s for s in range(2 ** L) if s < full - s):
            kept[s, column], kept[full - s, column] = 1 / math.sqrt(2), sign / math.sqrt(2)
        assert np.allclose(sector, np.linalg.eigvalsh(kept.T @ dense @ kept), atol=1e-11), sign
    exact = -sum(math.sqrt(J * J + h * h - 2 * J * h * math.cos((2 * n + 1) * math.pi / L)) for n in range(L))
    assert abs(min(ns["even"]) - exact) < 1e-12 and min(ns["odd"]) > exact + 1e-6, (ns["even"][0], ns["odd"][0])
    # With the translation: each flip sector split by momentum.
    for p, sector in ((0, ns["even"]), (1, ns["odd"])):
        split = sorted(e for k in range(L) for e in ns["sectors"][k, p])
        assert np.allclose(split, sector, atol=1e-11), p


def check_onsite_interaction(ns):
    L, d, U, diagonal, matrix = ns["L"], ns["d"], ns["U"], ns["diagonal"], ns["matrix"]
    assert all(e["row"] == e["column"] for e in matrix["entries"]), matrix
    for state in ns["states"]:
        occupations = [(state // d ** i) % d for i in range(L)]
        expected = U / 2 * sum(n * (n - 1) for n in occupations)
        assert abs(diagonal.get(state, 0.0) - expected) < 1e-12, (state, occupations, diagonal.get(state))
    assert abs(diagonal[3] - 6.0) < 1e-12


def check_site_magnetisation(ns):
    L = ns["L"]
    basis = ns["command"]({"operation": "describe_basis", "basis": ns["basis"]})
    psi = np.array([complex(*z) for z in ns["state"]])
    weights = np.abs(psi) ** 2
    # <S^z_i> straight from the bits of the basis states.
    expected = [sum(w * (((int(s) >> i) & 1) - 0.5) for w, s in zip(weights, basis["states"])) for i in range(L)]
    assert np.allclose(ns["magnetisation"], expected, atol=1e-12), (ns["magnetisation"], expected)
    assert abs(sum(ns["magnetisation"]) - 1.0) < 1e-12
    # Open chain: reflection-symmetric profile, not uniform.
    assert np.allclose(ns["magnetisation"], ns["magnetisation"][::-1], atol=1e-10)
    assert max(ns["magnetisation"]) - min(ns["magnetisation"]) > 1e-3


def check_spin_sector(ns):
    L, spin_twice, up = ns["L"], ns["spin_twice"], ns["up"]
    assert up == 5
    d = spin_twice + 1
    expected = sorted(sum(k * d ** i for i, k in enumerate(ks))
                      for ks in itertools.product(range(d), repeat=L) if sum(ks) == up)
    states = [int(s) for s in ns["sector"]["states"]]
    assert ns["sector"]["dimension"] == 12 and states == expected, states
    # Every state of the sector has total Sz = sz_twice / 2.
    total_z = {"product": {"local": ["z"]}, "couplings": [{"coefficient": [1, 0], "sites": [i]} for i in range(L)]}
    z = ns["command"]({"operation": "materialize", "basis": ns["basis"], "terms": [total_z], "format": "dense"})
    assert len(z["entries"]) == len(states)
    assert all(e["row"] == e["column"] and abs(e["value"][0] - ns["sz_twice"] / 2) < 1e-12 for e in z["entries"])


def check_momentum_sign(ns):
    L, k, command = ns["L"], ns["k"], ns["command"]
    assert abs(ns["ratio"] - cmath.exp(-2j * math.pi * k / L)) < 1e-12, ns["ratio"]

    def translate(s):  # the content of site i moves to site i + 1
        return ((s << 1) | (s >> (L - 1))) & ((1 << L) - 1)

    # T psi = exp(+2 pi i k / L) psi on every state of every sector, for the
    # built-in momentum and for a translation given as a general symmetry.
    for up, sectors in [(2, range(L)), (3, range(L))]:
        full = command({"operation": "create_model", "basis": {"kind": "spin", "sites": L, "up": up}, "terms": []})
        order = [int(s) for s in command({"operation": "describe_model", "handle": full["handle"]})["states"]]
        where = {s: i for i, s in enumerate(order)}
        for q in sectors:
            for extra in [{"momentum": q},
                          {"symmetries": [{"destinations": [(i + 1) % L for i in range(L)], "sector": q}]}]:
                sector = command({"operation": "create_model",
                                  "basis": {"kind": "spin", "sites": L, "up": up, **extra}, "terms": []})
                n = sector["dimension"]
                unit = [[[1.0 if a == b else 0.0, 0.0] for a in range(n)] for b in range(n)]
                lifted = command({"operation": "apply_projector_model", "handle": sector["handle"],
                                  "parent_handle": full["handle"], "vectors": unit})["vectors"]
                for vector in lifted:
                    psi = np.array([complex(*z) for z in vector])
                    moved = np.zeros_like(psi)
                    for s, i in where.items():
                        moved[where[translate(s)]] = psi[i]
                    assert np.allclose(moved, cmath.exp(2j * math.pi * q / L) * psi, atol=1e-12), (up, q, extra)


def check_fermion_ring(ns):
    L, t = ns["L"], ns["t"]
    levels = sorted(-2 * t * math.cos(2 * math.pi * m / L) for m in range(L))
    for n, energy in ns["ground"].items():
        assert abs(energy - sum(levels[:n])) < 1e-12, (n, energy, sum(levels[:n]))
    assert abs(ns["ground"][6] - (-4 - 2 * math.sqrt(3))) < 1e-12


def check_square_cluster(ns):
    Lx, Ly, J, N = ns["Lx"], ns["Ly"], ns["J"], ns["N"]
    dim = 2 ** N
    # J S.S on every bond, from the bits (state bit i is site i, 1 up).
    h = np.zeros((dim, dim))
    for s in range(dim):
        for a, b in ns["bonds"]:
            same = ((s >> a) & 1) == ((s >> b) & 1)
            h[s, s] += J / 4 if same else -J / 4
            if not same:
                h[s ^ (1 << a) ^ (1 << b), s] += J / 2

    def mover(destinations):  # the content of site i moves to destinations[i], as an index map
        return np.array([sum(((s >> i) & 1) << destinations[i] for i in range(N)) for s in range(dim)])
    tx, ty, d = mover(ns["tx"]), mover(ns["ty"]), mover(ns["diagonal"])
    for g in (tx, ty, d):
        assert np.array_equal(h[np.ix_(g, g)], h)

    def sector_matrix(sector):
        # The sector's states, orbit by orbit: the projector (1/|G|) sum_g
        # conj(chi(g)) g applied to one state of each orbit, chi(Tx) = w^kx,
        # chi(Ty) = w^ky, chi(D) = +-1 (the states with g psi = chi(g) psi).
        group = []
        for a in range(Lx):
            for b in range(Ly):
                moved = np.arange(dim)
                for _ in range(a):
                    moved = tx[moved]
                for _ in range(b):
                    moved = ty[moved]
                chi = cmath.exp(2j * math.pi * (sector[0] * a / Lx + sector[1] * b / Ly))
                group.append((moved, chi))
                if len(sector) == 3:
                    group.append((d[moved], chi * (-1) ** sector[2]))
        columns, seen = [], set()
        for s in range(dim):
            if s in seen:
                continue
            v = np.zeros(dim, complex)
            for moved, chi in group:
                v[moved[s]] += chi.conjugate()
                seen.add(int(moved[s]))
            if np.linalg.norm(v) > 1e-9:
                columns.append(v / np.linalg.norm(v))
        kept = np.array(columns).T
        return kept.conj().T @ (h @ kept)
    # Each sector's levels are those of H on its states: the same number,
    # and the same traces of H and H^2.
    for key, levels in ns["spectrum"].items():
        sector_h = sector_matrix(key)
        levels = np.array(levels)
        assert len(levels) == len(sector_h), key
        assert abs(levels.sum() - np.trace(sector_h).real) < 1e-10, key
        assert abs((levels ** 2).sum() - np.vdot(sector_h, sector_h).real) < 1e-9, key
    assert len(ns["union"]) == dim
    # The dense spectrum, block by block of the conserved magnetisation.
    blocks = [[s for s in range(dim) if bin(s).count("1") == up] for up in range(N + 1)]
    full = sorted(e for block in blocks for e in np.linalg.eigvalsh(h[np.ix_(block, block)]))
    assert np.allclose(ns["union"], full, atol=1e-10), "sector spectra differ from the dense cluster"
    # The rotation (x, y) -> (-y, x) in the sector (0, 0) it maps to itself:
    # its four sectors split the two of the reflection.
    rotation = [ns["site"](-y, x) for y in range(Ly) for x in range(Lx)]
    translations = [{"destinations": ns["tx"], "sector": 0}, {"destinations": ns["ty"], "sector": 0}]
    rotated = sorted(e for r in range(4) for e in ns["levels"](translations + [{"destinations": rotation, "sector": r}]))
    assert np.allclose(rotated, sorted(ns["spectrum"][0, 0, 0] + ns["spectrum"][0, 0, 1]), atol=1e-10)


CHECKS = {
    "ising_ring": check_ising_ring,
    "ising_flip": check_ising_flip,
    "onsite_interaction": check_onsite_interaction,
    "site_magnetisation": check_site_magnetisation,
    "spin_sector": check_spin_sector,
    "momentum_sign": check_momentum_sign,
    "fermion_ring": check_fermion_ring,
    "square_cluster": check_square_cluster,
}


def main(path):
    talvo = Talvo(path)

    def command(request):
        answer = talvo.command(request)
        if answer["status"] != "ok":
            raise RuntimeError(answer["error"])
        return answer["result"]

    found = recipes()
    assert set(found) == set(CHECKS), (sorted(found), sorted(CHECKS))
    for name, code in found.items():
        namespace = {"command": command}
        exec(compile(code, f"docs/recipes.md:{name}", "exec"), namespace)
        CHECKS[name](namespace)


if __name__ == "__main__":
    main(sys.argv[1])

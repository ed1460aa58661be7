"""Every command that answers a basis's size or levels agrees with `eigh`.

A table of small bases of every kind and option the basis requests take
(particle sectors and their unions, local occupation rules, excitation
totals, tensors, photons, built-in momentum and parity, lattice maps with
local relabellings and fermionic signs, matrix-valued sectors, reverse
order, chains beyond 128 bits, bases of host callbacks in each view), each
with a Hamiltonian its sectors and symmetries keep. On each, with no
memory limit: describe_basis, create_model, create_operator_model (the
terms as a component), materialize, eigh_model, eigsh, eigsh_model and the
one-shot solve answer the dimension and the lowest levels that eigh
answers; the levels of materialize's matrix are NumPy's; where the
dimension has a closed form it is that. A size the commands cannot count
before they build is no empty sector. Run with the library path as the
argument."""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from user_basis_host import NEXT_32, SYMMETRY_32, Host, next_same_weight, ok as registered  # noqa: E402

TOLERANCE = 1e-8


def term(local, couplings, split=None):
    product = {"local": local}
    if split is not None:
        product["split"] = split
    return {"product": product,
            "couplings": [{"coefficient": [c, 0.0], "sites": list(s)} for c, s in couplings]}


def ring(sites, closed=True):
    return [(i, (i + 1) % sites) for i in range(sites if closed else sites - 1)]


def heisenberg(sites, closed=True, scale=1.0):
    bonds = ring(sites, closed)
    return [term(["raising", "lowering"], [(0.5 * scale, b) for b in bonds]),
            term(["lowering", "raising"], [(0.5 * scale, b) for b in bonds]),
            term(["z", "z"], [(scale, b) for b in bonds])]


def hopping(bonds, t=1.0, density=0.7):
    """Hopping both ways on the bonds and a density-density coupling."""
    return [term(["raising", "lowering"], [(-t, b) for b in bonds] + [(-t, b[::-1]) for b in bonds]),
            term(["number", "number"], [(density, b) for b in bonds])]


def hubbard(sites, u=2.0, closed=True):
    """Up orbitals 0 .. L - 1, down orbitals L .. 2L - 1."""
    up = ring(sites, closed)
    down = [(a + sites, b + sites) for a, b in up]
    return hopping(up + down, density=0.0)[:1] + [
        term(["number", "number"], [(u, (i, i + sites)) for i in range(sites)])]


def translation(sites, sector, copies=1):
    return {"destinations": [c * sites + (i + 1) % sites for c in range(copies) for i in range(sites)],
            "sector": sector}


def hexagon_e1(row=0):
    """The two-dimensional irrep of the hexagon's rotations and reflections."""
    c, s = math.cos(math.pi / 3), math.sin(math.pi / 3)
    pair = lambda m: [[[v, 0.0] for v in r] for r in m]  # noqa: E731
    return {"dimension": 2, "selected_row": row, "generators": [
        {"destinations": [(i + 1) % 6 for i in range(6)], "matrix": pair([[c, -s], [s, c]])},
        {"destinations": [(6 - i) % 6 for i in range(6)], "matrix": pair([[1, 0], [0, -1]])}]}


def dicke(matter_sites, g=0.4, omega=1.0):
    """Spins coupled to the photon keeping spin quanta plus photons."""
    sites = list(range(matter_sites))
    return [term(["z", "number"], [(0.5, (i, 0)) for i in sites], split=1),
            term(["number"], [(omega, (0,))], split=0),
            term(["raising", "lowering"], [(g, (i, 0)) for i in sites], split=1),
            term(["lowering", "raising"], [(g, (i, 0)) for i in sites], split=1),
            term(["z", "z"], [(0.3, (i, (i + 1) % matter_sites)) for i in sites], split=2)]


def tj_count(sites, up, down):
    """States of a chain without double occupancy."""
    return math.comb(sites, up) * math.comb(sites - up, down)


# The callbacks of the user bases: the weight-preserving walk and the
# translation of six sites, kept alive while the library may call them.
WALK = NEXT_32(next_same_weight)
TRANSLATE_6 = SYMMETRY_32(lambda s, n, p, a: ((s << 1) | (s >> 5)) & 0x3F)


def user_bases(host):
    """Handles of six-site spin one-half rings of three ups, registered by
    their callbacks: plain, translated (k = 0 and k = 2) and in reverse."""
    ring = {"sites": 6, "states_per_site": 2, "allowed_ops": "z+-", "state_segments": [{"start": 7, "count": 20}]}
    out = {"plain": registered(host.register(ring, next_state=WALK))["handle"]}
    for name, sector, reverse in [("k0", 0, False), ("k2", 2, False), ("k0 reverse", 0, True)]:
        request = dict(ring, symmetries=[{"period": 6, "sector": sector}], reverse=reverse)
        out[name] = registered(host.register(request, next_state=WALK, symmetries=[TRANSLATE_6]))["handle"]
    return out


def cases(users):
    """(name, basis, terms, closed-form dimension or None)."""
    spin4, hex6 = {"kind": "spin", "sites": 4}, {"kind": "spin", "sites": 6}
    spinful3 = {"kind": "spinful_fermion", "sites": 3}
    tj = [0, 1, 2]
    out = [
        ("spin chain", spin4, heisenberg(4), 16),
        ("spin sector", {**hex6, "up": 3}, heisenberg(6), 20),
        ("spin sector union", {**hex6, "up_sectors": [2, 4]}, heisenberg(6), 30),
        ("spin one", {"kind": "spin", "sites": 4, "spin_twice": 2, "up": 4}, heisenberg(4), 19),
        ("spin momentum", {**hex6, "up": 3, "momentum": 1}, heisenberg(6), None),
        ("spin momentum parity", {**hex6, "momentum": 0, "parity": -1}, heisenberg(6), None),
        ("spin lattice maps", {**hex6, "symmetries": [
            translation(6, 2), {"destinations": list(range(6)), "local_permutations": [[1, 0]] * 6,
                                "sector": 1}]}, heisenberg(6), None),
        ("spin reverse", {**hex6, "up": 2, "symmetries": [translation(6, 0)], "reverse": True},
         heisenberg(6), None),
        ("spin matrix sector", {**hex6, "up": 3, "matrix_symmetry": hexagon_e1()}, heisenberg(6), None),
        ("spin matrix sector reverse", {**hex6, "up": 3, "matrix_symmetry": hexagon_e1(1), "reverse": True},
         heisenberg(6), None),
        ("wide chain", {"kind": "spin", "sites": 130, "up": 1}, heisenberg(130, closed=False), 130),
        ("wide chain momentum", {"kind": "spin", "sites": 130, "up": 2, "symmetries": [translation(130, 0)]},
         heisenberg(130), 65),
        ("bosons", {"kind": "boson", "sites": 3, "states_per_site": 3}, hopping(ring(3)), 27),
        ("boson sector", {"kind": "boson", "sites": 4, "states_per_site": 3, "particles": 4},
         hopping(ring(4)), 19),
        ("boson sector union", {"kind": "boson", "sites": 4, "states_per_site": 3, "particle_sectors": [1, 3]},
         hopping(ring(4)), 4 + 16),
        ("boson lattice maps", {"kind": "boson", "sites": 4, "states_per_site": 3, "particles": 3,
                                "symmetries": [translation(4, 1)]}, hopping(ring(4)), None),
        ("spinless", {"kind": "spinless_fermion", "sites": 5}, hopping(ring(5, closed=False)), 32),
        ("spinless sector", {"kind": "spinless_fermion", "sites": 6, "particles": 3}, hopping(ring(6)), 20),
        ("spinless sector union", {"kind": "spinless_fermion", "sites": 6, "particle_sectors": [2, 3]},
         hopping(ring(6)), 35),
        ("spinless momentum", {"kind": "spinless_fermion", "sites": 6, "particles": 3, "momentum": 2},
         hopping(ring(6)), None),
        ("spinless lattice maps", {"kind": "spinless_fermion", "sites": 6, "particles": 2,
                                   "symmetries": [translation(6, 1)]}, hopping(ring(6)), None),
        ("spinless particle-hole", {"kind": "spinless_fermion", "sites": 6, "symmetries": [
            {"destinations": list(range(6)), "local_permutations": [[1, 0]] * 6, "sector": 1}]},
         [term(["z", "z"], [(1.0, b) for b in ring(6)])], 32),
        ("spinful", spinful3, hubbard(3, closed=False), 64),
        ("spinful sector", {**spinful3, "particles_up": 2, "particles_down": 1}, hubbard(3), 9),
        ("spinful sector union", {**spinful3, "particle_sectors": [[1, 2], [2, 1]]}, hubbard(3), 18),
        ("spinful lattice maps", {**spinful3, "particles_up": 1, "particles_down": 1,
                                  "symmetries": [translation(3, 1, copies=2)]}, hubbard(3), 3),
        ("spinful every occupation", {"kind": "spinful_fermion", "sites": 2, "particles_up": 1,
                                      "particles_down": 1, "allowed_local_occupancies": [0, 1, 2, 3]},
         [term(["number"], [(1.0, (0,))])], 4),
        ("t-J chain", {"kind": "spinful_fermion", "sites": 4, "particles_up": 2, "particles_down": 1,
                       "allowed_local_occupancies": tj}, hubbard(4, u=0.0), tj_count(4, 2, 1)),
        ("t-J union", {"kind": "spinful_fermion", "sites": 4, "particle_sectors": [[1, 1], [2, 1]],
                       "allowed_local_occupancies": tj}, hubbard(4, u=0.0), tj_count(4, 1, 1) + tj_count(4, 2, 1)),
        ("t-J every sector", {"kind": "spinful_fermion", "sites": 3, "allowed_local_occupancies": tj},
         hubbard(3, u=0.0), 27),
        ("t-J lattice maps", {"kind": "spinful_fermion", "sites": 4, "particles_up": 1, "particles_down": 1,
                              "allowed_local_occupancies": tj, "symmetries": [translation(4, 1, copies=2)]},
         hubbard(4, u=0.0), 3),
        ("doubly occupied only", {"kind": "spinful_fermion", "sites": 4, "particles_up": 2, "particles_down": 2,
                                  "allowed_local_occupancies": [0, 3]}, hubbard(4, u=1.5), 6),
        ("empty occupation rule", {"kind": "spinful_fermion", "sites": 2, "particles_up": 1,
                                   "particles_down": 1, "allowed_local_occupancies": [0, 1]},
         [term(["number"], [(1.0, (0,))])], 0),
        ("photon", {"kind": "photon", "matter": {"kind": "spin", "sites": 2}, "photon_cutoff": 2},
         dicke(2), 12),
        ("photon total", {"kind": "photon", "matter": {"kind": "spin", "sites": 2}, "photon_cutoff": 2,
                          "total_excitations": 1}, dicke(2), 3),
        ("photon total beyond cutoff", {"kind": "photon", "matter": {"kind": "spin", "sites": 4},
                                        "photon_cutoff": 1, "total_excitations": 3}, dicke(4), 4 + 6),
        ("photon total of a sector", {"kind": "photon", "matter": {"kind": "spin", "sites": 4, "up_sectors": [1, 2]},
                                      "photon_cutoff": 3, "total_excitations": 3}, dicke(4, g=0.0), 4 + 6),
        ("photon total of a momentum sector", {"kind": "photon", "matter": {
            "kind": "spin", "sites": 4, "symmetries": [translation(4, 0)]}, "photon_cutoff": 4,
            "total_excitations": 2}, [term(["z", "number"], [(1.0, (i, 0)) for i in range(4)], split=1),
                                      term(["number"], [(1.0, (0,))], split=0)], None),
        ("photon total of a reversed sector", {"kind": "photon", "matter": {
            "kind": "spin", "sites": 4, "up": 2, "symmetries": [translation(4, 0)], "reverse": True},
            "photon_cutoff": 4, "total_excitations": 3}, dicke(4, g=0.0), None),
        ("photon total of a spin-inversion sector", {"kind": "photon", "matter": {
            "kind": "spin", "sites": 4, "symmetries": [
                {"destinations": [0, 1, 2, 3], "local_permutations": [[1, 0]] * 4, "sector": 0}]},
            "photon_cutoff": 2, "total_excitations": 2}, [
            term(["z", "z"], [(0.3, (i, (i + 1) % 4)) for i in range(4)], split=2),
            term(["number"], [(1.0, (0,))], split=0)], None),
        ("photon past every total", {"kind": "photon", "matter": {"kind": "spin", "sites": 2},
                                     "photon_cutoff": 1, "total_excitations": 4}, dicke(2), 0),
        ("tensor", {"kind": "tensor", "factors": [spin4, {"kind": "boson", "sites": 2, "states_per_site": 2}]},
         [term(["z", "z", "|", "number"], [(1.0, (0, 1, 0))])], 64),
    ]
    # Tensors holding a factor of no advance count, and a photon over a
    # t-J chain.
    tj_factor = {"kind": "spinful_fermion", "sites": 2, "particles_up": 1, "allowed_local_occupancies": tj}
    out += [
        ("tensor of a t-J chain", {"kind": "tensor", "factors": [{"kind": "spin", "sites": 2}, tj_factor]},
         [term(["z", "|", "number"], [(1.0, (0, 1))])], 4 * (2 + 2 * 1)),
        ("photon over a t-J chain", {"kind": "photon", "matter": tj_factor, "photon_cutoff": 2,
                                     "total_excitations": 2},
         [term(["number", "number"], [(1.0, (0, 0))], split=1)], None),
    ]
    # Bases defined by host callbacks, in each view.
    user = lambda name, view="primary": {"kind": "user", "handle": users[name], "view": view}  # noqa: E731
    out += [
        ("user basis", user("plain"), heisenberg(6), 20),
        ("user basis momentum", user("k0"), heisenberg(6), None),
        ("user basis momentum two", user("k2"), heisenberg(6), None),
        ("user basis reverse", user("k0 reverse"), heisenberg(6), None),
        ("user basis constrained view", user("k2", "constrained"), heisenberg(6), 20),
        ("user basis full view", user("plain", "full"), heisenberg(6), 64),
    ]
    return out


def fix_tensor_splits(terms):
    """A tensor term's parts are cut by "|" placeholders above; they become
    the product's `splits`."""
    out = []
    for t in terms:
        local = t["product"]["local"]
        if "|" not in local:
            out.append(t)
            continue
        letters, splits = [], []
        for letter in local:
            if letter == "|":
                splits.append(len(letters))
            else:
                letters.append(letter)
        out.append({"product": {"local": letters, "splits": splits}, "couplings": t["couplings"]})
    return out


def ok(answer, what):
    assert answer["status"] == "ok", (what, answer)
    return answer["result"]


def dense(operator):
    rows, cols = operator["shape"]
    m = np.zeros((rows, cols), dtype=complex)
    for e in operator["entries"]:
        m[e["row"], e["column"]] += complex(*e["value"])
    return m


def close(a, b):
    return len(a) == len(b) and all(abs(x - y) <= TOLERANCE * max(1.0, abs(y)) for x, y in zip(a, b))


def partial_refusal(n):
    """The partial solves' refusal on a basis of fewer than two states."""
    if n == 0:
        return ("invalid options: eigenpairs must be positive and smaller than the operator dimension; the "
                "operator dimension is 0: the basis sector is empty, no state lies in it")
    return ("invalid options: eigenpairs must be positive and smaller than the operator dimension; the "
            "operator dimension is 1: a partial solve needs two states or more;")


def check_case(talvo, name, basis, terms, closed_form):
    terms = fix_tensor_splits(terms)
    command = talvo.command
    reference = ok(command({"operation": "eigh", "basis": basis, "terms": terms}), (name, "eigh"))
    n, levels = reference["dimension"], reference["eigenvalues"]
    assert len(levels) == n, (name, reference)
    if closed_form is not None:
        assert n == closed_form, (name, n, closed_form)
    if closed_form != 0:
        assert n > 0, (name, "a sector of no closed form was expected to hold states")

    described = ok(command({"operation": "describe_basis", "basis": basis}), (name, "describe_basis"))
    assert described["dimension"] == n and len(described["states"]) == n, (name, described["dimension"])

    operator = ok(command({"operation": "materialize", "basis": basis, "terms": terms}), (name, "materialize"))
    assert operator["shape"] == [n, n], (name, operator["shape"])
    if n > 0:
        matrix = dense(operator)
        assert np.allclose(matrix, matrix.conj().T, atol=1e-12), name
        assert close(levels, list(np.linalg.eigvalsh(matrix))), (name, "materialize")

    model = ok(command({"operation": "create_model", "basis": basis, "terms": terms}), (name, "create_model"))
    assert model["dimension"] == n, (name, model)
    handle = model["handle"]
    try:
        whole = ok(command({"operation": "eigh_model", "handle": handle}), (name, "eigh_model"))
        assert close(whole["eigenvalues"], levels), (name, "eigh_model")

        k = min(3, n - 1)
        solver = {"eigenpairs": max(k, 1), "target": {"kind": "smallest_algebraic"}}
        partial = {
            "eigsh": command({"operation": "eigsh", "basis": basis, "terms": terms, "solver": solver}),
            "eigsh_model": command({"operation": "eigsh_model", "handle": handle, "solver": solver}),
        }
        one_shot = talvo.run({"basis": basis, "terms": terms, "solver": solver})
        # The one-shot solve builds packed bases without matrix-valued
        # sectors; where it builds, it answers as the others.
        packed = basis.get("sites", 0) <= 128 and "matrix_symmetry" not in basis
        if packed:
            partial["talvo_run_json"] = one_shot
        else:
            assert one_shot["status"] == "error", (name, one_shot)
            if "matrix_symmetry" in basis:
                # Its advice names the route that answers: the eigsh
                # command of the same request, among the partial solves.
                assert one_shot["error"].startswith(
                    "invalid options: matrix-valued symmetry sectors materialize as projected operator models"
                ) and 'talvo_command_json with "operation": "eigsh"' in one_shot["error"], (name, one_shot)
                ok(partial["eigsh"], (name, "eigsh"))
        # A model of the terms as a named component, where the one-shot
        # solve builds too.
        if packed:
            component = ok(command({"operation": "create_operator_model", "basis": basis, "components": [
                {"name": "h", "terms": terms, "default": [1.0, 0.0]}]}), (name, "create_operator_model"))
            assert component["dimension"] == n, (name, component)
            try:
                whole = ok(command({"operation": "eigh_model", "handle": component["handle"]}), (name, "components"))
                assert close(whole["eigenvalues"], levels), (name, "create_operator_model")
                if n >= 2:
                    partial["eigsh_model of components"] = command(
                        {"operation": "eigsh_model", "handle": component["handle"], "solver": solver})
            finally:
                ok(command({"operation": "release_model", "handle": component["handle"]}), (name, "release"))
        # Asked for every pair, each partial solve names the same dimension,
        # judged before or after its build.
        if n >= 2:
            every = {"eigenpairs": n, "target": {"kind": "smallest_algebraic"}}
            answers = [command({"operation": "eigsh", "basis": basis, "terms": terms, "solver": every}),
                       command({"operation": "eigsh_model", "handle": handle, "solver": every})]
            if packed:
                answers.append(talvo.run({"basis": basis, "terms": terms, "solver": every}))
            text = ("invalid options: eigenpairs must be positive and smaller than the operator dimension; "
                    "eigenpairs is %d and the operator dimension %d: ask for 1 to %d" % (n, n, n - 1))
            for answer in answers:
                assert answer["status"] == "error" and answer["error"].startswith(text), (name, answer)
        for what, answer in partial.items():
            if n < 2:
                assert answer["status"] == "error" and answer["error"].startswith(partial_refusal(n)), (
                    name, what, answer)
                continue
            result = ok(answer, (name, what))
            assert result["dimension"] == n, (name, what, result)
            assert close(sorted(result["eigenvalues"]), levels[:k]), (name, what, result, levels[:k])
    finally:
        ok(command({"operation": "release_model", "handle": handle}), (name, "release_model"))


def main(path):
    host = Host(path)
    for name, basis, terms, closed_form in cases(user_bases(host)):
        check_case(host.talvo, name, basis, terms, closed_form)


if __name__ == "__main__":
    main(sys.argv[1])

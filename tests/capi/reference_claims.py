"""What docs/ states in prose and in its operator table, checked against the
engine: every cell of the local-operator table, the refused Pauli
conventions, the iterations of a dense solve, the absolute zero threshold,
what an operator archive holds, the quantum fluctuation, the range of the
quasienergies, the Taylor tolerance per substep, the normalised
imaginary-time answer of the driven export and the sign of the fermionic
particle-hole map. Each check first finds the documented text, so that the
text and the engine cannot drift apart."""

import cmath
import json
import math
import os
import re
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import DRIVE, Talvo, under_address_limit  # noqa: E402

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")


def doc(name):
    with open(os.path.join(DOCS, name), encoding="utf-8") as f:
        return f.read()


def documented(name, text):
    """The text as the page holds it, line breaks read as spaces."""
    assert text in " ".join(doc(name).split()), f"{name} no longer says: {text}"


def ok(answer):
    assert answer["status"] == "ok", answer
    return answer["result"]


def dense(result):
    out = np.zeros(result["shape"], dtype=complex)
    for e in result["entries"]:
        out[e["row"], e["column"]] += complex(*e["value"])
    return out


def batch(vectors):
    return [[[complex(z).real, complex(z).imag] for z in v] for v in vectors]


def unbatch(vectors):
    return [np.array([complex(*z) for z in v]) for v in vectors]


# Local matrices of the table's cells, from the ladder operator `up` of one
# site (spin S⁺, boson b†, fermion c† with its sign), the number or Sz
# diagonal and the site's dimension.
def spin_site(spin_twice, extra):
    s = spin_twice / 2
    m = np.arange(spin_twice + 1) - s  # local state k is m = k - S
    up = np.diag([math.sqrt(s * (s + 1) - x * (x + 1)) for x in m[:-1]], -1)
    sz = np.diag(m)
    sx, sy = (up + up.T) / 2, (up - up.T) / 2j
    cells = {"1": np.eye(len(m)), "Sz": sz, "2 Sz": 2 * sz, "S⁺": up, "2 S⁺": 2 * up, "S⁻": up.T,
             "2 S⁻": 2 * up.T, "Sx": sx, "2 Sx": 2 * sx, "Sy": sy, "2 Sy": 2 * sy}
    return {"kind": "spin", "sites": 1, "spin_twice": spin_twice, **extra}, 0, cells


def boson_site(d):
    up = np.diag(np.sqrt(np.arange(1, d)), -1)
    n = np.diag(np.arange(d, dtype=float))
    cells = {"1": np.eye(d), "n": n, "n − (d − 1)/2": n - (d - 1) / 2 * np.eye(d), "b† (√(n+1))": up, "b": up.T}
    return {"kind": "boson", "sites": 1, "states_per_site": d}, 0, cells


def fermion_site(orbital):
    # Two orbitals, states 0 … 3 (bit i = orbital i): c† on `orbital` carries
    # the sign of the occupied orbitals below it.
    up = np.zeros((4, 4))
    for s in range(4):
        if not (s >> orbital) & 1:
            up[s | (1 << orbital), s] = (-1) ** bin(s & ((1 << orbital) - 1)).count("1")
    n = up @ up.T
    cells = {"1": np.eye(4), "n": n, "n − 1/2": n - np.eye(4) / 2, "c†": up, "c": up.T, "c† + c": up + up.T,
             "i (c† − c)": 1j * (up - up.T)}
    return {"kind": "spinless_fermion", "sites": 2}, orbital, cells


COLUMNS = {
    "spins, `angular_momentum`": [spin_site(t, {}) for t in (1, 2, 3)]
    + [spin_site(1, {"normalization": "angular_momentum"})],
    "spins, `pauli`": [spin_site(1, {"normalization": "pauli"})],
    "spins, `pauli_cartesian`": [spin_site(1, {"normalization": "pauli_cartesian"}), spin_site(1, {"pauli": True})],
    "bosons (d states)": [boson_site(d) for d in (2, 3, 4)],
    "fermions": [fermion_site(0), fermion_site(1)],
}


def check_operator_table(talvo):
    text = doc("requests.md")
    header = "| name | spins, `angular_momentum` |"
    lines = text[text.index(header):].splitlines()
    names = [c.strip() for c in lines[0].strip("|").split("|")][1:]
    assert names == list(COLUMNS), names
    rows = [[c.strip() for c in line.strip("|").split("|")] for line in lines[2:] if line.startswith("|")]
    rows = rows[:next((i for i, r in enumerate(rows) if not r[0].startswith("`")), len(rows))]
    assert [r[0] for r in rows] == ["`identity`", "`z`", "`raising`", "`lowering`", "`x`", "`y`", "`number`"], rows
    for row in rows:
        local = row[0].strip("`")
        for column, cell in zip(names, row[1:]):
            for basis, site, cells in COLUMNS[column]:
                answer = talvo.command({
                    "operation": "materialize", "basis": basis, "format": "dense", "checks": {"hermiticity": False},
                    "terms": [{"product": {"local": [local]},
                               "couplings": [{"coefficient": [1, 0], "sites": [site]}]}]})
                if cell == "refused":
                    assert answer["status"] == "error" and answer["error"].startswith(
                        "invalid or unregistered operator: "), (local, basis, answer)
                    continue
                assert cell in cells, f"the test does not know the cell {cell!r} ({local}, {column})"
                got = dense(ok(answer))
                assert np.allclose(got, cells[cell], atol=1e-14), (local, basis, got, cells[cell])


def check_pauli_refusal(talvo):
    message = "invalid options: the Pauli convention is defined only for spin one-half"
    documented("requests.md", message)
    for spin_twice in (2, 3):
        for extra in ({"pauli": True}, {"normalization": "pauli"}, {"normalization": "pauli_cartesian"}):
            for request in [{"operation": "describe_basis",
                             "basis": {"kind": "spin", "sites": 2, "spin_twice": spin_twice, **extra}},
                            {"operation": "create_model", "terms": [],
                             "basis": {"kind": "spin", "sites": 2, "spin_twice": spin_twice, **extra}}]:
                assert talvo.command(request) == {"status": "error", "error": message}, (spin_twice, extra)
    # Spin one keeps its angular-momentum operators.
    ok(talvo.command({"operation": "describe_basis",
                      "basis": {"kind": "spin", "sites": 2, "spin_twice": 2, "normalization": "angular_momentum"}}))


def check_dense_iterations(talvo):
    row = next(line for line in doc("results.md").splitlines() if line.startswith("| `iterations` |"))
    count = int(re.search(r"(\d+) for a dense diagonalisation", row).group(1))
    terms = [{"product": {"local": ["z", "z"]}, "couplings": [{"coefficient": [1, 0], "sites": [0, 1]}]},
             {"product": {"local": ["x"]}, "couplings": [{"coefficient": [0.3, 0], "sites": [1]}]}]
    basis = {"kind": "spin", "sites": 3}
    model = ok(talvo.command({"operation": "create_model", "basis": basis, "terms": terms}))["handle"]
    solver = {"eigenpairs": 2, "target": {"kind": "smallest_algebraic"}}
    for request in [{"operation": "eigh", "basis": basis, "terms": terms},
                    {"operation": "eigh_model", "handle": model},
                    {"operation": "eigh_operator_expression", "expression": {"kind": "model", "handle": model}},
                    {"operation": "eigsh", "basis": basis, "terms": terms, "solver": solver},
                    {"operation": "eigsh_model", "handle": model, "solver": solver}]:
        assert ok(talvo.command(request))["iterations"] == count, request["operation"]
    assert ok(talvo.run({"basis": basis, "terms": terms, "solver": solver}))["iterations"] == count


def check_zero_threshold(talvo):
    documented("interface.md", "Matrix entries of modulus at most 2⁻⁵² (about 2.2·10⁻¹⁶) count as zero,")
    documented("interface.md", "so a coefficient of 2⁻⁵⁰ builds nothing.")

    def zz(coefficient):
        return dense(ok(talvo.command({
            "operation": "materialize", "basis": {"kind": "spin", "sites": 2}, "format": "dense",
            "terms": [{"product": {"local": ["z", "z"]},
                       "couplings": [{"coefficient": [coefficient, 0], "sites": [0, 1]}]}]})))

    def entry(value):
        one_by_one = {"shape": [1, 1], "entries": [{"row": 0, "column": 0, "value": [value, 0]}]}
        return dense(ok(talvo.command({"operation": "evaluate_operator_expression",
                                       "expression": {"kind": "matrix", "operator": one_by_one}})))

    assert not zz(1e-20).any() and not zz(2.0 ** -50).any()
    assert np.allclose(zz(2.0 ** -49), np.diag([1, -1, -1, 1]) * 2.0 ** -51, rtol=0, atol=0)
    assert not entry(2.0 ** -52).any() and entry(2.0 ** -51)[0, 0] == 2.0 ** -51

    # Matrix elements on a symmetry-reduced basis and bra-ket transitions.
    def field(coefficient):
        return [{"product": {"local": ["x"]},
                 "couplings": [{"coefficient": [coefficient, 0], "sites": [i]} for i in range(4)]}]
    for coefficient, nonzero in [(1e-20, False), (1e-15, True)]:
        reduced = ok(talvo.command({"operation": "materialize", "basis": {"kind": "spin", "sites": 4, "momentum": 1},
                                    "terms": field(coefficient)}))
        full = ok(talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 4}, "terms": []}))
        transitions = ok(talvo.command({"operation": "bra_ket_terms_model", "handle": full["handle"],
                                        "terms": field(coefficient), "kets": ["0"]}))
        assert bool(reduced["entries"]) == nonzero and bool(transitions["entries"]) == nonzero, coefficient
    # Small vectors: refused as start vectors, skipped between sectors.
    documented("interface.md", "`eigsh initial vector must have nonzero finite norm`")
    spin = ok(talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 1}, "terms": [
        {"product": {"local": ["x"]}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]}))["handle"]
    # A Lanczos decomposition takes a start of any finite nonzero norm.
    tiny = ok(talvo.command({"operation": "lanczos_operator", "expression": {"kind": "model", "handle": spin},
                             "initial": [[1e-20, 0], [0, 0]], "krylov_dimension": 2}))
    assert tiny["initial_norm"] == 1e-20 and tiny["eigenvalues"] == [-0.5, 0.5], tiny
    empty = ok(talvo.command({"operation": "create_model", "terms": [],
                              "basis": {"kind": "spinless_fermion", "sites": 2, "particles": 0}}))["handle"]
    one = ok(talvo.command({"operation": "create_model", "terms": [],
                            "basis": {"kind": "spinless_fermion", "sites": 2, "particles": 1}}))["handle"]
    for amplitude, expected in [(1e-20, 0.0), (1e-15, 1e-15)]:
        lifted = ok(talvo.command({"operation": "apply_terms_between_models", "source_handle": empty,
                                   "target_handle": one, "vectors": [[[amplitude, 0]]], "terms": [
                                       {"product": {"local": ["raising"]},
                                        "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]}))
        assert unbatch(lifted["vectors"])[0][0] == expected, lifted
    # The partial solves scale a start vector to order one: any finite
    # nonzero norm answers as the unit vector does; the zero vector is refused.
    for amplitude, refused in [(2.0 ** -60, False), (1e-300, False), (1e150, False), (0.0, True)]:
        answer = talvo.command({
            "operation": "eigsh", "basis": {"kind": "spin", "sites": 9},
            "terms": [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]}],
            "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "krylov_dimension": 20,
                       "initial_vector": [[amplitude, 0]] * 512}})
        if refused:
            assert answer == {"status": "error",
                              "error": "invalid options: eigsh initial vector must have nonzero finite norm"}
        else:
            assert abs(ok(answer)["eigenvalues"][0] + 0.5) < 1e-12, (amplitude, answer)


def check_archive(talvo):
    start = "invalid options: the named-component archive cannot omit a nonzero fixed operator"
    documented("commands.md", start.replace("invalid options: ", ""))
    message = start + ('; to save it, make the fixed part a component: build the model again with "terms": [] '
                       '(create_model) or no `static_operator` (create_operator_model) and one more component with '
                       'the fixed part and the default coefficient 1, e.g. {"name": "H0", "terms": [...], '
                       '"default": [1, 0]}')
    basis = {"kind": "spin", "sites": 3, "up": 1}
    terms = [{"product": {"local": ["raising", "lowering"]},
              "couplings": [{"coefficient": [0.5, 0], "sites": [i, (i + 1) % 3]} for i in range(3)]},
             {"product": {"local": ["lowering", "raising"]},
              "couplings": [{"coefficient": [0.5, 0], "sites": [i, (i + 1) % 3]} for i in range(3)]},
             {"product": {"local": ["z"]}, "couplings": [{"coefficient": [0.25, 0], "sites": [0]}]}]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "h.zip")
        fixed = ok(talvo.command({"operation": "create_model", "basis": basis, "terms": terms}))["handle"]
        assert talvo.command({"operation": "save_operator_archive", "handle": fixed, "path": path}) == {
            "status": "error", "error": message}
        fixed_operator = ok(talvo.command({"operation": "create_operator_model", "static_operator": {
            "shape": [1, 1], "entries": [{"row": 0, "column": 0, "value": [1, 0]}]}}))["handle"]
        assert talvo.command({"operation": "save_operator_archive", "handle": fixed_operator, "path": path}) == {
            "status": "error", "error": message}
        # The documented way: no fixed terms, the operator as a component
        # with a default; the state order travels in the metadata.
        documented("commands.md", '`"components": [{"name": "H", "terms": [...], "default": [1, 0]}]`')
        model = ok(talvo.command({"operation": "create_model", "basis": basis, "terms": [],
                                  "components": [{"name": "H", "terms": terms, "default": [1, 0]}]}))["handle"]
        states = ok(talvo.command({"operation": "describe_model", "handle": model}))["states"]
        assert states == ["1", "2", "4"]
        ok(talvo.command({"operation": "save_operator_archive", "handle": model, "path": path,
                          "metadata": {"states": " ".join(states)}}))
        loaded = ok(talvo.command({"operation": "load_operator_archive", "path": path}))
        assert loaded["metadata"] == {"states": "1 2 4"}, loaded
        assert ok(talvo.command({"operation": "describe_model", "handle": loaded["handle"]}))["states"] == [
            "0", "1", "2"]
        original = dense(ok(talvo.command({"operation": "materialize", "basis": basis, "terms": terms})))
        assert np.allclose(dense(ok(talvo.command({"operation": "materialize_model", "handle": loaded["handle"]}))),
                           original, atol=1e-15)


def check_quantum_fluctuation(talvo):
    documented("commands.md", "may come out slightly negative")
    rng = np.random.default_rng(7)
    a = rng.normal(size=(6, 6)) + 1j * rng.normal(size=(6, 6))
    h = a + a.conj().T
    model = ok(talvo.command({"operation": "create_operator_model", "static_operator": {
        "shape": [6, 6], "entries": [{"row": r, "column": c, "value": [h[r, c].real, h[r, c].imag]}
                                     for r in range(6) for c in range(6)]}}))["handle"]
    psi = rng.normal(size=6) + 1j * rng.normal(size=6)
    psi /= np.linalg.norm(psi)
    _, vectors = np.linalg.eigh(h)
    samples = [psi] + [vectors[:, k] for k in range(6)]
    values = ok(talvo.command({"operation": "measure_model", "handle": model, "measurement": "quantum_fluctuation",
                               "samples": [{"kind": "pure", "values": batch([s])[0]} for s in samples]}))["values"]
    mean = np.vdot(psi, h @ psi).real
    assert abs(values[0][0] - (np.vdot(h @ psi, h @ psi).real - mean ** 2)) < 1e-10
    # Eigenstates: zero up to rounding, of either sign.
    assert all(abs(v[0]) < 1e-11 for v in values[1:]), values


def check_quasienergy_range(talvo):
    documented("commands.md", "so the quasienergies lie in **[−π/T, π/T]**, both ends included: λ = −1 with "
               "imaginary part 0 gives −π/T")

    def quasienergies(diagonal, period):
        unitary = {"shape": [len(diagonal)] * 2, "entries": [{"row": i, "column": i, "value": [z.real, z.imag]}
                                                            for i, z in enumerate(diagonal)]}
        return ok(talvo.command({"operation": "analyze_floquet_unitary", "unitary": unitary,
                                 "period": period}))["quasienergies"]

    assert quasienergies([-1 + 0j], 2.0) == [-math.pi / 2]
    assert quasienergies([complex(-1, -1e-17)], 2.0) == [math.pi / 2]
    phases = np.linspace(-math.pi, math.pi, 9)
    got = quasienergies([cmath.exp(1j * p) for p in phases[1:-1]], 0.5)
    assert np.allclose(got, sorted(-phases[1:-1] / 0.5), atol=1e-12), got
    # A step whose unitary is exactly diag(-1, -1) up to rounding lands on both ends.
    steps = [{"expression": {"kind": "matrix", "operator": {"shape": [2, 2], "entries": [
        {"row": 0, "column": 0, "value": [math.pi, 0]}, {"row": 1, "column": 1, "value": [-math.pi, 0]}]}},
        "duration": 1.0}]
    got = ok(talvo.command({"operation": "analyze_floquet", "steps": steps}))["quasienergies"]
    assert all(-math.pi <= q <= math.pi for q in got) and abs(abs(got[0]) - math.pi) < 1e-12, got


def check_taylor_tolerance(talvo):
    documented("commands.md", "`tolerance` bounds **each substep's** truncation")
    documented("commands.md", "it is about 10⁻⁸ at c = −i and about 3·10⁻⁶ at c = −1000i")
    n = 40
    a = np.diag(np.cos(np.arange(n))) + np.diag(np.full(n - 1, 0.7), 1) + np.diag(np.full(n - 1, 0.7), -1)
    a /= np.linalg.norm(a, 2)
    energies, vectors = np.linalg.eigh(a)
    psi = np.cos(np.arange(n) * 0.37) + 1j * np.sin(np.arange(n) * 1.3)
    psi /= np.linalg.norm(psi)
    expression = {"kind": "matrix", "operator": {"shape": [n, n], "entries": [
        {"row": r, "column": c, "value": [a[r, c], 0]} for r in range(n) for c in range(n) if a[r, c] != 0]}}
    model = ok(talvo.command({"operation": "create_operator_expression_model", "expression": expression}))["handle"]
    for t, low, high in [(1.0, 0.0, 1e-7), (1000.0, 1e-6, 1e-5)]:
        exact = vectors @ (np.exp(-1j * t * energies) * (vectors.conj().T @ psi))
        direct = ok(talvo.command({"operation": "expm_operator_expression", "expression": expression,
                                   "coefficient": [0, -t], "vectors": batch([psi]), "tolerance": 1e-6}))
        plan = ok(talvo.command({"operation": "create_expm_action", "handle": model, "coefficient": [0, -t],
                                 "tolerance": 1e-6}))["handle"]
        prepared = ok(talvo.command({"operation": "apply_expm_action", "expm_handle": plan, "vectors": batch([psi])}))
        for answer in (direct, prepared):
            error = np.linalg.norm(unbatch(answer["vectors"])[0] - exact)
            assert low <= error <= high, (t, error)


def check_imaginary_time(talvo):
    documented("requests.md", "**rescaled to the norm of its initial vector**")
    h = np.diag([1.0, -0.5])
    model = ok(talvo.command({"operation": "create_operator_model", "components": [
        {"name": "g", "operator": {"shape": [2, 2], "entries": [{"row": i, "column": i, "value": [h[i, i], 0]}
                                                                for i in range(2)]}}]}))["handle"]

    def constant(user_data, out, count, t):
        out[0], out[1] = 1.0, 0.0
        return 0
    drive = DRIVE(constant)
    psi = np.array([1.2, 1.6])  # norm 2
    request = {"handle": model, "component_names": ["g"], "vectors": batch([psi]), "initial_time": 0.3,
               "evolution": {"times": [0.3, 1.0, 3.0], "imaginary_time": True, "tolerance": 1e-10}}
    result = ok(talvo.raw("talvo_evolve_model_with_drive_json", json.dumps(request).encode(), drive, None)[1])
    for tau, states in zip(result["times"], result["states"]):
        decayed = np.exp(-(tau - 0.3) * np.diag(h)) * psi
        expected = decayed * (2.0 / np.linalg.norm(decayed))
        assert np.allclose(unbatch(states)[0], expected, atol=1e-8), (tau, states, expected)


def check_particle_hole_sign(talvo):
    """The fermionic particle-hole map is the plain flip of the occupation
    bits, c+_i -> (-1)^i c_i, on spinless and spinful chains (orbital
    numbers), and the hop ring passes it only for an even length."""
    documented("requests.md", "plain flip of the occupation bits")
    documented("requests.md", "**c†ᵢ → (−1)ⁱ cᵢ** (and cᵢ → (−1)ⁱ c†ᵢ), i the orbital number")
    for kind, sites, n in (("spinless_fermion", 3, 3), ("spinful_fermion", 2, 4)):
        full = ok(talvo.command({"operation": "create_model", "basis": {"kind": kind, "sites": sites}, "terms": []}))
        states = [int(s) for s in ok(talvo.command({"operation": "describe_model", "handle": full["handle"]}))["states"]]
        flip = np.zeros((2 ** n, 2 ** n))
        for a, s in enumerate(states):
            flip[states.index(s ^ (2 ** n - 1)), a] = 1.0
        p = np.zeros((2 ** n, 2 ** n), dtype=complex)
        for sector, sign in ((0, 1), (1, -1)):
            basis = {"kind": kind, "sites": sites, "symmetries": [
                {"destinations": list(range(n)), "local_permutations": [[1, 0]] * n, "sector": sector}]}
            model = ok(talvo.command({"operation": "create_model", "basis": basis, "terms": []}))["handle"]
            v = dense(ok(talvo.command({"operation": "projector_model", "handle": model,
                                        "parent_handle": full["handle"]})))
            p += sign * v @ v.conj().T
        assert np.allclose(p, flip, atol=1e-12), kind
        for i in range(n):
            raising = dense(ok(talvo.command({"operation": "materialize", "basis": {"kind": kind, "sites": sites},
                                              "format": "dense", "checks": {"hermiticity": False,
                                                                            "particle_conservation": False},
                                              "terms": [{"product": {"local": ["raising"]}, "couplings": [
                                                  {"coefficient": [1, 0], "sites": [i]}]}]})))
            assert np.allclose(p @ raising @ p.T, (-1) ** i * raising.conj().T, atol=1e-12), (kind, i)
    for sites, status in ((4, "ok"), (5, "error")):
        hop = [{"product": {"local": ["raising", "lowering"]},
                "couplings": [{"coefficient": [-1, 0], "sites": [i, (i + 1) % sites]} for i in range(sites)]
                + [{"coefficient": [-1, 0], "sites": [(i + 1) % sites, i]} for i in range(sites)]}]
        basis = {"kind": "spinless_fermion", "sites": sites, "symmetries": [
            {"destinations": list(range(sites)), "local_permutations": [[1, 0]] * sites, "sector": 0}]}
        assert talvo.command({"operation": "create_model", "basis": basis, "terms": hop})["status"] == status, sites


def check_particle_conservation_sum(talvo):
    """The particle check judges the sum of the terms, and a part that is the
    zero operator (two raisings of one spin one-half or orbital) keeps every
    sector. Accepted sums are checked against NumPy on the sector's states."""
    documented("requests.md", "judges the **sum of the terms**")
    documented("requests.md", "A part that is the zero operator changes nothing and is not asked about")
    pauli = {"x": np.array([[0, 1], [1, 0]]) / 2, "y": np.array([[0, -1j], [1j, 0]]) / 2,
             "z": np.diag([-0.5, 0.5]), "raising": np.array([[0, 0], [1, 0]])}  # local state 1 = up

    def spin_half(sites, terms):
        # Bit i of a state is site i: site 0 is the last factor of the Kronecker product.
        whole = np.zeros((2 ** sites, 2 ** sites), dtype=complex)
        for t in terms:
            for c in t["couplings"]:
                m = np.eye(2 ** sites, dtype=complex)
                for letter, site in zip(t["product"]["local"], c["sites"]):
                    factors = [pauli[letter] if k == site else np.eye(2) for k in reversed(range(sites))]
                    product = factors[0]
                    for f in factors[1:]:
                        product = np.kron(product, f)
                    m = m @ product
                whole += complex(*c["coefficient"]) * m
        return whole

    def xx(*sites, letters=("x", "x")):
        return {"product": {"local": list(letters)}, "couplings": [{"coefficient": [1, 0], "sites": list(sites)}]}

    up2 = {"kind": "spin", "sites": 4, "up": 2}
    # (basis, terms, reference on the basis's states or None for a refusal)
    cases = [
        (up2, [xx(1, 1)], lambda n: np.eye(n) / 4),
        (up2, [xx(1, 1, letters=("raising", "raising"))], lambda n: np.zeros((n, n))),
        (up2, [xx(2, 2, 2, letters=("x", "z", "x"))], "numpy"),  # -Sz/4: its ++ and -- parts vanish
        (up2, [xx(0, 1), xx(0, 1, letters=("y", "y"))], "numpy"),  # the +2 and -2 parts cancel
        (up2, [xx(0, 1)], None),
        ({"kind": "spin", "sites": 2, "up": 1}, [xx(1, 1)], lambda n: np.eye(n) / 4),
        ({"kind": "spin", "sites": 130, "up": 1}, [xx(1, 1)], lambda n: np.eye(n) / 4),  # wide states
        ({"kind": "spin", "sites": 3, "up": 1, "spin_twice": 2}, [xx(1, 1)], None),  # (S+)^2 is not zero
        ({"kind": "spinless_fermion", "sites": 4, "particles": 2}, [xx(1, 1)], lambda n: np.eye(n)),
        ({"kind": "spinful_fermion", "sites": 2, "particles_up": 1, "particles_down": 1}, [xx(2, 2)],
         lambda n: np.eye(n)),
        ({"kind": "boson", "sites": 3, "states_per_site": 2, "particles": 1}, [xx(0, 0, letters=("raising", "raising"))],
         lambda n: np.zeros((n, n))),
    ]
    for basis, terms, reference in cases:
        answer = talvo.command({"operation": "materialize", "basis": basis, "format": "dense", "terms": terms})
        if reference is None:
            assert answer["status"] == "error" and "does not preserve the selected particle sector" in \
                answer["error"], (basis, terms, answer)
            continue
        got = dense(ok(answer))
        if reference == "numpy":
            states = [int(x) for x in ok(talvo.command({"operation": "describe_basis", "basis": basis}))["states"]]
            expected = spin_half(basis["sites"], terms)[np.ix_(states, states)]
        else:
            expected = reference(got.shape[0])
        assert np.allclose(got, expected, atol=1e-12), (basis, terms)
    # Spin one: (S+)^2 takes m = -1 to m = +1, so Sx^2 on one site changes the up count by 2.
    s_plus = np.diag([math.sqrt(2), math.sqrt(2)], -1)
    sx = (s_plus + s_plus.T) / 2
    assert abs((sx @ sx)[2, 0]) > 0.1


def check_array_form_lengths(talvo):
    """A record's array form may stop early only before fields with a value
    default: an absent-default field is written as null."""
    documented("interface.md", "The record's fields fix the array's length")

    def product(form):
        return talvo.command({"operation": "materialize", "basis": {"kind": "spin", "sites": 2}, "format": "dense",
                              "terms": [{"product": form, "couplings": [[[1, 0], [0, 1]]]}]})

    reference = dense(ok(product({"local": ["z", "z"]})))
    assert np.allclose(dense(ok(product([["z", "z"], None]))), reference)
    assert np.allclose(dense(ok(product([["z", "z"], None, []]))), reference)
    for form, text in (([["z", "z"]], "invalid length 1, expected struct ProductRequest with 3 elements"),
                       ([["z", "z"], None, [], 5], "invalid length 4, expected 3 elements in sequence")):
        documented("interface.md", text)
        assert product(form) == {"status": "error", "error": "invalid options: invalid binding command: " + text}
    # A trailing absent-default field the docs name may be left out.
    solved = talvo.command({"operation": "eigsh", "basis": {"kind": "spin", "sites": 2},
                            "terms": [{"product": {"local": ["z"]}, "couplings": [[[1, 0], [0]]]}],
                            "solver": [1, {"kind": "smallest_algebraic"}, None, 1e-10, 100, 1, False]})
    assert solved["status"] == "ok", solved


def check_higher_spin_lengths(talvo):
    """requests.md: the commands hold ceil(log2(2S + 1)) bits a site, the
    one-shot solve (2S + 1)^L below 2^128 in mixed radix; one magnon of
    sum_i S^z_i on the longest chain of each route, refused one site on."""
    z = [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [1.0, 0.0], "sites": [0]}]}]
    for twice, commands, one_shot in ((2, 64, 80), (3, 63, 63), (4, 42, 55), (5, 42, 49), (6, 42, 45),
                                      (7, 42, 42)):
        def basis(sites):
            return {"kind": "spin", "sites": sites, "up": 1, "spin_twice": twice}
        assert talvo.command({"operation": "describe_basis", "basis": basis(commands)})["status"] == "ok"
        assert talvo.command({"operation": "describe_basis", "basis": basis(commands + 1)})["error"] in (
            "unsupported backend: wide runtime storage currently requires spin one-half",
            "unsupported backend: mixed-radix state encoding overflow")
        request = {"basis": basis(one_shot), "terms": z, "format": "csr",
                   "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}}
        answer = talvo.run(request)
        assert answer["status"] == "ok" and answer["result"]["dimension"] == one_shot, (twice, answer)
        assert abs(answer["result"]["eigenvalues"][0] + twice / 2) < 1e-12, (twice, answer)
        answer = talvo.run(dict(request, basis=basis(one_shot + 1)))
        assert answer == {"status": "error", "error": "unsupported backend: mixed-radix state encoding overflow"}, \
            (twice, answer)


def check_refusal_texts(talvo):
    """The refusal texts the pages quote, as the engine writes them: a
    state's length in `measure_model`, the Floquet unitarity test with its
    numbers shortest round-trip, the unresolved time of a driven evolution,
    and the unreduced sector of `bra_ket_terms_plan` that cannot be held."""
    documented("requests.md", "`dimension mismatch: expectation requires a square operator matching the state; the "
               "state has 3 values, the operator's shape is (4, 4): a state has 4 values`, and `raw quantum "
               "fluctuation requires …` in its place")
    model = ok(talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 2}, "terms": [
        {"product": {"local": ["z"]}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]}))["handle"]
    for measurement, head in [("expectation", "expectation requires a square operator matching the state"),
                              ("quantum_fluctuation", "raw quantum fluctuation requires a square operator "
                                                      "matching the state")]:
        answer = talvo.command({"operation": "measure_model", "handle": model, "measurement": measurement,
                                "samples": [{"kind": "pure", "values": [[1, 0]] * 3}]})
        assert answer == {"status": "error", "error": "dimension mismatch: " + head + "; the state has 3 values, "
                          "the operator's shape is (4, 4): a state has 4 values"}, answer

    documented("commands.md", "`invalid options: the Floquet propagator is not unitary: an eigenvalue of modulus "
               "1.5 lies 0.5 off the unit circle (more than 1e-08)`")
    documented("commands.md", "so diag(1.1, 1) answers `… modulus 1.1 lies 0.10000000000000009 off …`")
    for modulus, off in [(1.5, "0.5"), (1.1, "0.10000000000000009")]:
        unitary = {"shape": [2, 2], "entries": [{"row": 0, "column": 0, "value": [modulus, 0]},
                                                {"row": 1, "column": 1, "value": [1, 0]}]}
        answer = talvo.command({"operation": "analyze_floquet_unitary", "unitary": unitary, "period": 1.0})
        # |lambda| - 1 as the double nearest it reads back.
        assert float(off) == modulus - 1.0
        assert answer["error"] == (f"invalid options: the Floquet propagator is not unitary: an eigenvalue of "
                                   f"modulus {modulus} lies {off} off the unit circle (more than 1e-08)"), answer

    documented("requests.md", "`invalid options: time 1e+08 is resolved only to 1.4901161193847656e-08, a phase of "
               "… at the generator's scale …, above the tolerance 1e-10; count the times from a nearer origin`")
    driven = ok(talvo.command({"operation": "create_operator_model", "components": [
        {"name": "g", "operator": {"shape": [2, 2], "entries": [{"row": 0, "column": 0, "value": [1, 0]},
                                                                {"row": 1, "column": 1, "value": [-1, 0]}]}}]}))

    def constant(user_data, out, count, t):
        out[0], out[1] = 1.0, 0.0
        return 0
    drive = DRIVE(constant)
    request = {"handle": driven["handle"], "component_names": ["g"], "vectors": batch([[0.6, 0.8]]),
               "initial_time": 1e8, "evolution": {"times": [1e8, 1e8 + 1.0], "tolerance": 1e-10}}
    error = talvo.raw("talvo_evolve_model_with_drive_json", json.dumps(request).encode(), drive, None)[1]["error"]
    # The spacing of doubles at 1e8 is 2^-26.
    assert 2.0 ** -26 == 1.4901161193847656e-08 and math.ulp(1e8) == 2.0 ** -26
    assert error.startswith("invalid options: time 1e+08 is resolved only to 1.4901161193847656e-08, a phase of "), \
        error
    assert error.endswith("above the tolerance 1e-10; count the times from a nearer origin"), error

    documented("commands.md", "a sector too large to hold is refused (`unsupported backend: the request would hold "
               "B bytes at once (the basis of B bytes), more than the A bytes this process may still allocate; "
               "choose a smaller particle sector …`, e.g. 40 spins at `up` = 20)")
    translation = {"destinations": [(i + 1) % 40 for i in range(40)], "sector": 0}
    plan = ok(talvo.command({"operation": "create_basis_plan",
                             "basis": {"kind": "spin", "sites": 40, "up": 20, "symmetries": [translation]}}))
    error = talvo.command({"operation": "bra_ket_terms_plan", "plan_handle": plan["handle"], "kets": ["1048575"],
                           "terms": [{"product": {"local": ["z"]},
                                      "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]})["error"]
    held = re.match(r"unsupported backend: the request would hold (\d+) bytes at once \(the basis of (\d+) bytes\), "
                    r"more than the (\d+) bytes this process may still allocate; choose a smaller particle sector ",
                    error)
    # The unreduced sector: C(40, 20) states of 16 bytes each at least.
    assert held and held.group(1) == held.group(2) and int(held.group(1)) >= 16 * math.comb(40, 20), error


def check_variance_range(talvo):
    """Eigenvalues whose squares lie beyond the doubles give the variance
    that fits, and refuse the one that does not."""
    documented("commands.md", "at eigenvalues ±2·10¹⁵⁴, whose squares (4·10³⁰⁸) lie beyond the doubles, weights "
               "0.9 and 0.1 answer the variance 1.44e+308")
    documented("commands.md", "(the same eigenvalues with even weights, whose variance is 4·10³⁰⁸, say it is about "
               "4e308)")

    def ensemble(weights):
        return talvo.command({"operation": "analyze_diagonal_ensemble", "eigenvalues": [-2e154, 2e154],
                              "eigenvectors": [[[1, 0], [0, 0]], [[0, 0], [1, 0]]],
                              "input": {"kind": "probabilities", "columns": [weights]}})
    # 4 p q a^2 for levels -a, a of weights p, q, in exact fractions.
    from fractions import Fraction
    a = Fraction(2 * 10 ** 154)
    exact = 4 * Fraction(9, 10) * Fraction(1, 10) * a * a
    variance = ok(ensemble([0.9, 0.1]))["energy_variances"][0]
    assert abs(Fraction(variance) - exact) <= exact * Fraction(1, 10 ** 14), variance
    assert ensemble([0.5, 0.5])["error"] == (
        "invalid options: the diagonal ensemble's energy variance overflows: it is about 4e308 for eigenvalues of "
        "modulus up to 2e154, beyond the largest double (about 1.8e308); scale the operator down")


def check_projected_hopping(talvo):
    """Under `allowed_local_occupancies` [0, 1, 2] the plain hopping terms
    build P H P: the hopping of the whole sector restricted to the states
    without a doubly occupied site, from the bits with Jordan-Wigner signs."""
    documented("requests.md", "With `[0, 1, 2]` a hop c†ᵢσ cⱼσ onto a site that holds the other spin is dropped")
    documented("requests.md", "(on 3 sites with one up and one down particle: the hopping matrix of the 9 states "
               "restricted to the 6 without a doubly occupied site)")
    sites = 3
    bonds = [(i, (i + 1) % sites) for i in range(sites)]
    orbitals = [(a + o, b + o) for a, b in bonds for o in (0, sites)]
    hop = [{"product": {"local": ["raising", "lowering"]}, "couplings": [
        {"coefficient": [-1, 0], "sites": [a, b]} for a, b in orbitals] + [
        {"coefficient": [-1, 0], "sites": [b, a]} for a, b in orbitals]}]

    def hopped(state):
        # c+_a c_b on the bits, the sign the occupied orbitals below each
        # operator give.
        for a, b in orbitals + [(b, a) for a, b in orbitals]:
            if not state >> b & 1 or (state ^ 1 << b) >> a & 1:
                continue
            removed = state ^ 1 << b
            sign = (-1) ** (bin(state & ((1 << b) - 1)).count("1") + bin(removed & ((1 << a) - 1)).count("1"))
            yield removed | 1 << a, -sign

    basis = {"kind": "spinful_fermion", "sites": sites, "particles_up": 1, "particles_down": 1,
             "allowed_local_occupancies": [0, 1, 2]}
    states = [int(s) for s in ok(talvo.command({"operation": "describe_basis", "basis": basis}))["states"]]
    single = [s for s in range(1 << 2 * sites) if bin(s & 7).count("1") == 1 and bin(s >> 3).count("1") == 1
              and not s & s >> 3]
    assert sorted(states) == single and len(single) == 6, states
    where = {s: i for i, s in enumerate(states)}
    expected = np.zeros((6, 6))
    for s in states:
        for t, value in hopped(s):
            if t in where:
                expected[where[t], where[s]] += value
    built = dense(ok(talvo.command({"operation": "materialize", "basis": basis, "terms": hop, "format": "dense"})))
    assert np.allclose(built, expected, atol=1e-15) and np.count_nonzero(expected) == 12, (built, expected)


def check_dense_solve_plan(talvo):
    """The plan of a dense solve per n² bytes: a 3,432-state sector under a
    limit below it is refused naming its parts, whose sum beside the basis
    is n² times the documented figure."""
    documented("interface.md", "Their plan holds n² × 56 bytes for the eigenvalues of a real matrix and n² × 80 "
               "for a complex one")
    documented("interface.md", "with `eigenvectors`, their answer and its text take n² × 86 and n² × 140 bytes "
               "(3,432 states: 660 MB for a real matrix's eigenvalues, 1.01 GB with its eigenvectors)")
    sites, n = 14, math.comb(14, 7)
    ring = [[i, (i + 1) % sites] for i in range(sites)]

    def hop(coefficient):
        return {"product": {"local": ["raising", "lowering"]},
                "couplings": [{"coefficient": coefficient, "sites": b} for b in ring]
                + [{"coefficient": [coefficient[0], -coefficient[1]], "sites": b[::-1]} for b in ring]}
    zz = {"product": {"local": ["z", "z"]}, "couplings": [{"coefficient": [1, 0], "sites": b} for b in ring]}
    for terms, eigenvectors, per_entry in [([zz, hop([0.5, 0])], False, 56), ([zz, hop([0.5, 0])], True, 86),
                                           ([zz, hop([0, 0.5])], False, 80), ([zz, hop([0, 0.5])], True, 140)]:
        request = {"operation": "eigh", "basis": {"kind": "spin", "sites": sites, "up": 7}, "terms": terms,
                   "eigenvectors": eigenvectors}
        error = under_address_limit(lambda: talvo.command(request), 256 << 20)["error"]
        held = re.match(r"unsupported backend: the request would hold (\d+) bytes at once \((.*)\), more than", error)
        assert held, error
        parts = dict((what, int(b)) for what, b in re.findall(r"(?:, )?(.+?) of (\d+) bytes", held.group(2)))
        solve = int(held.group(1)) - parts.pop("the basis")
        assert solve == per_entry * n * n, (per_entry, parts, error)
    assert round(56 * n * n / 1e6) == 660 and round(86 * n * n / 1e7) == 101


def check_host_decode(talvo):
    """What the reference's `command` holds while it decodes an answer,
    beside the engine's text, traced by Python's own allocator: for an
    answer of real values (short imaginary parts) and of complex ones."""
    documented("interface.md", "four to seven times the text at its peak while it decodes")
    documented("interface.md", "and three to six times the text once the copies are gone")
    documented(os.path.join("..", "README.md"), "(four to seven times at the decode's peak)")
    import ctypes
    import tracemalloc
    model = ok(talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 16}, "terms": [
        {"product": {"local": ["z"]}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]}))["handle"]
    for wave in (np.cos, lambda x: np.exp(1j * x)):
        vectors = batch([wave(np.arange(1 << 16) + k) for k in range(8)])
        pointer = talvo.lib.talvo_command_json(json.dumps({"operation": "apply_model", "handle": model,
                                                           "vectors": vectors}).encode())
        size = len(ctypes.string_at(pointer))
        tracemalloc.start()
        try:
            answer = json.loads(ctypes.string_at(pointer).decode())
            kept, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
            talvo.lib.talvo_string_free(pointer)
        assert answer["status"] == "ok" and size > 10 << 20, size
        assert 4 * size <= peak <= 7 * size and 3 * size <= kept <= 6 * size, (peak / size, kept / size)


def main(path):
    talvo = Talvo(path)
    check_operator_table(talvo)
    check_pauli_refusal(talvo)
    check_dense_iterations(talvo)
    check_zero_threshold(talvo)
    check_archive(talvo)
    check_quantum_fluctuation(talvo)
    check_quasienergy_range(talvo)
    check_taylor_tolerance(talvo)
    check_imaginary_time(talvo)
    check_particle_hole_sign(talvo)
    check_particle_conservation_sum(talvo)
    check_array_form_lengths(talvo)
    check_higher_spin_lengths(talvo)
    check_refusal_texts(talvo)
    check_variance_range(talvo)
    check_projected_hopping(talvo)
    check_host_decode(talvo)
    # Last: it sets and lifts an address-space limit.
    check_dense_solve_plan(talvo)


if __name__ == "__main__":
    main(sys.argv[1])

"""Sums judged as written, and Hermiticity advice that mends in one step.

- The particle-sector check writes x and y as the basis's own raising and
  lowering parts and adds them to explicit ladder letters on the same sites
  in the same order: every sum below that keeps the sector (by a NumPy
  matrix of the whole space) answers from materialize, eigh, create_model
  and talvo_run_json; one that leaves it is refused naming a coupling that
  leaves it alone and holds the part left over.
- A Hermiticity refusal names a change only where, made as written, it
  answers: on one-particle and one-hole momentum sectors (where a coupling
  and its mirror meet on the diagonal), and where several couplings meet
  on one element.
"""

import os
import re
import sys
from fractions import Fraction

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402

LETTERS = {"I": "identity", "n": "number", "z": "z", "+": "raising", "-": "lowering", "x": "x", "y": "y"}


def local_matrices(kind, convention="angular_momentum"):
    """Single-site matrices on (empty/down, occupied/up), row = value after."""
    up = np.array([[0, 0], [1, 0]], dtype=complex)  # raises value 0 to 1
    down = up.T.copy()
    if kind == "fermion":
        x, y = up + down, 1j * up - 1j * down
        z = np.diag([-0.5, 0.5]).astype(complex)
    elif convention == "pauli_cartesian":
        x, y = up + down, -1j * up + 1j * down
        z = np.diag([-1.0, 1.0]).astype(complex)
    else:
        x, y = 0.5 * (up + down), 0.5 * (-1j * up + 1j * down)
        z = np.diag([-0.5, 0.5]).astype(complex)
    return {"I": np.eye(2, dtype=complex), "n": np.diag([0, 1]).astype(complex), "z": z, "+": up, "-": down,
            "x": x, "y": y}


def full_matrix(kind, sites, terms, convention="angular_momentum"):
    """The sum on the whole space (site i at bit i); a fermion letter carries
    the Jordan-Wigner string of the sites below it."""
    mats = local_matrices(kind, convention)
    parity = np.diag([1, -1]).astype(complex)
    dim = 2 ** sites
    total = np.zeros((dim, dim), dtype=complex)

    def on_site(m, site, string):
        out = np.ones((1, 1), dtype=complex)
        for s in reversed(range(sites)):
            f = m if s == site else (parity if (string and s < site) else np.eye(2))
            out = np.kron(out, f)
        return out

    for text, couplings in terms:
        for coefficient, where in couplings:
            product = np.eye(dim, dtype=complex)
            for letter, site in zip(text, where):
                odd = kind == "fermion" and letter in "+-xy"
                product = product @ on_site(mats[letter], site, odd)
            total += complex(*coefficient) * product
    return total


def leaves_sector(kind, sites, terms, count, convention="angular_momentum"):
    h = full_matrix(kind, sites, terms, convention)
    number = np.array([bin(s).count("1") for s in range(2 ** sites)])
    inside = number == count
    return np.abs(h[np.ix_(~inside, inside)]).max(initial=0.0) > 1e-12, h, inside


def request_terms(terms):
    return [{"product": {"local": [LETTERS[c] for c in text]},
             "couplings": [{"coefficient": list(c), "sites": list(s)} for c, s in couplings]}
            for text, couplings in terms]


def basis_of(kind, sites, count, convention):
    if kind == "fermion":
        return {"kind": "spinless_fermion", "sites": sites, "particles": count}
    basis = {"kind": "spin", "sites": sites, "up": count}
    if convention != "angular_momentum":
        basis["normalization"] = convention
    return basis


H = 0.5
B01, B12 = [0, 1], [1, 2]
SECTOR_CASES = [
    # (name, kind, convention, sites, count, terms, named (term, text, sites) when refused)
    ("zz + xx + yy written with ladder letters", "spin", "angular_momentum", 3, 1,
     [("zz", [((1, 0), B01), ((1, 0), B12)]), ("xx", [((2, 0), B01), ((2, 0), B12)]),
      ("++", [((-H, 0), B01), ((-H, 0), B12)]), ("--", [((-H, 0), B01), ((-H, 0), B12)])], None),
    ("x - (+)/2 - (-)/2 on spin one-half", "spin", "angular_momentum", 3, 1,
     [("x", [((1, 0), [0])]), ("+", [((-H, 0), [0])]), ("-", [((-H, 0), [0])]), ("zz", [((1, 0), B01)])], None),
    ("x - (+) - (-), pauli_cartesian", "spin", "pauli_cartesian", 3, 1,
     [("x", [((1, 0), [0])]), ("+", [((-1, 0), [0])]), ("-", [((-1, 0), [0])]), ("zz", [((1, 0), B01)])], None),
    ("x - c+ - c on spinless fermions", "fermion", "", 3, 1,
     [("x", [((1, 0), [1])]), ("+", [((-1, 0), [1])]), ("-", [((-1, 0), [1])]), ("+-", [((1, 0), B01)]),
      ("+-", [((1, 0), [1, 0])])], None),
    ("y + i c - i c+ on spinless fermions", "fermion", "", 3, 1,
     [("y", [((1, 0), [2])]), ("+", [((0, -1), [2])]), ("-", [((0, 1), [2])]), ("n", [((1, 0), [0])])], None),
    ("xx - yy - (++ + --)/2", "spin", "angular_momentum", 3, 1,
     [("xx", [((1, 0), B01)]), ("yy", [((-1, 0), B01)]), ("++", [((-H, 0), B01)]), ("--", [((-H, 0), B01)]),
      ("z", [((1, 0), [2])])], None),
    ("xy + yx - i(++)/2 + i(--)/2", "spin", "angular_momentum", 4, 2,
     [("xy", [((1, 0), B12)]), ("yx", [((1, 0), B12)]), ("++", [((0, H), B12)]), ("--", [((0, -H), B12)])],
     None),
    # Neighbours that leave: the coupling named holds the part left over.
    ("zz + 2xx - (++)/2: the (--) part is left", "spin", "angular_momentum", 4, 2,
     [("zz", [((1, 0), B01)]), ("xx", [((2, 0), B01)]), ("++", [((-H, 0), B01)])], (1, "xx", B01)),
    ("(++) cancelled by xx, (--) left", "spin", "angular_momentum", 4, 2,
     [("++", [((1, 0), B01)]), ("xx", [((-4, 0), B01)]), ("+-", [((1, 0), B01)]), ("-+", [((1, 0), B01)])],
     (1, "xx", B01)),
    ("x - (+)/2 on spin one-half", "spin", "angular_momentum", 3, 1,
     [("x", [((1, 0), [0])]), ("+", [((-H, 0), [0])])], (0, "x", [0])),
    ("x - c+ on fermions, wrong weight for a spin", "fermion", "", 3, 1,
     [("x", [((1, 0), [1])]), ("+", [((-H, 0), [1])]), ("-", [((-H, 0), [1])])], (0, "x", [1])),
    ("x on [0] after ladder letters on [1]: the first in term order", "spin", "angular_momentum", 3, 1,
     [("+", [((-H, 0), [1])]), ("-", [((-H, 0), [1])]), ("x", [((1, 0), [0])])], (0, "+", [1])),
    ("ladder letters on [1] cancelled by x, x on [0] left", "spin", "angular_momentum", 3, 1,
     [("+", [((-H, 0), [1])]), ("-", [((-H, 0), [1])]), ("x", [((1, 0), [1]), ((1, 0), [0])])], (2, "x", [0])),
]

REFUSED = re.compile(r'invalid Hilbert-space sector: operator sum does not preserve the selected particle sector; '
                     r'the first term that leaves it is term (\d+), "([^"]*)" on sites \[([0-9, ]*)\]')


def check_sector_sums(talvo):
    for name, kind, convention, sites, count, terms, named in SECTOR_CASES:
        leaves, h, inside = leaves_sector(kind, sites, terms, count, convention)
        assert leaves == (named is not None), name
        basis = basis_of(kind, sites, count, convention)
        req = request_terms(terms)
        answers = {
            "materialize": talvo.command({"operation": "materialize", "basis": basis, "terms": req,
                                          "format": "dense", "checks": {"hermiticity": False}}),
            "create_model": talvo.command({"operation": "create_model", "basis": basis, "terms": req,
                                           "checks": {"hermiticity": False}}),
        }
        hermitian = np.allclose(h, h.conj().T, atol=1e-12)
        if hermitian:
            answers["eigh"] = talvo.command({"operation": "eigh", "basis": basis, "terms": req, "format": "dense"})
            dimension = int(inside.sum())
            answers["talvo_run_json"] = talvo.run({"basis": basis, "terms": req, "solver": {
                "eigenpairs": max(dimension - 1, 1), "target": {"kind": "smallest_algebraic"}}})
        if answers["create_model"]["status"] == "ok":
            handle = answers["create_model"]["result"]["handle"]
            assert talvo.command({"operation": "release_model", "handle": handle})["status"] == "ok"
        for route, answer in answers.items():
            if named is None:
                assert answer["status"] == "ok", (name, route, answer)
                if route in ("eigh", "talvo_run_json"):
                    reference = np.linalg.eigvalsh(h[np.ix_(inside, inside)])
                    got = answer["result"]["eigenvalues"]
                    reference = reference[:len(got)]
                    assert np.allclose(sorted(got), reference, atol=1e-12), (name, route, got, reference)
                continue
            assert answer["status"] == "error", (name, route, answer)
            found = REFUSED.match(answer["error"])
            assert found, (name, route, answer["error"])
            term = int(found.group(1))
            where = [int(s) for s in found.group(3).split(", ")]
            assert (term, found.group(2), where) == named, (name, route, answer["error"])
            # The coupling named leaves the sector alone, and its parts are
            # not all cancelled: without it the part left over is gone or
            # changed.
            coupling = [(c, s) for c, s in terms[term][1] if s == where][:1]
            alone, _, _ = leaves_sector(kind, sites, [(terms[term][0], coupling)], count, convention)
            assert alone, (name, route)
    # The first case's sector answers the exact [-1, 0, 0.5].
    _, _, _, sites, count, terms, _ = SECTOR_CASES[0]
    answer = talvo.command({"operation": "eigh", "basis": basis_of("spin", sites, count, "angular_momentum"),
                            "terms": request_terms(terms), "format": "dense"})
    values = [Fraction(v).limit_denominator(8) for v in answer["result"]["eigenvalues"]]
    assert values == [Fraction(-1), Fraction(0), Fraction(1, 2)], answer


def check_random_sums(talvo):
    """Random a xx + b yy + c xy + d yx on bonds of four sites, with the
    ladder letters that cancel their +-2 parts: each keeps the sector (by
    NumPy) and answers; without the lowering pair it leaves and is refused
    naming a coupling that leaves alone."""
    rng = np.random.default_rng(5)
    values = [1.0, -1.0, 0.5, -0.5, 2.0, 1j, -0.5j]
    # The (++) and (--) weights of xx, yy, xy, yx on two sites.
    spin = {"xx": (0.25, 0.25), "yy": (-0.25, -0.25), "xy": (-0.25j, 0.25j), "yx": (-0.25j, 0.25j)}
    fermion = {"xx": (1, 1), "yy": (-1, -1), "xy": (1j, -1j), "yx": (1j, -1j)}
    for round_ in range(40):
        kind = "spin" if round_ % 2 == 0 else "fermion"
        weights = spin if kind == "spin" else fermion
        bond = [[0, 1], [1, 2], [2, 3], [3, 0]][rng.integers(4)]
        if rng.integers(2):
            bond = bond[::-1]
        chosen = {t: complex(values[rng.integers(len(values))]) for t in weights if rng.integers(3)}
        if not chosen:
            chosen = {"xx": 1.0 + 0j}
        raising = -sum(c * weights[t][0] for t, c in chosen.items())
        lowering = -sum(c * weights[t][1] for t, c in chosen.items())
        terms = [(t, [((c.real, c.imag), bond)]) for t, c in chosen.items()]
        ladders = [("++", [((raising.real, raising.imag), bond)]), ("--", [((lowering.real, lowering.imag), bond)])]
        ladders = [t for t in ladders if t[1][0][0] != (0.0, 0.0)]
        convention = "angular_momentum"
        for whole, keeps in ((terms + ladders, True), (terms + ladders[:1], len(ladders) < 2)):
            leaves, _, _ = leaves_sector(kind, 4, whole, 2, convention)
            assert leaves != keeps, (kind, whole)
            answer = talvo.command({"operation": "materialize", "basis": basis_of(kind, 4, 2, convention),
                                    "terms": request_terms(whole), "format": "csr",
                                    "checks": {"hermiticity": False}})
            if keeps:
                assert answer["status"] == "ok", (kind, whole, answer)
                continue
            found = REFUSED.match(answer["error"])
            assert found, (kind, whole, answer)
            term = int(found.group(1))
            alone, _, _ = leaves_sector(kind, 4, [whole[term]], 2, convention)
            assert alone, (kind, whole, answer)


COEFFICIENT = r'\[([-0-9.e+]+), ([-0-9.e+]+)\]'
OWN_REAL = "the term is its own conjugate, so make its coefficient real"
TERM_ALL = re.compile(r'give term (\d+)\'s (?:\d+ )?couplings? the coefficient ' + COEFFICIENT)
MIRROR_ONE = re.compile(r'has its mirror from term (\d+), "[^"]*" on sites \[([0-9, ]+)\], with coefficient '
                        r'\[[^\]]*\] where the conjugate needs [^;]*; give that coupling the coefficient '
                        + COEFFICIENT)
CULPRIT = re.compile(r'the first term without its Hermitian conjugate is term (\d+), "[^"]*" on sites '
                     r'\[([0-9, ]+)\]')


def follow(terms, error):
    """The terms with the change the refusal names made as written, or None
    where it names none."""
    terms = [(text, [list(c) for c in couplings]) for text, couplings in terms]
    culprit = CULPRIT.search(error)
    term, where = int(culprit.group(1)), [int(s) for s in culprit.group(2).split(", ")]
    if OWN_REAL in error:
        couplings = terms[term][1]
        # The term's coefficient where its couplings share one, else the
        # coupling's.
        shared = all(c[0] == couplings[0][0] for c in couplings)
        for c in couplings:
            if shared or c[1] == where:
                c[0] = (c[0][0], 0.0)
        return terms
    found = TERM_ALL.search(error)
    if found:
        t = int(found.group(1))
        for c in terms[t][1]:
            c[0] = (float(found.group(2)), float(found.group(3)))
        return terms
    found = MIRROR_ONE.search(error)
    if found:
        t, sites = int(found.group(1)), [int(s) for s in found.group(2).split(", ")]
        changed = [c for c in terms[t][1] if c[1] == sites]
        assert len(changed) == 1, error
        changed[0][0] = (float(found.group(3)), float(found.group(4)))
        return terms
    assert "give that coupling" not in error and "make its coefficient real" not in error, error
    return None


def materialized(talvo, basis, terms):
    return talvo.command({"operation": "materialize", "basis": basis, "terms": request_terms(terms),
                          "format": "dense"})


def hermitian_dense(answer):
    n = answer["result"]["shape"][0]
    m = np.zeros((n, n), dtype=complex)
    for e in answer["result"]["entries"]:
        m[e["row"], e["column"]] += complex(*e["value"])
    return np.allclose(m, m.conj().T, atol=1e-12)


def check_followed_once(talvo, label, basis, terms):
    """The refusal names a change; made as written, the request answers."""
    first = materialized(talvo, basis, terms)
    assert first["status"] == "error" and first["error"].startswith("a Hermitian operator is required: "), \
        (label, first)
    changed = follow(terms, first["error"])
    assert changed is not None, (label, first["error"])
    second = materialized(talvo, basis, changed)
    assert second["status"] == "ok", (label, first["error"], second)
    return first["error"]


def ring(sites, offset=1):
    return [[i, (i + offset) % sites] for i in range(sites)], [[(i + offset) % sites, i] for i in range(sites)]


def check_momentum_advice(talvo):
    # The case of a one-state sector: its conjugate is term 1, with the
    # wrong coefficient; term 1 given [0.6, 0.8] answers.
    forward, backward = ring(3)
    terms = [("+-", [((0.6, -0.8), s) for s in forward]), ("+-", [((-0.6, -0.8), s) for s in backward])]
    basis = {"kind": "spin", "sites": 3, "up": 1, "momentum": 0}
    error = check_followed_once(talvo, "one-state sector", basis, terms)
    assert OWN_REAL not in error and "give term 1's couplings the coefficient [0.6, 0.8]" in error, error
    # Neighbours: one particle and one hole on rings of 3 to 6 sites, every
    # momentum, spins and spinless fermions, backward hops written with a
    # wrong coefficient.
    wrong = [(-0.6, -0.8), (0.6, -0.8), (0.8, 0.6), (-1.0, 0.0), (0.0, 1.0)]
    refused = 0
    for kind in ("spin", "spinless_fermion"):
        for sites in range(3, 7):
            forward, backward = ring(sites)
            for count in (1, sites - 1):
                for k in range(sites):
                    for w in wrong:
                        terms = [("+-", [((0.6, -0.8), s) for s in forward]), ("+-", [(w, s) for s in backward]),
                                 ("z", [((0.3, 0.0), [i]) for i in range(sites)])]
                        key = "up" if kind == "spin" else "particles"
                        basis = {"kind": kind, "sites": sites, key: count, "momentum": k}
                        answer = materialized(talvo, basis, terms)
                        if answer["status"] == "ok":
                            # Hermitian on this sector after all (the sector's
                            # phases may make it so).
                            assert hermitian_dense(answer), (basis, w)
                            continue
                        refused += 1
                        check_followed_once(talvo, (kind, sites, count, k, w), basis, terms)
    assert refused > 50, refused


def check_several_couplings(talvo):
    basis = {"kind": "spin", "sites": 2}
    cases = [
        # The element is 1.5: the mirror needs 1.5, not the conjugate of
        # the first share.
        ([("+-", [((1.0, 0.0), [0, 1]), ((0.5, 0.0), [0, 1]), ((1.2, 0.0), [1, 0])])], (1.5, 0.0)),
        ([("+-", [((1e16, 0.0), [0, 1]), ((-1e16, 0.0), [0, 1]), ((0.5, 0.0), [0, 1]),
                  ((0.500001, 0.0), [1, 0])])], (0.5, 0.0)),
        # Neighbours: the mirror in another term, a complex element.
        ([("+-", [((1.0, 0.0), [0, 1]), ((0.5, 0.0), [0, 1])]), ("+-", [((1.2, 0.0), [1, 0])])], (1.5, 0.0)),
        ([("+-", [((1.0, 0.5), [0, 1]), ((0.5, 0.0), [0, 1])]), ("+-", [((1.2, 0.0), [1, 0])])], (1.5, -0.5)),
        # Pairing the two shares is enough where nothing else meets there.
        ([("+-", [((1.0, 0.0), [0, 1]), ((1.2, 0.0), [1, 0])])], (1.0, 0.0)),
    ]
    for terms, needed in cases:
        error = check_followed_once(talvo, terms, basis, terms)
        found = MIRROR_ONE.search(error)
        assert found and (float(found.group(3)), float(found.group(4))) == needed, (terms, error)


def main(path):
    talvo = Talvo(path)
    check_sector_sums(talvo)
    check_random_sums(talvo)
    check_momentum_advice(talvo)
    check_several_couplings(talvo)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

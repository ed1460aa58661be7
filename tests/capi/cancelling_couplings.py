"""Couplings that cancel on an entry leave exactly what lies beside them.

Every case is checked against a reference this script computes exactly:
each coupling is built alone (one contribution per entry, its coefficient
times a power of two, no sum), and the entries of the whole are the exact
sums of those, taken with fractions and rounded once. Where what is left
lies within the rounding of the coefficients to doubles (half an ulp of
each coefficient past 40 significant bits, times its net matrix element,
a coefficient and its negation taken together), the entry is 0 where it
holds nothing else, and the build must refuse, naming the couplings and
the rounding, where a contribution within that rounding lies beside them;
entries at most 2^-52 count as 0.

- Exact negations of every size (1e32 to 1e308 on each bond of a ring,
  written once forwards and once reversed) leave a zz coupling of 1, and
  eigh answers its spectrum; a uniform field of up to 1e300 at Sz = 0
  leaves the Heisenberg ring's levels.
- Near cancellations: a coefficient L + d (as its double) against -L beside
  small couplings, as a field and as an exchange, over a table of (L, d),
  and a random chain of couplings near 1e9 (and their negations) beside
  ones near 1e-6.
- Rounded decimals that cancel to their rounding (1000.1 + 2000.2 -
  3000.3) leave 0 alone, and are refused, with the couplings and the
  rounding named, beside a coupling that rounding would erase.
"""

import math
import os
import sys
from fractions import Fraction

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_expressions import ok  # noqa: E402
from talvo_host import Talvo  # noqa: E402

FORMATS = ["dense", "csc", "csr", "dia", "matrix_free"]
ZERO = 2.0 ** -52


def terms(spec):
    return [{"product": {"local": list(local)},
             "couplings": [{"coefficient": [float(c), 0.0], "sites": list(s)} for c, s in couplings]}
            for local, couplings in spec]


def entries(result):
    out = {}
    for e in result["entries"]:
        assert e["value"][1] == 0.0, e
        out[(e["row"], e["column"])] = out.get((e["row"], e["column"]), 0.0) + e["value"][0]
    return out


def significant_bits(x):
    if x == 0.0:
        return 0
    m = int(math.ldexp(math.frexp(abs(x))[0], 53))
    return m.bit_length() - ((m & -m).bit_length() - 1)


def half_ulp(c):
    """How far a coefficient may lie from the decimal it was written as."""
    return math.ulp(c) / 2 if significant_bits(c) > 40 else 0.0


def reference(talvo, basis, spec):
    """Per entry: the exact sum of the couplings' contributions, the bound
    of what rounding the coefficients may change it by, and the smallest
    contribution."""
    exact, nets, smallest = {}, {}, {}
    for local, couplings in spec:
        for c, sites in couplings:
            alone = ok(talvo, {"operation": "materialize", "basis": basis, "terms": terms([(local, [(c, sites)])]),
                               "format": "csc"})
            for key, v in entries(alone).items():
                exact[key] = exact.get(key, Fraction(0)) + Fraction(v)
                smallest[key] = min(smallest.get(key, math.inf), abs(v))
                element = Fraction(v) / Fraction(c)  # a power of two: exact
                net = nets.setdefault(key, {})
                net[abs(c)] = net.get(abs(c), Fraction(0)) + (element if c > 0 else -element)
    bounds = {key: sum(half_ulp(c) * abs(float(m)) for c, m in net.items()) for key, net in nets.items()}
    return exact, bounds, smallest


def check(talvo, basis, spec, label):
    """Builds `spec` in every format and answers eigh against the exact
    reference; answers whether the build was refused (as it must be exactly
    where the reference says rounding decides an entry that holds a
    contribution within that rounding; an entry left by the cancelling
    couplings alone within their rounding is 0)."""
    exact, bounds, smallest = reference(talvo, basis, spec)
    want = {key: float(v) for key, v in exact.items() if abs(float(v)) > ZERO}
    within = [key for key, v in want.items() if abs(v) <= bounds[key] * (1 + 2.0 ** -30)]
    decided = [key for key in within if smallest[key] <= bounds[key]]
    for key in within:
        del want[key]
    for fmt in FORMATS:
        answer = talvo.command({"operation": "materialize", "basis": basis, "terms": terms(spec), "format": fmt})
        if decided:
            assert answer["status"] == "error", (label, fmt, decided, answer)
            text = answer["error"]
            assert text.startswith("invalid coupling: couplings cancel on "), (label, text)
            assert "which rounding their coefficients to doubles decides: it may change the element by up to " \
                in text, (label, text)
            assert "the couplings that cancel are term " in text, (label, text)
            continue
        assert answer["status"] == "ok", (label, fmt, answer)
        got = entries(answer["result"])
        assert set(got) == set(want), (label, fmt, sorted(set(got) ^ set(want)))
        for key, v in want.items():
            assert abs(got[key] - v) <= 2.0 ** -52 * abs(v), (label, fmt, key, got[key], v)
    if decided:
        return True
    size = len(ok(talvo, {"operation": "describe_basis", "basis": basis})["states"])
    dense = np.zeros((size, size))
    for (r, c), v in want.items():
        dense[r, c] = v
    solved = ok(talvo, {"operation": "eigh", "basis": basis, "terms": terms(spec)})["eigenvalues"]
    levels = np.linalg.eigvalsh(dense)
    scale = max(np.abs(levels).max(), ZERO)
    assert np.abs(np.sort(solved) - levels).max() <= 1e-12 * scale, (label, solved, levels)
    return False


def xy(c, bond):
    return [(["x", "x"], [(c, bond)]), (["y", "y"], [(c, bond)])]


def check_exact_negations(talvo):
    # +-c on each bond of a ring, forwards and reversed, beside zz 1 on
    # (0, 1): every power of ten from 1e32 to 1e308.
    ring = {"kind": "spin", "sites": 4, "up": 2}
    bonds = [[i, (i + 1) % 4] for i in range(4)]
    for k in range(32, 309):
        c = float(10 ** k)
        spec = [(["z", "z"], [(c, b) for b in bonds]), (["z", "z"], [(-c, b[::-1]) for b in bonds]),
                (["z", "z"], [(1.0, [0, 1])])]
        assert not check(talvo, ring, spec, ("ring", k))
    # A uniform field at Sz = 0 beside the Heisenberg ring of 8 sites, in
    # both orders: the ring's own levels.
    basis = {"kind": "spin", "sites": 8, "up": 4}
    bonds = [[i, (i + 1) % 8] for i in range(8)]
    heisenberg = [(["z", "z"], [(1.0, b) for b in bonds]), (["x", "x"], [(1.0, b) for b in bonds]),
                  (["y", "y"], [(1.0, b) for b in bonds])]
    bare = ok(talvo, {"operation": "eigh", "basis": basis, "terms": terms(heisenberg)})["eigenvalues"]
    assert abs(bare[0] - -3.6510934089371783) < 1e-12, bare[0]
    for h in (1e20, 1e32, 1e100, 1e200, 1e300, 3.7e307):
        field = [(["z"], [(h, [i]) for i in range(8)])]
        for spec in (field + heisenberg, heisenberg + field):
            got = ok(talvo, {"operation": "eigh", "basis": basis, "terms": terms(spec)})["eigenvalues"]
            assert np.abs(np.subtract(got, bare)).max() <= 1e-12, (h, got[0], bare[0])


def check_near_cancellations(talvo):
    spin2 = {"kind": "spin", "sites": 2}
    # The cases: a field pair beside zz 0.1 (levels +-0.071875,
    # +-0.021875), the pair as an exchange beside one of 0.1, and
    # 2^30 + 2^-20 against -2^30 (nothing rounded).
    pair = (100000000000000.1, -1e14)
    spec = [(["z"], [(pair[0], [0]), (pair[1], [0])]), (["z", "z"], [(0.1, [0, 1])])]
    assert not check(talvo, spin2, spec, "field pair")
    levels = ok(talvo, {"operation": "eigh", "basis": spin2, "terms": terms(spec)})["eigenvalues"]
    assert np.allclose(levels, [-0.071875, -0.021875, 0.021875, 0.071875], rtol=1e-15, atol=0), levels
    assert not check(talvo, spin2, xy(pair[0], [0, 1]) + xy(pair[1], [0, 1]) + xy(0.1, [0, 1]), "exchange pair")
    spec = [(["z"], [(2.0 ** 30 + 2.0 ** -20, [0]), (-(2.0 ** 30), [0])])]
    assert not check(talvo, spin2, spec, "powers of two")
    got = entries(ok(talvo, {"operation": "materialize", "basis": spin2, "terms": terms(spec), "format": "csc"}))
    assert sorted(set(abs(v) for v in got.values())) == [2.0 ** -21], got
    # A table of (large, small): L + d against -L beside a small zz and a
    # small exchange, the pair on one site or one bond.
    refused = answered = 0
    for large in (1e6, 1e8, 1e12, 1e14, 1e15, 2.0 ** 50, 1e16, 3e16, 1e20):
        for small in (0.1, 0.3, 1e-3, 2.0 ** -20, 7.5, 1e-6):
            first = large + small
            for beside in (0.1, 1e-6):
                for spec in ([(["z"], [(first, [0]), (-large, [0])]), (["z", "z"], [(beside, [0, 1])])],
                             xy(first, [0, 1]) + xy(beside, [0, 1]) + xy(-large, [0, 1])):
                    if check(talvo, spin2, spec, (large, small, beside)):
                        refused += 1
                    else:
                        answered += 1
    # Decimals whose doubles cancel to their rounding or exactly, alone
    # (what is left within their rounding is 0), beside a zz larger than
    # that rounding (answered) and beside one within it (refused).
    for k in (0, 2, 3, 6, 9):
        for a, b, c in (("1.1", "2.2", "3.3"), ("1000.1", "2000.2", "3000.3"), ("4.1", "2.2", "6.3"),
                        ("1.23456789012345", "2.34567890123456", "3.58024679135801")):
            first, second, third = (float(f"{x}e{k}") for x in (a, b, c))
            triple = [(["z"], [(first, [0]), (second, [0]), (-third, [0])])]
            for spec in (triple, triple + [(["z", "z"], [(0.1, [0, 1])])], triple + [(["z", "z"], [(1e-11, [0, 1])])]):
                if check(talvo, spin2, spec, (a, b, c, k)):
                    refused += 1
                else:
                    answered += 1
    assert answered > 0 and refused > 0, (answered, refused)
    # A random chain of 6 spins: couplings near 1e9 written on (i, j) and
    # negated on (j, i), beside couplings near 1e-6, in one term and in
    # several.
    rng = np.random.default_rng(11)
    chain = {"kind": "spin", "sites": 6}
    bonds = [[i, i + 1] for i in range(5)] + [[0, 3], [2, 5]]
    for trial in range(3):
        spec = []
        for letters in (["z", "z"], ["x", "x"], ["y", "y"]):
            big = [float(v) for v in 1e9 * rng.uniform(0.5, 2.0, len(bonds))]
            tiny = [float(v) for v in 1e-6 * rng.uniform(-1.0, 1.0, len(bonds))]
            spec.append((letters, [(c, b) for c, b in zip(big, bonds)] + [(t, b) for t, b in zip(tiny, bonds)]))
            spec.append((letters, [(-c, b[::-1]) for c, b in zip(big, bonds)]))
        assert not check(talvo, chain, spec, ("chain", trial))


def check_rounded_decimals(talvo):
    spin2 = {"kind": "spin", "sites": 2}
    # 1000.1 + 2000.2 - 3000.3 leaves -1.1e-13 of the doubles, within their
    # rounding (4e-13): 0 alone, refused beside a zz of 1e-13 (2.5e-14 on
    # the diagonal), naming the three and the rounding.
    spec = [(["identity"], [(1000.1, [0]), (2000.2, [1]), (-3000.3, [0])])]
    assert not check(talvo, spin2, spec, "decimals")
    spec.append((["z", "z"], [(1e-13, [0, 1])]))
    assert check(talvo, spin2, spec, "decimals beside")
    text = talvo.command({"operation": "materialize", "basis": spin2, "terms": terms(spec)})["error"]
    assert text == (
        "invalid coupling: couplings cancel on the diagonal element at basis state 0 to "
        "[-8.868683772161604e-14, 0], which rounding their coefficients to doubles decides: it may change the "
        "element by up to 3.97903932026018e-13; the couplings that cancel are term 0, \"I\" on sites [0] with "
        "coefficient [1000.1, 0], term 0, \"I\" on sites [1] with coefficient [2000.2, 0] and term 0, \"I\" on "
        "sites [0] with coefficient [-3000.3, 0]. Give a coefficient and its exact negation where the couplings "
        "are meant to cancel, or write what they leave as a coupling of its own"), text
    # The same decimals as exact negations of each other leave the zz beside
    # them; at the size of order one, what they leave is below 2^-52: 0.
    spec = [(["identity"], [(1000.1, [0]), (-1000.1, [1])]), (["z", "z"], [(0.1, [0, 1])])]
    assert not check(talvo, spin2, spec, "negated decimals")
    spec = [(["identity"], [(0.1, [0]), (0.2, [1]), (-0.3, [0])]), (["z", "z"], [(1.0, [0, 1])])]
    assert not check(talvo, spin2, spec, "order one")


def check_complex_parts(talvo):
    # The rounding of real coefficients that cancel in part judges the real
    # part alone: an imaginary part beside them, however far below their
    # rounding, is answered as the exact sum gives it (and the other way
    # round). Checked against the exact sums of the doubles.
    spin2 = {"kind": "spin", "sites": 2}
    loose = {"hermiticity": False}
    unit = talvo.command({"operation": "materialize", "basis": spin2, "terms": terms([(["z", "z"], [(1.0, [0, 1])])]),
                          "format": "csc"})["result"]
    signs = {e["row"]: Fraction(e["value"][0]) for e in unit["entries"]}
    for big, rest, small in ((1e32, -7e31, complex(7e7, 3.5e7)), (7e299, -3.5e299, complex(0.0, 1e99)),
                             (complex(0.0, 1e32), complex(0.0, -7e31), complex(3.5e7, 7e7))):
        spec = [(["z", "z"], [(big, [0, 1]), (rest, [1, 0]), (small, [0, 1])])]
        request = [{"product": {"local": local}, "couplings": [
            {"coefficient": [complex(c).real, complex(c).imag], "sites": sites} for c, sites in couplings]}
            for local, couplings in spec]
        for fmt in FORMATS:
            answer = talvo.command({"operation": "materialize", "basis": spin2, "terms": request, "format": fmt,
                                    "checks": loose})
            assert answer["status"] == "ok", (big, fmt, answer)
            got = {(e["row"], e["column"]): complex(*e["value"]) for e in answer["result"]["entries"]}
            assert sorted(got) == [(r, r) for r in range(4)], (big, fmt, got)
            for r, z in got.items():
                sign = signs[r[0]]
                exact = [sum(Fraction(getattr(complex(c), part)) for c in (big, rest, small)) * sign
                         for part in ("real", "imag")]
                assert z == complex(float(exact[0]), float(exact[1])), (big, fmt, r, z, exact)


if __name__ == "__main__":
    talvo_instance = Talvo(sys.argv[1])
    check_exact_negations(talvo_instance)
    check_near_cancellations(talvo_instance)
    check_rounded_decimals(talvo_instance)
    check_complex_parts(talvo_instance)

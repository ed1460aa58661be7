"""Sectors of 2^64 states or more are refused with their exact size, up to
2^128, counted here with Python's exact integers.

- Spin one-half and spinless-fermion sectors near the middle of 120 to 128
  sites (about 2^122 states and more, where a binomial's running product
  passes 128 bits before the binomial does), their unions, and the same
  sectors as tensor factors and photon matter.
- Sectors counted as digit sums (bosons, spin one) and spinful fermions,
  whose counts are products and sums of such binomials.
- The 128-site chain of every state: 2^128, one past what 128 bits hold.
- Past 2^128: said to exceed it, however many factors a product has.
- Products below 2^64 of a factor too large to list, named by the product.
"""

import math
import sys

from talvo_host import Talvo, peak_growth

UNINDEXABLE = ("unsupported backend: a basis of %s states cannot be indexed: states are numbered by unsigned "
               "64-bit integers, at most 18446744073709551615 of them; a particle sector or symmetries make the "
               "space smaller")


def digit_sum_patterns(sites, d, total):
    """The patterns of `sites` digits below d that sum to `total`: a
    coefficient of (1 + x + ... + x^(d-1))^sites."""
    row = [1]
    for _ in range(sites):
        nxt = [0] * (len(row) + d - 1)
        for i, c in enumerate(row):
            for a in range(d):
                nxt[i + a] += c
        row = nxt
    return row[total] if total < len(row) else 0


def refused(talvo, basis, count):
    expected = UNINDEXABLE % count
    for request in ({"operation": "describe_basis", "basis": basis},
                    {"operation": "create_model", "basis": basis, "terms": []}):
        answer = talvo.command(request)
        assert answer == {"status": "error", "error": expected}, (basis, answer, expected)


def main(path):
    talvo = Talvo(path)
    spin = lambda sites, **f: {"kind": "spin", "sites": sites, **f}  # noqa: E731
    fermion = lambda sites, **f: {"kind": "spinless_fermion", "sites": sites, **f}  # noqa: E731

    # Every sector of 2^64 states or more of 120 to 128 spins one-half, and
    # as many spinless fermions, in decimal.
    for sites in range(120, 129):
        for up in range(sites + 1):
            count = math.comb(sites, up)
            if count < 2 ** 64:
                continue
            assert count < 2 ** 128
            refused(talvo, spin(sites, up=up), count)
            refused(talvo, fermion(sites, particles=up), count)
    assert math.comb(128, 64) > 2 ** 124
    # Unions of the largest sectors.
    middle = [62, 63, 64, 65, 66]
    refused(talvo, spin(128, up_sectors=middle), sum(math.comb(128, k) for k in middle))
    refused(talvo, fermion(127, particle_sectors=[63, 64]), 2 * math.comb(127, 63))

    # Tensor factors and photon matter: the product, named whole.
    refused(talvo, {"kind": "tensor", "factors": [spin(127, up=63), spin(1)]}, 2 * math.comb(127, 63))
    refused(talvo, {"kind": "tensor", "factors": [spin(2), fermion(128, particles=64)]}, 4 * math.comb(128, 64))
    refused(talvo, {"kind": "photon", "matter": spin(127, up=63), "photon_cutoff": 1}, 2 * math.comb(127, 63))
    refused(talvo, {"kind": "photon", "matter": spin(126, up=63), "photon_cutoff": 2}, 3 * math.comb(126, 63))

    # Digit sums and pairs of binomials.
    for sites, d, total in ((127, 2, 60), (80, 3, 80), (64, 3, 64), (64, 3, 59), (60, 4, 90), (40, 9, 160)):
        count = digit_sum_patterns(sites, d, total)
        assert 2 ** 64 <= count < 2 ** 128, (sites, d, total)
        refused(talvo, {"kind": "boson", "sites": sites, "states_per_site": d, "particles": total}, count)
        if d == 2 or (d == 3 and sites <= 64):
            refused(talvo, spin(sites, up=total, spin_twice=d - 1), count)
    refused(talvo, {"kind": "spinful_fermion", "sites": 64, "particles_up": 32, "particles_down": 32},
            math.comb(64, 32) ** 2)
    refused(talvo, {"kind": "spinful_fermion", "sites": 64, "particles_up": 31}, math.comb(64, 31) * 2 ** 64)

    # 2^128 states: one past 128 bits, named as a power with its decimal.
    assert str(2 ** 128) == "340282366920938463463374607431768211456"
    refused(talvo, spin(128), "2^128 = %d" % 2 ** 128)
    refused(talvo, fermion(128), "2^128 = %d" % 2 ** 128)

    # Past 128 bits a count is said to exceed 2^128, from the count alone:
    # half-filled chains of 200 sites, and products of many small factors
    # (the answer's length and its memory do not grow with their number).
    # Where every state is its own index the power is named.
    assert math.comb(200, 100) > 2 ** 128 and math.comb(140, 70) > 2 ** 128
    beyond = "more than 2^128"
    refused(talvo, spin(200, up=100), beyond)
    refused(talvo, spin(140, up_sectors=[69, 70]), beyond)
    refused(talvo, spin(140, up=70), beyond)
    for sites in (129, 200, 1000):
        refused(talvo, spin(sites), "2^%d" % sites)
    for factors in (65, 1000, 200000):
        basis = {"kind": "tensor", "factors": [spin(2)] * factors}
        answer, grown_kib = peak_growth(lambda: talvo.command({"operation": "describe_basis", "basis": basis}))
        assert answer == {"status": "error", "error": UNINDEXABLE % beyond}, (factors, str(answer)[:300])
        assert grown_kib < 256 << 10, (factors, grown_kib)
    # A product of exactly 2^128 is named in full, one past it as beyond.
    refused(talvo, {"kind": "tensor", "factors": [spin(64), spin(32), spin(32)]}, 2 ** 128)
    refused(talvo, {"kind": "photon", "matter": spin(127), "photon_cutoff": 1}, 2 ** 128)
    refused(talvo, {"kind": "photon", "matter": spin(127), "photon_cutoff": 2}, beyond)
    refused(talvo, {"kind": "tensor", "factors": [spin(64), spin(1, up_sectors=[0]), spin(64)]}, 2 ** 128)
    refused(talvo, {"kind": "tensor", "factors": [spin(126, up=63), spin(3)]}, math.comb(126, 63) * 8)

    # Below 2^64, a product whose factor alone is too large to list is
    # refused as itself: its listing (describe_basis) or its operator
    # (create_model; a photon basis, which holds its states, by them) too
    # large to hold, named by the product's count.
    half = math.comb(40, 20)
    # Momentum 0 keeps one state per orbit: the necklaces of 20 ups on 40
    # sites, (1/n) sum over d | gcd(n, k) of phi(d) C(n/d, k/d).
    phi = lambda d: sum(1 for j in range(1, d + 1) if math.gcd(j, d) == 1)  # noqa: E731
    necklaces = sum(phi(d) * math.comb(40 // d, 20 // d) for d in range(1, 21) if 20 % d == 0) // 40
    for basis, count in (
            ({"kind": "tensor", "factors": [spin(40, up=20), spin(10)]}, half * 2 ** 10),
            ({"kind": "tensor", "factors": [spin(10), spin(40, up=20)]}, 2 ** 10 * half),
            ({"kind": "photon", "matter": spin(40, up=20), "photon_cutoff": 3}, half * 4),
            ({"kind": "tensor", "factors": [fermion(40, particles=20), spin(3)]}, half * 8),
            ({"kind": "tensor", "factors": [spin(40, up=20, momentum=0), spin(10)]}, necklaces * 2 ** 10),
            ({"kind": "photon", "matter": spin(40, up=20, momentum=0), "photon_cutoff": 3}, necklaces * 4),
            ({"kind": "tensor", "factors": [spin(42, up=21), {"kind": "photon", "matter": spin(2),
                                                               "photon_cutoff": 1}]}, math.comb(42, 21) * 8)):
        assert count < 2 ** 64
        for request, text in (
                ({"operation": "describe_basis", "basis": basis},
                 "unsupported backend: a basis of %d states is too large to hold: "),
                ({"operation": "create_model", "basis": basis, "terms": []},
                 "unsupported backend: a basis of %d states is too large to hold: " if basis["kind"] == "photon"
                 else "dimension mismatch: operator of shape (%d, %d) is too large to hold: ")):
            answer, grown_kib = peak_growth(lambda: talvo.command(request))
            expected = text % ((count,) * text.count("%d"))
            assert answer["status"] == "error" and answer["error"].startswith(expected), (basis, answer, expected)
            assert grown_kib < 64 << 10, (basis, grown_kib)
    print("exact sector counts: ok")


if __name__ == "__main__":
    main(sys.argv[1])

"""Solves, materialisation, application, measurement and projectors of
registered models, end to end through libtalvo.so."""

import cmath
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402

E0_RING12 = -5.387390917445


def c(z):
    return [z.real, z.imag]


def bonds(sites, periodic=True):
    last = sites if periodic else sites - 1
    return [[i, (i + 1) % sites] for i in range(last)]


def heisenberg(sites, periodic=True):
    def term(a, b, coefficient):
        return {"product": {"local": [a, b]},
                "couplings": [{"coefficient": [coefficient, 0], "sites": s} for s in bonds(sites, periodic)]}
    return [term("z", "z", 1.0), term("raising", "lowering", 0.5), term("lowering", "raising", 0.5)]


def spin(sites, **fields):
    return dict({"kind": "spin", "sites": sites}, **fields)


def matrix(rows, cols, entries):
    return {"shape": [rows, cols], "entries": [{"row": r, "column": k, "value": c(v)} for r, k, v in entries]}


class Host:
    def __init__(self, path):
        self.talvo = Talvo(path)

    def ok(self, request):
        answer = self.talvo.command(request)
        assert answer["status"] == "ok", (request.get("operation"), answer)
        return answer["result"]

    def error(self, request):
        answer = self.talvo.command(request)
        assert answer["status"] == "error", (request.get("operation"), answer)
        return answer["error"]

    def model(self, basis, terms, **fields):
        return self.ok(dict({"operation": "create_model", "basis": basis, "terms": terms}, **fields))["handle"]

    def operator_model(self, static_operator, **fields):
        return self.ok(dict({"operation": "create_operator_model", "static_operator": static_operator},
                            **fields))["handle"]


def close(a, b, tolerance):
    return abs(a - b) <= tolerance


def vector(values):
    return [complex(*v) for v in values]


def solves(host):
    ring = host.model(spin(12, up=6), heisenberg(12))
    full = host.ok({"operation": "eigh_model", "handle": ring})
    assert full["kind"] == "eigensystem" and full["dimension"] == 924 and "eigenvectors" not in full
    spectrum = full["eigenvalues"]
    assert close(spectrum[0], E0_RING12, 1e-9)

    def eigsh(target, pairs, **solver):
        request = {"operation": "eigsh_model", "handle": ring,
                   "solver": dict({"eigenpairs": pairs, "target": target}, **solver)}
        return host.ok(request)["eigenvalues"]

    assert close(eigsh({"kind": "smallest_algebraic"}, 1)[0], E0_RING12, 1e-9)
    both = sorted(eigsh({"kind": "both_ends"}, 5))
    expected = spectrum[:2] + spectrum[-3:]
    assert all(close(a, b, 1e-9) for a, b in zip(both, expected)), (both, expected)
    near = sorted(eigsh({"kind": "shift", "value": 0.5}, 4))
    remaining = list(spectrum)
    for value in near:
        closest = min(remaining, key=lambda e: abs(e - value))
        assert close(closest, value, 1e-9), (value, closest)
        remaining.remove(closest)
    farthest = max(abs(v - 0.5) for v in near)
    assert all(abs(e - 0.5) >= farthest - 1e-9 for e in remaining)
    # Far beyond the spectrum every distance rounds alike; the nearest end
    # still comes first.
    for shift, end in ((1e17, spectrum[-1]), (-1e17, spectrum[0])):
        assert close(eigsh({"kind": "shift", "value": shift}, 1)[0], end, 1e-9), shift

    assert host.error({"operation": "eigh_model", "handle": ring, "parameters": {"J": [1, 0]}}) == (
        'invalid options: unknown operator parameter "J"; the model has no components, so it takes no '
        'parameters: drop them')
    assert host.error({"operation": "eigsh_model", "handle": ring,
                       "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"},
                                  "initial_vector": []}}) == (
        "dimension mismatch: eigsh initial vector does not match the operator: needs length "
        "924, got 0")
    large = host.model(spin(20, up=10), heisenberg(20))
    refusal = host.error({"operation": "eigh_model", "handle": large})
    assert re.fullmatch(r"unsupported backend: dense matrix of shape \(184756, 184756\) is too large to hold: its "
                        r"546156472576 bytes are more than the \d+ bytes this process may still allocate; "
                        r"a partial solve .*", refusal), refusal
    host.ok({"operation": "release_model", "handle": large})

    # One-shot forms build their model for the request.
    oneshot = host.ok({"operation": "eigsh", "basis": spin(12, up=6), "terms": heisenberg(12),
                       "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}})
    assert oneshot["dimension"] == 924 and close(oneshot["eigenvalues"][0], E0_RING12, 1e-9)
    small = host.ok({"operation": "eigh", "basis": spin(4, up=2), "terms": heisenberg(4), "eigenvectors": True})
    assert close(small["eigenvalues"][0], -2.0, 1e-12) and len(small["eigenvectors"]) == 6


def evolution(host):
    sigma_x = host.operator_model(matrix(2, 2, [(0, 1, 1), (1, 0, 1)]))
    a, b = [c(1), c(0)], [c(0), c(1)]
    result = host.ok({"operation": "evolve_model", "handle": sigma_x, "vectors": [a, b],
                      "evolution": {"times": [0, 1]}})
    assert result["kind"] == "trajectory" and result["dimension"] == 2 and result["times"] == [0, 1]
    states = result["states"]
    assert len(states) == 2 and all(len(at) == 2 for at in states)
    assert vector(states[0][0]) == [1, 0] and vector(states[0][1]) == [0, 1]
    a1 = vector(states[1][0])
    assert close(a1[0], math.cos(1), 1e-9) and close(a1[1], -1j * math.sin(1), 1e-9), a1
    b1 = vector(states[1][1])
    assert close(b1[0], -1j * math.sin(1), 1e-9) and close(b1[1], math.cos(1), 1e-9), b1
    assert host.error({"operation": "evolve_model", "handle": sigma_x, "vectors": [[c(1)]],
                       "evolution": {"times": [1], "imaginary_time": True}}) == (
        "invalid options: static imaginary-time evolution is not exposed by this command yet; the driven evolution "
        "(talvo_evolve_model_with_drive_json) takes \"imaginary_time\": true and answers the normalised "
        "exp(-tau H) v: give it a model whose terms are named components and a drive callback that writes their "
        "constant coefficients")


def materialisation(host):
    basis = spin(3, up=1)
    terms = heisenberg(3, periodic=False)
    csc = host.ok({"operation": "materialize", "basis": basis, "terms": terms})
    assert csc["format"] == "csc" and csc["shape"] == [3, 3]
    positions = [(e["row"], e["column"]) for e in csc["entries"]]
    # The zz bonds cancel on the edge states: one diagonal entry, four hops.
    assert positions == sorted(positions) and len(positions) == 5
    dense = host.ok({"operation": "materialize", "basis": basis, "terms": terms, "format": "dense"})
    assert dense["format"] == "dense" and dense["entries"] == csc["entries"]
    model = host.model(basis, terms)
    assert host.ok({"operation": "materialize_model", "handle": model})["entries"] == csc["entries"]

    raising = [{"product": {"local": ["raising"]}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]
    lone = host.ok({"operation": "materialize", "basis": spin(2), "terms": raising,
                    "checks": {"hermiticity": False}})
    assert [(e["row"], e["column"]) for e in lone["entries"]] and len(lone["entries"]) == 2
    assert host.error({"operation": "materialize", "basis": spin(2), "terms": raising}) == (
        "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, \"+\" on "
        "sites [0] (its element between basis states 1 and 0 has no conjugate mirror); add the conjugate term, "
        "or give \"checks\": {\"hermiticity\": false} for a non-Hermitian operator")

    flip = [{"product": {"local": ["x"]}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]
    with_component = host.model(spin(1), [], components=[{"name": "h", "terms": flip, "default": [2, 0]}])
    bare = host.ok({"operation": "materialize_component_model", "handle": with_component, "name": "h"})
    assert [e["value"] for e in bare["entries"]] == [[0.5, 0], [0.5, 0]], bare
    scaled = host.ok({"operation": "materialize_model", "handle": with_component})
    assert [e["value"] for e in scaled["entries"]] == [[1, 0], [1, 0]], scaled

    out_of_shape = matrix(3, 1, [(3, 0, 1)])
    assert host.error({"operation": "project_operator_model", "handle": model, "projector": out_of_shape}) == (
        "invalid coupling: triplet index is out of bounds or its value is non-finite; entry 0 (`row` 3, "
        "`column` 0) lies outside the `shape` 3 x 1: rows run 0 to 2 and columns 0 to 0")
    projected = host.ok({"operation": "project_operator_model", "handle": model,
                         "projector": matrix(3, 2, [(0, 0, 1), (2, 1, 1)])})
    assert projected["kind"] == "model" and projected["dimension"] == 2
    assert int(projected["handle"]) == int(with_component) + 1


def application(host):
    ring = host.model(spin(4, up=2), heisenberg(4))
    empty = host.ok({"operation": "apply_model", "handle": ring, "vectors": []})
    assert empty == {"kind": "vectors", "dimension": 6, "vectors": []}
    three = host.operator_model(matrix(3, 3, [(0, 1, 1), (1, 2, 2), (2, 0, 3)]))
    transposed = host.ok({"operation": "apply_model", "handle": three, "action": "transpose",
                          "vectors": [[c(1), c(0), c(0)]]})
    assert transposed["vectors"] == [[c(0), c(1), c(0)]]
    assert host.error({"operation": "apply_model", "handle": three, "action": "transpose",
                       "vectors": [[c(1), c(0)]]}) == "dimension mismatch: operator action needs input length 3, got 2"

    # A non-Hermitian term applies on a model whose checks forbid it.
    chain = host.model(spin(2), heisenberg(2, periodic=False))
    raising = [{"product": {"local": ["raising"]}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]
    applied = host.ok({"operation": "apply_terms_model", "handle": chain, "terms": raising,
                       "vectors": [[c(1), c(1), c(1), c(1)]]})
    assert sum(abs(z) for z in vector(applied["vectors"][0])) == 2

    one_up = host.model(spin(4, up=1), [])
    two_up = host.model(spin(4, up=2), [])
    states = host.ok({"operation": "describe_model", "handle": one_up})["states"]
    targets = host.ok({"operation": "describe_model", "handle": two_up})["states"]
    raise_all = [{"product": {"local": ["raising"]},
                  "couplings": [{"coefficient": [1, 0], "sites": [i]} for i in range(4)]}]
    start = [c(1 if s == "1" else 0) for s in states]
    carried = host.ok({"operation": "apply_terms_between_models", "source_handle": one_up,
                       "target_handle": two_up, "terms": raise_all, "vectors": [start]})
    assert carried["dimension"] == 6
    got = dict(zip(targets, vector(carried["vectors"][0])))
    assert got == {s: (1 if s in ("3", "5", "9") else 0) for s in targets}, got
    # Between momentum sectors, one site's S+ (which carries no momentum)
    # answers the projection of S+_0 on the k = 0 orbit sums: onto "3"
    # (orbit of 4) 1/2, onto "5" (orbit of 2) 1/(2 sqrt 2).
    k_one, k_two = host.model(spin(4, up=1, momentum=0), []), host.model(spin(4, up=2, momentum=0), [])
    assert host.ok({"operation": "describe_model", "handle": k_two})["states"] == ["3", "5"]
    one_site = host.ok({"operation": "apply_terms_between_models", "source_handle": k_one, "target_handle": k_two,
                        "terms": [dict(raise_all[0], couplings=raise_all[0]["couplings"][:1])], "vectors": [[c(1)]]})
    assert all(close(a, b, 1e-14) for a, b in zip(vector(one_site["vectors"][0]), [0.5, 0.5 / math.sqrt(2)]))
    wide = host.model(spin(200, up=1), [])
    assert host.error({"operation": "apply_terms_between_models", "source_handle": wide, "target_handle": one_up,
                       "terms": raise_all, "vectors": []}) == (
        "invalid options: this model uses wide-state storage rather than the packed local subspace")
    permuted = host.model(spin(4, up=2), [], site_permutation=[1, 0, 2, 3])
    assert host.error({"operation": "apply_terms_between_models", "source_handle": one_up,
                       "target_handle": permuted, "terms": raise_all, "vectors": [start]}) == (
        "invalid options: models must use the same site permutation for cross-basis operations")


def spinful_terms_between_sectors(host):
    """Spinful fermions (terms with a species boundary): between sectors of
    translation or reflection over the orbitals the answer is the lift into
    the plain chain, the terms there and the projection back, each through
    the engine's projectors; one up particle more, N = (1, 1) -> (2, 1)."""
    def model(up, down, symmetries=None):
        basis = {"kind": "spinful_fermion", "sites": 3, "particles_up": up, "particles_down": down}
        if symmetries:
            basis["symmetries"] = symmetries
        return host.model(basis, [])

    def columns(answer, rows):
        return [[complex(*z) for z in answer["vectors"][j]] for j in range(len(answer["vectors"]))] if rows else []

    def projector(handle, parent):
        p = host.ok({"operation": "projector_model", "handle": handle, "parent_handle": parent})
        out = [[0j] * p["shape"][1] for _ in range(p["shape"][0])]
        for e in p["entries"]:
            out[e["row"]][e["column"]] += complex(*e["value"])
        return out

    terms = [{"product": {"local": ["raising"], "split": 1}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]},
             {"product": {"local": ["raising", "z", "lowering"], "split": 2},
              "couplings": [{"coefficient": [0.3, 0.2], "sites": [1, 2, 0]}]}]
    plain_source, plain_target = model(1, 1), model(2, 1)
    for destinations, source_sector, target_sector in [([1, 2, 0, 4, 5, 3], 1, 1), ([1, 2, 0, 4, 5, 3], 0, 2),
                                                       ([2, 1, 0, 5, 4, 3], 0, 1)]:
        source = model(1, 1, [{"destinations": destinations, "sector": source_sector}])
        target = model(2, 1, [{"destinations": destinations, "sector": target_sector}])
        ps, pt = projector(source, plain_source), projector(target, plain_target)
        n, m = len(ps[0]), len(pt[0])
        lifted = [[c(row[j]) for row in ps] for j in range(n)]
        applied = columns(host.ok({"operation": "apply_terms_between_models", "source_handle": plain_source,
                                   "target_handle": plain_target, "terms": terms, "vectors": lifted}), n)
        got = columns(host.ok({"operation": "apply_terms_between_models", "source_handle": source,
                               "target_handle": target, "terms": terms,
                               "vectors": [[c(1 if i == j else 0) for i in range(n)] for j in range(n)]}), n)
        largest = 0.0
        for j in range(n):
            for i in range(m):
                want = sum(pt[r][i].conjugate() * applied[j][r] for r in range(len(pt)))
                largest = max(largest, abs(want))
                assert close(got[j][i], want, 1e-12), (destinations, source_sector, target_sector, i, j)
        assert largest > 0.3, largest


def measurements(host):
    op = host.operator_model(matrix(2, 2, [(0, 0, 1), (0, 1, 2j), (1, 0, -2j), (1, 1, 3)]))
    assert host.error({"operation": "matrix_elements_model", "handle": op, "diagonal": True,
                       "parameters": {"unknown": [1, 0]},
                       "left_vectors": [[c(1), c(0)]] * 2, "right_vectors": [[c(1), c(0)]] * 3}) == (
        "dimension mismatch: diagonal matrix elements require equal vector batches")
    left = [[c(1), c(0)], [c(1j), c(2)]]
    right = [[c(1), c(0)], [c(0), c(1)], [c(1), c(1)]]
    elements = host.ok({"operation": "matrix_elements_model", "handle": op,
                        "left_vectors": left, "right_vectors": right})
    assert elements["shape"] == [2, 3] and len(elements["values"]) == 6
    assert complex(*elements["values"][1]) == 2j  # <left 0|A|right 1>
    assert complex(*elements["values"][5]) == (-1j) * (1 + 2j) + 2 * (-2j + 3)
    empty = host.ok({"operation": "matrix_elements_model", "handle": op, "left_vectors": [],
                     "right_vectors": right})
    assert empty["shape"] == [0, 3] and empty["values"] == []

    psi = [c(0.6), c(0.8j)]
    twice = [c(1.2), c(1.6j)]
    values = host.ok({"operation": "measure_model", "handle": op, "measurement": "expectation",
                      "samples": [{"kind": "pure", "values": psi}, {"kind": "pure", "values": twice}]})["values"]
    assert close(complex(*values[1]), 4 * complex(*values[0]), 1e-12)
    assert host.error({"operation": "measure_model", "handle": op, "measurement": "expectation",
                       "samples": [{"kind": "density", "values": [c(1)] * 3}]}) == (
        "dimension mismatch: density expectation requires a square operator and matching density; the density "
        "has 3 values, the operator's shape is (2, 2): a density has 2 x 2 = 4 values (row-major)")
    assert host.ok({"operation": "measure_model", "handle": op, "measurement": "quantum_fluctuation",
                    "samples": []}) == {"kind": "measurements", "shape": [0], "values": []}

    # Each sample at its own parameters.
    flip = [{"product": {"local": ["x"]}, "couplings": [{"coefficient": [1, 0], "sites": [0]}]}]
    field = host.model(spin(1), [], components=[{"name": "h", "terms": flip}])
    up = [c(1 / math.sqrt(2)), c(1 / math.sqrt(2))]
    per_sample = host.ok({"operation": "measure_model", "handle": field, "measurement": "expectation",
                          "samples": [{"kind": "pure", "values": up, "parameters": {"h": [2, 0]}},
                                      {"kind": "pure", "values": up, "parameters": {"h": [-4, 0]}}]})
    got = [complex(*v) for v in per_sample["values"]]
    assert close(got[0], 1, 1e-12) and close(got[1], -2, 1e-12), per_sample


def projectors(host):
    full = host.model(spin(4), [])
    sector = host.model(spin(4, up=2, momentum=0), [])
    request = {"operation": "projector_model", "handle": sector, "parent_handle": full}
    first = host.ok(request)
    assert first == host.ok(request)
    assert first["format"] == "csc" and first["shape"][0] == 16
    columns = [e["column"] for e in first["entries"]]
    assert columns == sorted(columns)
    embedded = host.ok(dict(request, embedding=True))
    assert embedded != first and all(e["value"] == [1, 0] for e in embedded["entries"])

    assert host.error({"operation": "projector_model", "handle": "999999", "parent_handle": "999998"}) == (
        "invalid options: model handle 999999 is not registered")
    assert host.error({"operation": "projector_model", "handle": "999999", "parent_handle": "x"}) == (
        'invalid options: model handle "x" is not a positive integer')
    op = host.operator_model(matrix(1, 1, [(0, 0, 1)]))
    for source, parent in ((op, full), (sector, op)):
        assert host.error({"operation": "projector_model", "handle": source, "parent_handle": parent}) == (
            "invalid options: basis-independent operator models do not define basis projectors")
    wide = host.model(spin(200, up=1), [])
    assert host.error({"operation": "projector_model", "handle": sector, "parent_handle": wide}) == (
        "invalid options: basis projectors require source and parent models with the same state storage")

    k = first["shape"][1]
    x = [c(complex(i + 1, -i)) for i in range(k)]
    lifted = host.ok({"operation": "apply_projector_model", "handle": sector, "parent_handle": full,
                      "vectors": [x]})
    assert lifted["dimension"] == 16
    back = host.ok({"operation": "apply_projector_model", "handle": sector, "parent_handle": full,
                    "action": "project", "vectors": lifted["vectors"]})
    assert all(close(a, b, 1e-10) for a, b in zip(vector(back["vectors"][0]), vector(x)))
    assert host.ok({"operation": "apply_projector_model", "handle": sector, "parent_handle": full,
                    "action": "project", "vectors": []})["dimension"] == k

    host.ok({"operation": "release_model", "handle": full})
    assert host.error(request) == f"invalid options: model handle {full} is not registered"

    # A matrix-valued sector (the two-dimensional representation of the
    # triangle's symmetry group) lifts and projects back within the isometry
    # tolerance of its projector, and has no one-hot embedding.
    cosine, sine = math.cos(2 * math.pi / 3), math.sin(2 * math.pi / 3)
    triangle = {"dimension": 2, "selected_row": 0, "generators": [
        {"destinations": [1, 2, 0], "matrix": [[[cosine, 0], [-sine, 0]], [[sine, 0], [cosine, 0]]]},
        {"destinations": [0, 2, 1], "matrix": [[[1, 0], [0, 0]], [[0, 0], [-1, 0]]]}]}
    matrix_sector = host.model(spin(3, matrix_symmetry=triangle), [])
    cube = host.model(spin(3), [])
    pair = {"handle": matrix_sector, "parent_handle": cube}
    assert host.error(dict(pair, operation="projector_model", embedding=True)) == (
        "invalid options: matrix-representation sectors require an isometric projector, not a one-hot embedding")
    y = [c(0.3 - 0.4j), c(1.5)]
    lifted = host.ok(dict(pair, operation="apply_projector_model", vectors=[y]))
    assert lifted["dimension"] == 8
    back = host.ok(dict(pair, operation="apply_projector_model", action="project", vectors=lifted["vectors"]))
    assert all(close(a, b, 1e-10) for a, b in zip(vector(back["vectors"][0]), vector(y)))

    # Into a parent of another magnetisation the sector has no overlap, as a
    # one-dimensional sector has none; a parent holding part of it is refused.
    one_up = host.model(spin(3, up=1, matrix_symmetry=triangle), [])
    two_up = host.model(spin(3, up=2), [])
    none = host.ok({"operation": "projector_model", "handle": one_up, "parent_handle": two_up})
    assert none["shape"] == [3, 1] and none["entries"] == [], none
    assert host.ok({"operation": "apply_projector_model", "handle": one_up, "parent_handle": two_up,
                    "vectors": [[c(1.0)]]})["vectors"] == [[c(0.0)] * 3]
    both = host.model(spin(3, up_sectors=[1, 2], matrix_symmetry=triangle), [])
    assert host.error({"operation": "projector_model", "handle": both, "parent_handle": two_up}) == (
        "invalid options: operator columns are not isometric within tolerance 0.0000000001")
    # The two-dimensional representation reaches momenta 1 and 2 only: in
    # the momentum-0 sector its overlaps cancel to a zero matrix, while the
    # momentum-1 sector holds half of each column and is refused.
    zero_momentum = host.model(spin(3, up=1, momentum=0), [])
    none = host.ok({"operation": "projector_model", "handle": one_up, "parent_handle": zero_momentum})
    assert none["shape"] == [1, 1] and none["entries"] == [], none
    one_momentum = host.model(spin(3, up=1, momentum=1), [])
    assert host.error({"operation": "projector_model", "handle": one_up, "parent_handle": one_momentum}) == (
        "invalid options: operator columns are not isometric within tolerance 0.0000000001")

    # A group leaving the requested particle sector (spin inversion at up 1
    # of a 4-site ring) is refused as the same group through `symmetries` is;
    # one mapping a union of sectors onto itself is built within it, its
    # columns invariant under both generators and with no weight elsewhere.
    ring = [1, 2, 3, 0]
    ring_and_flip = {"dimension": 1, "selected_row": 0, "generators": [
        {"destinations": ring, "matrix": [[[1, 0]]]},
        {"destinations": [0, 1, 2, 3], "local_permutations": [[1, 0]] * 4, "matrix": [[[1, 0]]]}]}
    same_group = [{"destinations": ring, "sector": 0},
                  {"destinations": [0, 1, 2, 3], "local_permutations": [[1, 0]] * 4, "sector": 0}]
    leaves = "incompatible symmetry request: a symmetry map leaves the parent basis"
    for counts in ({"up": 1}, {"up_sectors": [1, 2]}):
        for group in ({"matrix_symmetry": ring_and_flip}, {"symmetries": same_group}):
            refusal = host.error({"operation": "describe_basis", "basis": spin(4, **counts, **group)})
            assert refusal.startswith(leaves), (counts, group, refusal)
        assert "other particle numbers" in host.error(
            {"operation": "create_model", "basis": spin(4, **counts, matrix_symmetry=ring_and_flip), "terms": []})
    chain = host.model(spin(4), [])
    for counts, kept in (({"up_sectors": [1, 3]}, {1, 3}), ({}, {0, 1, 2, 3, 4})):
        sector = host.model(spin(4, **counts, matrix_symmetry=ring_and_flip), [])
        pair = {"handle": sector, "parent_handle": chain}
        projector = host.ok(dict(pair, operation="projector_model"))
        columns = projector["shape"][1]
        for k in range(columns):
            unit = [c(1.0 if i == k else 0.0) for i in range(columns)]
            lifted = vector(host.ok(dict(pair, operation="apply_projector_model", vectors=[unit]))["vectors"][0])
            assert abs(sum(abs(a) ** 2 for a in lifted) - 1) < 1e-12
            for x, a in enumerate(lifted):
                assert abs(a) < 1e-12 or bin(x).count("1") in kept, (counts, x, a)
                rotated = sum(((x >> i) & 1) << ring[i] for i in range(4))
                assert close(lifted[rotated], a, 1e-12) and close(lifted[x ^ 15], a, 1e-12), (counts, x)


def subsystems(host):
    sites = 8
    full = host.model(spin(sites), heisenberg(sites))
    spectra = []
    for basis in (spin(sites, up=4, momentum=0), spin(sites, up=4)):
        source = host.model(basis, heisenberg(sites))
        ground = host.ok({"operation": "eigh_model", "handle": source, "eigenvectors": True})
        result = host.ok({"operation": "analyze_subsystem_model", "handle": source, "parent_handle": full,
                          "local_dimensions": [2] * sites, "retained_sites": [0, 1, 2, 3],
                          "samples": [{"kind": "pure", "values": ground["eigenvectors"][0]}]})
        assert result["subsystem_dimension"] == 16 and result["environment_dimension"] == 16
        spectra.append(result["samples"][0])
    a, b = spectra
    assert all(close(x, y, 1e-9) for x, y in zip(a["spectrum_a"], b["spectrum_a"]))
    assert close(a["entropy_a"], b["entropy_a"], 1e-9) and close(a["entropy_b"], b["entropy_b"], 1e-9)
    assert a["entropy_a"] > 0.1

    sector = host.model(spin(2, up=1), [])
    pair = host.model(spin(2), [])
    assert host.error({"operation": "analyze_subsystem_model", "handle": sector, "parent_handle": sector,
                       "local_dimensions": [2, 2], "retained_sites": [0], "samples": []}) == (
        "dimension mismatch: explicit parent dimension does not match the local tensor product: the parent has 2 "
        "states, the product of local_dimensions is 4; the parent must be the full product space of local_dimensions")
    bell = host.ok({"operation": "analyze_subsystem_model", "handle": sector, "parent_handle": pair,
                    "local_dimensions": [2, 2], "retained_sites": [0], "renyi_order": 2,
                    "samples": [{"kind": "pure", "values": [c(1 / math.sqrt(2))] * 2}]})["samples"][0]
    assert all(close(p, 0.5, 1e-12) for p in bell["spectrum_a"])
    assert close(bell["entropy_a"], math.log(2), 1e-12)
    assert host.ok({"operation": "analyze_subsystem_model", "handle": pair, "parent_handle": pair,
                    "local_dimensions": [2, 2], "retained_sites": [0], "renyi_order": 1,
                    "samples": []})["samples"] == []


if __name__ == "__main__":
    host = Host(sys.argv[1])
    for check in (solves, evolution, materialisation, application, spinful_terms_between_sectors, measurements,
                  projectors, subsystems):
        check(host)

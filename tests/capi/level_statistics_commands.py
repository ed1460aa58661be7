"""Level statistics, diagonal ensembles and Floquet analyses, from the host."""

import json
import math
import os
import re
import sys
from fractions import Fraction

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_expressions import cvec, dense_of, error, from_cvec, matrix_leaf, ok  # noqa: E402
from talvo_host import HANG_SECONDS, Talvo, hang_guard, measured_then_limited  # noqa: E402


def check_level_spacing(talvo):
    def spacing(values):
        return talvo.command({"operation": "mean_level_spacing", "eigenvalues": values})

    assert spacing([0, 1, 3]) == {"status": "ok", "result": {"kind": "statistic", "value": 0.5}}
    assert spacing([0, 1, 1, 2])["result"]["value"] is None
    assert spacing([0, 1])["error"] == "invalid options: level-spacing statistics require at least three finite values"
    assert spacing([0, 2, 1])["error"] == "invalid options: level spectrum must be sorted in ascending order"

    # Ratios of spacings do not depend on the spectrum's scale, up to the
    # largest finite doubles (whose spacings exceed the largest double).
    wide = [-1.5e308, 1.5e308, 1.6e308, 1.7e308]
    expected = (0.1 / 3.0 + 1.0) / 2.0
    for values in (wide, [x * 1e-308 for x in wide], [x * 1e-300 for x in wide]):
        assert abs(spacing(values)["result"]["value"] - expected) < 1e-13, values
    levels = np.sort(np.random.default_rng(3).normal(size=40))
    at_one = spacing(levels.tolist())["result"]["value"]
    for scale in (1e308 / np.abs(levels).max(), 1e-300, 2.0 ** 1000):
        assert abs(spacing((levels * scale).tolist())["result"]["value"] - at_one) < 1e-13, scale


def check_diagonal_ensemble(talvo):
    r = 2 ** -0.5
    base = {"operation": "analyze_diagonal_ensemble", "eigenvalues": [0, 1],
            "eigenvectors": [[[1, 0], [0, 0]], [[0, 0], [1, 0]]]}
    pure = dict(base, input={"kind": "pure", "values": [[r, 0], [r, 0]]}, reconstruct_density=True)
    result = ok(talvo, pure)
    assert np.allclose(result["probabilities"], [[0.5, 0.5]])
    assert np.allclose(result["mean_energies"], [0.5]) and np.allclose(result["energy_variances"], [0.25])
    assert np.allclose(result["von_neumann_entropies"], [math.log(2)])
    assert np.allclose(result["diagonal_entropies"], [math.log(2)])
    assert np.allclose(from_cvec(result["density_matrices"][0]), [0.5, 0, 0, 0.5], atol=1e-15)
    assert "observables" not in result

    given = ok(talvo, dict(base, input={"kind": "probabilities", "columns": [[2, 2]]}))
    assert given["probabilities"] == [[0.5, 0.5]]
    for key in ["observables", "temporal_fluctuations", "quantum_fluctuations", "density_matrices"]:
        assert key not in given

    # A rotated eigenbasis and an observable, against the formulas.
    rng = np.random.default_rng(9)
    n = 4
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    energies, vectors = np.linalg.eigh(a + a.conj().T)
    o = rng.normal(size=(n, n))
    o = o + o.T
    states = [rng.normal(size=n) + 1j * rng.normal(size=n) for _ in range(2)]
    request = dict(base, eigenvalues=energies.tolist(), eigenvectors=[cvec(vectors[:, k]) for k in range(n)],
                   input={"kind": "pure_columns", "vectors": [cvec(s) for s in states]},
                   observable=matrix_leaf(o), alpha=2.0, reconstruct_density=True)
    result = ok(talvo, request)
    ok_diag = np.real(np.einsum("ik,ij,jk->k", vectors.conj(), o, vectors))
    for c, s in enumerate(states):
        p = np.abs(vectors.conj().T @ s) ** 2
        p /= p.sum()
        assert np.allclose(result["probabilities"][c], p, atol=1e-13)
        assert abs(result["mean_energies"][c] - p @ energies) < 1e-12
        assert abs(result["diagonal_entropies"][c] + math.log(np.sum(p ** 2))) < 1e-12
        assert abs(result["observables"][c] - p @ ok_diag) < 1e-12
        rho = (vectors * p) @ vectors.conj().T
        assert np.allclose(from_cvec(result["density_matrices"][c]).reshape(n, n), rho, atol=1e-13)
    density = np.outer(states[0], states[0].conj()).reshape(-1)
    for scale in (1.0, 1e20, 1e-6):
        by_density = ok(talvo, dict(request, input={"kind": "density", "values": cvec(scale * density)}))
        assert np.allclose(by_density["probabilities"][0], result["probabilities"][0], atol=1e-13)

    # A non-Hermitian observable is refused, whatever its diagonal: the
    # pure state (0.6, 0.8) on eigenvalues (0, 1) and the single entry (0, 1).
    one_way = dict(base, input={"kind": "pure", "values": [[0.6, 0], [0.8, 0]]},
                   observable=matrix_leaf([[0, 1], [0, 0]]))
    assert error(talvo, one_way) == "invalid options: diagonal-ensemble observable must be Hermitian"
    both_ways = ok(talvo, dict(one_way, observable=matrix_leaf([[0, 1], [1, 0]])))
    assert abs(both_ways["observables"][0]) < 1e-15
    assert abs(both_ways["temporal_fluctuations"][0] - math.sqrt(2 * 0.36 * 0.64)) < 1e-12
    assert abs(both_ways["quantum_fluctuations"][0] - math.sqrt(1 - 2 * 0.36 * 0.64)) < 1e-12

    def failing(**changes):
        return error(talvo, {**base, "input": {"kind": "probabilities", "columns": [[1, 1]]}, **changes})

    assert failing(input={"kind": "pure_columns", "vectors": []}) == (
        "invalid options: diagonal-ensemble analysis needs at least one probability column")
    remedy = ("are one level within 1e-12 x max(1, |E|); resolve the degeneracy: analyse each symmetry sector "
              "apart, or add a small field that splits the level")
    degenerate = "invalid options: diagonal-ensemble formulas require a nondegenerate spectrum: "
    assert failing(eigenvalues=[1, 1]) == degenerate + "eigenvalues 0 and 1 (1.0 and 1.0) " + remedy
    assert failing(input={"kind": "probabilities", "columns": [[1, 0]]}, eigenvalues=[2, 2]) == (
        degenerate + "eigenvalues 0 and 1 (2.0 and 2.0) " + remedy)
    assert failing(alpha=-1) == "invalid options: Renyi alpha must be finite and nonnegative"
    bad_leaf = matrix_leaf([[1, 0], [0, 1]])
    bad_leaf["operator"]["entries"].append({"row": 9, "column": 0, "value": [1, 0]})
    assert failing(input={"kind": "pure", "values": [[1, 0]]}, observable=bad_leaf) == (
        "dimension mismatch: eigensystem and initial state dimensions do not match")
    assert failing(observable=bad_leaf) == (
        "invalid coupling: triplet index is out of bounds or its value is non-finite; entry 2 (`row` 9, "
        "`column` 0) lies outside the `shape` 2 x 2: rows run 0 to 1 and columns 0 to 1")


def check_diagonal_ensemble_eigenvectors(talvo):
    """The lowest repeated level is named by its positions; eigenvectors
    that are not orthonormal within 1e-8 are refused wherever they enter
    the answer, an orthonormal set (any unitary rotation of e_k) answers as
    NumPy does; an eigenstate answers temporal fluctuation 0 and, as its
    quantum fluctuation, the observable's spread in it."""
    n = 4
    rng = np.random.default_rng(21)
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    energies, vectors = np.linalg.eigh(a + a.conj().T)
    o = rng.normal(size=(n, n))
    o = o + o.T
    psi = rng.normal(size=n) + 1j * rng.normal(size=n)
    base = {"operation": "analyze_diagonal_ensemble", "eigenvalues": energies.tolist(),
            "input": {"kind": "pure", "values": cvec(psi)}}

    def request(v, **changes):
        return dict(base, eigenvectors=[cvec(v[:, k]) for k in range(n)], **changes)

    unordered = [3.0, 0.5, -1.0, 0.5 + 1e-13, 2.0]
    assert error(talvo, dict(base, eigenvalues=unordered, eigenvectors=[cvec(np.eye(5)[k]) for k in range(5)],
                             input={"kind": "probabilities", "columns": [[1] * 5]})) == (
        "invalid options: diagonal-ensemble formulas require a nondegenerate spectrum: eigenvalues 1 and 3 "
        "(0.5 and 0.5000000000001) are one level within 1e-12 x max(1, |E|); resolve the degeneracy: analyse "
        "each symmetry sector apart, or add a small field that splits the level")

    answer = ok(talvo, request(vectors, observable=matrix_leaf(o)))
    p = np.abs(vectors.conj().T @ psi) ** 2
    p /= p.sum()
    assert np.allclose(answer["probabilities"][0], p, atol=1e-13)
    # Phases of the eigenvectors change nothing.
    phased = ok(talvo, request(vectors * np.exp(1j * rng.uniform(0, 6, size=n)), observable=matrix_leaf(o)))
    for key in ("probabilities", "observables", "temporal_fluctuations", "quantum_fluctuations"):
        assert np.allclose(phased[key], answer[key], atol=1e-12), key

    # An eigenstate: temporal fluctuation 0, quantum fluctuation the spread.
    o_eigen = vectors.conj().T @ o @ vectors
    for k in range(n):
        for given in ({"kind": "pure", "values": cvec(vectors[:, k])},
                      {"kind": "density", "values": cvec(np.outer(vectors[:, k], vectors[:, k].conj()).reshape(-1))}):
            state = ok(talvo, request(vectors, input=given, observable=matrix_leaf(o)))
            spread = math.sqrt(max((o_eigen @ o_eigen)[k, k].real - o_eigen[k, k].real ** 2, 0.0))
            assert state["temporal_fluctuations"] == [0.0], state
            assert abs(state["quantum_fluctuations"][0] - spread) < 1e-10 and spread > 0.1, (state, spread)

    start = "invalid options: diagonal-ensemble eigenvectors must be orthonormal within 1e-8: "
    end = "; pass the eigenvectors of one Hermitian eigensolve as eigh answers them"
    scaled = vectors.copy()
    scaled[:, 2] *= 2
    mixed = vectors.copy()
    mixed[:, 3] = (vectors[:, 3] + 0.75 * vectors[:, 1]) / 1.25
    slightly = vectors.copy()
    slightly[:, 0] *= 1 + 1e-6
    cases = [  # (eigenvectors, what the refusal names, the number it gives)
        (scaled, "eigenvector 2 has squared norm ", 4.0),
        (mixed, "eigenvectors 1 and 3 overlap by ", 0.6),
        (slightly, "eigenvector 0 has squared norm ", (1 + 1e-6) ** 2),
        (np.ones((n, n)) / 2, "eigenvectors 0 and 1 overlap by ", 1.0),
    ]
    density = {"kind": "density", "values": cvec(np.outer(psi, psi.conj()).reshape(-1))}
    columns = {"kind": "probabilities", "columns": [[1, 2, 3, 4]]}
    for v, named, number in cases:
        for changes in ({}, {"input": {"kind": "pure_columns", "vectors": [cvec(psi)]}}, {"input": density},
                        {"input": columns, "observable": matrix_leaf(o)},
                        {"input": columns, "reconstruct_density": True}):
            refused = error(talvo, request(v, **changes))
            assert refused.startswith(start + named) and refused.endswith(end), (named, changes, refused)
            assert abs(float(refused[len(start + named):-len(end)]) - number) < 1e-12, refused
        # Given probabilities alone never use the eigenvectors.
        assert ok(talvo, request(v, input=columns)) == ok(talvo, request(vectors, input=columns))
    # Rounding far below the tolerance passes and changes nothing visible.
    rounded = ok(talvo, request(vectors * (1 + 1e-12), observable=matrix_leaf(o)))
    for key in ("probabilities", "observables", "temporal_fluctuations", "quantum_fluctuations"):
        assert np.allclose(rounded[key], answer[key], atol=1e-10), key


def check_floquet(talvo):
    def grid(**fields):
        return talvo.command({"operation": "floquet_time_grid", **fields})

    assert grid(period=1, constant_cycles=1, points_per_cycle=4)["result"] == {
        "kind": "time_grid", "period": 1.0, "cycles": 1, "points_per_cycle": 4, "times": [0, 0.25, 0.5, 0.75, 1]}
    ramped = grid(period=2, ramp_up_cycles=1, constant_cycles=1, points_per_cycle=2)["result"]
    assert ramped["times"] == [-2, -1, 0, 1, 2] and ramped["cycles"] == 2
    assert grid(period=1, ramp_up_cycles=2, ramp_down_cycles=1, constant_cycles=0, points_per_cycle=4)["error"] == (
        "invalid options: Floquet staged-grid controls must be positive; constant_cycles is 0, but the grid needs "
        "a steady stage of at least one cycle, which starts at t = 0; for a ramp-only grid count one ramp cycle as "
        "steady (one ramp-down cycle gives the same times, one ramp-up cycle gives them shifted by one period)")
    # The ramp-only grid that text describes: the same times, and shifted by
    # one period when the steady cycle comes from the ramp-up.
    same = grid(period=0.5, ramp_up_cycles=2, constant_cycles=1, ramp_down_cycles=0, points_per_cycle=3)["result"]
    assert np.allclose(same["times"], -1.0 + 0.5 * np.arange(10) / 3, rtol=0, atol=1e-15), same
    shifted = grid(period=0.5, ramp_up_cycles=1, constant_cycles=1, ramp_down_cycles=1, points_per_cycle=3)
    assert np.allclose(np.array(shifted["result"]["times"]) - 0.5, same["times"], rtol=0, atol=1e-15)
    # Every answered grid increases strictly; a step below the spacing of the
    # times is refused with the cause and the remedy.
    for period, points in [(1e-300, 7), (3e-10, 1000), (1e-320, 2)]:
        times = grid(period=period, ramp_up_cycles=1, constant_cycles=2, points_per_cycle=points)["result"]["times"]
        assert np.all(np.diff(times) > 0), (period, points)
    # Each time is (i - a m) T / m rounded once, as exact rational arithmetic
    # gives it: near the smallest normal period, at the top of the range, and
    # with the steady stage starting at exactly 0.
    for period, ramp_up, constant, ramp_down, points in [
            (2.2250738585072014e-308, 0, 1, 0, 1000), (3.7, 3, 1, 0, 10), (1e-320, 2, 1, 1, 3),
            (6e-322, 1, 2, 1, 7), (5.9e307, 0, 3, 0, 7), (0.1, 1, 1, 1, 10),
            (2 / 3, 2, 1, 2, 9), (1e300, 5, 1, 0, 1000)]:
        times = grid(period=period, ramp_up_cycles=ramp_up, constant_cycles=constant, ramp_down_cycles=ramp_down,
                     points_per_cycle=points)["result"]["times"]
        exact = [float(Fraction(period) * (i - ramp_up * points) / points)
                 for i in range((ramp_up + constant + ramp_down) * points + 1)]
        assert times == exact, (period, [(t, e) for t, e in zip(times, exact) if t != e][:3])
        assert times[ramp_up * points] == 0 and times[(ramp_up + 1) * points] == period
    assert grid(period=5e-324, constant_cycles=1, points_per_cycle=4)["error"] == (
        "invalid options: Floquet staged-grid times do not increase: the step period / points_per_cycle = "
        "5e-324 / 4 = 0 does not separate the times at 0; measure time in a smaller unit (a larger period) or use "
        "at most 1 points_per_cycle (now 4)")
    assert grid(period=5e-324, constant_cycles=1, points_per_cycle=1)["status"] == "ok"
    assert grid(period=1, constant_cycles=1, points_per_cycle=0)["error"] == (
        "invalid options: Floquet staged-grid controls must be positive; points_per_cycle is 0")

    h = np.diag([0.3, -0.2])
    step = {"expression": matrix_leaf(h), "duration": 1.0}
    analysis = ok(talvo, {"operation": "analyze_floquet", "steps": [step]})
    assert analysis["kind"] == "floquet_analysis" and analysis["period"] == 1 and analysis["protocol_duration"] == 1
    assert np.allclose(analysis["quasienergies"], [-0.2, 0.3], atol=1e-12, rtol=0)
    u = np.diag(np.exp(-1j * np.diag(h)))
    assert analysis["unitary"]["format"] == "csc" and np.allclose(dense_of(analysis["unitary"]), u, atol=1e-12)
    assert np.allclose(dense_of(analysis["effective_hamiltonian"]), h, atol=1e-12, rtol=0)
    for value, vector, residual in zip(analysis["eigenvalues"], analysis["eigenvectors"], analysis["residuals"]):
        v = from_cvec(vector)
        assert abs(np.linalg.norm(v) - 1) < 1e-12 and residual < 1e-12
        assert np.linalg.norm(u @ v - complex(*value) * v) < 1e-12
    entries = [{"row": i, "column": j, "value": [u[i, j].real, u[i, j].imag]} for i in range(2) for j in range(2)
               if u[i, j] != 0]
    given = ok(talvo, {"operation": "analyze_floquet_unitary", "unitary": {"shape": [2, 2], "entries": entries},
                       "period": 1, "format": "dense"})
    assert given["unitary"]["format"] == "dense" and given["effective_hamiltonian"]["format"] == "dense"
    assert np.allclose(given["quasienergies"], analysis["quasienergies"], atol=1e-12, rtol=0)
    assert np.allclose(dense_of(given["effective_hamiltonian"]), h, atol=1e-12, rtol=0)
    # Two steps with an explicit period: exp(-i H2) exp(-i H1), H1 and H2 not commuting.
    sx = np.array([[0, 1], [1, 0]])
    two = ok(talvo, {"operation": "analyze_floquet", "period": 2.0,
                     "steps": [{"expression": matrix_leaf(sx), "duration": 0.5}, step]})
    assert two["period"] == 2 and two["protocol_duration"] == 1.5
    ev, vec = np.linalg.eigh(sx)
    expected = u @ (vec @ np.diag(np.exp(-0.5j * ev)) @ vec.conj().T)
    assert np.allclose(dense_of(two["unitary"]), expected, atol=1e-12)

    def failing(steps, **fields):
        return error(talvo, {"operation": "analyze_floquet", "steps": steps, **fields})

    bad_leaf = matrix_leaf([[1, 0], [0, 1]])
    bad_leaf["operator"]["entries"].append({"row": 9, "column": 0, "value": [1, 0]})
    assert failing([]) == "invalid options: Floquet requires at least one drive step"
    assert failing([dict(step, duration=0.0)]) == "invalid options: Floquet spectra require a positive period"
    assert failing([dict(step, duration=-1.0), {"expression": bad_leaf, "duration": 1.0}]) == (
        "invalid options: drive duration must be finite and nonnegative")
    assert failing([step, {"expression": bad_leaf, "duration": 1.0}]) == (
        "invalid coupling: triplet index is out of bounds or its value is non-finite; entry 2 (`row` 9, "
        "`column` 0) lies outside the `shape` 2 x 2: rows run 0 to 1 and columns 0 to 1")
    assert failing([step], period=0) == "invalid options: Floquet analysis period must be finite and positive"
    doubled = error(talvo, {"operation": "analyze_floquet_unitary", "period": 1, "unitary": {
        "shape": [2, 2], "entries": [{"row": 0, "column": 0, "value": [2, 0]}, {"row": 1, "column": 1, "value": [2, 0]}]}})
    assert doubled == ("invalid options: the Floquet propagator is not unitary: an eigenvalue of modulus 2 "
                       "lies 1 off the unit circle (more than 1e-08)"), doubled

    # H = [[1, 0.5], [0.5, -1]] alone: its quasienergies +-sqrt(5/4) to the
    # last digits however short the step, refused where rounding would decide
    # the phases of a long one.
    h = np.array([[1.0, 0.5], [0.5, -1.0]])
    for duration in (1e-300, 1e-100, 1e-20, 1e-16, 1e-12, 1.0):
        got = ok(talvo, {"operation": "analyze_floquet", "steps": [{"expression": matrix_leaf(h), "duration": duration}]})
        assert np.allclose(got["quasienergies"], [-math.sqrt(1.25), math.sqrt(1.25)], rtol=1e-15, atol=0), (
            duration, got["quasienergies"])
    assert failing([{"expression": matrix_leaf(h), "duration": 1e12}]) == (
        "invalid options: Floquet quasienergies would be decided by rounding: the steps sweep phases of up to sum "
        "||H_k|| t_k = 1.2e+12 over the protocol duration 1e+12, whose rounding of about 4 * 2^-52 per radian, "
        "0.001 rad, exceeds the 1e-08 rad the quasienergies promise; shorten the protocol duration (every step in "
        "proportion) to 1e+07 or less")
    # The duration named is the longest that answers, to its three digits.
    got = ok(talvo, {"operation": "analyze_floquet", "steps": [{"expression": matrix_leaf(h), "duration": 1e7}]})
    assert np.isfinite(got["quasienergies"]).all(), got
    assert failing([{"expression": matrix_leaf(h), "duration": 1.01e7}]).startswith(
        "invalid options: Floquet quasienergies would be decided by rounding")
    # A rotation by 2 rad over periods near the smallest doubles: answered in
    # full where its quasienergies fit, refused with the least period where
    # they would not.
    c, s = math.cos(2.0), math.sin(2.0)
    rotation = {"shape": [2, 2], "entries": [{"row": i, "column": j, "value": [v, 0]} for i, j, v in
                                             ((0, 0, c), (0, 1, -s), (1, 0, s), (1, 1, c))]}
    near = ok(talvo, {"operation": "analyze_floquet_unitary", "unitary": rotation, "period": 1.2e-308,
                      "format": "dense"})
    assert np.allclose(near["quasienergies"], [-2 / 1.2e-308, 2 / 1.2e-308], rtol=1e-15, atol=0), near["quasienergies"]
    assert np.isfinite(dense_of(near["effective_hamiltonian"])).all()
    for period, text in ((1e-308, "1e-308"), (5e-324, "5e-324")):
        assert error(talvo, {"operation": "analyze_floquet_unitary", "unitary": rotation, "period": period}) == (
            f"invalid options: Floquet quasienergies overflow: an eigenvalue's phase 2 over the period {text} lies "
            "beyond the double range; the period must be at least 1.2e-308"), period
    check_subnormal_periods(talvo)
    check_column_path_phases(talvo)


COLUMN_PHASES = re.compile(r"invalid options: Floquet quasienergies would be decided by rounding: a drive of "
                           r"(\d+) states is propagated column by column to a tolerance of 1e-12 per step, (\S+) "
                           r"over its steps of nonzero duration, more than 1e-08 of its largest phase (\S+) rad; "
                           r"its phases must reach (\S+) rad \(drives of at most 128 states keep their digits at "
                           r"any phase\)$")


def check_column_path_phases(talvo):
    """Drives above 128 states, of one or two steps of nonzero duration
    sweeping a largest phase phi: refused below the figure the text names
    (the steps' tolerances over 1e-8), naming a largest phase below it; a
    drive at that figure, as at the boundary itself, answers its exact
    quasienergies."""
    n = 130

    def drive(phi, steps):
        h = np.zeros(n)
        h[0], h[1] = phi, -phi / 3
        step = {"expression": {"kind": "matrix", "operator": {"shape": [n, n], "entries": [
            {"row": i, "column": i, "value": [h[i], 0]} for i in range(2)]}}, "duration": 1.0 / steps}
        return talvo.command({"operation": "analyze_floquet", "steps": [step] * steps})

    for steps, boundary in ((1, 1e-4), (2, 2e-4)):
        for phi in (0.5 * boundary, 0.99 * boundary, 0.999999 * boundary, boundary, 1.01 * boundary):
            answer = drive(phi, steps)
            if answer["status"] == "ok":
                assert phi >= boundary * (1 - 1e-6), (phi, answer)
            else:
                named = COLUMN_PHASES.match(answer["error"])
                assert named and int(named[1]) == n and float(named[2]) == steps * 1e-12, answer
                largest, reach = float(named[3]), float(named[4])
                # Its largest phase is phi, quoted below the figure to reach.
                assert largest <= phi < reach and largest < reach, answer
                phi = reach
                answer = drive(phi, steps)
            assert answer["status"] == "ok", (phi, answer)
            quasienergies = sorted(answer["result"]["quasienergies"])
            assert np.allclose(quasienergies, sorted([phi, -phi / 3] + [0.0] * (n - 2)), rtol=0, atol=1e-8 * phi)


LEAST_PERIOD = re.compile(r"invalid options: Floquet quasienergies overflow: an eigenvalue's phase (\S+) over the "
                          r"period (\S+) lies beyond the double range; the period must be at least (\S+)$")


def check_subnormal_periods(talvo):
    """Periods a few subnormal units long, given as a one-period unitary
    e^{-i phi} or as one step of H = 1 over phi: each answers -phi / T at
    once, or is refused at once where phi / T lies beyond the double range,
    naming the least period, which then answers."""
    largest = np.finfo(float).max
    one = matrix_leaf([[1.0]])
    for phi in (1e-14, 1e-13, 3e-12, 2.0):
        # The phase of the unitary entry as given, and what the step's
        # exponential gives (the same to the last digits).
        u = complex(math.cos(phi), -math.sin(phi)) if phi > 1e-6 else complex(1.0, -phi)
        phase = math.atan2(u.imag, u.real)
        for period in (5e-324, 1e-323, 1.5e-323, 5e-323, 1e-322, 1e-300):
            requests = [{"operation": "analyze_floquet_unitary", "period": period, "unitary": {
                "shape": [1, 1], "entries": [{"row": 0, "column": 0, "value": [u.real, u.imag]}]}}]
            if phi < 1:
                requests.append({"operation": "analyze_floquet", "period": period,
                                 "steps": [{"expression": one, "duration": phi}]})
            for request in requests:
                with hang_guard(HANG_SECONDS):
                    answer = talvo.command(request)
                fits = abs(phase) / period <= largest * (1 - 2 ** -30)
                if answer["status"] == "ok":
                    assert fits and math.isclose(answer["result"]["quasienergies"][0], -phase / period,
                                                 rel_tol=1e-12), (request, answer)
                    continue
                named = LEAST_PERIOD.match(answer["error"])
                assert named and not fits and float(named[2]) == period, (request, answer)
                least = float(named[3])
                # The least period named is the least of two digits whose
                # quasienergy fits.
                assert abs(phase) / least <= largest and len(named[3].replace(".", "").split("e")[0]) <= 2, named[3]
                with hang_guard(HANG_SECONDS):
                    there = talvo.command(dict(request, period=least))
                assert there["status"] == "ok", (request, least, there)
                assert math.isclose(there["result"]["quasienergies"][0], -phase / least, rel_tol=1e-12), there


DENSITY_LIMIT_CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[2])
from talvo_host import LimitedCalls, Talvo
talvo = Talvo(sys.argv[1])
calls = LimitedCalls(sys.argv[3])
n, columns = 64, int(sys.argv[4])
def request(count):
    return json.dumps({"operation": "analyze_diagonal_ensemble", "eigenvalues": list(range(n)),
                       "eigenvectors": [[[1.0 if i == k else 0.0, 0.0] for i in range(n)] for k in range(n)],
                       "input": {"kind": "probabilities", "columns": [[1.0] * n] * count},
                       "reconstruct_density": True}).encode()
many, few = request(columns), request(4)
# Half the room that the densities of all columns take.
refused = calls.step("many", lambda: talvo.command(many), columns * n * n * 16 // 2)
answered = calls.step("few", lambda: talvo.command(few))
print(json.dumps([refused and refused["error"], answered["status"],
                  len(answered.get("result", {}).get("density_matrices", []))]), flush=True)
calls.finish()
"""


def check_density_size_limit(path):
    """Run in a child process whose address space may grow by half what
    4000 reconstructed 64 x 64 densities take (262 MB): they are refused
    before the first is built, and a few of them are answered in twice the
    room the same request took without a limit."""
    refused, status, count = json.loads(measured_then_limited(DENSITY_LIMIT_CHILD, path, "4000")[0])
    # Memory, not a fault of the request: the plan's refusal with its bytes.
    assert refused.startswith("unsupported backend: the request would hold ") and " bytes" in refused, refused
    assert [status, count] == ["ok", 4], (status, count)


if __name__ == "__main__":
    talvo = Talvo(sys.argv[1])
    check_level_spacing(talvo)
    check_diagonal_ensemble(talvo)
    check_diagonal_ensemble_eigenvectors(talvo)
    check_floquet(talvo)
    check_density_size_limit(sys.argv[1])

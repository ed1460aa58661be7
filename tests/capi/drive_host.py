"""Driven evolution from the host's side: a ctypes drive callback supplies
the component coefficients of a registered model at every time."""

import ctypes
import json
import math
import os
import sys

from talvo_host import DRIVE, Talvo


def matrix(n, entries):
    return {"shape": [n, n], "entries": [{"row": r, "column": c, "value": [v, 0.0]} for r, c, v in entries]}


SIGMA_Z = matrix(2, [(0, 0, 1.0), (1, 1, -1.0)])
# What a model without components is told (after its kind's own words).
NO_COMPONENTS = ("the driven evolution writes the coefficients of the model's named components, and this model has "
                 "none: create it with \"components\" (in create_model [{\"name\": \"h\", \"terms\": [...]}], in "
                 "create_operator_model [{\"name\": \"h\", \"operator\": {...}}]), put the terms to drive there "
                 "(terms outside them stay fixed) and list the names in component_names")


def ok(answer):
    assert answer["status"] == "ok", answer
    return answer["result"]


class Host:
    def __init__(self, path):
        self.talvo = Talvo(path)

    def model(self, names, fixed=None):
        request = {"operation": "create_operator_model",
                   "components": [{"name": n, "operator": SIGMA_Z} for n in names]}
        if fixed is not None:
            request["static_operator"] = fixed
        return ok(self.talvo.command(request))["handle"]

    def evolve(self, handle, names, drive, user_data=None, imaginary=False, times=(0.5, 1.0, 2.0)):
        s = 1 / math.sqrt(2)
        request = {"handle": handle, "component_names": names,
                   "vectors": [[[s, 0], [s, 0]], [[0.6, 0], [0, 0.8]]], "initial_time": 0,
                   "evolution": {"times": list(times), "imaginary_time": imaginary}}
        return self.talvo.raw("talvo_evolve_model_with_drive_json", json.dumps(request).encode(), drive,
                              user_data)[1]


def coefficients(values):
    """A drive writing values(t) (a list of complex numbers or None for
    "leave the imaginary part") and remembering its user data."""
    seen = []

    def call(user_data, out, n, t):
        seen.append(user_data)
        for k, v in enumerate(values(t)):
            out[2 * k] = v.real
            if not isinstance(v, float):
                out[2 * k + 1] = v.imag
        return 0
    return DRIVE(call), seen


def main(path):
    host = Host(path)

    # Truth: H(t) = cos t σz from (1, 1)/√2 gives (e^{-i sin t}, e^{i sin t})/√2.
    drive, seen = coefficients(lambda t: [complex(math.cos(t), 0)])
    result = ok(host.evolve(host.model(["g"]), ["g"], drive, user_data=0x1234))
    assert result["kind"] == "trajectory" and result["dimension"] == 2 and result["times"] == [0.5, 1.0, 2.0]
    assert set(seen) == {0x1234}, set(seen)
    for t, states in zip(result["times"], result["states"]):
        phase = complex(math.cos(math.sin(t)), -math.sin(math.sin(t))) / math.sqrt(2)
        first = [complex(*z) for z in states[0]]
        assert abs(first[0] - phase) < 1e-7 and abs(first[1] - phase.conjugate()) < 1e-7, (t, first)

    # Imaginary time keeps every norm.
    drive, _ = coefficients(lambda t: [complex(1 + t, 0), complex(0.5, 0)])
    result = ok(host.evolve(host.model(["a", "b"]), ["a", "b"], drive, imaginary=True))
    for states in result["states"]:
        for vector in states:
            assert abs(sum(a * a + b * b for a, b in vector) - 1.0) < 1e-10, vector

    # Refusals, in the order the export meets them.
    drive, _ = coefficients(lambda t: [complex(1, 0)] * 3)
    answer = host.evolve(host.model(["J", "h"]), ["h", "J"], drive)
    assert answer["error"] == ('invalid options: drive component order mismatch: expected ["J", "h"], '
                               'received ["h", "J"]'), answer
    answer = host.evolve(host.model([], fixed=SIGMA_Z), [], drive)
    assert answer["error"] == ("invalid options: time-dependent evolution requires at least one operator component; "
                               + NO_COMPONENTS), answer
    unwritten, _ = coefficients(lambda t: [complex(1, 0), complex(1, 0), 1.0])
    answer = host.evolve(host.model(["a", "b", "c"]), ["a", "b", "c"], unwritten)
    assert answer["error"] == "invalid options: time-dependent coefficient callback did not return 3 finite values"
    refusing = DRIVE(lambda user_data, out, n, t: 2)
    answer = host.evolve(host.model(["a"]), ["a"], refusing)
    assert answer["error"] == "invalid options: drive callback returned status 2 at time 0", answer

    # The step budget: sigma_x/2 from (1, 0) to t = 200 at tolerance 1e-8
    # needs a few more steps than the default 10000. The refusal names the
    # budget and the ways out, and each way out answers
    # (cos(t/2), -i sin(t/2)).
    sigma_x = matrix(2, [(0, 1, 0.5), (1, 0, 0.5)])
    handle = ok(host.talvo.command({"operation": "create_operator_model",
                                    "components": [{"name": "x", "operator": sigma_x}]}))["handle"]
    unit, _ = coefficients(lambda t: [complex(1, 0)])

    def evolve_x(**evolution):
        request = {"handle": handle, "component_names": ["x"], "vectors": [[[1, 0], [0, 0]]], "initial_time": 0,
                   "evolution": {"tolerance": 1e-8, "times": [200.0], **evolution}}
        return host.talvo.raw("talvo_evolve_model_with_drive_json", json.dumps(request).encode(), unit, None)[1]

    answer = evolve_x()
    assert answer["status"] == "error", answer
    start, end = answer["error"].split("; residual=")
    assert start == "solver did not converge after 10000 iterations", answer
    assert end.split(";", 1)[1] == (
        " raise max_substeps (now 10000, the Runge-Kutta steps allowed between two output times; the residual is "
        "the time still to go to the pending one) to at least 11031 or loosen the tolerance (now 1e-08), or add "
        "output times in between"), answer
    assert 0 < float(end.split(";")[0]) < 200, answer
    for remedy in ({"max_substeps": 11031}, {"max_substeps": 20000}, {"tolerance": 1e-7}, {"times": [100.0, 200.0]}):
        result = ok(evolve_x(**remedy))
        t = result["times"][-1]
        state = [complex(*z) for z in result["states"][-1][0]]
        assert abs(state[0] - math.cos(t / 2)) < 1e-6 and abs(state[1] + 1j * math.sin(t / 2)) < 1e-6, (remedy, state)

    # Only the documented failure statuses, 1 to 255, are shown; any other
    # value is named as what it is: no status of the callback's own.
    undefined = ("invalid options: drive callback returned status outside 1 to 255 at time 0: the callback "
                 "failed without a status of its own (a ctypes callback that raises answers an undefined "
                 "value); catch failures inside the callback and return a status from 1 to 255")
    for status, expected in ((255, "invalid options: drive callback returned status 255 at time 0"),
                             (256, undefined), (-5, undefined)):
        refusing = DRIVE(lambda user_data, out, n, t, status=status: status)
        answer = host.evolve(host.model(["a"]), ["a"], refusing)
        assert answer["error"] == expected, (status, answer)

    # A ctypes callback that raises answers whatever its return slot held
    # (the docs say so): the call fails, but by no status the callback chose.
    def raising(user_data, out, n, t):
        raise RuntimeError("the host's own failure")
    raising = DRIVE(raising)
    stderr = sys.stderr
    try:
        sys.stderr = open("/dev/null", "w")  # ctypes prints the exception
        answer = host.evolve(host.model(["a"]), ["a"], raising)
    finally:
        sys.stderr.close()
        sys.stderr = stderr
    assert answer["status"] == "error" and answer["error"].startswith((
        "invalid options: drive callback returned status",
        "invalid options: time-dependent coefficient callback did not return 1 finite values")), answer

    check_documented_non_hermitian_drive(host)
    check_batch_shares_the_drive(host)
    check_generator_scales(host)


def check_batch_shares_the_drive(host):
    """The vectors of a batch take their steps together: a batch of k
    vectors calls the drive about as often as one vector (exactly as often
    for copies of one vector), never twice in a row at one time, and each
    vector's answer equals its evolution alone within the tolerance."""
    # An open 4-site Heisenberg chain with a field along x driven by
    # h(t) = 1.5 cos 3t.
    bonds = [{"product": {"local": [a, a]}, "couplings": [{"coefficient": [1, 0], "sites": [i, i + 1]}
                                                           for i in range(3)]} for a in "xyz"]
    field = [{"product": {"local": ["x"]}, "couplings": [{"coefficient": [1, 0], "sites": [i]} for i in range(4)]}]
    handle = ok(host.talvo.command({"operation": "create_model", "basis": {"kind": "spin", "sites": 4},
                                    "terms": bonds, "components": [{"name": "h", "terms": field}]}))["handle"]
    times = []

    def drive(_user_data, out, n, t):
        times.append(t)
        out[0], out[1] = 1.5 * math.cos(3 * t), 0.0
        return 0
    drive = DRIVE(drive)
    tolerance = 1e-8

    def evolve(vectors):
        del times[:]
        request = {"handle": handle, "component_names": ["h"], "vectors": vectors, "initial_time": 0.25,
                   "evolution": {"times": [1.0, 2.5, 4.0], "tolerance": tolerance}}
        answer = ok(host.talvo.raw("talvo_evolve_model_with_drive_json", json.dumps(request).encode(), drive,
                                   None)[1])
        assert all(a != b for a, b in zip(times, times[1:])), "a time asked for twice in a row"
        return answer["states"], len(times)

    # Fixed pseudo-random vectors of different norms and spreads.
    seed = [12345]

    def uniform():
        seed[0] = (seed[0] * 1103515245 + 12345) % 2 ** 31
        return seed[0] / 2 ** 31 - 0.5
    batch = [[[uniform() * scale, uniform() * scale] for _ in range(16)] for scale in (1, 3, 1e-3, 1e4, 1, 1)]
    batch.append([[1, 0] if i == 15 else [0, 0] for i in range(16)])
    together, calls = evolve(batch)
    alone = [evolve([vector]) for vector in batch]
    most = max(count for _, count in alone)
    assert most <= calls <= 1.5 * most, (calls, [count for _, count in alone])
    for j, (states, _) in enumerate(alone):
        for k in range(3):
            mine = [complex(*z) for z in together[k][j]]
            reference = [complex(*z) for z in states[k][0]]
            size = math.sqrt(sum(abs(z) ** 2 for z in reference))
            assert math.sqrt(sum(abs(a - b) ** 2 for a, b in zip(mine, reference))) <= 2 * tolerance * size, (j, k)
    # Copies of one vector (scaled by powers of two) step alike.
    copies, calls = evolve([[[a * 2.0 ** e, b * 2.0 ** e] for a, b in batch[0]] for e in (0, -20, 30, 5)])
    assert calls == alone[0][1], (calls, alone[0][1])
    for j, e in enumerate((0, -20, 30, 5)):
        assert copies[-1][j] == [[a * 2.0 ** e, b * 2.0 ** e] for a, b in alone[0][0][-1][0]], j


def check_documented_non_hermitian_drive(host):
    """requests.md's non-Hermitian drive, sent exactly as written there: the
    norms it states, in the Pauli convention from the up state and in the
    default one from the down state."""
    page = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "requests.md"),
                encoding="utf-8").read()
    section = page[page.index("For H = σˣ − 0.5i σᶻ"):]
    blocks = [block.split("```", 1)[0] for block in section.split("```json")[1:3]]
    model, request = (json.loads(block) for block in blocks)
    assert "answers norm 0.9039 at t = 1 and 1.3537 at t = 2" in section.split("```")[4]

    def drive(_user_data, out, n, _t):
        out[0], out[1], out[2], out[3] = 1.0, 0.0, 0.0, -0.5
        return 0
    drive = DRIVE(drive)
    for pauli, vector, norms in ((True, request["vectors"][0], [0.9039, 1.3537]),
                                 (False, [[1, 0], [0, 0]], [1.2479, 1.3988])):
        model["basis"]["pauli"] = pauli
        request = dict(request, handle=ok(host.talvo.command(model))["handle"], vectors=[vector])
        answer = ok(host.talvo.raw("talvo_evolve_model_with_drive_json", json.dumps(request).encode(), drive,
                                   None)[1])
        got = [round(math.sqrt(sum(a * a + b * b for a, b in states[0])), 4) for states in answer["states"]]
        assert got == norms, (pauli, got)


def check_generator_scales(host):
    """A drive of s sigma_x over the time 1/s: cos 1 and -i sin 1 for every
    s up to 1e300, past the 1.34e154 whose squared scale overflows a double
    (the squared scale is formed at order one)."""
    sigma_x = matrix(2, [(0, 1, 1.0), (1, 0, 1.0)])
    handle = ok(host.talvo.command({"operation": "create_operator_model",
                                    "components": [{"name": "g", "operator": sigma_x}]}))["handle"]
    for s in (1.0, 1.34e154, 1.35e154, 1e200, 1e300):
        def drive(_user_data, out, n, _t, s=s):
            out[0], out[1] = s, 0.0
            return 0
        drive = DRIVE(drive)
        request = {"handle": handle, "component_names": ["g"], "vectors": [[[1, 0], [0, 0]]], "initial_time": 0,
                   "evolution": {"times": [1.0 / s], "tolerance": 1e-10}}
        answer = ok(host.talvo.raw("talvo_evolve_model_with_drive_json", json.dumps(request).encode(), drive,
                                   None)[1])
        up, down = (complex(*z) for z in answer["states"][0][0])
        assert abs(up - math.cos(1.0)) <= 1e-8 and abs(down + 1j * math.sin(1.0)) <= 1e-8, (s, up, down)


if __name__ == "__main__":
    main(sys.argv[1])

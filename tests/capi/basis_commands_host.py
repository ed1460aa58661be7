"""describe_basis, describe_model and bitwise_states from the host."""

import sys

from talvo_host import Talvo


def describe(talvo, basis):
    return talvo.command({"operation": "describe_basis", "basis": basis})


def error(text):
    return {"status": "error", "error": text}


def spin(sites, **fields):
    return {"kind": "spin", "sites": sites, **fields}


# Two-dimensional irrep of D3 on a triangle (rotation, reflection).
C, S = -0.5, 0.8660254037844386
TRIANGLE_E = {"dimension": 2, "selected_row": 0, "generators": [
    {"destinations": [1, 2, 0], "matrix": [[[C, 0], [-S, 0]], [[S, 0], [C, 0]]]},
    {"destinations": [0, 2, 1], "matrix": [[[1, 0], [0, 0]], [[0, 0], [-1, 0]]]}]}


def check_describe_basis(talvo):
    assert describe(talvo, spin(2, up=1))["result"] == {"kind": "basis", "dimension": 2, "states": ["1", "2"]}
    assert describe(talvo, spin(2, up=1, reverse=True))["result"]["states"] == ["2", "1"]

    wide = describe(talvo, spin(200, up=1))["result"]
    assert wide["dimension"] == 200 and len(wide["states"]) == 200
    assert max(int(s) for s in wide["states"]) == 2 ** 199
    assert str(2 ** 199) == "803469022129495137770981046170581301261101496891396417650688"
    assert sorted(int(s) for s in wide["states"]) == [2 ** i for i in range(200)]

    # A matrix-valued sector lists its column labels: the two-dimensional
    # irrep appears twice among the eight states of three spins.
    sector = describe(talvo, spin(3, matrix_symmetry=TRIANGLE_E))["result"]
    assert sector["dimension"] == 2 and len(sector["states"]) == 2
    assert all(0 <= int(s) < 8 for s in sector["states"])

    # Sizes that cannot be held are refused before anything is allocated.
    assert describe(talvo, spin(2 ** 40, up=1)) == error(
        "unsupported backend: basis state requires more than 16384 bits")
    # A chain of every state numbers them by 64-bit indices: beyond those,
    # refused with its exact size.
    assert describe(talvo, {"kind": "boson", "sites": 2, "states_per_site": 2 ** 63}) == error(
        "unsupported backend: a basis of 9223372036854775808^2 = %d states cannot be indexed: states are numbered "
        "by unsigned 64-bit integers, at most 18446744073709551615 of them; a particle sector or symmetries make "
        "the space smaller" % 2 ** 126)


def check_bitwise(talvo):
    def bitwise(op, width, left, right=None, shifts=None):
        request = {"operation": "bitwise_states", "bitwise_operation": op, "width_bits": width, "left": left}
        if right is not None:
            request["right"] = right
        if shifts is not None:
            request["shifts"] = shifts
        return talvo.command(request)

    def values(*args, **kwargs):
        answer = bitwise(*args, **kwargs)
        assert answer["status"] == "ok", answer
        return answer["result"]["values"]

    assert values("not", 4, ["5"]) == ["10"]
    assert values("not", 3, ["5"]) == ["2"]
    assert values("and", 4, ["12"], ["10"]) == ["8"]
    assert values("left_shift", 4, ["3", "3"], shifts=[2, 3]) == ["12", "8"]
    assert values("right_shift", 4, ["12"], shifts=[2]) == ["3"]
    assert values("xor", 300, [str(2 ** 299)], [str(2 ** 299 + 1)]) == ["1"]
    assert bitwise("not", 0, [])["result"] == {"kind": "integers", "width_bits": 0, "values": []}
    assert bitwise("and", 4, ["12"], ["10", "1"]) == error(
        "dimension mismatch: binary bitwise operands must have matching lengths")
    assert bitwise("xor", 4, ["12"], ["10", "1"], shifts=[1]) == error(
        "dimension mismatch: binary bitwise operands must have matching lengths")
    assert bitwise("not", 4, ["1"], shifts=[1]) == error(
        "invalid options: this bitwise operation does not accept shifts")
    assert bitwise("left_shift", 4, ["1"], ["1"], shifts=[1]) == error(
        "invalid options: this bitwise operation does not accept a right operand")
    assert bitwise("not", 4, ["16"]) == error(
        "unsupported backend: integer needs 5 bits but the requested state width is 4")
    assert bitwise("not", 0, ["0"]) == error("invalid Hilbert-space sector: a basis state needs at least one bit")
    # The bit length is judged before the width.
    assert bitwise("not", 0, ["1"]) == error(
        "unsupported backend: integer needs 1 bits but the requested state width is 0")
    assert bitwise("not", 4, ["-1"]) == error(
        'invalid options: basis state "-1" is not a nonnegative decimal integer')


def check_describe_model(talvo):
    created = talvo.command({"operation": "create_operator_model", "static_operator": {
        "shape": [3, 3], "entries": [{"row": 0, "column": 0, "value": [1.0, 0.0]}]}})
    handle = created["result"]["handle"]
    assert talvo.command({"operation": "describe_model", "handle": handle})["result"] == {
        "kind": "basis", "dimension": 3, "states": ["0", "1", "2"]}
    term_model = talvo.command({"operation": "create_model", "basis": spin(4, up=2), "terms": []})["result"]
    described = talvo.command({"operation": "describe_model", "handle": term_model["handle"]})["result"]
    assert described == describe(talvo, spin(4, up=2))["result"]
    sector = talvo.command({"operation": "create_model", "basis": spin(3, matrix_symmetry=TRIANGLE_E),
                            "terms": []})["result"]
    assert sector["dimension"] == 2
    assert talvo.command({"operation": "describe_model", "handle": sector["handle"]})["result"] == describe(
        talvo, spin(3, matrix_symmetry=TRIANGLE_E))["result"]


def main(path):
    talvo = Talvo(path)
    check_describe_basis(talvo)
    check_bitwise(talvo)
    check_describe_model(talvo)


if __name__ == "__main__":
    main(sys.argv[1])

"""Symmetry generators given many times: a repeat adds nothing to the group
or to the sector, so a request with one translation given 100,000 times is
answered as the one with it given once (under the hang guard, the work is
that of the four-element group), and the generators keep the numbers the
request gives them in generator words and messages."""

import sys

from talvo_host import Talvo, peak_growth

T = {"destinations": [1, 2, 3, 0], "sector": 0}
P = {"destinations": [3, 2, 1, 0], "sector": 0}
INVERSION = {"destinations": [0, 1, 2, 3], "local_permutations": [[1, 0]] * 4, "sector": 0}
COPIES = 100000


def spin(symmetries, up=2):
    return {"kind": "spin", "sites": 4, "up": up, "symmetries": symmetries}


def main(path):
    talvo = Talvo(path)

    def ok(request):
        answer, _ = peak_growth(lambda: talvo.command(request))
        assert answer["status"] == "ok", str(answer)[:400]
        return answer["result"]

    def reductions(symmetries):
        plan = ok({"operation": "create_basis_plan", "basis": spin(symmetries)})["handle"]
        out = ok({"operation": "reduce_states_plan", "plan_handle": plan, "states": [str(s) for s in range(16)]})
        ok({"operation": "release_basis_plan", "plan_handle": plan})
        return out

    once = ok({"operation": "describe_basis", "basis": spin([T])})
    assert once["dimension"] == 2, once
    assert ok({"operation": "describe_basis", "basis": spin([T] * COPIES)}) == once
    single = reductions([T])
    assert single["period_product"] == 4, single
    assert reductions([T] * COPIES) == single

    # With repeats before it, the reflection keeps its number in the words.
    plain = reductions([T, P])
    repeated = reductions([T, T, T, P])
    for entry in plain["entries"]:
        if "generator_word" in entry:
            entry["generator_word"] = [3 if g == 1 else g for g in entry["generator_word"]]
    assert repeated == plain
    assert any(3 in entry.get("generator_word", []) for entry in repeated["entries"]), repeated

    # And in messages: the inversion is generator 2 of the request.
    answer = talvo.command({"operation": "describe_basis", "basis": spin([T, T, INVERSION], up=0)})
    assert answer["status"] == "error", answer
    assert "symmetry generator 2 takes a basis state through more than the 1 state of the basis" in answer["error"], \
        answer
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

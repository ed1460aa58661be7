"""The model-creating commands from a fresh process: handle numbering,
dimensions and the refusals of each command."""

import sys

from talvo_host import Talvo


def error(text):
    return {"status": "error", "error": text}


def matrix(n, entries):
    return {"shape": [n, n], "entries": [{"row": r, "column": c, "value": [v, 0.0]} for r, c, v in entries]}


SPIN_4 = {"kind": "spin", "sites": 4, "up": 2}
BAD_BASIS = {"kind": "spin", "sites": 4, "up": 1, "up_sectors": [1]}
Z0 = {"product": {"local": ["z"]}, "couplings": [{"coefficient": [1.0, 0.0], "sites": [0]}]}


def main(path):
    talvo = Talvo(path)

    def create(request):
        answer = talvo.command(request)
        assert answer["status"] == "ok", answer
        assert answer["result"]["kind"] == "model"
        return answer["result"]

    # Handles start at 1 and are never reused.
    first = create({"operation": "create_operator_model", "static_operator": matrix(2, [(0, 1, 1.0), (1, 0, 1.0)])})
    assert first == {"kind": "model", "handle": "1", "dimension": 2}
    assert create({"operation": "create_model", "basis": SPIN_4, "terms": [Z0]})["handle"] == "2"
    assert talvo.command({"operation": "release_model", "handle": "1"})["status"] == "ok"
    assert create({"operation": "create_model", "basis": SPIN_4, "terms": []}) == {
        "kind": "model", "handle": "3", "dimension": 6}

    # Components are judged after every term is typed.
    unnamed = {"operation": "create_model", "basis": SPIN_4, "terms": [Z0],
               "components": [{"name": "", "terms": [Z0]}]}
    assert talvo.command(unnamed) == error("invalid options: component names must be nonempty and unique")
    unnamed["terms"] = [{"product": {"local": ["up"]}, "couplings": []}]
    assert talvo.command(unnamed) == error(
        'invalid or unregistered operator: up; a local operator is one of ["identity", "number", "z", "raising", '
        '"lowering", "x", "y", "custom:<letter>"]')

    # Operator models: matrix components alone share their dimension and
    # never build the basis, term components need one.
    components = [{"name": "a", "operator": matrix(3, [(0, 0, 1.0)])},
                  {"name": "b", "operator": matrix(3, [(2, 2, 1.0)]), "default": [1.0, 0.0]}]
    assert create({"operation": "create_operator_model", "components": components,
                   "basis": BAD_BASIS})["dimension"] == 3
    neither = "invalid options: an operator model requires a fixed operator or named components"
    assert talvo.command({"operation": "create_operator_model", "basis": SPIN_4}) == error(neither)
    term_component = [{"name": "z", "terms": [Z0]}]
    assert talvo.command({"operation": "create_operator_model", "components": term_component}) == error(
        "invalid options: local-term operator components require a basis")
    assert talvo.command({"operation": "create_operator_model", "components": term_component,
                          "basis": BAD_BASIS}) == error(
        "invalid options: spin basis accepts either up or up_sectors, not both")
    with_terms = create({"operation": "create_operator_model", "components": term_component, "basis": SPIN_4})
    assert with_terms["dimension"] == 6

    # Block families copy their sources.
    assert talvo.command({"operation": "create_block_model", "handles": []}) == error(
        "invalid options: a block family requires at least one sector model")
    twice = create({"operation": "create_block_model", "handles": ["3", "3"]})
    assert twice["dimension"] == 12
    assert talvo.command({"operation": "describe_model", "handle": twice["handle"]})["result"]["dimension"] == 12

    # A projected block naming a released model is refused before later
    # blocks are looked at.
    identity_2 = matrix(2, [(0, 0, 1.0), (1, 1, 1.0)])
    assert talvo.command({"operation": "create_projected_block_model", "blocks": [
        {"handle": "1", "projector": identity_2}, {"handle": "nope", "projector": identity_2}]}) == error(
        "invalid options: model handle 1 is not registered")
    pair = create({"operation": "create_operator_model", "static_operator": matrix(2, [(0, 1, 1.0), (1, 0, 1.0)])})
    projected = create({"operation": "create_projected_block_model",
                        "blocks": [{"handle": pair["handle"], "projector": identity_2}]})
    assert projected["dimension"] == 2

    check_wide_term_components(talvo)


def wide_terms(sites, everywhere):
    """z on site 0 (every site when `everywhere`) and a hop across the last bond."""
    z_sites = [[i] for i in range(sites)] if everywhere else [[0]]
    hop = [[sites - 2, sites - 1]] if not everywhere else [[i, (i + 1) % sites] for i in range(sites)]
    term = lambda local, site_lists, c: {  # noqa: E731
        "product": {"local": local}, "couplings": [{"coefficient": [c, 0.0], "sites": s} for s in site_lists]}
    return [term(["z"], z_sites, 0.75), term(["raising", "lowering"], hop, 0.5),
            term(["lowering", "raising"], hop, 0.5)]


def check_wide_term_components(talvo):
    """Term components on spin chains wider than a packed state: the operator
    model holds the term model's operator, and a term off the lattice gets
    the term model's text."""
    def answer(request):
        got = talvo.command(request)
        assert got["status"] == "ok", (request, got)
        return got["result"]

    def entries(handle):
        result = answer({"operation": "materialize_model", "handle": handle, "parameters": {"h": [1.0, 0.0]}})
        return sorted((e["row"], e["column"], tuple(e["value"])) for e in result["entries"])

    translation = lambda n: [{"destinations": [(i + 1) % n for i in range(n)], "sector": 0}]  # noqa: E731
    for basis, everywhere in [({"kind": "spin", "sites": 129, "up": 2}, False),
                              ({"kind": "spin", "sites": 200, "up": 1}, False),
                              ({"kind": "spin", "sites": 500, "up": 1}, False),
                              ({"kind": "spin", "sites": 130, "up": 2, "symmetries": translation(130)}, True)]:
        terms = wide_terms(basis["sites"], everywhere)
        term_model = answer({"operation": "create_model", "basis": basis, "terms": [],
                             "components": [{"name": "h", "terms": terms}]})
        operator_model = answer({"operation": "create_operator_model", "basis": basis,
                                 "components": [{"name": "h", "terms": terms}]})
        assert operator_model["dimension"] == term_model["dimension"], (basis, operator_model, term_model)
        assert entries(operator_model["handle"]) == entries(term_model["handle"]), basis
        bad = [dict(terms[0], couplings=[{"coefficient": [1.0, 0.0], "sites": [basis["sites"] + 3]}])]
        texts = [talvo.command({"operation": "create_model", "basis": basis, "terms": bad}),
                 talvo.command({"operation": "create_operator_model", "basis": basis,
                                "components": [{"name": "h", "terms": bad}]})]
        assert texts[0] == texts[1] == error(f"site {basis['sites'] + 3} is outside a lattice with "
                                             f"{basis['sites']} sites"), texts


if __name__ == "__main__":
    main(sys.argv[1])

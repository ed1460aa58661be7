"""Every command operation answers its result kind: one table of the 57
operations, each run once on small objects made for it, and the table of
docs/commands.md holding the same kinds."""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402
from user_basis_host import SPIN_32, Host  # noqa: E402

COMMANDS_MD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "commands.md")


def ok(answer):
    assert answer["status"] == "ok", answer
    return answer["result"]


def term(local, *placements):
    return {"product": {"local": local},
            "couplings": [{"coefficient": [c, 0.0], "sites": sites} for c, sites in placements]}


def heisenberg(sites):
    bonds = [[i, (i + 1) % sites] for i in range(sites)]
    return [term(["z", "z"], *[(1.0, b) for b in bonds]),
            term(["raising", "lowering"], *[(0.5, b) for b in bonds]),
            term(["lowering", "raising"], *[(0.5, b) for b in bonds])]


def matrix(rows, cols, entries):
    return {"shape": [rows, cols], "entries": [{"row": r, "column": c, "value": [v, 0.0]} for r, c, v in entries]}


def unit(n, i):
    return [[1.0 if k == i else 0.0, 0.0] for k in range(n)]


SOLVER = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}
CHAIN = {"kind": "spin", "sites": 4, "up": 2}
TRANSLATION = {"kind": "spin", "sites": 4, "up": 2,
               "symmetries": [{"destinations": [1, 2, 3, 0], "sector": 0}]}
SIGMA_X = matrix(2, 2, [(0, 1, 1.0), (1, 0, 1.0)])


def main(path, scratch):
    talvo = Talvo(path)
    command = talvo.command
    archive = os.path.join(scratch, "model.zip")

    # The objects the operations work on, made through the operations
    # themselves (their kinds are checked again in the table).
    model = ok(command({"operation": "create_model", "basis": CHAIN, "terms": heisenberg(4),
                        "components": [{"name": "h", "terms": [term(["z"], (1.0, [0]))], "default": [0, 0]}]}))
    a, n = model["handle"], model["dimension"]
    assert n == 6
    full = ok(command({"operation": "create_model", "basis": {"kind": "spin", "sites": 4}, "terms": []}))["handle"]
    three_up = ok(command({"operation": "create_model", "basis": {"kind": "spin", "sites": 4, "up": 3},
                           "terms": []}))["handle"]
    pair = ok(command({"operation": "create_operator_model", "static_operator": SIGMA_X}))["handle"]
    named = ok(command({"operation": "create_operator_model",
                        "components": [{"name": "x", "operator": SIGMA_X, "default": [1, 0]}]}))["handle"]
    lanczos = ok(command({"operation": "lanczos_operator", "expression": {"kind": "model", "handle": a},
                          "initial": [[1.0, 0.0]] * n, "krylov_dimension": 3}))
    plan = lambda: ok(command({"operation": "create_basis_plan", "basis": TRANSLATION}))["handle"]  # noqa: E731
    expm = lambda: ok(command({"operation": "create_expm_action", "handle": a,  # noqa: E731
                               "coefficient": [0, -0.1]}))["handle"]
    state = unit(n, 0)
    subsystem = {"handle": a, "parent_handle": full, "embedding": True, "local_dimensions": [2, 2, 2, 2],
                 "retained_sites": [0, 1], "samples": [{"kind": "pure", "values": state}]}
    user = ok(Host(path).register({"sites": 2, "states_per_site": 2, "allowed_ops": "z"}, op=SPIN_32))["handle"]
    ritz = lanczos["eigenvectors"]
    expression = {"kind": "model", "handle": a}

    # (operation, answer kind, the other fields).
    table = [
        ("describe_basis", "basis", {"basis": {"kind": "spin", "sites": 2}}),
        ("bitwise_states", "integers", {"bitwise_operation": "not", "width_bits": 3, "left": ["1"]}),
        ("materialize", "operator", {"basis": CHAIN, "terms": heisenberg(4)}),
        ("eigh", "eigensystem", {"basis": CHAIN, "terms": heisenberg(4)}),
        ("eigsh", "eigensystem", {"basis": CHAIN, "terms": heisenberg(4), "solver": SOLVER}),
        ("create_model", "model", {"basis": CHAIN, "terms": heisenberg(4)}),
        ("create_operator_model", "model", {"static_operator": SIGMA_X}),
        ("create_projected_block_model", "model",
         {"blocks": [{"handle": pair, "projector": matrix(2, 2, [(0, 0, 1.0), (1, 1, 1.0)])}]}),
        ("create_block_model", "model", {"handles": [pair, pair]}),
        ("save_operator_archive", "archive", {"handle": named, "path": archive}),
        ("load_operator_archive", "archived_model", {"path": archive}),
        ("create_basis_plan", "basis_plan", {"basis": TRANSLATION}),
        ("reduce_states_plan", "reductions", {"plan_handle": plan(), "states": ["3"]}),
        ("materialize_basis_plan", "model", {"plan_handle": plan()}),
        ("release_basis_plan", "released", {"plan_handle": plan()}),
        ("bra_ket_terms_plan", "transitions", {"plan_handle": plan(), "terms": heisenberg(4), "kets": ["3"]}),
        ("release_user_basis", "released", {"user_basis_handle": user}),
        ("describe_model", "basis", {"handle": a}),
        ("materialize_model", "operator", {"handle": a}),
        ("evaluate_operator_expression", "operator", {"expression": expression}),
        ("create_operator_expression_model", "model", {"expression": expression}),
        ("apply_operator_expression", "vectors", {"expression": expression, "vectors": [state]}),
        ("inspect_operator_expression", "operator_summary", {"expression": expression}),
        ("expm_operator_expression", "vectors", {"expression": expression, "coefficient": [0, -0.1],
                                                 "vectors": [state]}),
        ("eigh_operator_expression", "eigensystem", {"expression": expression}),
        ("eigsh_operator_expression", "eigensystem", {"expression": expression, "solver": SOLVER}),
        ("lanczos_operator", "lanczos", {"expression": expression, "initial": state, "krylov_dimension": 2}),
        ("lanczos_combine", "vectors", {"lanczos_handle": lanczos["handle"],
                                        "coefficients": [[1.0, 0.0]] * lanczos["krylov_dimension"]}),
        ("lanczos_exponential", "vectors", {"lanczos_handle": lanczos["handle"], "coefficient": [0, -0.1]}),
        ("lanczos_thermal", "thermal_lanczos",
         {"method": "ftlm", "eigenvalues": lanczos["eigenvalues"], "eigenvectors": [list(r) for r in zip(*ritz)],
          "inverse_temperatures": [1.0],
          "observables": [{"name": "H", "expression": expression}], "lanczos_handle": lanczos["handle"]}),
        ("export_lanczos_basis", "lanczos_basis", {"lanczos_handle": lanczos["handle"]}),
        ("release_lanczos", "released", {"lanczos_handle": lanczos["handle"]}),
        ("create_expm_action", "expm_plan", {"handle": a, "coefficient": [0, -0.1]}),
        ("apply_expm_action", "vectors", {"expm_handle": expm(), "vectors": [state]}),
        ("release_expm_action", "released", {"expm_handle": expm()}),
        ("project_operator_model", "model", {"handle": a, "projector": matrix(n, 1, [(0, 0, 1.0)])}),
        ("materialize_terms_model", "operator", {"handle": a, "terms": [term(["z"], (1.0, [1]))]}),
        ("materialize_component_model", "operator", {"handle": a, "name": "h"}),
        ("apply_model", "vectors", {"handle": a, "vectors": [state]}),
        ("matrix_elements_model", "measurements", {"handle": a, "left_vectors": [state], "right_vectors": [state]}),
        ("measure_model", "measurements", {"handle": a, "measurement": "expectation",
                                           "samples": [{"kind": "pure", "values": state}]}),
        ("mean_level_spacing", "statistic", {"eigenvalues": [0.0, 1.0, 3.0, 4.0]}),
        ("analyze_diagonal_ensemble", "diagonal_ensemble",
         {"eigenvalues": [0.0, 1.0], "eigenvectors": [unit(2, 0), unit(2, 1)],
          "input": {"kind": "pure", "values": unit(2, 0)}}),
        ("floquet_time_grid", "time_grid", {"period": 1.0, "constant_cycles": 1, "points_per_cycle": 2}),
        ("analyze_floquet", "floquet_analysis",
         {"steps": [{"expression": {"kind": "matrix", "operator": SIGMA_X}, "duration": 0.5}]}),
        ("analyze_floquet_unitary", "floquet_analysis",
         {"unitary": matrix(2, 2, [(0, 0, 1.0), (1, 1, 1.0)]), "period": 1.0}),
        ("analyze_subsystem_model", "subsystem_analysis", subsystem),
        ("apply_terms_model", "vectors", {"handle": a, "terms": [term(["z"], (1.0, [1]))], "vectors": [state]}),
        ("bra_ket_terms_model", "transitions", {"handle": a, "terms": heisenberg(4), "kets": ["3"]}),
        ("reduce_states_model", "reductions", {"handle": a, "states": ["3"]}),
        ("projector_model", "operator", {"handle": a, "parent_handle": full, "embedding": True}),
        ("apply_projector_model", "vectors", {"handle": a, "parent_handle": full, "embedding": True,
                                              "vectors": [state]}),
        ("apply_terms_between_models", "vectors", {"source_handle": a, "target_handle": three_up,
                                                   "terms": [term(["raising"], (1.0, [0]))], "vectors": [state]}),
        ("eigh_model", "eigensystem", {"handle": a}),
        ("eigsh_model", "eigensystem", {"handle": a, "solver": SOLVER}),
        ("evolve_model", "trajectory", {"handle": a, "vectors": [state], "evolution": {"times": [0.1]}}),
        ("release_model", "released", {"handle": pair}),
    ]
    assert len(table) == 57 and len({op for op, _, _ in table}) == 57

    for operation, kind, fields in table:
        result = ok(command(dict(fields, operation=operation)))
        assert next(iter(result)) == "kind" and result["kind"] == kind, (operation, result)

    # The reference lists the same 57 operations with the same kinds.
    with open(COMMANDS_MD, encoding="utf-8") as f:
        text = f.read()
    section = text.split("<!-- operation kinds -->", 1)[1].split("\n\n", 1)[0]
    documented = dict(re.findall(r"^\| `([a-z_]+)` \| `([a-z_]+)` \|", section, re.M))
    assert documented == {op: kind for op, kind, _ in table}, documented


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as directory:
        main(sys.argv[1], directory)

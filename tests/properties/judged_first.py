"""Requests of a few hundred bytes that declare large work are judged before
the work: each runs alone in a child process under an address-space limit
well below that work, and must answer its refusal with the child's peak
resident memory small; controls beside them still answer.

One line a case in CASES: a name, the setup commands (their "handle"
answers are substituted for "$1", "$2", ... in later requests; a setup
entry {"user32": fields} registers a user basis as the export below does),
the probe (an export and its request; the export "user32" registers a
32-bit user basis of the request's fields, with x, z and p letters and a
pre-check that keeps every candidate or, with "pre_check": "half filled",
those of half the sites up) and a fragment of the intended answer (the
refusal text, or "ok" for a control that must answer; a pair of them when
the answer differs under the two limits, None where a limit leaves the
case out). Every case runs
under each of LIMITS. The peak resident memory of the child, read from the
operating system after it ends, must stay under PEAK_MIB; a child still
running after HANG_GUARD seconds fails the case.
"""

import json
import os
import resource
import struct
import subprocess
import sys
import tempfile
import threading
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
repository = os.path.normpath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(repository, "tests"))
from child_process import PYTHON, ending_of_status  # noqa: E402

GIB = 1 << 30
LIMITS = (1 * GIB, 8 * GIB)
PEAK_MIB = 400
HANG_GUARD = 120


def field(letter, sites):
    """The letter on every site with coefficient 1."""
    return {"product": {"local": [letter]},
            "couplings": [{"coefficient": [1.0, 0.0], "sites": [i]} for i in range(sites)]}


def field_of(letter, sites, coefficient):
    """The letter on every site with one coefficient."""
    return {"product": {"local": [letter]},
            "couplings": [{"coefficient": coefficient, "sites": [i]} for i in range(sites)]}


def x_field(sites):
    return field("x", sites)


def z_field(sites):
    return field("z", sites)


def term(local, sites_list, coefficient=1.0):
    return {"product": {"local": list(local)},
            "couplings": [{"coefficient": [coefficient, 0.0], "sites": list(sites)} for sites in sites_list]}


def spin(sites, **fields):
    return dict({"kind": "spin", "sites": sites}, **fields)


def lazy_model(sites):
    return {"operation": "create_model", "basis": spin(sites), "terms": [x_field(sites)]}


def bare_model(sites, **fields):
    return {"operation": "create_model", "basis": spin(sites, **fields), "terms": []}


def translated(sites):
    return [(i + 1) % sites for i in range(sites)]


def swapped(sites):
    return [1, 0] + list(range(2, sites))


def every_permutation(sites):
    """A one-dimensional representation of the group a translation and one
    exchange of two sites make: every permutation of the sites."""
    return {"dimension": 1, "selected_row": 0,
            "generators": [{"destinations": translated(sites), "matrix": [[[1.0, 0.0]]]},
                           {"destinations": swapped(sites), "matrix": [[[1.0, 0.0]]]}]}


def one(v=1.0):
    return [[[v, 0.0]]]


# The refusal of a plan whose peak exceeds the memory left; under the
# smaller limit a declared shape whose vectors cannot be held is refused
# first, with its own text.
HOLD = "the request would hold "
HELD = frozenset((HOLD, "is too large to hold"))


def matrix(rows, cols, positions=()):
    return {"shape": [rows, cols], "entries": [{"row": i, "column": j, "value": [1.0, 0.0]} for i, j in positions]}


def matrix_leaf(rows, cols, diagonal=False):
    positions = [(i, i) for i in range(min(rows, cols))] if diagonal else []
    return {"kind": "matrix", "operator": matrix(rows, cols, positions)}


def matrix_leaf_at(rows, cols):
    """One entry, in the last row and column."""
    return {"kind": "matrix", "operator": matrix(rows, cols, [(rows - 1, cols - 1)])}


def operator_model(n, empty=False):
    return {"operation": "create_operator_model",
            "static_operator": matrix(n, n, [] if empty else [(i, i) for i in range(n)])}


def model_leaf(handle):
    return {"kind": "model", "handle": handle}


HUBBARD_14 = {"kind": "spinful_fermion", "sites": 14, "particles_up": 7, "particles_down": 7}
SMALLEST = {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}
USER_16 = {"sites": 16, "states_per_site": 2, "allowed_ops": "xzp"}


def imaginary_z():
    return {"product": {"local": ["z"]}, "couplings": [{"coefficient": [0.0, 1.0], "sites": [0]}]}


def hubbard(sites):
    """Hopping of each species on an open chain, then the on-site repulsion."""
    bonds = [[i, i + 1] for i in range(sites - 1)]
    return [term(["raising", "lowering"], bonds + [[sites + i, sites + j] for i, j in bonds], -1.0),
            term(["raising", "lowering"], [[j, i] for i, j in bonds] + [[sites + j, sites + i] for i, j in bonds],
                 -1.0),
            term(["number", "number"], [[i, sites + i] for i in range(sites)], 4.0)]


def hopping(sites):
    """Hopping on a ring, each direction a term."""
    bonds = [[i, (i + 1) % sites] for i in range(sites)]
    return [term(["raising", "lowering"], bonds), term(["lowering", "raising"], bonds)]


def imaginary_z_model():
    """i z on site 0 of a sector of 705432 states."""
    return {"operation": "create_model", "basis": spin(22, up=11), "terms": [imaginary_z()]}


def lanczos_of_two():
    """A Lanczos decomposition whose basis vectors have two entries."""
    return {"operation": "lanczos_operator", "expression": {"kind": "matrix", "operator": matrix(2, 2, [(0, 1), (1, 0)])},
            "initial": [[1.0, 0.0], [0.0, 0.0]], "krylov_dimension": 2}


def term_operator_model(sites, count):
    """An operator model of `count` components, each an x field on a spin
    chain of `sites` sites."""
    return {"operation": "create_operator_model", "basis": spin(sites),
            "components": [{"name": f"c{k}", "terms": [x_field(sites)], "default": [1.0, 0.0]}
                           for k in range(count)]}


def component_model(sites):
    """A model of one component, an x field, and no fixed part."""
    return {"operation": "create_model", "basis": spin(sites), "terms": [],
            "components": [{"name": "h", "terms": [x_field(sites)]}]}


def sector_plan(sites):
    """A basis plan of the half-filled sector under the translation."""
    return {"operation": "create_basis_plan",
            "basis": spin(sites, up=sites // 2, symmetries=[{"destinations": translated(sites), "sector": 0}])}


def diagonal_ensemble(n):
    unit = [[[1.0 if i == k else 0.0, 0.0] for i in range(n)] for k in range(n)]
    return {"operation": "analyze_diagonal_ensemble", "eigenvalues": list(range(n)), "eigenvectors": unit,
            "input": {"kind": "probabilities", "columns": [[1.0 / n] * n]}}


# Operator archives ("$archive/<name>" in a request), written for the run
# into a temporary directory: a manifest of empty csc entries of the given
# shapes.
ARCHIVES = {
    "six_wide": [(2 * 10 ** 8, 2 * 10 ** 8)] * 6,
    "one_wide": [(3 * 10 ** 8, 3 * 10 ** 8)],
    "then_oblong": [(3 * 10 ** 8, 3 * 10 ** 8), (2, 3)],
    "small": [(4, 4), (4, 4)],
}


def npy(descriptor, shape):
    header = "{'descr': '%s', 'fortran_order': False, 'shape': (%s), }" % (
        descriptor, "".join(f"{d}," for d in shape))
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode()


def write_archives(directory):
    for name, shapes in ARCHIVES.items():
        with zipfile.ZipFile(os.path.join(directory, name + ".zip"), "w") as z:
            z.writestr("archive_version.npy", npy("|u1", (1,)) + b"\x01")
            z.writestr("manifest.tsv", "".join(f"{chr(97 + k)}\tcsc\t{r}\t{c}\t1\t1\t0\n"
                                               for k, (r, c) in enumerate(shapes)))
            z.writestr("metadata.tsv", "")
            for k in range(len(shapes)):
                z.writestr(f"entries/{k}/rows.npy", npy("<u8", (0,)))
                z.writestr(f"entries/{k}/columns.npy", npy("<u8", (0,)))
                z.writestr(f"entries/{k}/values.npy", npy("<c16", (0, 1)))


# (name, setup, export, probe, fragment). The export is "command" or "run".
CASES = [
    # Controls: the same commands at a size that fits answer as before.
    ("apply at a size that fits", [lazy_model(4)], "command",
     {"operation": "apply_model", "handle": "$1", "vectors": [[[1.0, 0.0]] * 16]}, "ok"),
    ("eigsh at a size that fits", [], "command",
     {"operation": "eigsh", "basis": spin(8), "terms": [x_field(8)],
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}}, "ok"),
    # --- model operations ---
    # A vector's length against the model's dimension comes before the
    # model's operator is built (a lazy model of 2^26 states, an x field on
    # every site), with the text each command gives for it.
    ("apply_model length", [lazy_model(24)], "command",
     {"operation": "apply_model", "handle": "$1", "vectors": one()},
     "dimension mismatch: operator action needs input length 16777216, got 1"),
    ("apply_model transposed length", [lazy_model(24)], "command",
     {"operation": "apply_model", "handle": "$1", "vectors": one(), "action": "transpose"},
     "dimension mismatch: operator action needs input length 16777216, got 1"),
    ("evolve_model length", [lazy_model(24)], "command",
     {"operation": "evolve_model", "handle": "$1", "vectors": one(), "evolution": {"times": [0.0, 1.0]}},
     "dimension mismatch: evolution operator and initial state do not match: needs state length 16777216, got 1"),
    ("measure_model length", [lazy_model(24)], "command",
     {"operation": "measure_model", "handle": "$1", "measurement": "expectation",
      "samples": [{"kind": "pure", "values": one()[0]}]},
     "dimension mismatch: expectation requires a square operator matching the state"),
    ("matrix_elements_model length", [lazy_model(24)], "command",
     {"operation": "matrix_elements_model", "handle": "$1", "left_vectors": one(), "right_vectors": one()},
     "dimension mismatch: matrix-element vectors do not match the operator shape"),
    ("apply_terms_model length", [lazy_model(24)], "command",
     {"operation": "apply_terms_model", "handle": "$1", "terms": [x_field(24)], "vectors": one()},
     "dimension mismatch: operator action needs input length 16777216, got 1"),
    ("apply_projector_model length", [lazy_model(24)], "command",
     {"operation": "apply_projector_model", "handle": "$1", "parent_handle": "$1", "vectors": one()},
     "dimension mismatch: shape (16777216, 16777216) requires input length 16777216 and output length "
     "16777216, got 1 and 16777216"),
    ("apply_terms_between_models length", [lazy_model(25)], "command",
     {"operation": "apply_terms_between_models", "source_handle": "$1", "target_handle": "$1",
      "terms": [z_field(25)], "vectors": one()},
     "dimension mismatch: sector-shift state dimensions do not match source and target bases"),
    # A subsystem analysis's answer and its samples' lengths come before the
    # projector of 2^24 columns that a model as its own parent builds; the
    # projector's memory before its build.
    ("analyze_subsystem_model answer", [lazy_model(16)], "command",
     {"operation": "analyze_subsystem_model", "handle": "$1", "parent_handle": "$1", "local_dimensions": [2] * 16,
      "retained_sites": [0], "samples": [{"kind": "pure", "values": [[1.0, 0.0]] * 65536}]},
     "bytes is too large to hold: each sample answers density_a of dA^2"),
    # A sample of the wrong length is a fault of the request, answered
    # before the answer's size is judged against memory.
    ("analyze_subsystem_model sample length", [lazy_model(24)], "command",
     {"operation": "analyze_subsystem_model", "handle": "$1", "parent_handle": "$1", "local_dimensions": [2] * 24,
      "retained_sites": list(range(12)), "samples": [{"kind": "pure", "values": one()[0]}]},
     "dimension mismatch: pure subsystem sample does not match the source model"),
    ("analyze_subsystem_model projector", [lazy_model(24)], "command",
     {"operation": "analyze_subsystem_model", "handle": "$1", "parent_handle": "$1", "local_dimensions": [2] * 24,
      "retained_sites": [0], "samples": []},
     ("unsupported backend: the request would hold", None)),
    # The first Krylov run of a partial solve, judged before the operator
    # (which a "matrix_free" solve does not store); a stored operator that
    # does not fit alone is named first.
    ("eigsh_model Krylov basis", [lazy_model(24)], "command",
     {"operation": "eigsh_model", "handle": "$1", "format": "matrix_free",
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}},
     "invalid options: a Krylov basis of 256 vectors of length 16777216 cannot be held"),
    ("eigsh_model of an operator that does not fit", [lazy_model(24)], "command",
     {"operation": "eigsh_model", "handle": "$1", "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}},
     "unsupported backend: the request would hold 10234363912 bytes at once (the model's operator of 4966055944 "
     "bytes"),
    ("eigsh_model Krylov basis of many pairs", [lazy_model(24)], "command",
     {"operation": "eigsh_model", "handle": "$1", "format": "matrix_free",
      "solver": {"eigenpairs": 1000000, "max_iterations": 10000000, "target": {"kind": "smallest_algebraic"}}},
     "invalid options: a Krylov basis of 8000064 vectors of length 16777216 cannot be held"),
    ("eigsh_model of an empty operator model",
     [{"operation": "create_operator_model",
       "static_operator": {"shape": [10000000, 10000000], "format": "csc", "entries": []}}], "command",
     {"operation": "eigsh_model", "handle": "$1", "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}},
     "invalid options: a Krylov basis of 256 vectors of length 10000000 cannot be held"),
    # A dense matrix that cannot be held is a memory refusal with the way on.
    ("eigh_model dense matrix", [lazy_model(20)], "command",
     {"operation": "eigh_model", "handle": "$1"},
     "unsupported backend: dense matrix of shape (1048576, 1048576) is too large to hold: its 17592186044416 "
     "bytes are more than the "),
    # The projector's shape against the model, then the projected model.
    ("project_operator_model shape",
     [{"operation": "create_operator_model", "static_operator": {"shape": [2, 2], "format": "csc", "entries": []}}],
     "command",
     {"operation": "project_operator_model", "handle": "$1",
      "projector": {"shape": [3, 300000000], "format": "csc", "entries": []}},
     "dimension mismatch: operator projection requires a square source and matching projector rows"),
    ("project_operator_model projected model",
     [{"operation": "create_operator_model", "static_operator": {"shape": [2, 2], "format": "csc", "entries": []}}],
     "command",
     {"operation": "project_operator_model", "handle": "$1",
      "projector": {"shape": [2, 300000000], "format": "csc", "entries": []}},
     "unsupported backend: the request would hold"),
    # A projector's answer: a momentum sector's columns hold their orbits'
    # states, about 1 GiB of text from 2^24 of them.
    ("projector_model of a momentum sector of 2^24 states", [bare_model(24, momentum=0), bare_model(24)],
     "command", {"operation": "projector_model", "handle": "$1", "parent_handle": "$2"}, (HOLD, None)),
    ("projector_model of a momentum sector that fits", [bare_model(12, momentum=0), bare_model(12)],
     "command", {"operation": "projector_model", "handle": "$1", "parent_handle": "$2"}, "ok"),
    # Controls: the same commands where they fit.
    ("model commands that fit", [lazy_model(10)], "command",
     {"operation": "eigsh_model", "handle": "$1", "solver": {"eigenpairs": 2, "target": {"kind": "smallest_algebraic"}}},
     "ok"),
    ("eigh_model that fits", [lazy_model(9)], "command",
     {"operation": "eigh_model", "handle": "$1", "eigenvectors": True}, "ok"),
    ("evolve_model that fits", [lazy_model(12)], "command",
     {"operation": "evolve_model", "handle": "$1", "vectors": [[[1.0, 0.0]] * 4096],
      "evolution": {"times": [0.0, 0.5, 1.0]}}, "ok"),
    ("analyze_subsystem_model that fits", [lazy_model(12)], "command",
     {"operation": "analyze_subsystem_model", "handle": "$1", "parent_handle": "$1", "local_dimensions": [2] * 12,
      "retained_sites": [0, 1], "samples": [{"kind": "pure", "values": [[1.0, 0.0]] * 4096}]}, "ok"),
    ("apply_projector_model that fits", [lazy_model(16)], "command",
     {"operation": "apply_projector_model", "handle": "$1", "parent_handle": "$1",
      "vectors": [[[1.0, 0.0]] * 65536]}, "ok"),
    ("project_operator_model that fits",
     [{"operation": "create_operator_model", "static_operator": {"shape": [2, 2], "format": "csc", "entries": []}}],
     "command",
     {"operation": "project_operator_model", "handle": "$1",
      "projector": {"shape": [2, 1000000], "format": "csc", "entries": [[0, 0, [1.0, 0.0]]]}}, "ok"),
    # --- bases, sectors and term models ---
    # A "matrix_free" partial solve applies its terms on the fly: its plan
    # holds the Krylov vectors and the products' buffers, no operator; its
    # Krylov basis is judged first, naming a krylov_dimension that fits.
    ("matrix_free eigsh holds no operator", [], "command",
     {"operation": "eigsh", "basis": spin(26), "terms": [x_field(26)], "format": "matrix_free",
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "krylov_dimension": 5}},
     (None, frozenset({"(the Krylov vectors of 10200547328 bytes, the room beside the Krylov vectors of "
                       "637534208 bytes, the products' column buffers",
                       "a Krylov basis of 5 vectors of length 67108864 cannot be held: the run would hold "}))),
    # The terms are judged on the basis's shell before anything is listed.
    ("a momentum sector's broken symmetry", [], "command",
     {"operation": "materialize", "basis": spin(30, up=15, momentum=0), "terms": [term(["z"], [[0]])]},
     "the terms do not commute with the momentum symmetry"),
    ("a particle sector's broken number", [], "command",
     {"operation": "materialize", "basis": spin(30, up=15), "terms": [term(["x"], [[0]])]},
     "operator sum does not preserve the selected particle sector"),
    ("a raising operator alone", [], "command",
     {"operation": "materialize", "basis": spin(26), "terms": [term(["raising"], [[0]])]},
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0"),
    ("a site beyond a momentum chain", [], "command",
     {"operation": "materialize", "basis": spin(26, momentum=1), "terms": [term(["z"], [[99]])]},
     "site 99 is outside a lattice with 26 sites"),
    ("a coupling of the wrong arity", [], "command",
     {"operation": "create_model", "basis": spin(26, momentum=1), "terms": [term(["z", "z"], [[0]])]},
     "has arity 2, but a coupling has 1 sites"),
    ("a letter the spin chain lacks", [], "run",
     {"basis": spin(26, momentum=1), "terms": [term(["number"], [[0]])],
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}},
     "invalid or unregistered operator: n; this basis accepts"),
    # A letter the basis lacks is refused where the model is created, on
    # sectors and symmetry-reduced chains alike.
    ("create_model with a letter a sector lacks", [], "command",
     {"operation": "create_model", "basis": spin(26, up=13), "terms": [term(["number"], [[0]])]},
     "invalid or unregistered operator: n; this basis accepts"),
    ("create_model with a letter a reduced sector lacks", [], "command",
     {"operation": "create_model", "basis": spin(30, up=15, momentum=0, parity=1),
      "terms": [term(["z", "z"], [[i, (i + 1) % 30] for i in range(30)]), term(["number"], [[0]])]},
     "invalid or unregistered operator: n; this basis accepts"),
    # A tensor's faults come before the size of its product is judged.
    ("a site beyond a tensor factor", [], "command",
     {"operation": "materialize", "basis": {"kind": "tensor", "factors": [spin(14), spin(14)]},
      "terms": [{"product": {"local": ["z"], "split": 1},
                 "couplings": [{"coefficient": [1.0, 0.0], "sites": [19]}]}]},
     "site 19 is outside a lattice with 14 sites"),
    ("a letter a tensor factor lacks", [], "command",
     {"operation": "create_model", "basis": {"kind": "tensor", "factors": [spin(14), spin(14)]},
      "terms": [{"product": {"local": ["number"], "split": 0},
                 "couplings": [{"coefficient": [1.0, 0.0], "sites": [3]}]}]},
     "invalid or unregistered operator: n; this basis accepts"),
    ("a tensor solve's start vector of the wrong length", [], "command",
     {"operation": "eigsh", "basis": {"kind": "tensor", "factors": [spin(14), spin(14)]},
      "terms": [{"product": {"local": ["z", "z"], "split": 1},
                 "couplings": [{"coefficient": [1.0, 0.0], "sites": [0, 0]}]}],
      "solver": {"eigenpairs": 2, "target": {"kind": "smallest_algebraic"}, "initial_vector": [[1.0, 0.0]]}},
     "initial vector does not match the operator: needs length 268435456, got 1"),
    # A momentum sector streams over its chain and keeps its
    # representatives: what fits is built.
    ("a momentum sector whose representatives fit", [], "command",
     {"operation": "describe_basis", "basis": spin(24, momentum=0)}, "ok"),
    ("a momentum model whose representatives fit", [], "command",
     {"operation": "create_model", "basis": spin(30, up=15, momentum=0),
      "terms": [term(["z", "z"], [[i, (i + 1) % 30] for i in range(30)])]}, "ok"),
    # The chain of every state lists none, and a photon sector of a fixed
    # total keeps at most one photon number a matter state, however high
    # its cutoff.
    ("a full chain's model lists no state", [], "command",
     {"operation": "create_model", "basis": spin(26), "terms": []}, "ok"),
    ("a photon sector of a fixed total under a high cutoff", [], "command",
     {"operation": "describe_basis", "basis": {"kind": "photon", "matter": spin(1), "photon_cutoff": 10 ** 15,
                                               "total_excitations": 1}}, "ok"),
    # A sector under general maps holds a representative and a phase for
    # each state of its particle sector, the sector's list once.
    ("a translation map's sector whose tables fit", [], "command",
     {"operation": "create_model", "basis": spin(26, up=13, symmetries=[{"destinations": translated(26), "sector": 0}]),
      "terms": []}, "ok"),
    # A matrix-valued sector's columns and projectors hold up to a few
    # hundred bytes a state of its parent: 2^26 states are refused at once.
    ("a matrix symmetry's columns beyond the memory", [], "command",
     {"operation": "create_model", "basis": spin(26, matrix_symmetry={
         "dimension": 1, "selected_row": 0, "generators": [{"destinations": translated(26), "matrix": one()}]}),
      "terms": []}, HOLD),
    # Groups and orbits beyond what can be held are refused before they grow.
    ("a matrix symmetry of every permutation", [], "command",
     {"operation": "describe_basis", "basis": spin(100, up=2, matrix_symmetry=every_permutation(100))},
     "matrix symmetry group exceeds the finite closure limit"),
    ("a matrix symmetry of every permutation on a large sector", [], "command",
     {"operation": "describe_basis", "basis": spin(30, up=15, matrix_symmetry=every_permutation(30))},
     "matrix symmetry group exceeds the finite closure limit"),
    ("an orbit of every permutation", [{"operation": "create_basis_plan", "basis": spin(
        128, symmetries=[{"destinations": translated(128), "sector": 0},
                         {"destinations": swapped(128), "sector": 0}])}], "command",
     {"operation": "reduce_states_plan", "plan_handle": "$1", "states": [str((1 << 64) - 1)]},
     "the orbit of a state under the symmetry maps holds more than"),
    # --- operator, block, archive, expression, Floquet commands ---
    # Term components are judged on the basis's dimension before they are
    # built: the fixed part's shape against theirs, then their operators, all
    # held at once. (Under 8 GiB one x field of 2^24 states is counted as its
    # entries and its build, which fit the limit.)
    ("operator model of an x field component on 2^24 states", [], "command",
     term_operator_model(24, 1), (HOLD, None)),
    ("operator model of ten x field components on 2^22 states", [], "command",
     term_operator_model(22, 10), HOLD),
    ("operator model of a 3 x 3 fixed part and a component on 2^22 states", [], "command",
     dict(term_operator_model(22, 1), static_operator=matrix(3, 3)),
     "fixed and parameterized operators must have equal shapes"),
    ("operator model of term components that fits", [], "command",
     dict(term_operator_model(12, 3), static_operator=matrix(4096, 4096, [(0, 0)])), "ok"),
    ("eigsh of an empty matrix of side 1e8 and 20 Krylov vectors", [], "command",
     {"operation": "eigsh_operator_expression", "expression": matrix_leaf(10 ** 8, 10 ** 8),
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}, "krylov_dimension": 20}},
     HELD | {"cannot be held"}),
    ("eigsh of a matrix expression that fits", [], "command",
     {"operation": "eigsh_operator_expression", "expression": matrix_leaf(40, 40, diagonal=True),
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}}, "ok"),
    ("projected block of a 3e8 x 2 projector", [operator_model(2)], "command",
     {"operation": "create_projected_block_model",
      "blocks": [{"handle": "$1", "projector": matrix(3 * 10 ** 8, 2, [(0, 0), (1, 1)])}]}, HELD),
    ("projected block that fits", [operator_model(2)], "command",
     {"operation": "create_projected_block_model",
      "blocks": [{"handle": "$1", "projector": matrix(1000, 2, [(0, 0), (1, 1)])}]}, "ok"),
    ("block model of 100 lazy spin-22 models", [lazy_model(22)], "command",
     {"operation": "create_block_model", "handles": ["$1"] * 100}, HOLD),
    ("block model of 2000 empty models of side 1e7", [operator_model(10 ** 7, empty=True)], "command",
     {"operation": "create_block_model", "handles": ["$1"] * 2000}, HOLD),
    ("block model that fits", [lazy_model(8)], "command",
     {"operation": "create_block_model", "handles": ["$1"] * 4}, "ok"),
    ("diagonal ensemble of a mismatched observable of side 1e8", [], "command",
     dict(diagonal_ensemble(2), observable=matrix_leaf(10 ** 8, 10 ** 8)),
     "diagonal-ensemble observable and eigensystem do not match"),
    ("diagonal ensemble with an observable that fits", [], "command",
     dict(diagonal_ensemble(2), observable=matrix_leaf(2, 2, diagonal=True)), "ok"),
    ("archive of six csc entries of side 2e8", [], "command",
     {"operation": "load_operator_archive", "path": "$archive/six_wide.zip"}, HELD),
    ("archive of a 3e8 entry before a 2 x 3 entry", [], "command",
     {"operation": "load_operator_archive", "path": "$archive/then_oblong.zip"},
     frozenset(('a persistent operator model must be square: archive entry "b" is 2 x 3', "is too large to hold"))),
    # On a machine whose other processes hold most of its memory the free
    # memory is the budget (BUSY below), whatever the limits allow: a
    # declared shape's offsets and a pre-check's kept states are judged
    # against it.
    ("archive of one csc entry of side 3e8 on a busy machine", [], "command",
     {"operation": "load_operator_archive", "path": "$archive/one_wide.zip"}, HELD),
    ("a pre-checked 32-bit user basis on a busy machine", [], "user32",
     {"sites": 32, "states_per_site": 2, "allowed_ops": "xzp", "operator_arguments": [1, 2]},
     "is too large to hold: the pre_check kept"),
    ("a pre-checked user basis that fits on a busy machine", [], "user32",
     {"sites": 16, "states_per_site": 2, "allowed_ops": "xzp", "pre_check": "half filled"}, "ok"),
    ("archive that fits", [], "command",
     {"operation": "load_operator_archive", "path": "$archive/small.zip"}, "ok"),
    ("Floquet analysis of an empty unitary of side 20000", [], "command",
     {"operation": "analyze_floquet_unitary", "unitary": matrix(20000, 20000), "period": 1.0}, HOLD),
    ("Floquet analysis of an empty step of side 5000", [], "command",
     {"operation": "analyze_floquet", "steps": [{"expression": matrix_leaf(5000, 5000), "duration": 1.0}]}, HOLD),
    ("Floquet analysis that fits", [], "command",
     {"operation": "analyze_floquet", "steps": [{"expression": matrix_leaf(40, 40, diagonal=True),
                                                 "duration": 1.0}]}, "ok"),
    ("inspect an empty matrix of side 1e8", [], "command",
     {"operation": "inspect_operator_expression", "expression": matrix_leaf(10 ** 8, 10 ** 8)}, HELD),
    ("inspect a matrix that fits", [], "command",
     {"operation": "inspect_operator_expression", "expression": matrix_leaf(10 ** 5, 10 ** 5)}, "ok"),
    ("apply a matrix that fits", [], "command",
     {"operation": "apply_operator_expression", "expression": matrix_leaf(1000, 1, diagonal=True),
      "vectors": one()}, "ok"),
    # A wide or tall matrix holds its entries and a pointer per line of its
    # shorter side: one entry of a 1 x 1e9 or 1e9 x 1 matrix is inspected
    # and evaluated under either limit; what no address space holds is not.
    ("inspect one entry of a 1 x 1e9 matrix", [], "command",
     {"operation": "inspect_operator_expression", "expression": matrix_leaf_at(1, 10 ** 9)}, "ok"),
    ("inspect one entry of a 1e9 x 1 matrix", [], "command",
     {"operation": "inspect_operator_expression", "expression": matrix_leaf_at(10 ** 9, 1)}, "ok"),
    ("evaluate one entry of a 1 x 1e9 matrix", [], "command",
     {"operation": "evaluate_operator_expression", "expression": matrix_leaf_at(1, 10 ** 9)}, "ok"),
    ("evaluate one entry of a 1e9 x 1 matrix", [], "command",
     {"operation": "evaluate_operator_expression", "expression": matrix_leaf_at(10 ** 9, 1)}, "ok"),
    ("inspect a matrix of side 2^62", [], "command",
     {"operation": "inspect_operator_expression", "expression": matrix_leaf_at(3, 2 ** 62)},
     "dimension mismatch: matrix request of shape (3, 4611686018427387904) is too large to hold"),
    ("apply a 1e8 x 1 matrix to one number", [], "command",
     {"operation": "apply_operator_expression", "expression": matrix_leaf(10 ** 8, 1), "vectors": one()}, HELD),
    # A vector's length and an observable's shape against an expression of
    # a lazy model come before the model's operator is built.
    ("lanczos_operator start of the wrong length", [lazy_model(20)], "command",
     {"operation": "lanczos_operator", "expression": model_leaf("$1"), "initial": [[1.0, 0.0]],
      "krylov_dimension": 8}, "Lanczos operator and initial vector do not match"),
    ("expm_operator_expression column of the wrong length", [lazy_model(22)], "command",
     {"operation": "expm_operator_expression", "expression": model_leaf("$1"), "coefficient": [0.0, -1.0],
      "vectors": one()}, "exponential batch column has the wrong length"),
    ("lanczos_thermal observable of another shape", [lazy_model(20), lanczos_of_two()], "command",
     {"operation": "lanczos_thermal", "lanczos_handle": "$2", "method": "ftlm", "inverse_temperatures": [1.0],
      "observables": [{"name": "x", "expression": model_leaf("$1")}]},
     "thermal observables require unique names and matching square shapes"),
    ("expm_operator_expression of a lazy model that fits", [lazy_model(8)], "command",
     {"operation": "expm_operator_expression", "expression": model_leaf("$1"), "coefficient": [0.0, -1.0],
      "vectors": [[[1.0, 0.0]] * 256]}, "ok"),
    ("lanczos_thermal of a lazy model that fits", [lazy_model(1), lanczos_of_two()], "command",
     {"operation": "lanczos_thermal", "lanczos_handle": "$2", "method": "ftlm", "inverse_temperatures": [1.0],
      "observables": [{"name": "x", "expression": model_leaf("$1")}]}, "ok"),
    # --- dynamics ---
    # Faults that the request and the registered handles decide, answered
    # before any build or memory verdict, whatever the limit: on a lazy
    # model of 2^26 states, whose operator is never built.
    ("lanczos_thermal native observable without a handle", [lazy_model(26)], "command",
     {"operation": "lanczos_thermal", "method": "ftlm", "eigenvalues": [-1.0, 1.0],
      "eigenvectors": [[0.6, 0.8], [0.8, -0.6]], "inverse_temperatures": [1.0],
      "observables": [{"name": "x", "expression": model_leaf("$1")}]},
     "invalid options: native thermal observables require a Lanczos handle"),
    ("save_operator_archive of a nonzero fixed part", [lazy_model(26)], "command",
     {"operation": "save_operator_archive", "handle": "$1", "path": "$archive/saved.zip"},
     "invalid options: the named-component archive cannot omit a nonzero fixed operator"),
    ("save_operator_archive of an unknown component's format", [component_model(26)], "command",
     {"operation": "save_operator_archive", "handle": "$1", "path": "$archive/saved.zip", "formats": {"g": "csr"}},
     'invalid options: unknown operator component format "g"'),
    ("save_operator_archive into a missing directory", [component_model(26)], "command",
     {"operation": "save_operator_archive", "handle": "$1", "path": "$archive/missing/saved.zip"},
     "cannot be written: no file can be created in its directory"),
    ("save_operator_archive that cannot be held", [component_model(26)], "command",
     {"operation": "save_operator_archive", "handle": "$1", "path": "$archive/saved.zip"}, HOLD),
    ("bra_ket_terms_plan site beyond the chain", [sector_plan(30)], "command",
     {"operation": "bra_ket_terms_plan", "plan_handle": "$1", "terms": [term(["z"], [[1000]])],
      "kets": [str((1 << 15) - 1)]}, "site 1000 is outside a lattice with 30 sites"),
    ("bra_ket_terms_plan coupling of the wrong arity", [sector_plan(30)], "command",
     {"operation": "bra_ket_terms_plan", "plan_handle": "$1", "terms": [term(["z", "z"], [[0]])],
      "kets": [str((1 << 15) - 1)]}, "has arity 2, but a coupling has 1 sites"),
    ("create_expm_action tolerance", [lazy_model(26)], "command",
     {"operation": "create_expm_action", "handle": "$1", "coefficient": [0.0, -1.0], "tolerance": -1.0},
     "invalid options: exponential action controls must be positive: tolerance is -1"),
    ("create_expm_action max_degree", [lazy_model(26)], "command",
     {"operation": "create_expm_action", "handle": "$1", "coefficient": [0.0, -1.0], "max_degree": 0},
     "invalid options: exponential action controls must be positive: max_degree is 0"),
    ("create_expm_action unknown parameter", [lazy_model(26)], "command",
     {"operation": "create_expm_action", "handle": "$1", "coefficient": [0.0, -1.0], "parameters": {"g": [1.0, 0.0]}},
     'invalid options: unknown operator parameter "g"'),
    ("create_operator_expression_model unknown parameter", [lazy_model(26)], "command",
     {"operation": "create_operator_expression_model",
      "expression": {"kind": "model", "handle": "$1", "parameters": {"g": [1.0, 0.0]}}},
     'invalid options: unknown operator parameter "g"'),
    ("analyze_floquet_unitary period 0", [], "command",
     {"operation": "analyze_floquet_unitary", "unitary": matrix(20000, 20000), "period": 0.0},
     "invalid options: Floquet analyses require a finite positive period"),
    # An empty batch answers at once, its faults judged, nothing built.
    ("apply_model of an empty batch", [lazy_model(26)], "command",
     {"operation": "apply_model", "handle": "$1", "vectors": []}, "ok"),
    ("apply_model of an empty batch with an unknown parameter", [lazy_model(26)], "command",
     {"operation": "apply_model", "handle": "$1", "vectors": [], "parameters": {"g": [1.0, 0.0]}},
     'invalid options: unknown operator parameter "g"'),
    ("matrix_elements_model of empty batches", [lazy_model(26)], "command",
     {"operation": "matrix_elements_model", "handle": "$1", "left_vectors": [], "right_vectors": []}, "ok"),
    ("measure_model of no sample", [lazy_model(26)], "command",
     {"operation": "measure_model", "handle": "$1", "measurement": "expectation", "samples": []}, "ok"),
    ("apply_terms_model of an empty batch", [lazy_model(26)], "command",
     {"operation": "apply_terms_model", "handle": "$1", "terms": [z_field(26)], "vectors": []}, "ok"),
    ("apply_terms_model of an empty batch with a site beyond the chain", [lazy_model(26)], "command",
     {"operation": "apply_terms_model", "handle": "$1", "terms": [term(["z"], [[99]])], "vectors": []},
     "site 99 is outside a lattice with 26 sites"),
    ("apply_projector_model of an empty batch", [lazy_model(26)], "command",
     {"operation": "apply_projector_model", "handle": "$1", "parent_handle": "$1", "vectors": []}, "ok"),
    ("evolve_model of an empty batch", [lazy_model(26)], "command",
     {"operation": "evolve_model", "handle": "$1", "vectors": [], "evolution": {"times": [0.0, 1.0]}}, "ok"),
    ("expm_operator_expression of an empty batch", [lazy_model(26)], "command",
     {"operation": "expm_operator_expression", "expression": model_leaf("$1"), "coefficient": [0.0, -1.0],
      "vectors": []}, "ok"),
    ("apply_operator_expression of an empty batch", [lazy_model(26)], "command",
     {"operation": "apply_operator_expression", "expression": model_leaf("$1"), "vectors": []}, "ok"),
    # --- the faults of terms on a model or a chain before their operator ---
    # A site, letter or arity the walk of the terms meets, and a term
    # without its conjugate, are answered before the memory of the terms'
    # operator (2^26 columns) or of a sector of 155117520 states is judged.
    ("materialize_terms_model site beyond the chain", [lazy_model(26)], "command",
     {"operation": "materialize_terms_model", "handle": "$1", "terms": [term(["z"], [[99]])]},
     "site 99 is outside a lattice with 26 sites"),
    ("materialize_terms_model letter the chain lacks", [lazy_model(26)], "command",
     {"operation": "materialize_terms_model", "handle": "$1", "terms": [term(["number"], [[0]])]},
     "invalid or unregistered operator: n; this basis accepts"),
    ("materialize_terms_model coupling of the wrong arity", [lazy_model(26)], "command",
     {"operation": "materialize_terms_model", "handle": "$1", "terms": [term(["z", "z"], [[0]])]},
     "has arity 2, but a coupling has 1 sites"),
    ("materialize_terms_model hopping without its conjugate", [lazy_model(26)], "command",
     {"operation": "materialize_terms_model", "handle": "$1", "terms": [term(["raising", "lowering"], [[0, 1]])],
      "checks": {"particle_conservation": False}},
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "),
    ("materialize_terms_model fermion hopping without its conjugate on a sector",
     [{"operation": "create_model", "basis": {"kind": "spinless_fermion", "sites": 26, "particles": 13},
       "terms": []}], "command",
     {"operation": "materialize_terms_model", "handle": "$1",
      "terms": [term(["z"], [[2]]), term(["raising", "lowering"], [[0, 1]])],
      "checks": {"particle_conservation": False}},
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 1, "),
    ("materialize_terms_model complex coefficient on its own conjugate", [lazy_model(26)], "command",
     {"operation": "materialize_terms_model", "handle": "$1",
      "terms": [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [1.0, 0.5], "sites": [0]}]}]},
     "the term is its own conjugate, so make its coefficient real"),
    ("materialize of a complex coefficient on its own conjugate", [], "command",
     {"operation": "materialize", "basis": spin(26),
      "terms": [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [1.0, 0.5], "sites": [0]}]}]},
     "the term is its own conjugate, so make its coefficient real"),
    ("materialize of a complex hopping without its conjugate", [], "command",
     {"operation": "materialize", "basis": spin(26),
      "terms": [{"product": {"local": ["raising", "lowering"]},
                 "couplings": [{"coefficient": [0.0, 1.0], "sites": [0, 1]}]}]},
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "),
    # A mirror with the wrong phase on a chain past the walk's whole reach:
    # the culprit's own column shows the coupling is not its own conjugate.
    ("eigsh of a wrong-phase mirror on 28 spins", [], "command",
     {"operation": "eigsh", "basis": spin(28),
      "terms": [{"product": {"local": ["raising", "lowering"]},
                 "couplings": [{"coefficient": [0.0, 0.5], "sites": s} for s in ([0, 1], [1, 0])]}],
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}},
     "give that coupling the coefficient [0, -0.5]"),
    ("eigsh of a wrong-phase mirror on a Hubbard sector of 165636900 states", [], "command",
     {"operation": "eigsh", "basis": {"kind": "spinful_fermion", "sites": 16, "particles_up": 8, "particles_down": 8},
      "terms": [term(["number", "number"], [[i, 16 + i] for i in range(16)], 4.0),
                {"product": {"local": ["raising", "lowering"]},
                 "couplings": [{"coefficient": [0.0, 0.5], "sites": s} for s in ([0, 1], [1, 0])]}],
      "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}},
     "give that coupling the coefficient [0, -0.5]"),
    # Fewer eigenpairs are advised only where a run for fewer fits.
    ("eigsh whose shortest run does not fit", [], "command",
     {"operation": "eigsh", "basis": spin(28, up=14), "terms": [x_field(28)], "format": "matrix_free",
      "checks": {"particle_conservation": False},
      "solver": {"eigenpairs": 2, "target": {"kind": "smallest_algebraic"}}},
     ("bytes this process may still allocate; a particle or symmetry sector of the basis, whose vectors are "
      "shorter, makes it fit", None)),
    # An eigen-solve takes only a Hermitian operator: with the test off it is
    # refused all the same, in the plain text, before memory.
    ("eigsh of a one-way hop with the test off", [], "command",
     {"operation": "eigsh", "basis": spin(28, up=14), "terms": [term(["raising", "lowering"], [[0, 1]])],
      "checks": {"hermiticity": False}, "solver": {"eigenpairs": 1, "target": {"kind": "smallest_algebraic"}}},
     "a Hermitian operator is required"),
    ("eigh of i z with the test off on a momentum sector", [], "command",
     {"operation": "eigh", "basis": spin(24, up=11, momentum=0),
      "terms": [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [0.0, 1.0], "sites": [i]} for i in range(24)]},
                term(["z", "z"], [[i, (i + 1) % 24] for i in range(24)])],
      "checks": {"hermiticity": False}},
     "a Hermitian operator is required"),
    ("operator model component with a complex coefficient on its own conjugate", [], "command",
     {"operation": "create_operator_model", "basis": spin(26),
      "components": [{"name": "h", "default": [1.0, 0.0], "terms": [
          {"product": {"local": ["z"]}, "couplings": [{"coefficient": [1.0, 0.5], "sites": [0]}]}]}]},
     "the term is its own conjugate, so make its coefficient real"),
    ("operator model component site beyond a sector", [], "command",
     dict(term_operator_model(30, 1), basis=spin(30, up=15),
          components=[{"name": "h", "default": [1.0, 0.0], "terms": [term(["z"], [[99]])]}]),
     "site 99 is outside a lattice with 30 sites"),
    ("operator model component letter a sector lacks", [], "command",
     dict(term_operator_model(30, 1), basis=spin(30, up=15),
          components=[{"name": "h", "default": [1.0, 0.0], "terms": [term(["number"], [[0]])]}]),
     "invalid or unregistered operator: n; this basis accepts"),
    ("operator model component of the wrong arity on a sector", [], "command",
     dict(term_operator_model(30, 1), basis=spin(30, up=15),
          components=[{"name": "h", "default": [1.0, 0.0], "terms": [term(["z", "z"], [[0]])]}]),
     "has arity 2, but a coupling has 1 sites"),
    ("operator model component leaving its sector", [], "command",
     dict(term_operator_model(30, 1), basis=spin(30, up=15),
          components=[{"name": "h", "default": [1.0, 0.0], "terms": [term(["x"], [[0]])]}]),
     "operator sum does not preserve the selected particle sector"),
    # A sector of one particle count is walked for the test without listing
    # its states (20708500 of 500 spins, 40116600 of 28 fermions).
    ("materialize of a hopping without its conjugate on a sector of 500 spins", [], "command",
     {"operation": "materialize", "basis": spin(500, up=3), "terms": [term(["raising", "lowering"], [[0, 1]])]},
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "),
    ("materialize of a complex coefficient on its own conjugate on a sector of 500 spins", [], "command",
     {"operation": "materialize", "basis": spin(500, up=3),
      "terms": [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [1.0, 0.5], "sites": [0]}]}]},
     "the term is its own conjugate, so make its coefficient real"),
    ("materialize of a fermion hopping without its conjugate at half filling", [], "command",
     {"operation": "materialize", "basis": {"kind": "spinless_fermion", "sites": 28, "particles": 14},
      "terms": [term(["raising", "lowering"], [[0, 1]])]},
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "),
    ("operator model component hopping without its conjugate on a sector", [], "command",
     dict(term_operator_model(30, 1), basis=spin(30, up=15),
          components=[{"name": "h", "default": [1.0, 0.0], "terms": [term(["raising", "lowering"], [[0, 1]])]}]),
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "),
    # A spinful sector of one up and one down count is walked the same way
    # (11778624 states of 14 sites at half filling): every command that
    # builds the terms answers before its memory.
    *[(f"{operation} of {what} on a spinful sector at half filling", [], export,
       dict(request, basis=HUBBARD_14, terms=terms), answer)
      for operation, export, request in (
          ("materialize", "command", {"operation": "materialize"}),
          ("eigh", "command", {"operation": "eigh"}),
          ("eigsh", "command", {"operation": "eigsh", "solver": SMALLEST}),
          ("talvo_run_json", "run", {"solver": SMALLEST}))
      for what, terms, answer in (
          ("i z", [imaginary_z()], "the term is its own conjugate, so make its coefficient real"),
          ("a hopping without its conjugate", [term(["raising", "lowering"], [[0, 1]])],
           "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "))],
    # So is a union of (up, down) pairs (20796633 states).
    *[(f"{operation} of a hopping without its conjugate on a spinful union", [], "command",
       {"operation": operation, "basis": {"kind": "spinful_fermion", "sites": 14,
                                          "particle_sectors": [[7, 7], [6, 8]]},
        "terms": [term(["raising", "lowering"], [[0, 1]])], **extra},
       "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, ")
      for operation, extra in (("materialize", {}), ("eigsh", {"solver": SMALLEST}))],
    # So is a sector without double occupation (C(20, 7) C(13, 7) =
    # 133024320 states).
    *[(f"{operation} of a hopping without its conjugate on a t-J sector", [], "command",
       {"operation": operation, "basis": {"kind": "spinful_fermion", "sites": 20, "particles_up": 7,
                                          "particles_down": 7, "allowed_local_occupancies": [0, 1, 2]},
        "terms": [term(["raising", "lowering"], [[0, 1]])], **extra},
       "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, ")
      for operation, extra in (("materialize", {}), ("eigsh", {"solver": SMALLEST}))],
    # Beside a Hamiltonian whose first columns all pass, the fault of a
    # coupling that acts only far from the first states is met as well.
    *[(f"eigsh of the Hubbard chain and {what}", [], "command",
       {"operation": "eigsh", "basis": HUBBARD_14, "terms": hubbard(14) + extra, "solver": SMALLEST},
       "a Hermitian operator is required: the first term without its Hermitian conjugate is term 3, ")
      for what, extra in (
          ("a hopping without its conjugate", [term(["raising", "lowering"], [[0, 1]], 0.5)]),
          ("a mirror of the wrong sign", [term(["raising", "lowering"], [[0, 1]], 0.5),
                                          term(["raising", "lowering"], [[1, 0]], -0.5)]))],
    # So are sectors of a digit sum: spins one of a total `up` (5196627
    # states) and bosons of a total number (13311000 states).
    *[(f"eigsh of {what} on {name}", [], "command",
       {"operation": "eigsh", "basis": basis, "terms": hopping(sites) + extra, "solver": SMALLEST}, answer)
      for name, basis, sites in (
          ("a spin-one sector", spin(16, spin_twice=2, up=16), 16),
          ("a boson sector", {"kind": "boson", "sites": 14, "states_per_site": 5, "particles": 14}, 14))
      for what, extra, answer in (
          ("i z", [imaginary_z()], "the term is its own conjugate, so make its coefficient real"),
          ("a hopping without its conjugate", [term(["raising", "lowering"], [[0, 1]], 0.5)],
           "a Hermitian operator is required: the first term without its Hermitian conjugate is term 2, "))],
    # A budget whose advised run could not be held names what fits instead.
    ("eigsh of more eigenpairs than a run of the sector holds", [], "command",
     {"operation": "eigsh", "basis": spin(24, up=12), "terms": hopping(24),
      "solver": {"eigenpairs": 5000, "target": {"kind": "smallest_algebraic"}}},
     ("unsupported backend: the request would hold 1692801664 bytes at once (the operator of 800430184 bytes",
      "a run of 40064 vectors, which 5000 eigenpairs take, would hold ")),
    # So is a product of chains of every state (2^28 states), which lists
    # none of its factors, and a product of particle sectors (705432^2
    # states), which lists only its factors.
    *[(f"eigsh of {what} on a product of two {kind}", [], "command",
       {"operation": "eigsh", "basis": {"kind": "tensor", "factors": [factor, factor]},
        "terms": [dict(t, product=dict(t["product"], split=2)) for t in hopping(sites)] + extra, "solver": SMALLEST},
       answer)
      for kind, factor, sites in (("chains", spin(14), 14), ("sectors", spin(22, up=11), 22))
      for what, extra, answer in (
          ("i z", [dict(imaginary_z(), product={"local": ["z"], "split": 1})],
           "the term is its own conjugate, so make its coefficient real"),
          ("a hopping without its conjugate",
           [{"product": {"local": ["raising", "lowering"], "split": 2},
             "couplings": [{"coefficient": [0.5, 0.0], "sites": [0, 1]}]}],
           "a Hermitian operator is required: the first term without its Hermitian conjugate is term 2, "))],
    # So is a photon mode beside 40 spins at a total of 20 (618679078298
    # states), which lists nothing.
    *[(f"eigsh of {what} on a photon total", [], "command",
       {"operation": "eigsh", "basis": {"kind": "photon", "matter": spin(40), "photon_cutoff": 20,
                                        "total_excitations": 20},
        "terms": [extra], "solver": SMALLEST}, answer)
      for what, extra, answer in (
          ("a lone exchange", {"product": {"local": ["raising", "lowering"], "split": 1},
                               "couplings": [{"coefficient": [1.0, 0.0], "sites": [0, 0]}]},
           "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "),
          ("i z", dict(imaginary_z(), product={"local": ["z"], "split": 1}),
           "the term is its own conjugate, so make its coefficient real"))],
    # So is a photon mode beside 22 spins without a total (67108864 states)
    # or beside a sector of 24 spins (83833836 states), which list nothing;
    # a letter or site the mode lacks is refused before memory whatever the
    # test.
    *[(f"eigsh of {what} on a photon beside {matter}", [], "command",
       {"operation": "eigsh", "basis": {"kind": "photon", "matter": basis, "photon_cutoff": cutoff},
        "terms": [extra], "solver": SMALLEST}, answer)
      for matter, basis, cutoff in (("a chain", spin(22), 15), ("a sector", spin(24, up=12), 30))
      for what, extra, answer in (
          ("a lone photon raising", {"product": {"local": ["raising"], "split": 0},
                                     "couplings": [{"coefficient": [1.0, 0.0], "sites": [0]}]},
           "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "),
          ("i z", dict(imaginary_z(), product={"local": ["z"], "split": 1}),
           "the term is its own conjugate, so make its coefficient real"),
          ("an x on the mode", {"product": {"local": ["x"], "split": 0},
                                "couplings": [{"coefficient": [1.0, 0.0], "sites": [0]}]},
           "invalid or unregistered operator: x; this basis accepts"),
          ("a second mode site", {"product": {"local": ["number"], "split": 0},
                                  "couplings": [{"coefficient": [1.0, 0.0], "sites": [1]}]},
           "site 1 is outside a lattice with 1 sites"))],
    # So is a union of particle counts (77558760 states).
    ("materialize of i z on a union of up counts", [], "command",
     {"operation": "materialize", "basis": spin(28, up_sectors=[14, 13]), "terms": [imaginary_z()]},
     "the term is its own conjugate, so make its coefficient real"),
    ("eigsh of a fermion hopping without its conjugate on a union of particle counts", [], "command",
     {"operation": "eigsh", "basis": {"kind": "spinless_fermion", "sites": 28, "particle_sectors": [13, 14]},
      "terms": [term(["raising", "lowering"], [[0, 1]])], "solver": SMALLEST},
     "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "),
    # A sector reduced by a momentum is listed (1337220 states of 40116600)
    # and walked before the operator's memory: a sum its terms' algebra does
    # not show Hermitian on the sector is refused there, and a model of it
    # answers so before any command's memory.
    *[(f"{operation} of {what} on a momentum sector", [], "command",
       {"operation": operation, "basis": spin(28, up=13, momentum=0), "terms": terms, **extra}, answer)
      for operation, extra in (("materialize", {}), ("eigsh", {"solver": SMALLEST}))
      for what, terms, answer in (
          ("i z on every site", [field_of("z", 28, [0.0, 1.0])],
           "the term is its own conjugate, so make its coefficient real"),
          ("a hopping one way round the ring", [term(["raising", "lowering"], [[i, (i + 1) % 28] for i in range(28)])],
           "a Hermitian operator is required: the first term without its Hermitian conjugate is term 0, "))],
    *[(f"{probe['operation']} of a model of i z on a momentum sector",
       [{"operation": "create_model", "basis": spin(22, up=10, momentum=0), "terms": [field_of("z", 22, [0.0, 1.0])]}],
       "command", probe, "the term is its own conjugate, so make its coefficient real")
      for probe in ({"operation": "eigh_model", "handle": "$1"},
                    {"operation": "eigsh_model", "handle": "$1", "solver": SMALLEST})],
    # i z on every site sums to zero where half the spins are up: that
    # sector's block is Hermitian, and answers.
    ("materialize of i z on every site of a half-filled momentum sector", [], "command",
     {"operation": "materialize", "basis": spin(24, up=12, momentum=0), "terms": [field_of("z", 24, [0.0, 1.0])]},
     "ok"),
    # A model that is not Hermitian where its terms decide it is registered
    # (commands that take any operator take it), and every command that needs
    # a Hermitian operator answers so before its memory.
    *[(f"{probe['operation']} of a model of i z", [imaginary_z_model()], "command", probe,
       "the term is its own conjugate, so make its coefficient real")
      for probe in (
          {"operation": "eigh_model", "handle": "$1"},
          {"operation": "eigsh_model", "handle": "$1", "solver": SMALLEST},
          {"operation": "eigsh_operator_expression", "expression": model_leaf("$1"), "solver": SMALLEST},
          {"operation": "lanczos_operator", "expression": model_leaf("$1"),
           "initial": [[1.0, 0.0]] * 705432, "krylov_dimension": 8},
          {"operation": "evolve_model", "handle": "$1", "vectors": [[[1.0, 0.0]] * 705432],
           "evolution": {"times": [0.0, 1.0]}})],
    ("create_model of i z", [], "command", imaginary_z_model(), "ok"),
    # So do they when the model was created without the Hermiticity test.
    *[(f"{probe['operation']} of a model of i z created without the test",
       [dict(imaginary_z_model(), checks={"hermiticity": False})], "command", probe,
       "a Hermitian operator is required")
      for probe in (
          {"operation": "eigh_model", "handle": "$1"},
          {"operation": "eigsh_model", "handle": "$1", "solver": SMALLEST},
          {"operation": "eigsh_operator_expression", "expression": model_leaf("$1"), "solver": SMALLEST},
          {"operation": "evolve_model", "handle": "$1", "vectors": [[[1.0, 0.0]] * 705432],
           "evolution": {"times": [0.0, 1.0]}})],
    # A site beyond a user basis's lattice, with the chains' text, before the
    # memory of the dense matrix, and at the model's creation.
    ("eigh of a site beyond a user basis", [{"user32": USER_16}], "command",
     {"operation": "eigh", "basis": {"kind": "user", "handle": "$1"}, "terms": [term(["z"], [[1000]])]},
     "site 1000 is outside a lattice with 16 sites"),
    ("create_model of a site beyond a user basis", [{"user32": USER_16}], "command",
     {"operation": "create_model", "basis": {"kind": "user", "handle": "$1"}, "terms": [term(["z"], [[1000]])]},
     "site 1000 is outside a lattice with 16 sites"),
    # So is a letter the basis was not registered with, where the build's
    # walk meets it on its first state (a term's last letter).
    *[(f"{probe['operation']} of a letter a user basis lacks", [{"user32": USER_16}], "command",
       dict(probe, basis={"kind": "user", "handle": "$1"}, terms=[term(["custom:q"], [[0]])]),
       "invalid or unregistered operator: q; this basis accepts")
      for probe in ({"operation": "eigh"}, {"operation": "eigsh", "solver": SMALLEST})],
    # Controls: terms that are not Hermitian one by one but whose sum is, or
    # that vanish on the model's sector, still answer.
    ("materialize of a raising operator that vanishes on a sector of 500 spins", [], "command",
     {"operation": "materialize", "basis": spin(500, up=500), "terms": [term(["raising"], [[0]])],
      "checks": {"particle_conservation": False}}, "ok"),
    ("materialize of a hopping with its conjugate on a sector that fits", [], "command",
     {"operation": "materialize", "basis": spin(12, up=6),
      "terms": [term(["raising", "lowering"], [[0, 1]]), term(["lowering", "raising"], [[0, 1]])]}, "ok"),
    ("materialize_terms_model of cancelling hoppings", [lazy_model(12)], "command",
     {"operation": "materialize_terms_model", "handle": "$1",
      "terms": [term(["raising", "lowering"], [[0, 1]]), term(["raising", "lowering"], [[0, 1]], -1.0)]}, "ok"),
    ("materialize_terms_model of complex coefficients summing to a real one", [lazy_model(10)], "command",
     {"operation": "materialize_terms_model", "handle": "$1",
      "terms": [{"product": {"local": ["z"]}, "couplings": [{"coefficient": [1.0, 0.5], "sites": [0]},
                                                           {"coefficient": [1.0, -0.5], "sites": [0]}]}]}, "ok"),
    ("materialize_terms_model of a hopping with its conjugate", [lazy_model(10)], "command",
     {"operation": "materialize_terms_model", "handle": "$1",
      "terms": [{"product": {"local": ["raising", "lowering"]},
                 "couplings": [{"coefficient": [0.0, 1.0], "sites": [0, 1]},
                               {"coefficient": [0.0, -1.0], "sites": [1, 0]}]}]}, "ok"),
    ("materialize_terms_model of a hopping that vanishes on the sector",
     [bare_model(12, up=12)], "command",
     {"operation": "materialize_terms_model", "handle": "$1", "terms": [term(["raising", "lowering"], [[0, 1]])],
      "checks": {"particle_conservation": False}}, "ok"),
    ("materialize of a raising operator that vanishes on the sector", [], "command",
     {"operation": "materialize", "basis": spin(12, up=12), "terms": [term(["raising"], [[0]])],
      "checks": {"particle_conservation": False}}, "ok"),
    ("operator model component of complex coefficients summing to a real one", [], "command",
     {"operation": "create_operator_model", "basis": spin(10),
      "components": [{"name": "h", "default": [1.0, 0.0], "terms": [
          {"product": {"local": ["z"]}, "couplings": [{"coefficient": [1.0, 0.5], "sites": [0]},
                                                     {"coefficient": [1.0, -0.5], "sites": [0]}]}]}]}, "ok"),
]


# Cases run with the kernel's available memory shown as this many KiB.
BUSY = {name: 256 << 10 for name, *_ in CASES if name.endswith("on a busy machine")}


def user_operator(state, letter, site, n_sites):
    """x, z and p (the projector on 1) of the 32-bit user-basis cases."""
    bit = (state >> site) & 1
    if letter == "x":
        return 1.0, state ^ (1 << site)
    if letter == "z":
        return (1.0 if bit else -1.0), state
    return (1.0, state) if bit else None


PRE_CHECKS = {None: lambda state, n: True, "half filled": lambda state, n: bin(state).count("1") == n // 2}


def substitute(value, handles):
    if isinstance(value, str) and value.startswith("$archive/"):
        return os.path.join(os.environ["TALVO_JUDGED_ARCHIVES"], value[len("$archive/"):])
    if isinstance(value, str) and value.startswith("$") and value[1:].isdigit():
        return handles[int(value[1:]) - 1]
    if isinstance(value, list):
        return [substitute(v, handles) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, handles) for k, v in value.items()}
    return value


def child(library, index):
    """Runs one case in this process and prints the probe's answer."""
    sys.path[:0] = [os.path.join(repository, "examples")]
    from talvo_client import Talvo, TalvoRefusal  # noqa: E402

    talvo = Talvo(library)
    _, setup, export, probe, _ = CASES[index]

    def register_user32(fields):
        request = {k: v for k, v in fields.items() if k != "pre_check"}
        return talvo.register_user_basis(request, user_operator, pre_check=PRE_CHECKS[fields.get("pre_check")])

    handles = []
    for request in setup:
        if "user32" in request:
            handles.append(register_user32(request["user32"]))
        else:
            handles.append(talvo.command(substitute(request, handles)).get("handle"))
    if export == "user32":
        call = register_user32
    else:
        call = talvo.command if export == "command" else talvo.run
    try:
        call(substitute(probe, handles))
        answer = "ok"
    except TalvoRefusal as refusal:
        answer = str(refusal)
    print(json.dumps({"answer": answer}), flush=True)


def run_case(library, index, limit):
    """Runs case `index` in a child under an address-space limit of `limit`
    bytes: answers (the child's answer or None, its peak resident MiB read
    from the operating system once it ended, what went wrong or None)."""
    def restrict():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    # The kernel's available memory is shown as the case says, or as a free
    # machine of 64 GiB, so that the limit is the budget whatever else runs.
    meminfo = tempfile.NamedTemporaryFile("w", suffix=".meminfo")
    available = BUSY.get(CASES[index][0], 64 << 20)
    meminfo.write(f"MemTotal:       {64 << 20} kB\nMemAvailable:   {available} kB\n")
    meminfo.flush()
    env["TALVO_TEST_MEMINFO"] = meminfo.name
    with meminfo, tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen([*PYTHON, os.path.abspath(__file__), library, "--child", str(index)],
                                   stdout=out, stderr=err, preexec_fn=restrict, env=env)
        # The hang guard is the only clock.
        guard = threading.Timer(HANG_GUARD, process.kill)
        guard.start()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = status
        hung = not guard.is_alive()
        guard.cancel()
        out.seek(0)
        err.seek(0)
        lines = [line for line in out.read().decode().splitlines() if line.startswith("{")]
        peak = usage.ru_maxrss / 1024.0
        if hung:
            return None, peak, f"still running after {HANG_GUARD} s"
        if not lines:
            return None, peak, f"no answer (it {ending_of_status(status)}): {err.read().decode()[-400:]}"
        return json.loads(lines[-1])["answer"], peak, None


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repository, "build", "libtalvo.so")
    if len(sys.argv) > 3 and sys.argv[2] == "--child":
        child(library, int(sys.argv[3]))
        return 0
    only = os.environ.get("TALVO_PROPERTY_ONLY", "")
    archives = tempfile.TemporaryDirectory()
    write_archives(archives.name)
    os.environ["TALVO_JUDGED_ARCHIVES"] = archives.name
    failures = []
    for index, (name, _, _, _, fragment) in enumerate(CASES):
        if only not in name:
            continue
        for limit_index, limit in enumerate(LIMITS):
            # A pair of fragments names the answer under each limit (None:
            # the case is not run under that limit).
            expected = fragment[limit_index] if isinstance(fragment, tuple) else fragment
            if expected is None:
                continue
            answer, peak, fault = run_case(library, index, limit)
            where = f"{name} under {limit >> 30} GiB"
            # A set of texts: any of them will do.
            texts = expected if isinstance(expected, frozenset) else (expected,)
            if fault is None and expected == "ok" and answer != "ok":
                fault = f"refused: {answer}"
            elif fault is None and expected != "ok" and not any(t in answer for t in texts):
                fault = f"answered {answer!r}, expected {expected!r}"
            elif fault is None and peak > PEAK_MIB:
                fault = f"peak {peak:.0f} MiB, more than {PEAK_MIB} MiB"
            print(f"{'FAIL' if fault else 'ok  '} {where}: peak {peak:.0f} MiB", flush=True)
            if fault:
                failures.append(f"{where}: {fault}")
    # A save refused before it wrote leaves no file behind.
    left = sorted(set(os.listdir(archives.name)) - {name + ".zip" for name in ARCHIVES})
    if left:
        failures.append(f"refused saves left {left}")
    for failure in failures:
        print("FAILED", failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

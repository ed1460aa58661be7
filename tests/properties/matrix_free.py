"""Partial solves in "matrix_free" against stored operators, above the
dimension (2048) up to which "matrix_free" stores its entries: there the
terms are applied on the fly, and they must give the operator the stored
formats give.

What these properties hold the engine to:
- eigsh in "matrix_free" answers the eigenvalues eigsh in "csr" answers,
  and eigenvectors whose residuals under the stored operator (apply_model
  on a model of the same basis and terms) are small, for random sums of
  letters (x, y, z, raising, lowering, number as the basis knows them) on
  one to four sites with repeats, complex coefficients, made Hermitian by
  adding every coupling's adjoint: spin one-half and spin-one chains, with
  and without an up sector, with momentum and parity sectors (the sums
  then closed under translation and reflection), bosons, spinless
  fermions (with and without a particle number or momentum) and tensors of
  two spin chains. An eigenvector of the transpose in place of the
  operator (equal eigenvalues, other vectors) fails the residual.
- Where the reference lattice of lattice_reference can be built (no
  momentum, parity or tensor), the eigenvalues are those of that
  independent operator (numpy.linalg.eigvalsh up to 2500 states, else
  scipy.sparse.linalg.eigsh).
- A sum that is not Hermitian (the adjoints left out) gets in
  "matrix_free" the answer "csr" gets: the same refusal, or the same
  eigenvalues.
"""

import numpy as np
import scipy.sparse.linalg as sla
from hypothesis import given, strategies as st

from property_support import TalvoRefusal, budget, engine, from_cvec, run, term
from lattice_reference import Lattice, boson_matrices, fermion_matrices, spin_matrices

# kind: (letters, letters that keep the particle number, local dimension,
# sites drawn without and with a sector)
KINDS = {
    "spin_half": (["x", "y", "z", "raising", "lowering"], ["z", "raising", "lowering"], 2, (12, 13), (14, 15)),
    "spin_one": (["x", "y", "z", "raising", "lowering"], ["z", "raising", "lowering"], 3, (8, 8), (9, 9)),
    "boson": (["z", "raising", "lowering", "number"], ["z", "raising", "lowering", "number"], 3, (8, 8), (10, 10)),
    "fermion": (["x", "y", "z", "raising", "lowering", "number"], ["z", "raising", "lowering", "number"], 2,
                (12, 13), (14, 15)),
    "tensor": (["x", "y", "z", "raising", "lowering"], None, 2, (6, 7), None),
}
ADJOINT = {"raising": "lowering", "lowering": "raising"}
ODD = ("x", "y", "raising", "lowering")

magnitudes = st.floats(0.125, 1.5)
coefficients = st.builds(lambda r, phase, real: complex(r * np.cos(phase), 0.0 if real else r * np.sin(phase)),
                         magnitudes, st.floats(0.0, 2 * np.pi), st.booleans())


@st.composite
def patterns(draw, letters, conserving, sites):
    """One coupling: 1 to 4 letters on sites drawn with repeats (a site may
    carry several letters), with a complex coefficient. Conserving: as many
    raising as lowering letters, the rest z or number."""
    count = draw(st.integers(1, 4))
    if conserving is None:
        local = draw(st.lists(st.sampled_from(letters), min_size=count, max_size=count))
    else:
        pairs = draw(st.integers(0, count // 2))
        rest = draw(st.lists(st.sampled_from([n for n in conserving if n in ("z", "number")]),
                             min_size=count - 2 * pairs, max_size=count - 2 * pairs))
        local = draw(st.permutations(["raising", "lowering"] * pairs + rest))
    span = draw(st.integers(1, min(4, sites)))
    placed = draw(st.lists(st.integers(0, span - 1), min_size=len(local), max_size=len(local)))
    return (list(local), placed, draw(coefficients))


# Every family, sector and symmetry the solve meets: (kind, symmetry,
# sectored), each drawn in every run.
FAMILIES = [("spin_half", None, False), ("spin_half", None, True), ("spin_half", "momentum", False),
            ("spin_half", "momentum", True), ("spin_half", "parity", False), ("spin_half", "parity", True),
            ("spin_one", None, False), ("spin_one", None, True), ("boson", None, False), ("boson", None, True),
            ("fermion", None, False), ("fermion", None, True), ("fermion", "momentum", False),
            ("fermion", "momentum", True), ("tensor", None, False)]


@st.composite
def cases(draw, kind, symmetry, sectored):
    letters, conserving, d, plain_sites, sector_sites = KINDS[kind]
    sites = draw(st.integers(*(sector_sites if sectored else plain_sites)))
    if symmetry is not None:
        # A symmetry sector holds about 1/L (momentum) or 1/2 (parity) of its
        # states: enough sites to pass 2048.
        sites = {("momentum", False): 16, ("momentum", True): 18, ("parity", False): 13,
                 ("parity", True): 15}[symmetry, sectored]
    hermitian = draw(st.integers(0, 3)) > 0
    # Sums closed under translation hold L couplings a pattern: fewer patterns.
    most = 2 if symmetry is not None else 4
    chosen = draw(st.lists(patterns(letters, conserving if sectored else None, sites), min_size=1, max_size=most))
    case = {"kind": kind, "sites": sites, "symmetry": symmetry, "hermitian": hermitian, "patterns": chosen,
            "sector": None, "sector_value": None}
    if sectored:
        case["sector"] = draw(st.integers(sites * (d - 1) // 2 - 1, sites * (d - 1) // 2))
    if symmetry == "momentum":
        case["sector_value"] = draw(st.integers(0, sites - 1))
    elif symmetry == "parity":
        case["sector_value"] = draw(st.sampled_from([1, -1]))
    if kind == "tensor":
        case["split"] = [draw(st.integers(0, len(p[0]))) for p in chosen]
    return case


def couplings_of(case):
    """(local, sites, coefficient) of every coupling: each pattern placed at
    every translation (with a momentum or parity sector) or at one drawn
    offset, with its reflection (parity) and its adjoint (when Hermitian)."""
    L = case["sites"]
    out = []
    for local, placed, c in case["patterns"]:
        offsets = range(L) if case["symmetry"] is not None else [0]
        for s in offsets:
            out.append((local, [(p + s) % L for p in placed], c))
            if case["symmetry"] == "parity":
                out.append((local, [L - 1 - (p + s) % L for p in placed], c))
    if case["hermitian"]:
        out += [([ADJOINT.get(n, n) for n in reversed(local)], list(reversed(where)), np.conj(c))
                for local, where, c in out]
    return out


def tensor_couplings(case):
    """On a tensor of two chains of `sites` spins: the letters before each
    pattern's split on the first chain, the rest on the second, at the
    drawn sites; with the adjoints when Hermitian (each factor's letters
    reversed, the parts kept in their order)."""
    out = []
    for (local, placed, c), split in zip(case["patterns"], case["split"]):
        out.append((local, placed, c, split))
        if case["hermitian"]:
            first = [ADJOINT.get(n, n) for n in reversed(local[:split])]
            second = [ADJOINT.get(n, n) for n in reversed(local[split:])]
            out.append((first + second, list(reversed(placed[:split])) + list(reversed(placed[split:])),
                        np.conj(c), split))
    return out


def request_of(case):
    kind, L = case["kind"], case["sites"]
    if kind == "tensor":
        chain = {"kind": "spin", "sites": L}
        basis = {"kind": "tensor", "factors": [chain, chain]}
        terms = [{"product": {"local": local, "split": split},
                  "couplings": [{"coefficient": [c.real, c.imag], "sites": where}]}
                 for local, where, c, split in tensor_couplings(case)]
        return basis, terms
    basis = {"spin_half": {"kind": "spin", "sites": L},
             "spin_one": {"kind": "spin", "sites": L, "spin_twice": 2},
             "boson": {"kind": "boson", "sites": L, "states_per_site": 3},
             "fermion": {"kind": "spinless_fermion", "sites": L}}[kind]
    if case["sector"] is not None:
        basis["up" if kind.startswith("spin") else "particles"] = case["sector"]
    if case["symmetry"] is not None:
        basis[case["symmetry"]] = case["sector_value"]
    terms = [term(local, [(c, where)]) for local, where, c in couplings_of(case)]
    return basis, terms


def reference_eigenvalues(case, k):
    """The k smallest eigenvalues of the operator built independently, or
    None where no reference is built here (symmetry sectors, tensors)."""
    kind, L = case["kind"], case["sites"]
    if kind == "tensor" or case["symmetry"] is not None:
        return None
    d = KINDS[kind][2]
    if kind.startswith("spin"):
        local = spin_matrices(d - 1)
    elif kind == "boson":
        local = boson_matrices(3)
        local["z"] = local["number"] - (d - 1) / 2 * np.eye(d)
    else:
        local = fermion_matrices()
        local["z"] = local["number"] - 0.5 * np.eye(2)
    lattice = Lattice([d] * L, local, fermionic=kind == "fermion")
    expanded = []
    for names, where, c in couplings_of(case):
        # Fermion x = c+ + c and y = i (c+ - c), written as ladder letters
        # that carry their Jordan-Wigner string.
        options = [[(1.0, "raising"), (1.0, "lowering")] if n == "x" and kind == "fermion" else
                   [(1j, "raising"), (-1j, "lowering")] if n == "y" and kind == "fermion" else [(1.0, n)]
                   for n in names]
        for choice in np.array(np.meshgrid(*[range(len(o)) for o in options])).T.reshape(-1, len(options)):
            picked = [options[f][int(i)] for f, i in enumerate(choice)]
            expanded.append(([n for _, n in picked], [(c * np.prod([f for f, _ in picked]), where)]))
    h = lattice.hamiltonian(expanded)
    if case["sector"] is not None:
        counts = sum((np.arange(lattice.dimension) // int(p)) % d for p in lattice.places)
        states = np.flatnonzero(counts == case["sector"])
        h = h[states][:, states]
    if h.shape[0] <= 2500:
        return np.linalg.eigvalsh(h.toarray())[:k]
    return np.sort(sla.eigsh(h.tocsc(), k=k, which="SA", tol=1e-12)[0])


def solve(basis, terms, fmt, k, eigenvectors):
    request = {"operation": "eigsh", "basis": basis, "terms": terms, "format": fmt,
               "solver": {"eigenpairs": k, "target": {"kind": "smallest_algebraic"}, "tolerance": 1e-11,
                          "eigenvectors": eigenvectors}}
    try:
        return engine().command(request)
    except TalvoRefusal as refusal:
        return str(refusal)


def check(case):
    basis, terms = request_of(case)
    k = 2
    free = solve(basis, terms, "matrix_free", k, True)
    stored = solve(basis, terms, "csr", k, False)
    if isinstance(stored, str) or isinstance(free, str):
        # The same refusal (a symmetry or sector the sum breaks, an operator
        # eigsh does not take).
        assert free == stored, (free, stored)
        return
    n = free["dimension"]
    assert n == stored["dimension"] and n > 2048, (n, stored["dimension"])
    values = np.array(free["eigenvalues"])
    scale = max(1.0, float(np.max(np.abs(stored["eigenvalues"]))))
    assert np.max(np.abs(values - np.array(stored["eigenvalues"]))) <= 1e-8 * scale, (values, stored["eigenvalues"])
    if not case["hermitian"]:
        return
    reference = reference_eigenvalues(case, k + 2)
    if reference is not None:
        # The lowest level, and each answered one among the reference's
        # (which may list a degenerate level fewer times than it holds).
        assert abs(values[0] - reference[0]) <= 1e-8 * scale, (values, reference)
        assert all(np.min(np.abs(reference - v)) <= 1e-8 * scale for v in values), (values, reference)
    vectors = [from_cvec(v) for v in free["eigenvectors"]]
    handle = engine().model(basis, terms)
    try:
        images = engine().command({"operation": "apply_model", "handle": handle,
                                   "vectors": free["eigenvectors"]})["vectors"]
    finally:
        engine().release(handle)
    for value, v, image in zip(values, vectors, images):
        residual = np.linalg.norm(from_cvec(image) - value * v) / np.linalg.norm(v)
        assert residual <= 1e-7 * scale, (value, residual)


def test_matrix_free_solves_the_stored_operator():
    for family in FAMILIES:
        budget(3)(given(cases(*family))(lambda case: check(case)))()


if __name__ == "__main__":
    run(globals())

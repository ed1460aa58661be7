"""Lattice models built independently in NumPy/SciPy, for checking what the
engine answers: local operators, Jordan-Wigner fermions, terms placed on
sites, particle sectors, fermionic site permutations and symmetry sectors.

A state of L sites with local dimensions d is the integer sum_i s_i * D_i
with D_0 = 1 and D_{i+1} = D_i * d_i (site 0 is the least significant
digit). Fermionic modes carry the Jordan-Wigner string of the modes below
them, so the basis state of occupied modes o_1 < ... < o_n is
c+_{o_1} ... c+_{o_n} |0>.
"""

import itertools

import numpy as np
import scipy.sparse as sp


def spin_matrices(spin_twice):
    """S^z, S^+, S^- of spin s = spin_twice / 2 on local states m = -s..s
    (local state q holds q up quanta, m = q - s)."""
    s = spin_twice / 2
    m = np.arange(spin_twice + 1) - s
    raising = np.zeros((spin_twice + 1, spin_twice + 1))
    for q in range(spin_twice):
        raising[q + 1, q] = np.sqrt(s * (s + 1) - m[q] * (m[q] + 1))
    return {"z": np.diag(m), "raising": raising, "lowering": raising.T.copy(),
            "x": (raising + raising.T) / 2, "y": (raising - raising.T) / 2j,
            "number": np.diag(np.arange(spin_twice + 1.0)), "identity": np.eye(spin_twice + 1)}


def boson_matrices(states_per_site):
    n = np.arange(states_per_site)
    raising = np.diag(np.sqrt(n[1:]), -1)
    return {"raising": raising, "lowering": raising.T.copy(), "number": np.diag(n * 1.0),
            "identity": np.eye(states_per_site)}


def fermion_matrices():
    raising = np.array([[0.0, 0.0], [1.0, 0.0]])
    return {"raising": raising, "lowering": raising.T.copy(), "number": np.diag([0.0, 1.0]),
            "identity": np.eye(2)}


class Lattice:
    """The full product space of `dims` (one local dimension per site)."""

    def __init__(self, dims, local, fermionic=False):
        self.dims = list(dims)
        self.local = local
        self.fermionic = fermionic
        self.dimension = int(np.prod(self.dims))
        self.places = np.cumprod([1] + self.dims[:-1])
        self._operators = {}

    def digits(self, index):
        return [(index // int(p)) % d for p, d in zip(self.places, self.dims)]

    def index(self, digits):
        return int(sum(int(p) * s for p, s in zip(self.places, digits)))

    def site_operator(self, name, site):
        """The local operator `name` on `site` in the whole space (with the
        Jordan-Wigner string for fermions)."""
        if (name, site) in self._operators:
            return self._operators[name, site]
        factors = []
        for j in range(len(self.dims)):
            if j == site:
                factors.append(self.local[name])
            elif self.fermionic and j < site and name in ("raising", "lowering"):
                factors.append(np.diag([1.0, -1.0]))
            else:
                factors.append(np.eye(self.dims[j]))
        out = sp.identity(1, format="csr")
        for f in factors:  # site 0 is the least significant digit: it goes last
            out = sp.kron(sp.csr_matrix(f), out, format="csr")
        self._operators[name, site] = out
        return out

    def term(self, local, couplings):
        """sum over (coefficient, sites) of coefficient * prod_k local[k] on sites[k]."""
        out = sp.csr_matrix((self.dimension, self.dimension), dtype=complex)
        for coefficient, sites in couplings:
            product = sp.identity(self.dimension, dtype=complex, format="csr")
            for name, site in zip(local, sites):
                product = product @ self.site_operator(name, site)
            out = out + coefficient * product
        return out

    def hamiltonian(self, terms):
        return sum((self.term(local, couplings) for local, couplings in terms),
                   sp.csr_matrix((self.dimension, self.dimension), dtype=complex))

    def site_permutation(self, destinations):
        """U with U |s> = |s'>, s'[destinations[i]] = s[i], times the sign of
        reordering the creation operators for fermions."""
        rows, columns, values = [], [], []
        for index in range(self.dimension):
            s = self.digits(index)
            moved = [0] * len(s)
            for i, value in enumerate(s):
                moved[destinations[i]] = value
            sign = 1.0
            if self.fermionic:
                images = [destinations[i] for i, value in enumerate(s) if value]
                inversions = sum(1 for a, b in itertools.combinations(images, 2) if a > b)
                sign = -1.0 if inversions % 2 else 1.0
            rows.append(self.index(moved))
            columns.append(index)
            values.append(sign)
        return sp.csr_matrix((values, (rows, columns)), shape=(self.dimension, self.dimension))

    def select(self, predicate):
        """Indices of the basis states whose digit list satisfies `predicate`."""
        return [i for i in range(self.dimension) if predicate(self.digits(i))]


def momentum_projector(permutation, period, sector):
    """The projector onto T v = exp(-2 pi i sector / period) v (T sparse)."""
    phase = np.exp(2j * np.pi * sector / period)
    out = np.zeros(permutation.shape, dtype=complex)
    power = np.eye(permutation.shape[0], dtype=complex)
    for j in range(period):
        out += phase ** j * power
        power = permutation @ power
    return out / period


def projected_spectrum(h, projector):
    """Eigenvalues of the dense Hermitian h on the range of a projector that
    commutes with it: the top rank(P) eigenvalues of P (h + c) P, minus c,
    with c above the norm of h."""
    rank = int(round(np.trace(projector).real))
    c = 1.0 + np.abs(h).sum(axis=1).max()
    shifted = projector @ (h + c * np.eye(h.shape[0])) @ projector
    values = np.linalg.eigvalsh((shifted + shifted.conj().T) / 2)
    return values[len(values) - rank:] - c


def sector_spectrum(hamiltonian, indices, symmetries=()):
    """Eigenvalues of the sparse Hamiltonian restricted to the states
    `indices`, then to the sector (permutation, period, k) of each commuting
    symmetry that keeps those states."""
    h = hamiltonian[indices][:, indices].toarray()
    projector = np.eye(len(indices), dtype=complex)
    for permutation, period, k in symmetries:
        projector = projector @ momentum_projector(permutation[indices][:, indices].tocsr(), period, k)
    return projected_spectrum(h, projector)


def group_closure(generators):
    """Every product of the (matrix, permutation) generator pairs (dense arrays)."""
    elements = []
    seen = set()
    frontier = [(np.eye(generators[0][0].shape[0], dtype=complex), np.eye(generators[0][1].shape[0]))]
    while frontier:
        d, u = frontier.pop()
        key = tuple(np.round(u.ravel().real, 8)) + tuple(np.round(d.ravel(), 8))
        if key in seen:
            continue
        seen.add(key)
        elements.append((d, u))
        for gd, gu in generators:
            frontier.append((d @ gd, u @ gu))
    return elements


def isotypic_spectrum(hamiltonian, generators):
    """One copy of each multiplet of the irreducible representation the
    generator matrices give (dimension d): the eigenvalues of the dense
    Hamiltonian on the range of (d / |G|) sum_g conj(chi(g)) U(g), every
    d-th. Answers them and the group order."""
    elements = group_closure(generators)
    d = generators[0][0].shape[0]
    projector = sum(np.conj(np.trace(m)) * u for m, u in elements) * d / len(elements)
    assert np.allclose(projector @ projector, projector, atol=1e-10), "generators do not close on a group"
    return projected_spectrum(hamiltonian, projector)[::d], len(elements)


def ring_bonds(sites, periodic=True):
    return [(i, (i + 1) % sites) for i in range(sites if periodic else sites - 1)]


def fermion_reorder(lattice, order):
    """The fermionic permutation that moves mode order[k] to position k."""
    destinations = [0] * len(order)
    for k, mode in enumerate(order):
        destinations[mode] = k
    return lattice.site_permutation(destinations)


def entropy_of_first_modes(vector, dims, kept):
    """Von Neumann entropy of the first `kept` sites of a vector over `dims`
    (site 0 least significant)."""
    inner = int(np.prod(dims[:kept]))
    psi = np.asarray(vector).reshape(-1, inner)  # rows: the others, columns: the kept sites
    weights = np.linalg.svd(psi, compute_uv=False) ** 2
    weights = weights[weights > 1e-300]
    return float(-np.sum(weights * np.log(weights)))

"""The PXP example against NumPy: the constrained states are the product
states without adjacent ups (Fibonacci(L + 2) of them), the matrix of the
'p x p' terms equals sum_i P X P built from Kronecker products and restricted
to those states, the plain 'x' terms give the same matrix, the half-chain
entropy of the ground state (lifted into the full view) is that of a NumPy
partial trace, and a model on the basis keeps working after the basis is
released."""

import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "..", "examples")]
from talvo_client import Talvo, from_cvec  # noqa: E402
from user_basis import half_chain_entropy, pxp_basis, pxp_terms, user_basis_matrix  # noqa: E402


def site_operator(local, site, sites):
    """`local` on `site` (bit `site` of the state index) of the 2^sites space."""
    return np.kron(np.kron(np.eye(2 ** (sites - 1 - site)), local), np.eye(2 ** site))


def pxp_reference(sites):
    x = np.array([[0.0, 1.0], [1.0, 0.0]])
    p = np.array([[1.0, 0.0], [0.0, 0.0]])
    h = np.zeros((2 ** sites, 2 ** sites))
    for i in range(sites):
        term = site_operator(x, i, sites)
        for j in (i - 1, i + 1):
            if 0 <= j < sites:
                term = term @ site_operator(p, j, sites)
        h += term
    return h


def main(path):
    talvo = Talvo(path)
    for sites in (3, 6, 9):
        handle = pxp_basis(talvo, sites)
        states, h = user_basis_matrix(talvo, handle, pxp_terms(sites))
        allowed = [s for s in range(2 ** sites) if s & (s >> 1) == 0]
        fibonacci = [1, 2]
        while len(fibonacci) < sites + 1:
            fibonacci.append(fibonacci[-1] + fibonacci[-2])
        assert sorted(states) == allowed and len(states) == fibonacci[sites], (sites, states)
        reference = pxp_reference(sites)[np.ix_(states, states)]
        assert np.array_equal(h, reference), sites
        _, plain = user_basis_matrix(talvo, handle, pxp_terms(sites, projected=False))
        assert np.array_equal(plain, reference), sites

        # The ground state placed in the 2^L product states by hand; the
        # retained sites 0 ... L/2 - 1 are the low bits of the index.
        values, vectors = np.linalg.eigh(reference)
        assert values[1] - values[0] > 1e-6, sites  # one ground state
        psi = np.zeros(2 ** sites)
        psi[states] = vectors[:, 0]
        half = psi.reshape(2 ** (sites - sites // 2), 2 ** (sites // 2))
        weights = np.linalg.svd(half, compute_uv=False) ** 2
        weights = weights[weights > 1e-15]
        entropy = -np.sum(weights * np.log(weights))
        assert abs(half_chain_entropy(talvo, handle, sites) - entropy) < 1e-12, sites

        # A model outlives the release of its basis and still calls the
        # host's letters.
        model = talvo.model({"kind": "user", "handle": handle}, pxp_terms(sites))
        talvo.command({"operation": "release_user_basis", "user_basis_handle": handle})
        v = np.arange(1, len(states) + 1) * (1 + 0.5j)
        applied = talvo.command({"operation": "apply_model", "handle": model,
                                 "vectors": [[[float(z.real), float(z.imag)] for z in v]]})
        assert np.allclose(from_cvec(applied["vectors"][0]), reference @ v, atol=1e-12), sites
        energies = talvo.command({"operation": "eigh_model", "handle": model})["eigenvalues"]
        assert np.allclose(energies, np.linalg.eigvalsh(reference), atol=1e-10), sites
        talvo.release(model)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])

"""An operator archive saved by the engine, read with NumPy and SciPy.

The transverse-field Ising ring H = J sum_i S^z_i S^z_{i+1} + h sum_i S^x_i
is registered with two named components, "zz" (default J = -1) and "x"
(default h = -0.5), and saved by save_operator_archive. The archive is a ZIP
of NumPy arrays:

    manifest.tsv           one line per component, in name order:
                           name, format, rows, columns, has default (0/1),
                           default real part, default imaginary part
    entries/<p>/rows.npy, columns.npy (uint64, n entries), values.npy
                           (complex128, n x 1): the manifest's p-th
                           component in a sparse format, entries by row
                           then column
    entries/<p>/matrix.npy the p-th component in the "dense" format
    metadata.tsv           key, value lines

so zipfile and numpy.load read it, str.splitlines splits its two texts into
the lines the engine reads (no field of them, even one the engine does not
read, holds a line break of splitlines: the engine refuses such a file),
and scipy.sparse turns each component into a matrix. Rows and columns are
indices of the model's basis, whose states describe_model lists. The sum of
the components at their defaults is checked against the engine's own
answers: its product with a random vector (apply_model) and its lowest
eigenvalues (eigsh_model).

    python3 examples/operator_archive.py [libtalvo.so] [L = 12] [archive path]
"""

import io
import os
import sys
import tempfile
import zipfile

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

from talvo_client import Talvo, cvec, from_cvec, library_path, term


def ising_model(talvo, sites):
    bonds = [(i, (i + 1) % sites) for i in range(sites)]
    return talvo.model({"kind": "spin", "sites": sites}, [], components=[
        {"name": "zz", "terms": [term(["z", "z"], [(1.0, b) for b in bonds])], "default": [-1.0, 0.0]},
        {"name": "x", "terms": [term(["x"], [(1.0, [i]) for i in range(sites)])], "default": [-0.5, 0.0]}])


def read_archive(path):
    """Per component: (scipy.sparse matrix, default coefficient or None), and the metadata."""
    components = {}
    with zipfile.ZipFile(path) as archive:
        def array(name):
            return np.load(io.BytesIO(archive.read(name)), allow_pickle=False)

        manifest = archive.read("manifest.tsv").decode("utf-8").splitlines()
        for position, line in enumerate(manifest):
            name, storage, rows, columns, has_default, re, im = line.split("\t")
            shape = (int(rows), int(columns))
            prefix = f"entries/{position}/"
            if storage == "dense":
                matrix = scipy.sparse.csr_matrix(array(prefix + "matrix.npy"))
            else:
                r, c, v = array(prefix + "rows.npy"), array(prefix + "columns.npy"), array(prefix + "values.npy")
                matrix = scipy.sparse.csr_matrix((v[:, 0], (r.astype(np.int64), c.astype(np.int64))), shape=shape)
            components[name] = (storage, matrix, complex(float(re), float(im)) if has_default == "1" else None)
        metadata = dict(line.split("\t") for line in archive.read("metadata.tsv").decode("utf-8").splitlines())
    return components, metadata


def archive_round_trip(talvo, sites, path, pairs=4):
    """Saves the model, reads the archive, and compares with the engine."""
    handle = ising_model(talvo, sites)
    try:
        saved = talvo.command({"operation": "save_operator_archive", "handle": handle, "path": path,
                               "formats": {"x": "csr"}, "metadata": {"model": "transverse-field Ising ring",
                                                                     "sites": str(sites)}})
        components, metadata = read_archive(path)
        h = sum(default * matrix for _, matrix, default in components.values())
        v = np.random.default_rng(3).normal(size=h.shape[0]) + 0j
        applied = from_cvec(talvo.command({"operation": "apply_model", "handle": handle,
                                           "vectors": [cvec(v)]})["vectors"][0])
        engine = sorted(talvo.command({"operation": "eigsh_model", "handle": handle, "solver": {
            "eigenpairs": pairs, "target": {"kind": "smallest_algebraic"}}})["eigenvalues"])
        scipy_values = np.sort(scipy.sparse.linalg.eigsh(h, k=pairs, which="SA", return_eigenvectors=False))
        return {"saved": saved, "components": components, "metadata": metadata, "matrix": h,
                "product_difference": float(np.max(np.abs(h @ v - applied))),
                "engine": engine, "scipy": scipy_values}
    finally:
        talvo.release(handle)


def main():
    sites = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    talvo = Talvo(library_path(sys.argv))
    with tempfile.TemporaryDirectory() as scratch:
        path = sys.argv[3] if len(sys.argv) > 3 else os.path.join(scratch, "ising.zip")
        result = archive_round_trip(talvo, sites, path)
    print(f"transverse-field Ising ring, L = {sites}: archive {os.path.basename(path)}")
    print(f"{'component':>10} {'format':>7} {'shape':>12} {'nonzeros':>9} {'default':>14}")
    for name, (storage, matrix, default) in result["components"].items():
        shape = f"{matrix.shape[0]}x{matrix.shape[1]}"
        print(f"{name:>10} {storage:>7} {shape:>12} {matrix.nnz:>9} {str(default):>14}")
    print("metadata:", result["metadata"])
    print(f"max |H v (scipy) - H v (engine)| = {result['product_difference']:.2e}")
    print(f"{'n':>3} {'scipy eigsh':>18} {'engine eigsh':>18}")
    for n, (a, b) in enumerate(zip(result["scipy"], result["engine"])):
        print(f"{n:>3} {a:18.12f} {b:18.12f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

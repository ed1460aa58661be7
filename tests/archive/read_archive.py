#!/ usr / bin / env python3
"""Reads an operator archive written by the engine with Python's own tools.

Usage: read_archive.py WRITER OUTPUT.zip

Runs WRITER to produce the archive, checks it with zipfile (member order,
CRCs, time stamps, permissions, compression) and then, when numpy is
available, loads every array with np.load. Exits 77 when numpy is missing
after the zipfile checks passed.
"""
import io
import subprocess
import sys
import zipfile


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def main():
    writer, path = sys.argv[1], sys.argv[2]
    subprocess.run([writer, path], check=True)

    with zipfile.ZipFile(path) as archive:
        bad = archive.testzip()
        if bad is not None:
            fail(f"CRC mismatch in {bad}")
        infos = archive.infolist()
        names = [info.filename for info in infos]
        manifest = archive.read("manifest.tsv").decode("utf-8")
        rows = [line.split("\t") for line in manifest.splitlines()]
        expected = ["archive_version.npy"]
        for position, fields in enumerate(rows):
            if len(fields) != 7:
                fail(f"manifest line {position} has {len(fields)} fields")
            prefix = f"entries/{position}/"
            if fields[1] == "dense":
                expected.append(prefix + "matrix.npy")
            else:
                expected += [prefix + "rows.npy", prefix + "columns.npy", prefix + "values.npy"]
        expected += ["manifest.tsv", "metadata.tsv"]
        if names != expected:
            fail(f"member order {names} != {expected}")
        if [fields[0] for fields in rows] != sorted(fields[0] for fields in rows):
            fail("manifest is not in name order")
        for info in infos:
            if info.date_time != (1980, 1, 1, 0, 0, 0):
                fail(f"{info.filename}: date_time {info.date_time}")
            if info.external_attr >> 16 != 0o100644:
                fail(f"{info.filename}: mode {oct(info.external_attr >> 16)}")
            if info.compress_type != zipfile.ZIP_DEFLATED:
                fail(f"{info.filename}: compression {info.compress_type}")
            if info.create_system != 3:
                fail(f"{info.filename}: made on system {info.create_system}")
            if info.flag_bits & 1:
                fail(f"{info.filename}: encrypted")
        for fields in rows:
            if fields[4] == "1":
                for text in fields[5:7]:
                    value = float(text)
                    if float(repr(value)) != value:
                        fail(f"default {text} does not read back")
        if archive.read("metadata.tsv") != b"source\tsample\n":
            fail("metadata differs")

        try:
            import numpy as np
        except ImportError:
            print("numpy is not available: array checks skipped")
            sys.exit(77)

        arrays = {name: np.load(io.BytesIO(archive.read(name)), allow_pickle=False)
                  for name in names if name.endswith(".npy")}
        version = arrays["archive_version.npy"]
        if version.dtype != np.uint8 or version.shape != (1,) or version[0] != 1:
            fail(f"version array {version!r}")
        for position, fields in enumerate(rows):
            prefix = f"entries/{position}/"
            shape = (int(fields[2]), int(fields[3]))
            if fields[1] == "dense":
                matrix = arrays[prefix + "matrix.npy"]
                if matrix.dtype != np.complex128 or matrix.shape != shape:
                    fail(f"{fields[0]}: dense array {matrix.dtype} {matrix.shape}")
                dense = matrix
            else:
                r = arrays[prefix + "rows.npy"]
                c = arrays[prefix + "columns.npy"]
                v = arrays[prefix + "values.npy"]
                k = r.shape[0]
                if r.dtype != np.uint64 or c.dtype != np.uint64 or v.dtype != np.complex128:
                    fail(f"{fields[0]}: dtypes {r.dtype} {c.dtype} {v.dtype}")
                if r.shape != (k,) or c.shape != (k,) or v.shape != (k, 1):
                    fail(f"{fields[0]}: shapes {r.shape} {c.shape} {v.shape}")
                order = list(zip(r.tolist(), c.tolist()))
                if order != sorted(set(order)):
                    fail(f"{fields[0]}: entries not sorted by row then column")
                dense = np.zeros(shape, dtype=np.complex128)
                dense[r.astype(np.int64), c.astype(np.int64)] = v[:, 0]
            if fields[0] == "H":
                if not np.array_equal(dense, np.array([[0, 1], [1, 0]], dtype=np.complex128)):
                    fail("H is not sigma_x")
            elif fields[0].startswith("m_"):
                i, j = np.indices(shape)
                want = np.where(i != j, (i + 1) + 1j * (j - i), 0)
                if not np.array_equal(dense, want):
                    fail(f"{fields[0]}: values differ")
            elif fields[0] == "zero":
                if dense.shape != (4, 2) or dense.any():
                    fail("zero entry is not an empty 4 x 2 matrix")
    print("archive read back with zipfile and numpy")


if __name__ == "__main__":
    main()

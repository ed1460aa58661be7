"""Operator archives, checked against Python's own reading of the same bytes.

- A model of named matrix components saved with save_operator_archive is a
  ZIP that zipfile and numpy.load read back to exactly the matrices the
  model materializes, with its manifest and metadata; loading the file
  registers a model with exactly those components again, and saving that
  model writes the same bytes. Names outside the archive alphabet are
  refused, and so is a path that is missing or a directory; any other file
  name is used as given.
- Archives whose arrays NumPy wrote (np.savez, np.savez_compressed) in any
  dtype, order and number of dimensions load exactly what numpy.load reads
  when the arrays are of the archive's kinds (uint8 version, uint64 indices,
  C-order complex128 matrices); anything else is refused with an archive
  error that names the member.
- A valid archive mutated byte by byte (NPY header text, ZIP header
  fields, sizes, CRCs, compression methods, truncation, junk, duplicate
  names) is either refused with an error answer or loads exactly what
  zipfile and numpy.load read from the same bytes: never a crash, a hang
  or another operator.
"""

import atexit
import io
import os
import shutil
import struct
import tempfile
import warnings
import zipfile

import numpy as np
from hypothesis import assume, example, given, strategies as st  # noqa: F401

from property_support import TalvoRefusal, budget, engine, refused, run

ZERO = 2.0 ** -52
FORMATS = ["dense", "csc", "csr", "dia", "matrix_free"]
NAME_ALPHABET = "abcXYZ019_-."
WORKDIR = tempfile.mkdtemp(prefix="talvo-archives-")
atexit.register(shutil.rmtree, WORKDIR, True)


def as_pair(z):
    return [float(np.real(z)), float(np.imag(z))]


def dense_of(operator):
    """The dense matrix of an `operator` answer; entries at one position add up."""
    out = np.zeros(operator["shape"], dtype=complex)
    for e in operator["entries"]:
        out[e["row"], e["column"]] += complex(*e["value"])
    return out


def zero_rule(matrix):
    matrix = np.array(matrix, dtype=complex)
    matrix[np.abs(matrix) <= ZERO] = 0
    return matrix


def component(handle, name):
    return dense_of(engine().command({"operation": "materialize_component_model", "handle": handle,
                                      "name": name, "format": "dense"}))


def numpy_member(data):
    """The array numpy.load reads from member bytes, or None."""
    try:
        return np.load(io.BytesIO(data), allow_pickle=False)
    except Exception:  # noqa: BLE001 - any failure is NumPy's refusal
        return None


def python_reading(data):
    """The archive as zipfile and numpy.load read it: (dimension, {name:
    (format, default or None, matrix)}, metadata), or None where they (or
    the archive's layout, read literally) give no square operator."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                names = set(z.namelist())

                def array(name):
                    out = numpy_member(z.read(name))
                    assert out is not None
                    return out

                version = array("archive_version.npy")
                assert version.dtype == np.uint8 and version.shape == (1,) and version[0] == 1
                manifest = z.read("manifest.tsv").decode("utf-8")
                metadata = {}
                if "metadata.tsv" in names:
                    for line in z.read("metadata.tsv").decode("utf-8").split("\n")[:-1]:
                        key, value = line.split("\t", 1)
                        metadata[key] = value
                lines = manifest.split("\n")
                assert lines[-1] == "" and len(lines) > 1
                components, dimension = {}, None
                for k, line in enumerate(lines[:-1]):
                    name, fmt, rows, cols, has_default, re, im = line.split("\t")
                    rows, cols = int(rows), int(cols)
                    assert rows == cols and dimension in (None, rows) and fmt in FORMATS
                    dimension = rows
                    default = complex(float(re), float(im)) if has_default == "1" else None
                    assert has_default in ("0", "1")
                    if fmt == "dense":
                        matrix = array(f"entries/{k}/matrix.npy")
                        assert matrix.dtype == np.complex128 and matrix.shape == (rows, cols)
                    else:
                        r, c = array(f"entries/{k}/rows.npy"), array(f"entries/{k}/columns.npy")
                        v = array(f"entries/{k}/values.npy")
                        assert r.dtype == np.uint64 and c.dtype == np.uint64 and v.dtype == np.complex128
                        assert r.ndim == 1 and r.shape == c.shape and v.shape == (r.size, 1)
                        assert np.all(r < rows) and np.all(c < cols) and np.all(np.isfinite(v))
                        matrix = np.zeros((rows, cols), dtype=complex)
                        np.add.at(matrix, (r.astype(np.intp), c.astype(np.intp)), v[:, 0])
                    components[name] = (fmt, default, zero_rule(matrix))
                return dimension, components, metadata
    except Exception:  # noqa: BLE001 - any failure is Python's refusal
        return None


def engine_reading(path):
    """The loaded archive as the engine answers it, in python_reading's form,
    or the refusal text."""
    try:
        loaded = engine().command({"operation": "load_operator_archive", "path": path})
    except TalvoRefusal as refusal:
        return str(refusal)
    handle = loaded["handle"]
    try:
        components = {}
        for c in loaded["components"]:
            default = complex(*c["default"]) if "default" in c else None
            components[c["name"]] = (c["format"], default, component(handle, c["name"]))
        assert [c["name"] for c in loaded["components"]] == sorted(components)
        return loaded["dimension"], components, loaded["metadata"]
    finally:
        engine().release(handle)


def same_reading(got, expected):
    dimension, components, metadata = got
    assert dimension == expected[0], (dimension, expected[0])
    assert metadata == expected[2], (metadata, expected[2])
    assert sorted(components) == sorted(expected[1]), (sorted(components), sorted(expected[1]))
    for name, (fmt, default, matrix) in components.items():
        want_fmt, want_default, want = expected[1][name]
        assert fmt == want_fmt and default == want_default, (name, fmt, want_fmt, default, want_default)
        assert matrix.shape == want.shape and np.array_equal(matrix, want, equal_nan=True), name


# Values: ordinary magnitudes, exact zeros and a few of modulus at or below
# 2^-52, which the engine's zero rule drops when an operator is built.
reals = st.one_of(st.floats(-1e3, 1e3, allow_nan=False, width=64),
                  st.sampled_from([0.0, 2.0 ** -60, -3e-17, 1e300, -2.5e-310]))


@st.composite
def matrices(draw, n, complex_values):
    """A sparse n x n matrix with distinct positions: (numpy reference, request)."""
    count = draw(st.integers(0, min(n * n, 12)))
    positions = draw(st.lists(st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)),
                              min_size=count, max_size=count, unique=True))
    matrix = np.zeros((n, n), dtype=complex)
    entries = []
    for r, c in positions:
        z = complex(draw(reals), draw(reals) if complex_values else 0.0)
        matrix[r, c] = z
        entries.append({"row": r, "column": c, "value": as_pair(z)})
    return zero_rule(matrix), {"shape": [n, n], "entries": entries}


# What a metadata value may not hold: a TAB and every line break of Python's
# str.splitlines (a value is one line to every reader).
ONE_LINE_BREAKS = "\t\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"


@st.composite
def models(draw, names=st.text(NAME_ALPHABET, min_size=1, max_size=6), largest=12):
    """Named matrix components of one dimension, each with an optional
    default, its storage format and its value type; and metadata."""
    n = draw(st.integers(1, largest))
    chosen = draw(st.lists(names, min_size=1, max_size=4, unique=True))
    components = []
    for name in chosen:
        reference, request = draw(matrices(n, draw(st.booleans())))
        default = draw(st.none() | st.tuples(st.floats(-4, 4), st.floats(-4, 4)).map(lambda p: complex(*p)))
        components.append((name, draw(st.sampled_from(FORMATS)), default, reference, request))
    metadata = draw(st.dictionaries(st.text(NAME_ALPHABET, min_size=1, max_size=5),
                                    st.text(st.characters(blacklist_categories=["Cs"],
                                                          blacklist_characters=ONE_LINE_BREAKS), max_size=8),
                                    max_size=3))
    return n, components, metadata


def create(components):
    request = {"operation": "create_operator_model", "components": []}
    for name, _fmt, default, _reference, matrix in components:
        entry = {"name": name, "operator": matrix}
        if default is not None:
            entry["default"] = as_pair(default)
        request["components"].append(entry)
    return engine().command(request)["handle"]


def save(handle, path, components, metadata):
    return engine().command({"operation": "save_operator_archive", "handle": handle, "path": path,
                             "formats": {name: fmt for name, fmt, *_ in components}, "metadata": metadata})


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


# File names: anything a POSIX file name may hold besides "/" and NUL.
file_names = st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="/\0"),
                     min_size=1, max_size=12).filter(lambda s: s not in (".", "..") and len(s.encode()) < 200)


@budget(150)
@given(models(names=st.text(NAME_ALPHABET, min_size=1, max_size=6) | st.sampled_from(["a b", "x/y", "é", "t\tab"])),
       file_names)
def test_saved_archive_reads_back_as_materialized(model, file_name):
    n, components, metadata = model
    handle = create(components)
    path = os.path.join(WORKDIR, file_name)
    try:
        if any(set(name) - set(NAME_ALPHABET) for name, *_ in components):
            message = refused(save, handle, path, components, metadata)
            assert message is not None and message.startswith("archive error: archive entry names"), message
            assert not os.path.lexists(path)
            return
        answer = save(handle, path, components, metadata)
        assert answer["path"] == path and answer["metadata"] == metadata
        assert os.path.isfile(path)
        data = file_bytes(path)
        # What the model materializes, and what the generated matrices are.
        materialized = {name: component(handle, name) for name, *_ in components}
        for name, _fmt, _default, reference, _request in components:
            assert np.array_equal(materialized[name], reference), name
        expected = (n, {name: (fmt, default, materialized[name]) for name, fmt, default, *_ in components},
                    metadata)
        read = python_reading(data)
        assert read is not None, "zipfile and numpy.load cannot read the saved archive"
        same_reading(read, expected)
        loaded = engine_reading(path)
        assert not isinstance(loaded, str), loaded
        same_reading(loaded, expected)
        # The loaded model saved again writes the same file.
        again = engine().command({"operation": "load_operator_archive", "path": path})["handle"]
        try:
            copy = path + ".copy"
            save(again, copy, components, metadata)
            assert file_bytes(copy) == data
            os.unlink(copy)
        finally:
            engine().release(again)
    finally:
        engine().release(handle)
        if os.path.lexists(path):
            os.unlink(path)


@budget(30)
@given(file_names, st.sampled_from(["missing", "directory", "missing directory"]))
def test_missing_file_or_directory_refused(file_name, kind):
    path = os.path.join(WORKDIR, "absent", file_name) if kind == "missing directory" else \
        os.path.join(WORKDIR, file_name)
    if kind == "directory":
        os.mkdir(path)
    try:
        message = refused(engine().command, {"operation": "load_operator_archive", "path": path})
        assert message is not None and message.startswith("archive error: "), message
        handle = engine().command({"operation": "create_operator_model", "components": [
            {"name": "H", "operator": {"shape": [1, 1], "entries": [{"row": 0, "column": 0, "value": [1, 0]}]}}]})
        if kind != "missing":
            # Nothing can be written there: the directory stays as it was.
            message = refused(engine().command, {"operation": "save_operator_archive",
                                                 "handle": handle["handle"], "path": path})
            assert message is not None and message.startswith("archive error: "), message
            assert os.path.isdir(path) == (kind == "directory")
        engine().release(handle["handle"])
    finally:
        if kind == "directory":
            os.rmdir(path)


# Arrays NumPy writes: a dtype, a number of dimensions and an order.
DTYPES = ["<c16", ">c16", "<f8", "<f4", "<c8", "<i8", "<u8", ">u8", "<u4", "|u1", "|b1"]


@st.composite
def numpy_arrays(draw, canonical_dtype, canonical_shape, fill, disturbed):
    """The array of one member: as the archive holds it, or (disturbed) with
    another dtype, shape or order."""
    dtype, shape = canonical_dtype, canonical_shape
    if disturbed:
        # Its dtype, its shape or order, or both: one property changed alone
        # is what a loader that overlooks that property reads wrongly.
        which = draw(st.sampled_from(["dtype", "shape", "both"]))
        if which != "shape":
            dtype = draw(st.sampled_from(DTYPES))
        if which != "dtype":
            shape = draw(st.sampled_from([canonical_shape, "0d", "1d", "transposed", "fortran"]))
    values = fill
    if shape == "0d":
        values = values.reshape(-1)[:1].reshape(()) if values.size else np.zeros(())
    elif shape == "1d":
        values = values.reshape(-1)
    elif shape == "transposed":
        values = values.T
    elif shape == "fortran" and values.ndim == 2:
        values = np.asfortranarray(values)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if np.dtype(dtype).kind in "iub" and np.iscomplexobj(values):
            values = values.real
        return np.array(values, dtype=dtype, order="K")


@st.composite
def numpy_archives(draw):
    n = draw(st.integers(1, 6))
    fmt = draw(st.sampled_from(FORMATS))
    reference, _request = draw(matrices(n, True))
    names = ["archive_version"] + (["entries/0/matrix"] if fmt == "dense" else
                                   ["entries/0/rows", "entries/0/columns", "entries/0/values"])
    # Half of the archives as the engine writes them, the others with one
    # member or more in another dtype, shape or order.
    disturbed = draw(st.just([]) | st.lists(st.sampled_from(names), min_size=1, max_size=2))
    rows, cols = np.nonzero(reference)
    kinds = {"archive_version": ("|u1", "1d", np.array([1])), "entries/0/matrix": ("<c16", "2d", reference),
             "entries/0/rows": ("<u8", "1d", rows), "entries/0/columns": ("<u8", "1d", cols),
             "entries/0/values": ("<c16", "2d", reference[rows, cols].reshape(-1, 1))}
    arrays = {name: draw(numpy_arrays(*kinds[name], name in disturbed)) for name in names}
    return n, fmt, reference, arrays, draw(st.booleans())


def is_canonical(name, array, n):
    if name == "archive_version":
        return array.dtype.str == "|u1" and array.shape == (1,)
    if name.endswith("rows") or name.endswith("columns"):
        return array.dtype.str == "<u8" and array.ndim == 1
    c_order = array.flags.c_contiguous or array.ndim < 2 or not array.flags.f_contiguous
    if name.endswith("matrix"):
        return array.dtype.str == "<c16" and array.shape == (n, n) and c_order
    return array.dtype.str == "<c16" and array.ndim == 2 and array.shape[1] == 1 and c_order


def one_member_in_another_layout(fmt, dtype, order):
    """A 3 x 3 archive whose every member is as the engine writes it but
    one, which holds the same values in another byte order or memory order."""
    reference = np.array([[1 + 2j, 0, -3], [0.5j, 4, 0], [0, 6 - 1j, 0]])
    rows, cols = np.nonzero(reference)
    arrays = {"archive_version": np.array([1], dtype="|u1")}
    if fmt == "dense":
        arrays["entries/0/matrix"] = np.array(reference, dtype=dtype, order=order)
    else:
        arrays.update({"entries/0/rows": rows.astype("<u8"), "entries/0/columns": cols.astype("<u8"),
                       "entries/0/values": np.array(reference[rows, cols].reshape(-1, 1), dtype=dtype, order=order)})
    return 3, fmt, reference, arrays, False


@budget(200)
@given(numpy_archives())
@example(one_member_in_another_layout("dense", "<c16", "F"))
@example(one_member_in_another_layout("dense", ">c16", "C"))
@example(one_member_in_another_layout("csr", ">c16", "C"))
def test_numpy_written_archive_loads_as_numpy_reads(generated):
    n, fmt, reference, arrays, compressed = generated
    path = os.path.join(WORKDIR, "numpy.npz")
    (np.savez_compressed if compressed else np.savez)(path, **arrays)
    with zipfile.ZipFile(path, "a") as z:
        z.writestr("manifest.tsv", f"H\t{fmt}\t{n}\t{n}\t0\t0\t0\n")
        z.writestr("metadata.tsv", "")
    data = file_bytes(path)
    read = python_reading(data)
    canonical = all(is_canonical(name, a, n) for name, a in arrays.items())
    if fmt != "dense" and canonical:
        canonical = arrays["entries/0/rows"].size == arrays["entries/0/values"].shape[0] and \
            arrays["entries/0/rows"].size == arrays["entries/0/columns"].size
    got = engine_reading(path)
    if canonical:
        assert read is not None
        assert np.array_equal(read[1]["H"][2], reference)
        assert not isinstance(got, str), got
        same_reading(got, read)
    elif isinstance(got, str):
        assert got.startswith("archive error: "), got
        wrong = [name for name, a in arrays.items() if not is_canonical(name, a, n)]
        if wrong and not wrong[0].startswith("archive_version"):
            assert any(f'"{name}.npy"' in got for name in wrong) or "disagree" in got or "unequal" in got, got
    else:
        # Loaded although not in the archive's kinds: only where NumPy reads
        # the same operator.
        assert read is not None, got
        same_reading(got, read)


# ZIP record layouts: (offset, width) of the fields a mutation may change.
LOCAL_FIELDS = {"version": (4, 2), "flags": (6, 2), "method": (8, 2), "time": (10, 2), "crc": (14, 4),
                "compressed size": (18, 4), "size": (22, 4), "name length": (26, 2), "extra length": (28, 2)}
CENTRAL_FIELDS = {"made by": (4, 2), "version": (6, 2), "flags": (8, 2), "method": (10, 2), "crc": (16, 4),
                  "compressed size": (20, 4), "size": (24, 4), "name length": (28, 2), "extra length": (30, 2),
                  "comment length": (32, 2), "disk": (34, 2), "external": (38, 4), "offset": (42, 4)}
END_FIELDS = {"disk": (4, 2), "directory disk": (6, 2), "entries here": (8, 2), "entries": (10, 2),
              "directory size": (12, 4), "directory offset": (16, 4), "comment length": (20, 2)}


def records(data):
    """Offsets of the local headers, the central headers and the end record."""
    end = data.rindex(b"PK\x05\x06")
    count, _size, start = struct.unpack_from("<HII", data, end + 10)
    central, position = [], start
    for _ in range(count):
        central.append(position)
        name, extra, comment = struct.unpack_from("<HHH", data, position + 28)
        position += 46 + name + extra + comment
    local = [struct.unpack_from("<I", data, c + 42)[0] for c in central]
    return local, central, end


def with_field(data, offset, width, value):
    out = bytearray(data)
    out[offset:offset + width] = (value % (1 << (8 * width))).to_bytes(width, "little")
    return bytes(out)


def field_value(data, offset, width):
    return int.from_bytes(data[offset:offset + width], "little")


def members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return [(info.filename, z.read(info.filename)) for info in z.infolist()]


def rezip(items, method):
    out = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(out, "w", method) as z:
            for name, content in items:
                z.writestr(name, content)
    return out.getvalue()


MANIFEST_TEXTS = ["", "+1", " 1", "1 ", "01", "1_0", "0x1", "1.0", "-0", "\u0661", "2", "nan", "inf", "-inf",
                  "1e400", "-1e-400", "0x1p-3", "1E2", ".5", "5.", "1e-320", "csr", "dense", "dia", "coo", "CSR",
                  "a b", "\u00e9", "0", "3"]
SHAPE_TEXTS = ["()", "(0,)", "(1,)", "(2,)", "(4,)", "(1, 1)", "(2, 2)", "(4, 1)", "(1, 4)", "(2, 2, 1)",
               "(2,2,)", "(3, 3)", "(-1, 2)", "(2**2, 1)", "(18446744073709551615, 1)", "(2, 2", "((2), 2)"]
DESCR_TEXTS = ["<c16", ">c16", "=c16", "|c16", "<f8", "<u8", "|u1", "<i8", "<c8", "<c32", "c16", "O", "<U4",
               "[('a', '<c16')]", "<c16\x00", ""]


@st.composite
def npy_edits(draw, item):
    """A member's NPY bytes edited in its header text or its data."""
    name, content = item
    kind = draw(st.sampled_from(["shape", "descr", "fortran", "length", "version", "truncate", "append"]))
    length_width = 2 if content[6] == 1 else 4
    start = 8 + length_width
    length = field_value(content, 8, length_width)
    header, body = content[start:start + length].decode("latin-1"), content[start + length:]
    if kind == "shape":
        old = header[header.index("'shape': ") + 9:header.rindex(")") + 1]
        header = header.replace(old, draw(st.sampled_from(SHAPE_TEXTS)))
    elif kind == "descr":
        old = header[header.index("'descr': ") + 9:header.index(",")]
        header = header.replace(old, repr(draw(st.sampled_from(DESCR_TEXTS))))
    elif kind == "fortran":
        header = header.replace("False", draw(st.sampled_from(["True", "0", "None", "false", "(False)"])))
    elif kind == "truncate":
        body = body[:draw(st.integers(0, max(0, len(body) - 1)))]
    elif kind == "append":
        body += draw(st.binary(min_size=1, max_size=40))
    prefix = content[:8]
    if kind == "version":
        prefix = content[:6] + bytes([draw(st.integers(0, 4)), draw(st.integers(0, 1))])
        length_width = 2 if prefix[6] == 1 else 4
    text = header.encode("latin-1")
    declared = draw(st.integers(0, len(text) + 64)) if kind == "length" else len(text)
    return name, prefix + declared.to_bytes(length_width, "little") + text + body


@st.composite
def mutated_archives(draw):
    """A valid engine archive and bytes mutated from it."""
    n, components, metadata = draw(models(largest=4))
    handle = create(components)
    path = os.path.join(WORKDIR, "intact.zip")
    try:
        save(handle, path, components, metadata)
    finally:
        engine().release(handle)
    data = file_bytes(path)
    items = members(data)
    local, central, end = records(data)
    kind = draw(st.sampled_from(["npy", "local", "central", "end", "truncate", "append", "prepend", "duplicate",
                                 "byte", "method", "manifest"]))
    method = draw(st.sampled_from([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED]))
    if kind == "npy":
        npy = [i for i, (name, _) in enumerate(items) if name.endswith(".npy")]
        at = draw(st.sampled_from(npy))
        items[at] = draw(npy_edits(items[at]))
        return kind, rezip(items, method)
    if kind == "manifest":
        at = [name for name, _ in items].index("manifest.tsv")
        lines = [line.split("\t") for line in items[at][1].decode().split("\n")[:-1]]
        line, field = draw(st.integers(0, len(lines) - 1)), draw(st.integers(0, 6))
        lines[line][field] = draw(st.sampled_from(MANIFEST_TEXTS) | st.integers(-2, n + 2).map(str))
        items[at] = ("manifest.tsv", "".join("\t".join(fields) + "\n" for fields in lines).encode())
        return kind, rezip(items, method)
    if kind in ("local", "central", "end"):
        fields = {"local": LOCAL_FIELDS, "central": CENTRAL_FIELDS, "end": END_FIELDS}[kind]
        field = draw(st.sampled_from(sorted(fields)))
        offset, width = fields[field]
        base = end if kind == "end" else draw(st.sampled_from(local if kind == "local" else central))
        old = field_value(data, base + offset, width)
        value = draw(st.one_of(st.integers(-3, 3).map(lambda d: old + d),
                               st.integers(0, (1 << (8 * width)) - 1), st.sampled_from([0, 8, 12, 99])))
        assume(value != old)
        return f"{kind} {field}", with_field(data, base + offset, width, value)
    if kind == "truncate":
        return kind, data[:draw(st.integers(0, len(data) - 1))]
    if kind == "append":
        return kind, data + draw(st.binary(min_size=1, max_size=64) | st.just(data[end:]))
    if kind == "prepend":
        return kind, draw(st.binary(min_size=1, max_size=64)) + data
    if kind == "duplicate":
        at = draw(st.integers(0, len(items) - 1))
        copy = items[at] if draw(st.booleans()) else (items[at][0], items[draw(st.integers(0, len(items) - 1))][1])
        items.insert(draw(st.integers(0, len(items))), copy)
        return kind, rezip(items, method)
    if kind == "method":
        # Every member recompressed, or one member's method changed in both
        # of its headers.
        if draw(st.booleans()):
            return kind, rezip(items, method)
        at = draw(st.integers(0, len(local) - 1))
        value = draw(st.sampled_from([0, 8, 9, 12, 14, 93]))
        return kind, with_field(with_field(data, local[at] + 8, 2, value), central[at] + 10, 2, value)
    at = draw(st.integers(0, len(data) - 1))
    return kind, with_field(data, at, 1, data[at] ^ draw(st.integers(1, 255)))


def small_archive(**central_fields):
    """A 1 x 1 dense archive written by zipfile, with fields of its first
    directory record set as given."""
    items = []
    for name, array in (("archive_version.npy", np.array([1], "|u1")), ("entries/0/matrix.npy", np.ones((1, 1)) + 0j)):
        member = io.BytesIO()
        np.save(member, array)
        items.append((name, member.getvalue()))
    data = rezip(items + [("manifest.tsv", "H\tdense\t1\t1\t0\t0\t0\n"), ("metadata.tsv", "")],
                 zipfile.ZIP_DEFLATED)
    _local, central, _end = records(data)
    for field, value in central_fields.items():
        offset, width = CENTRAL_FIELDS[field.replace("_", " ")]
        data = with_field(data, central[0] + offset, width, value)
    return data


@budget(500)
@given(mutated_archives())
@example(("central version", small_archive(version=99)))
@example(("central flags", small_archive(flags=0x20)))
@example(("central flags", small_archive(flags=0x40)))
def test_mutated_archive_refused_or_read_as_python_reads(mutation):
    _kind, data = mutation
    path = os.path.join(WORKDIR, "mutated.zip")
    write_bytes(path, data)
    answer = engine().raw("talvo_command_json",
                          ('{"operation": "load_operator_archive", "path": "%s"}' % path).encode())
    if answer["status"] == "error":
        return
    engine().release(answer["result"]["handle"])
    got = engine_reading(path)
    assert not isinstance(got, str), got
    read = python_reading(data)
    assert read is not None, ("the engine loads what zipfile and numpy.load do not read", got)
    same_reading(got, read)


if __name__ == "__main__":
    run(globals())

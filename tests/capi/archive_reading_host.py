"""Operator archives read as NumPy reads their arrays.

NPY headers: each header text below heads the dense matrix of an archive;
the engine either refuses the file or loads exactly the array numpy.load
reads from the same member. Each row also states what NumPy does with the
text, checked here against numpy itself.

Shapes: a shape the manifest declares gets the verdict the same shape gets
in create_operator_model."""

import io
import os
import struct
import sys
import tempfile
import zipfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from talvo_host import Talvo  # noqa: E402

VALUES = np.array([1 + 2j, -3 + 0.5j, 0.25 - 7j, 1e-300 + 4j], dtype="<c16")

STANDARD = "{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2), }"

# (header text, what NumPy does, what the engine does): "load" both read the
# same array; "refused" NumPy fails too; NumPy's "load" with the engine's
# "refused": a form NumPy reads but never writes, which the engine refuses
# ("load in version 1": NumPy drops the L of Python 2 integers there).
CASES = [
    (STANDARD, "load", "load"),
    ('{"descr": "<c16", "fortran_order": False, "shape": (2, 2)}', "load", "load"),
    ("{'descr': '<c' '16', 'fortran_order': False, 'shape': (2, 2)}", "load", "load"),
    ("{'descr': '<c16', # 'shape': (1, 1),\n 'fortran_order': False, 'shape': (2, 2)}", "load", "load"),
    ("{'descr': '<c16', 'fortran_order': False, # 'shape': (2, 2),\n 'shape': (1, 1)}", "load", "load"),
    ("# by hand\n{'descr': '<c16',\n 'fortran_order': False,\n 'shape': (2,\n 2,),\n}", "load", "load"),
    ("{'de' 'scr': '\\x3cc\\61\\u0036', 'fortran_order': (False), 'shape': (0x2, 0b1_0)}", "load", "load"),
    ("({u'descr': r'<c16', '''fortran_order''': False, 'shape': ((2), 2)})  # \u00fcber", "load", "load"),
    ("{'descr': '<c\\\n16', 'fortran_order': False, \\\n 'shape': (2, 2)}", "load", "load"),
    (" \t{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2)}\n\n", "load", "load"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (,2)}", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (2,,2)}", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': [2, 2]}", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (2.0, 2)}", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': 4}", "refused", "refused"),
    ("{'descr': '<c16', 'shape': (2, 2)}", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': 0, 'shape': (2, 2)}", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2), 'x': 1}", "refused", "refused"),
    ("['<c16', False, (2, 2)]", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2)},", "refused", "refused"),
    ("\n  {'descr': '<c16', 'fortran_order': False, 'shape': (2, 2)}", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2)}\u3000", "refused", "refused"),
    ("{'descr': f'<c16', 'fortran_order': False, 'shape': (2, 2)}", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2), 'shape': (1, 1)}", "load", "refused"),
    ("{'descr': '<c16', 'fortran_order': True, 'shape': (2, 2)}", "load", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (+2, 2)}", "load", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (2L, 2)}", "load in version 1", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (True, True)}", "refused", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2)}\r", "load", "refused"),
    ("{'descr': '\\N{LESS-THAN SIGN}c16', 'fortran_order': False, 'shape': (2, 2)}", "load", "refused"),
    ("{'descr': '<c16', 'fortran_order': False, 'shape': " + "(" * 40 + "2, 2" + ")" * 40 + "}", "load",
     "refused"),
]


def npy_bytes(header, version, minor=0):
    text = (header + "\n").encode("utf-8")
    length = struct.pack("<H", len(text)) if version == 1 else struct.pack("<I", len(text))
    return b"\x93NUMPY" + bytes([version, minor]) + length + text + VALUES.tobytes()


def numpy_reading(data):
    try:
        return np.load(io.BytesIO(data), allow_pickle=False)
    except Exception:  # noqa: BLE001 - any failure is NumPy's refusal
        return None


def archive(path, matrix_member, rows, cols):
    version = io.BytesIO()
    np.save(version, np.array([1], dtype="|u1"))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("archive_version.npy", version.getvalue())
        z.writestr("entries/0/matrix.npy", matrix_member)
        z.writestr("manifest.tsv", f"H\tdense\t{rows}\t{cols}\t0\t0\t0\n")
        z.writestr("metadata.tsv", "")


def engine_reading(talvo, path):
    answer = talvo.command({"operation": "load_operator_archive", "path": path})
    if answer["status"] != "ok":
        assert answer["error"].startswith("archive error: "), answer
        return None
    handle = answer["result"]["handle"]
    result = talvo.command({"operation": "materialize_model", "handle": handle, "format": "dense",
                             "parameters": {"H": [1, 0]}})
    assert result["status"] == "ok", result
    talvo.command({"operation": "release_model", "handle": handle})
    out = np.zeros(result["result"]["shape"], dtype=complex)
    for e in result["result"]["entries"]:
        out[e["row"], e["column"]] += complex(*e["value"])
    return out


def zipfile_reading(data):
    """The members' contents as Python's zipfile reads them, or None."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return {name: z.read(name) for name in z.namelist()}
    except Exception:  # noqa: BLE001 - any failure is zipfile's refusal
        return None


def padded(characters, filler=" "):
    """STANDARD followed by a comment of `filler` and spaces: a header of
    exactly `characters` characters with its line feed."""
    room = characters - 1 - len(STANDARD)
    text = STANDARD + " #" + filler * ((room - 2) // len(filler))
    return text + " " * (characters - 1 - len(text))


def check_containers(talvo, target):
    """Whole files and members that zipfile or NumPy refuse or read otherwise
    are refused, each error naming what it is about; the others load as they
    read them."""
    member = io.BytesIO()
    np.lib.format.write_array(member, VALUES.reshape(2, 2))
    archive(target, member.getvalue(), 2, 2)
    with open(target, "rb") as f:
        intact = f.read()
    end = intact.rindex(b"PK\x05\x06")
    record = intact[end:]
    files = [
        # (what, file bytes)
        ("intact", intact),
        ("end record appended again", intact + record),
        ("end record whose comment is a copy of it",
         intact[:end] + record[:20] + struct.pack("<H", len(record)) + record),
        ("bytes between the directory and its end record", intact[:end] + b"\0" * 22 + record),
        ("a comment", intact[:end] + record[:20] + struct.pack("<H", 5) + b"hello"),
        ("a comment holding the record's signature",
         intact[:end] + record[:20] + struct.pack("<H", 6) + b"PK\x05\x06PK"),
        # What a member declares in its directory record: a ZIP version
        # beyond 6.3, patched data, strong encryption.
        ("version needed 9.9", directory_field(intact, 6, 99)),
        ("patched data", directory_field(intact, 8, 0x20)),
        ("strong encryption", directory_field(intact, 8, 0x40)),
        # Damaged directories: cut short, a record's signature altered.
        ("cut short by 10 bytes", intact[:-10]),
        ("cut inside the directory", intact[:struct.unpack_from("<I", intact, end + 16)[0] + 30]),
        ("directory record signature altered", directory_field(intact, 0, 0x4b51)),
    ]
    for what, data in files:
        with open(target, "wb") as f:
            f.write(data)
        expected = zipfile_reading(data)
        answer = talvo.command({"operation": "load_operator_archive", "path": target})
        assert (answer["status"] == "ok") == (expected is not None), (what, answer)
        if expected is None:
            assert answer["error"] == "archive error: archive directory is ambiguous" or \
                answer["error"].startswith(("archive error: archive directory does not match its members: ",
                                            "archive error: Not a zip archive: the ZIP directory of ")) or \
                "uses ZIP features that are not supported" in answer["error"], answer
        else:
            talvo.command({"operation": "release_model", "handle": answer["result"]["handle"]})

    members = [
        # (what, matrix member): versions, then header lengths around
        # NumPy's limit of 10000 characters (bytes in versions 1 and 2,
        # code points in version 3)
        ("version 1.0", npy_bytes(STANDARD, 1)),
        ("version 1.1", npy_bytes(STANDARD, 1, 1)),
        ("version 2.1", npy_bytes(STANDARD, 2, 1)),
        ("version 3.1", npy_bytes(STANDARD, 3, 1)),
        ("version 1 header of 10000 bytes", npy_bytes(padded(10000), 1)),
        ("version 1 header of 10001 bytes", npy_bytes(padded(10001), 1)),
        ("version 2 header of 10001 bytes", npy_bytes(padded(10001), 2)),
        ("version 2 header of 65536 bytes", npy_bytes(padded(65536), 2)),
        ("version 3 header of 10000 characters in 19900 bytes", npy_bytes(padded(10000, "\u00e9"), 3)),
        ("version 3 header of 10001 characters", npy_bytes(padded(10001, "\u00e9"), 3)),
    ]
    for what, data in members:
        expected = numpy_reading(data)
        archive(target, data, 2, 2)
        answer = talvo.command({"operation": "load_operator_archive", "path": target})
        assert (answer["status"] == "ok") == (expected is not None), (what, answer)
        if expected is None:
            assert answer["error"].startswith('archive error: archive member "entries/0/matrix.npy": '), answer
            assert "NPY version" in answer["error"] or "NPY header of" in answer["error"], answer
        else:
            assert np.array_equal(engine_reading(talvo, target), expected), what

    # A component NumPy reads as 4 x 2 is refused as a model, as
    # create_operator_model refuses it.
    member = io.BytesIO()
    np.lib.format.write_array(member, np.arange(8, dtype="<c16").reshape(4, 2))
    assert numpy_reading(member.getvalue()).shape == (4, 2)
    archive(target, member.getvalue(), 4, 2)
    answer = talvo.command({"operation": "load_operator_archive", "path": target})
    assert answer == {"status": "error", "error": "dimension mismatch: a persistent operator model must be square: "
                                                  'archive entry "H" is 4 x 2'}, answer

    # A values member of the wrong type is named as itself.
    with zipfile.ZipFile(target, "w") as z:
        z.writestr("archive_version.npy", npy_version_member())
        for leaf, array in (("rows", np.array([0], "<u8")), ("columns", np.array([0], "<u8")),
                            ("values", np.array([[1.0]], "<f8"))):
            data = io.BytesIO()
            np.save(data, array)
            z.writestr(f"entries/0/{leaf}.npy", data.getvalue())
        z.writestr("manifest.tsv", "H\tcsr\t1\t1\t0\t0\t0\n")
    answer = talvo.command({"operation": "load_operator_archive", "path": target})
    assert answer["error"] == ('archive error: archive member "entries/0/values.npy": a complex array must be a '
                               "C-order complex128 matrix"), answer

    # Two members of one name: zipfile reads the later one; the engine
    # refuses the file, naming the member.
    with zipfile.ZipFile(target, "w") as z:
        z.writestr("archive_version.npy", npy_version_member())
        for scale in (1, 2):
            z.writestr("entries/0/matrix.npy", npy_bytes(STANDARD, 1)[:-VALUES.nbytes] + (scale * VALUES).tobytes())
        z.writestr("manifest.tsv", "H\tdense\t2\t2\t0\t0\t0\n")
    with open(target, "rb") as f:
        read = zipfile_reading(f.read())
    assert np.array_equal(numpy_reading(read["entries/0/matrix.npy"]), 2 * VALUES.reshape(2, 2))
    answer = talvo.command({"operation": "load_operator_archive", "path": target})
    assert answer == {"status": "error", "error": 'archive error: archive member "entries/0/matrix.npy" is listed '
                                                  "twice"}, answer


def check_metadata_lines(talvo, target):
    """A metadata value is one line to the engine and to Python's
    str.splitlines, which examples/operator_archive.py reads metadata.tsv
    with: each character that splitlines ends a line at is refused at save
    and at load, and other characters round-trip through both readers."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
    from operator_archive import read_archive  # noqa: E402
    breaks = [chr(c) for c in range(0x110000) if len(("a" + chr(c) + "b").splitlines()) > 1]
    assert breaks == ["\n", "\x0b", "\x0c", "\r", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"], breaks
    model = talvo.command({"operation": "create_operator_model", "components": [
        {"name": "H", "operator": {"shape": [1, 1], "entries": [{"row": 0, "column": 0, "value": [1, 0]}]}}]})
    handle = model["result"]["handle"]
    for char in breaks + ["\t"]:
        answer = talvo.command({"operation": "save_operator_archive", "handle": handle, "path": target,
                                "metadata": {"note": "ab" + char + "c"}})
        assert answer["status"] == "error" and answer["error"].startswith(
            'archive error: archive metadata values may not contain tabs or newlines: the value of "note" holds '), \
            (char, answer)
        assert " at byte 2 (a value is one line" in answer["error"], answer
    ok = talvo.command({"operation": "save_operator_archive", "handle": handle, "path": target})
    assert ok["status"] == "ok", ok
    with zipfile.ZipFile(target) as z:
        members = {name: z.read(name) for name in z.namelist()}
    for char in breaks:
        if char == "\n":
            continue
        with zipfile.ZipFile(target, "w") as z:
            for name, data in members.items():
                z.writestr(name, ("note\tab" + char + "c\n").encode() if name == "metadata.tsv" else data)
        answer = talvo.command({"operation": "load_operator_archive", "path": target})
        assert answer["status"] == "error" and answer["error"].startswith(
            'archive error: archive metadata values may not contain tabs or newlines: the value of "note" holds '), \
            (char, answer)
        assert answer["error"].endswith(': line 1 of archive member "metadata.tsv"'), answer
    # Characters that are no line break to either reader, CRLF line ends.
    kept = "a\x1f\x7f\x84\u00a0\u2027\u3000\U0001f600 z"
    answer = talvo.command({"operation": "save_operator_archive", "handle": handle, "path": target,
                            "metadata": {"note": kept, "empty": ""}})
    assert answer["status"] == "ok", answer
    assert read_archive(target)[1] == {"note": kept, "empty": ""}
    loaded = talvo.command({"operation": "load_operator_archive", "path": target})
    assert loaded["result"]["metadata"] == {"note": kept, "empty": ""}, loaded
    talvo.command({"operation": "release_model", "handle": loaded["result"]["handle"]})
    with zipfile.ZipFile(target, "w") as z:
        for name, data in members.items():
            z.writestr(name, ("note\t" + kept + "\r\nempty\t\r\n").encode() if name == "metadata.tsv" else data)
    assert read_archive(target)[1] == {"note": kept, "empty": ""}
    loaded = talvo.command({"operation": "load_operator_archive", "path": target})
    assert loaded["result"]["metadata"] == {"note": kept, "empty": ""}, loaded
    talvo.command({"operation": "release_model", "handle": loaded["result"]["handle"]})
    talvo.command({"operation": "release_model", "handle": handle})


def check_manifest_lines(talvo, target):
    """Every manifest line is one line to str.splitlines as well, also in
    the default parts of an entry without a default, which are not read:
    what the engine loads, the example's reader reads as the same entries;
    a line break there is refused."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
    from operator_archive import read_archive  # noqa: E402
    breaks = ["\x0b", "\x0c", "\r", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
    version = npy_version_member()
    matrix = npy_bytes(STANDARD, 1)
    names = ["default real part", "default imaginary part"]

    def write(real, imaginary):
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("archive_version.npy", version)
            z.writestr("entries/0/matrix.npy", matrix)
            z.writestr("manifest.tsv", f"H\tdense\t2\t2\t0\t{real}\t{imaginary}\n".encode())
            z.writestr("metadata.tsv", "")

    for unread in ["0", "", "garbage", "nan", "-inf", "1,5", "\x1f\u00a0\u3000 z"]:
        write(unread, unread)
        components, metadata = read_archive(target)
        storage, read, default = components["H"]
        assert storage == "dense" and default is None and metadata == {}, unread
        assert np.array_equal(read.toarray(), VALUES.reshape(2, 2)), unread
        assert np.array_equal(engine_reading(talvo, target), read.toarray()), unread
    for char in breaks:
        for index in (5, 6):
            text = "0" + char + "1"
            write(*((text, "0") if index == 5 else ("0", text)))
            answer = talvo.command({"operation": "load_operator_archive", "path": target})
            assert answer["status"] == "error", (char, answer)
            expected_start = (f'archive error: invalid archive manifest row: line 1 of archive member '
                              f'"manifest.tsv", field {index + 1} ({names[index - 5]}) ')
            assert answer["error"].startswith(expected_start), answer
            assert answer["error"].endswith(
                " at byte 1 of the field; a row is one line: no LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028 or "
                "U+2029 in any field, read or not; an entry without a default has its default parts unread: "
                "write 0 there"), answer
            # The example's reader would see two lines there.
            with zipfile.ZipFile(target) as z:
                assert len(z.read("manifest.tsv").decode().splitlines()) == 2


def directory_field(data, offset, value):
    """`data` with the 2-byte field at `offset` of its first directory record
    set to `value`."""
    start = struct.unpack_from("<I", data, data.rindex(b"PK\x05\x06") + 16)[0]
    return data[:start + offset] + struct.pack("<H", value) + data[start + offset + 2:]


def npy_version_member():
    version = io.BytesIO()
    np.save(version, np.array([1], dtype="|u1"))
    return version.getvalue()


def main(path):
    talvo = Talvo(path)
    with tempfile.TemporaryDirectory() as tmp:
        target = os.path.join(tmp, "a.zip")
        # What NumPy itself writes, in every version it writes.
        for version in ((1, 0), (2, 0), (3, 0)):
            member = io.BytesIO()
            np.lib.format.write_array(member, VALUES.reshape(2, 2), version=version)
            archive(target, member.getvalue(), 2, 2)
            assert np.array_equal(engine_reading(talvo, target), VALUES.reshape(2, 2)), version
        for header, numpy_does, engine_does in CASES:
            for version in (1, 3):
                data = npy_bytes(header, version)
                expected = numpy_reading(data)
                loads = numpy_does == "load" or (numpy_does == "load in version 1" and version == 1)
                assert (expected is not None) == loads, (header, version)
                square = expected is not None and expected.ndim == 2 and expected.shape[0] == expected.shape[1]
                rows = expected.shape[0] if square else 2
                archive(target, data, rows, rows)
                got = engine_reading(talvo, target)
                assert (got is not None) == (engine_does == "load"), (header, version, got)
                if got is not None:
                    assert got.shape == expected.shape and np.array_equal(got, expected), (header, got, expected)

        # Shape verdicts: the same refusal for the same shape.
        for rows, cols in ((10 ** 12, 0), (0, 10 ** 12), (3, 2 ** 62), (2 ** 64 - 1, 1)):
            member = io.BytesIO()
            np.lib.format.write_array(member, np.zeros((0, 0), dtype="<c16"))
            data = member.getvalue().replace(b"(0, 0)", f"({rows}, {cols})".encode())
            data = data[:8] + struct.pack("<H", len(data) - 10) + data[10:]
            archive(target, data, rows, cols)
            loaded = talvo.command({"operation": "load_operator_archive", "path": target})
            matrix = {"shape": [rows, cols], "entries": []}
            created = talvo.command({"operation": "inspect_operator_expression",
                                     "expression": {"kind": "matrix", "operator": matrix}})
            assert loaded["status"] == "error", loaded
            shape = f"of shape ({rows}, {cols}) is too large to hold"
            assert loaded["error"] == "dimension mismatch: archive entry " + shape + \
                ' (entry "H"): line 1 of archive member "manifest.tsv"', loaded
            # A matrix request holds a pointer per line of its shorter side:
            # refused only where a side is too long for any vector.
            if max(rows, cols) * 16 < 2 ** 63:
                assert created == {"status": "ok", "result": {"kind": "operator_summary", "shape": [rows, cols],
                                                              "diagonal": [], "nonzeros": 0}}, created
            else:
                assert created["error"] == "dimension mismatch: matrix request " + shape, created
            # A model needs a square matrix, which the request's shape settles first.
            model = talvo.command({"operation": "create_operator_model", "components": [
                {"name": "H", "operator": matrix}]})
            assert model == {"status": "error", "error": "dimension mismatch: a persistent operator model must be "
                             "square"}, model

        check_containers(talvo, target)
        check_metadata_lines(talvo, target)
        check_manifest_lines(talvo, target)


if __name__ == "__main__":
    main(sys.argv[1])

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::archive {

// The three entries of an NPY header dictionary.
struct NpyHeaderDict {
  std::string descriptor;
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;
};

// Reads an NPY header text as NumPy does: as one Python dict literal whose
// keys are exactly 'descr', 'fortran_order' and 'shape', each once, with a
// text, a bool and a tuple of integers as values. The Python grammar is
// followed as far as such a header can use it: single, double and triple
// quotes with the prefixes u and r, escapes, adjacent texts joined, '#'
// comments, line breaks inside brackets, parentheses around any value,
// tuples (), (n,), (n, m) with an optional trailing comma, integers in
// decimal, hexadecimal, octal and binary with '_' between digits, True and
// False. Anything that NumPy would read differently or not at all is
// refused with an ArchiveError, and so are the rarer forms NumPy accepts but
// never writes (signs on dimensions, bools as dimensions, control characters
// other than tab and line feed, backslash line joins at the outer level,
// nesting deeper than a few dozen brackets). A Fortran-order flag is read,
// not refused here.
NpyHeaderDict read_npy_header_dict(std::string_view text);

}  // namespace talvo::archive

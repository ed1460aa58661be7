#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::archive {

// A member as the ZIP reader lists it: its name (raw bytes) and the size of
// its compressed data.
struct ListedMember {
  std::string name;
  std::uint64_t compressed_size = 0;
};

// Checks where a ZIP file's members lie, before any of them is read. Each
// member's bytes, from its local header through its compressed data, must
// lie apart from every other member's and end before the central directory;
// otherwise ArchiveError "archive members "a" and "b" overlap" or "archive
// member "a" overlaps the archive directory". Members sharing compressed
// data would let a small file inflate to many times its size.
//
// The directory is read here from the file itself (`fd`, `file_size` bytes),
// located by the one end-of-directory record that reaches the end of the
// file (and its large-file companion, whose values must agree with it); it
// must list exactly the members that the ZIP reader listed, in the same
// order, and each local header must carry its member's name. Anything else
// is refused with ArchiveError "archive directory is ambiguous" (several
// end records, or records that disagree) or "archive directory does not
// match its members".
void check_member_layout(int fd, std::uint64_t file_size, const std::vector<ListedMember>& listed);

// The name of the first member whose directory record marks a size or
// offset as held in the large-file (ZIP64) extra field, with the sentinel
// 0xFFFFFFFF, that the field does not hold (the field absent or too short);
// absent when there is none or the directory cannot be read. For a reader
// that refused the directory without naming what it missed.
std::optional<std::string> member_lacking_large_values(int fd, std::uint64_t file_size);

}  // namespace talvo::archive

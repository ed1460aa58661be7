#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_stream.hpp"

struct zip;
struct zip_file;

namespace talvo::archive {

// The largest member written: members never use the large-file extension.
inline constexpr std::uint64_t kMaxMemberSize = 0xFFFFFFFFull;

// The largest text member (manifest or metadata) written or read: texts are
// held whole in memory, so a file cannot make the reader hold more.
inline constexpr std::uint64_t kMaxTextMemberSize = std::uint64_t{64} << 20;

// Refuses a path holding a NUL byte (ArchiveError "archive path contains a
// NUL byte"), before any file call sees it.
void check_archive_path(const std::string& path);

// The refusals a save to `path` makes before it writes any member: the
// path's text (check_archive_path), a target that is not a regular file
// (symbolic links followed), and a directory in which no file can be
// created (ArchiveError "...: archive path ... cannot be written: no file can
// be created in its directory ..."), judged by creating the save's temporary
// file and removing it again: nothing is left behind, and an existing target
// is untouched.
void check_save_target(const std::string& path);

struct ZipMember {
  std::string name;
  std::unique_ptr<ByteProducer> content;
};

// Writes the members, in order, as a ZIP file at `path`: DEFLATE at level 6,
// time 1980-01-01 00:00, Unix mode 0100644, each member's content pulled in
// chunks while it is compressed.
//
// A symbolic link at `path` is followed (also through further links) and its
// target is written; the link stays. The file is built as an unnamed file in
// the target's directory (or, where the file system has none, under its
// save_temporary_name), flushed to disk, given that name and renamed over
// the target, so the target is always either the old or the new file. A
// replaced file's permission bits carry over; a new file gets mode 0666
// before the file-creation mask. A failed save removes what it created, and
// every save first removes the temporaries that saves to the same target
// left when their process ended (names of exactly that form for this target
// and a pid that no process has; no other file). A member above 4 GiB and an
// existing target that is not a regular file are refused before anything is
// created.
void write_zip_file(const std::string& path, std::vector<ZipMember> members);

// The name of the temporary that process `pid` keeps while it saves to a
// file named `target_name` (its name within the directory), in a directory
// whose names hold at most `name_max` bytes: "." + the target's name,
// shortened where needed so that the whole name fits in `name_max` bytes +
// ".talvo-save." + 16 hexadecimal digits of a fixed hash of the whole
// target name + "." + pid + "." + `random` (ten characters of [0-9a-z]) +
// ".tmp".
std::string save_temporary_name(std::string_view target_name, long pid, std::string_view random,
                                std::size_t name_max);

// One member opened for reading, front to back.
class ZipMemberSource final : public ByteSource {
 public:
  ZipMemberSource(::zip_file* file, std::uint64_t size) : file_(file), size_(size) {}
  ~ZipMemberSource() override;
  ZipMemberSource(const ZipMemberSource&) = delete;
  ZipMemberSource& operator=(const ZipMemberSource&) = delete;

  void read_exact(std::span<std::byte> out) override;
  std::uint64_t remaining() const noexcept override { return size_ - consumed_; }
  // Reads and drops what is left, however much of the member was used, so
  // that the reader checks the member's size and CRC-32 every time. What is
  // left is bounded when the member is opened: at most its stored size, or
  // about 1032 times its compressed size for DEFLATE data (and members share
  // no compressed bytes).
  void finish();

 private:
  // Up to out.size() bytes; fewer only at the end of the member.
  std::size_t read_some(std::span<std::byte> out);

  ::zip_file* file_;
  std::uint64_t size_;
  std::uint64_t consumed_ = 0;
};

// A ZIP file opened for reading. Only regular files are opened, without
// blocking on special files. Every member's compressed data must lie in the
// file after its local header, ahead of the directory, also where the
// large-file extension declares the sizes, and no two members may share
// bytes (see check_member_layout); all of this is checked on opening, before
// anything is inflated.
class ZipFileReader {
 public:
  explicit ZipFileReader(const std::string& path);
  ~ZipFileReader();
  ZipFileReader(const ZipFileReader&) = delete;
  ZipFileReader& operator=(const ZipFileReader&) = delete;

  bool contains(std::string_view name) const;
  // The member of exactly that name, stored (with equal sizes) or
  // DEFLATE-compressed (with a size that its compressed size can give).
  std::unique_ptr<ZipMemberSource> open(std::string_view name);
  // The whole member as UTF-8 text (ArchiveError "stream did not contain
  // valid UTF-8" otherwise), at most kMaxTextMemberSize bytes; held as it is
  // inflated, never ahead of the bytes read.
  std::string read_text(std::string_view name);

 private:
  ::zip* archive_ = nullptr;
  std::uint64_t file_size_ = 0;
};

}  // namespace talvo::archive

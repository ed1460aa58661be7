#include "archive/zip_layout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/checked_arithmetic.hpp"
#include "core/quoted_text.hpp"
#include "core/system_files.hpp"
#include "error/talvo_error.hpp"

namespace talvo::archive {

namespace {

constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kMaxCommentLength = 0xFFFF;
constexpr std::uint64_t kLocatorSize = 20;
constexpr std::uint64_t kEnd64RecordSize = 56;
constexpr std::uint64_t kCentralRecordSize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint64_t kMaxExtractVersion = 63;
constexpr std::uint64_t kPatchedDataFlag = 0x20;
constexpr std::uint64_t kStrongEncryptionFlag = 0x40;

// `detail` says what of the directory is damaged.
[[noreturn]] void refuse_mismatch(std::string_view detail) {
  throw TalvoError::archive_error("archive directory does not match its members: " + std::string(detail));
}
[[noreturn]] void refuse_member_record(std::string_view name, std::string_view detail) {
  refuse_mismatch("the directory record of archive member " + quoted_text(name) + " " + std::string(detail));
}
[[noreturn]] void refuse_ambiguous() { throw TalvoError::archive_error("archive directory is ambiguous"); }

std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int k = width - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

// `n` bytes of the file at `offset`, which the caller has checked lie in it.
std::string read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw TalvoError::archive_error(system_error_text(errno));
    }
    if (got == 0) throw TalvoError::archive_error("failed to fill whole buffer");
    done += static_cast<std::size_t>(got);
  }
  return out;
}

bool in_file(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size) {
  const std::optional<std::uint64_t> end = checked_add(offset, length);
  return end && *end <= file_size;
}

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

// The directory as the single end record that reaches the end of the file
// places it (a comment holding a second such record would leave the reader
// a choice).
Directory locate_directory(int fd, std::uint64_t file_size) {
  if (file_size < kEndRecordSize) refuse_mismatch("the file is too short to hold a ZIP end record");
  const std::uint64_t span = std::min(file_size, kEndRecordSize + kMaxCommentLength + kLocatorSize);
  const std::uint64_t base = file_size - span;
  const std::string tail = read_at(fd, base, static_cast<std::size_t>(span));
  std::optional<std::size_t> found;
  for (std::size_t at = 0; at + kEndRecordSize <= tail.size(); ++at) {
    if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
    if (at + kEndRecordSize + get_le(tail, at + 20, 2) != tail.size()) continue;
    if (found) refuse_ambiguous();
    found = at;
  }
  if (!found) refuse_mismatch("no end-of-directory record ends the file (truncated or not a ZIP file)");
  const std::size_t at = *found;
  // Readers that take the last record signature of the file's tail (or
  // the final 22 bytes when they form a record without a comment) must come
  // to the same record: a signature inside the comment would have them
  // read another.
  const std::size_t last = tail.size() - kEndRecordSize;
  const bool plain_last = tail.compare(last, 4, "PK\x05\x06") == 0 && get_le(tail, last + 20, 2) == 0;
  if ((plain_last ? last : tail.rfind("PK\x05\x06")) != at) refuse_ambiguous();
  Directory dir{get_le(tail, at + 16, 4), get_le(tail, at + 12, 4), get_le(tail, at + 10, 2)};
  // The directory ends where the record (or the large-file records) begin,
  // as ZIP readers that locate the directory from the record's position
  // require; anything between them, such as an earlier copy of the record,
  // would have such readers read another directory or none.
  const auto directory_ends_at = [&](const Directory& d, std::uint64_t position) {
    const std::optional<std::uint64_t> end = checked_add(d.offset, d.size);
    if (end && *end == position) return;
    if (tail.find("PK\x05\x06") < at) refuse_ambiguous();
    refuse_mismatch("the directory does not end where its end record begins");
  };
  if (at < kLocatorSize || tail.compare(at - kLocatorSize, 4, "PK\x06\x07") != 0) {
    directory_ends_at(dir, base + at);
    return dir;
  }
  // The large-file end record: its values stand in for the sentinels of the
  // plain record, and every value the plain record does state must agree.
  const std::uint64_t end64 = get_le(tail, at - kLocatorSize + 8, 8);
  if (!in_file(end64, kEnd64RecordSize, base + at - kLocatorSize) ||
      end64 + kEnd64RecordSize != base + at - kLocatorSize) {
    refuse_mismatch("the large-file end record does not lie before its locator");
  }
  const std::string record = read_at(fd, end64, kEnd64RecordSize);
  if (record.compare(0, 4, "PK\x06\x06") != 0) refuse_mismatch("the large-file end record is missing");
  const Directory wide{get_le(record, 48, 8), get_le(record, 40, 8), get_le(record, 32, 8)};
  if ((dir.offset != 0xFFFFFFFFu && dir.offset != wide.offset) ||
      (dir.size != 0xFFFFFFFFu && dir.size != wide.size) ||
      (dir.count != 0xFFFF && dir.count != wide.count)) {
    refuse_ambiguous();
  }
  directory_ends_at(wide, end64);
  return wide;
}

// One record of the central directory at `at`: sizes and offset as the
// large-file extra field gives those that are sentinels (0xFFFFFFFF).
struct CentralRecord {
  std::string_view name;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t needed = 0;  // the ZIP version needed to extract
  std::uint64_t flags = 0;
  std::size_t length = 0;  // bytes of the whole record
  // A sentinel whose value the extra field does not hold: the field is
  // absent, or too short (`cut_large_values`).
  bool lacks_large_values = false;
  bool cut_large_values = false;
};

enum class RecordFault { None, Missing, CutShort };

// The record at `at` of `central`; `fault` says why there is none.
CentralRecord read_central_record(std::string_view central, std::size_t at, RecordFault& fault) {
  CentralRecord r;
  fault = RecordFault::None;
  if (central.size() - at < kCentralRecordSize || central.compare(at, 4, "PK\x01\x02") != 0) {
    fault = RecordFault::Missing;
    return r;
  }
  r.compressed = get_le(central, at + 20, 4);
  r.size = get_le(central, at + 24, 4);
  const std::size_t name_length = get_le(central, at + 28, 2);
  const std::size_t extra_length = get_le(central, at + 30, 2);
  const std::size_t comment_length = get_le(central, at + 32, 2);
  r.offset = get_le(central, at + 42, 4);
  r.needed = get_le(central, at + 6, 2);
  r.flags = get_le(central, at + 8, 2);
  r.length = kCentralRecordSize + name_length + extra_length + comment_length;
  if (central.size() - at < r.length) {
    fault = RecordFault::CutShort;
    return r;
  }
  r.name = central.substr(at + kCentralRecordSize, name_length);
  // Sizes and offset that do not fit 32 bits are in the large-file extra
  // field, in this order, each present only when its field is a sentinel.
  std::string_view extra = central.substr(at + kCentralRecordSize + name_length, extra_length);
  bool found = false;
  while (extra.size() >= 4 && !found) {
    const std::uint64_t id = get_le(extra, 0, 2);
    const std::size_t length = get_le(extra, 2, 2);
    if (extra.size() - 4 < length) break;
    if (id == kZip64ExtraId) {
      found = true;
      std::string_view values = extra.substr(4, length);
      for (std::uint64_t* field : {&r.size, &r.compressed, &r.offset}) {
        if (*field != 0xFFFFFFFFu || r.cut_large_values) continue;
        if (values.size() < 8) {
          r.cut_large_values = true;
          continue;
        }
        *field = get_le(values, 0, 8);
        values.remove_prefix(8);
      }
    }
    extra.remove_prefix(4 + length);
  }
  r.lacks_large_values =
      r.cut_large_values ||
      (!found && (r.size == 0xFFFFFFFFu || r.compressed == 0xFFFFFFFFu || r.offset == 0xFFFFFFFFu));
  return r;
}

// Bytes of one member: from its local header through its compressed data.
struct Extent {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::size_t member = 0;
};

}  // namespace

void check_member_layout(int fd, std::uint64_t file_size, const std::vector<ListedMember>& listed) {
  const Directory dir = locate_directory(fd, file_size);
  if (dir.count != listed.size()) {
    refuse_mismatch("the end record counts " + std::to_string(dir.count) + " members, the directory lists " +
                    std::to_string(listed.size()));
  }
  if (!in_file(dir.offset, dir.size, file_size)) refuse_mismatch("the directory does not lie in the file");
  const std::string central = read_at(fd, dir.offset, static_cast<std::size_t>(dir.size));
  std::vector<Extent> extents;
  extents.reserve(listed.size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < listed.size(); ++k) {
    RecordFault fault = RecordFault::None;
    const CentralRecord r = read_central_record(central, at, fault);
    if (fault == RecordFault::Missing) refuse_member_record(listed[k].name, "is missing");
    if (fault == RecordFault::CutShort) refuse_member_record(listed[k].name, "is cut short");
    const std::string_view name = r.name;
    const std::size_t name_length = name.size();
    const std::uint64_t compressed = r.compressed;
    const std::uint64_t offset = r.offset;
    // As Python's zipfile: a member that needs a later ZIP version, holds
    // patched data or is strongly encrypted is not read as plain data.
    if (r.needed > kMaxExtractVersion || (r.flags & (kPatchedDataFlag | kStrongEncryptionFlag)) != 0) {
      throw TalvoError::archive_error("archive member " + quoted_text(name) +
                                      " uses ZIP features that are not supported (version needed " +
                                      std::to_string(r.needed / 10) + "." + std::to_string(r.needed % 10) +
                                      ", flags " + std::to_string(r.flags) + ")");
    }
    if (r.cut_large_values) refuse_member_record(name, "lacks a large-file size or offset");
    if (name != listed[k].name || compressed != listed[k].compressed_size) {
      refuse_member_record(listed[k].name, "disagrees with the ZIP reader's listing");
    }
    if (!in_file(offset, kLocalHeaderSize + name_length, file_size)) {
      refuse_member_record(name, "places its local header outside the file");
    }
    const std::string local = read_at(fd, offset, kLocalHeaderSize + name_length);
    if (local.compare(0, 4, "PK\x03\x04") != 0 || get_le(local, 26, 2) != name_length ||
        std::string_view(local).substr(kLocalHeaderSize) != name) {
      refuse_member_record(name, "disagrees with its local header");
    }
    const std::uint64_t data = offset + kLocalHeaderSize + name_length + get_le(local, 28, 2);
    extents.push_back(Extent{offset, saturating_add(data, compressed), k});
    at += r.length;
  }
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
  for (std::size_t k = 0; k < extents.size(); ++k) {
    const Extent& e = extents[k];
    if (k + 1 < extents.size() && e.end > extents[k + 1].begin) {
      throw TalvoError::archive_error("archive members " + quoted_text(listed[e.member].name) + " and " +
                                      quoted_text(listed[extents[k + 1].member].name) + " overlap");
    }
    if (e.end > dir.offset) {
      throw TalvoError::archive_error("archive member " + quoted_text(listed[e.member].name) +
                                      " overlaps the archive directory");
    }
  }
}

std::optional<std::string> member_lacking_large_values(int fd, std::uint64_t file_size) {
  try {
    const Directory dir = locate_directory(fd, file_size);
    if (!in_file(dir.offset, dir.size, file_size)) return std::nullopt;
    const std::string central = read_at(fd, dir.offset, static_cast<std::size_t>(dir.size));
    std::size_t at = 0;
    for (std::uint64_t k = 0; k < dir.count; ++k) {
      RecordFault fault = RecordFault::None;
      const CentralRecord r = read_central_record(central, at, fault);
      if (fault != RecordFault::None) return std::nullopt;
      if (r.lacks_large_values) return std::string(r.name);
      at += r.length;
    }
  } catch (const TalvoError&) {}
  return std::nullopt;
}

}  // namespace talvo::archive

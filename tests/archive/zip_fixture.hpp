#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace talvo::testing {

// CRC-32 as ZIP uses it (reflected polynomial 0xEDB88320).
inline std::uint32_t crc32_of(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// One member of a hand-built ZIP file, written as it is under `method`.
struct RawMember {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  // Flips the last data byte after the CRC was taken.
  bool corrupt = false;
  // The uncompressed size the headers declare, when not the data's size.
  std::uint32_t declared_size = 0;
  // General-purpose flags (bit 0: encrypted).
  std::uint16_t flags = 0;
  // The compressed size the headers declare, when not the data's size.
  std::uint32_t declared_compressed = 0;
  // The CRC-32 the headers declare, when not that of the data (compressed
  // data carries the CRC of what it inflates to).
  std::optional<std::uint32_t> crc = std::nullopt;
  // Sizes declared in the large-file (Zip64) extra field of both headers,
  // whose 32-bit fields then hold 0xFFFFFFFF: the uncompressed size (the
  // data's when unset) and the compressed size.
  std::optional<std::uint64_t> zip64_size = std::nullopt;
  std::optional<std::uint64_t> zip64_compressed = std::nullopt;
  // Bytes of an unknown extra field in the local header only.
  std::uint32_t local_padding = 0;
  // The local header is written inside the previous member's local extra
  // field, right before that member's data, so that both members' data
  // start at the same byte; this member's own data is not written (give it
  // the previous member's).
  bool shares_previous_data = false;
};

namespace detail {
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline std::uint32_t get16(const std::string& in, std::size_t at) {
  return static_cast<unsigned char>(in[at]) | (static_cast<unsigned char>(in[at + 1]) << 8);
}
inline std::uint32_t get32(const std::string& in, std::size_t at) {
  return get16(in, at) | (get16(in, at + 2) << 16);
}
}  // namespace detail

// A ZIP file of the members in order; each member's CRC is that of its data
// (so a member whose data is altered afterwards fails its CRC check).
inline std::string raw_zip(const std::vector<RawMember>& members) {
  using detail::put16;
  using detail::put32;
  const auto put64 = [](std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
  };
  struct Local {
    std::string header;
    std::string data;
  };
  std::string out;
  std::string central;
  std::optional<Local> pending;  // a member whose header waits for the next one's
  std::uint32_t nested_offset = 0;
  std::size_t next_header = 0;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const RawMember& m = members[k];
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = m.crc.value_or(crc32_of(m.data));
    std::string data = m.data;
    if (m.corrupt && !data.empty()) data.back() = static_cast<char>(data.back() ^ 0x01);
    std::uint32_t size = m.declared_size != 0 ? m.declared_size : static_cast<std::uint32_t>(data.size());
    std::uint32_t compressed =
        m.declared_compressed != 0 ? m.declared_compressed : static_cast<std::uint32_t>(data.size());
    std::string extra;
    if (m.zip64_size || m.zip64_compressed) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, m.zip64_size.value_or(data.size()));
      put64(extra, m.zip64_compressed.value_or(data.size()));
      size = 0xFFFFFFFFu;
      compressed = 0xFFFFFFFFu;
    }
    const std::uint32_t version = extra.empty() ? 20 : 45;
    std::string local_extra = extra;
    if (m.local_padding > 0) {
      put16(local_extra, 0xCAFE);
      put16(local_extra, m.local_padding);
      local_extra.append(m.local_padding, '\0');
    }
    // The fields that the local header and the directory record share.
    const auto put_fields = [&](std::string& to) {
      put16(to, m.flags);
      put16(to, m.method);
      put16(to, 0);
      put16(to, 0x21);
      put32(to, crc);
      put32(to, compressed);
      put32(to, size);
      put16(to, static_cast<std::uint32_t>(m.name.size()));
    };
    std::string header = "PK\x03\x04";
    put16(header, version);
    put_fields(header);
    // The next member's header, if it shares this one's data, follows in one
    // more extra field (its length is known before the header is written).
    const bool next_shares = k + 1 < members.size() && members[k + 1].shares_previous_data;
    if (next_shares) next_header = 30 + members[k + 1].name.size();
    put16(header, static_cast<std::uint32_t>(local_extra.size() + (next_shares ? 4 + next_header : 0)));
    header += m.name;
    header += local_extra;
    if (m.shares_previous_data) {
      if (!pending || header.size() != next_header)
        throw std::logic_error("a sharing member has no extra field");
      offset = nested_offset;
      pending->header += "\xFE\xCA";  // extra field id 0xCAFE
      put16(pending->header, static_cast<std::uint32_t>(header.size()));
      pending->header += header;
      out += pending->header;
      out += pending->data;
      pending.reset();
    } else if (next_shares) {
      nested_offset = offset + static_cast<std::uint32_t>(header.size() + 4);
      pending = Local{header, data};
    } else {
      out += header;
      out += data;
    }
    central += "PK\x01\x02";
    put16(central, 0x0300 | version);
    put16(central, version);
    put_fields(central);
    put16(central, static_cast<std::uint32_t>(extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0100644u << 16);
    put32(central, offset);
    central += m.name;
    central += extra;
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// Raw DEFLATE data (as ZIP members hold it) of `prefix` followed by
// `mebibytes` MiB of `pattern` repeated (zero bytes by default), with the
// CRC-32 and size of what it inflates to. Such runs compress about a
// thousandfold; after the first MiB every further MiB compresses to the same
// bytes, so a gigabyte of output costs one MiB of compression work. The
// pattern's length divides 1 MiB.
struct Deflated {
  std::string data;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

inline Deflated deflate_with_run(const std::string& prefix, std::uint64_t mebibytes,
                                 const std::string& pattern = std::string(1, '\0')) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  const auto run = [&z](const std::string& in, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buffer[1 << 16];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
    return out;
  };
  std::string mebibyte;
  mebibyte.reserve(std::size_t{1} << 20);
  while (mebibyte.size() < (std::size_t{1} << 20)) mebibyte += pattern;
  Deflated result;
  result.data = run(prefix, Z_NO_FLUSH);
  std::string previous;
  for (std::uint64_t k = 0; k < mebibytes; ++k) {
    if (k >= 3) {
      result.data += previous;
      continue;
    }
    std::string block = run(mebibyte, Z_SYNC_FLUSH);
    if (k == 2 && block != previous) throw std::runtime_error("zero blocks do not repeat");
    result.data += block;
    previous = std::move(block);
  }
  result.data += run(std::string(), Z_FINISH);
  deflateEnd(&z);
  const uLong block_crc =
      crc32(0L, reinterpret_cast<const Bytef*>(mebibyte.data()), static_cast<uInt>(mebibyte.size()));
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  for (std::uint64_t k = 0; k < mebibytes; ++k)
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(mebibyte.size()));
  result.crc = static_cast<std::uint32_t>(crc);
  result.size = prefix.size() + (mebibytes << 20);
  return result;
}

// A DEFLATE member of that content.
inline RawMember deflated_member(std::string name, const Deflated& content) {
  RawMember m;
  m.name = std::move(name);
  m.data = content.data;
  m.method = 8;
  m.crc = content.crc;
  if (content.size >= 0xFFFFFFFFu) {
    m.zip64_size = content.size;
    m.zip64_compressed = content.data.size();
  } else {
    m.declared_size = static_cast<std::uint32_t>(content.size);
  }
  return m;
}

// One record of a ZIP file's central directory, with the extra-field length
// of its local header.
struct CentralRecord {
  std::string name;
  std::uint32_t version_made_by = 0;
  std::uint32_t flags = 0;
  std::uint32_t method = 0;
  std::uint32_t dos_time = 0;
  std::uint32_t dos_date = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t central_extra = 0;
  std::uint32_t local_extra = 0;
  std::uint32_t external_attributes = 0;
};

// The central directory as a ZIP file lists it (no comment, no Zip64).
inline std::vector<CentralRecord> central_directory(const std::string& zip) {
  using detail::get16;
  using detail::get32;
  const std::size_t end = zip.rfind("PK\x05\x06");
  if (end == std::string::npos || end + 22 != zip.size()) return {};
  const std::uint32_t count = get16(zip, end + 10);
  std::size_t at = get32(zip, end + 16);
  std::vector<CentralRecord> out;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (zip.compare(at, 4, "PK\x01\x02") != 0) return {};
    CentralRecord r;
    r.version_made_by = get16(zip, at + 4);
    r.flags = get16(zip, at + 8);
    r.method = get16(zip, at + 10);
    r.dos_time = get16(zip, at + 12);
    r.dos_date = get16(zip, at + 14);
    r.crc = get32(zip, at + 16);
    r.compressed_size = get32(zip, at + 20);
    r.size = get32(zip, at + 24);
    const std::uint32_t name_length = get16(zip, at + 28);
    r.central_extra = get16(zip, at + 30);
    const std::uint32_t comment = get16(zip, at + 32);
    r.external_attributes = get32(zip, at + 38);
    const std::uint32_t local = get32(zip, at + 42);
    r.name = zip.substr(at + 46, name_length);
    r.local_extra = get16(zip, local + 28);
    out.push_back(r);
    at += 46 + name_length + r.central_extra + comment;
  }
  return out;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvo-archive-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // The names of everything in the directory.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      names.push_back(e.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace talvo::testing

#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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
  std::string out;
  std::string central;
  for (const RawMember& m : members) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32_of(m.data);
    std::string data = m.data;
    if (m.corrupt && !data.empty()) data.back() = static_cast<char>(data.back() ^ 0x01);
    const std::uint32_t size =
        m.declared_size != 0 ? m.declared_size : static_cast<std::uint32_t>(data.size());
    out += "PK\x03\x04";
    put16(out, 20);
    put16(out, m.flags);
    put16(out, m.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += data;
    central += "PK\x01\x02";
    put16(central, 0x0314);
    put16(central, 20);
    put16(central, m.flags);
    put16(central, m.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0100644u << 16);
    put32(central, offset);
    central += m.name;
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

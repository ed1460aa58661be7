#include "archive/zip_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/quoted_text.hpp"
#include "error/talvo_error.hpp"
#include "error/utf8_check.hpp"

namespace talvo::archive {

namespace {

// A stream of DEFLATE data expands at most about 1032-fold; what a member
// declares beyond that (plus room for tiny members) cannot be its content.
constexpr std::uint64_t kMaxInflateRatio = 1032;
constexpr std::uint64_t kInflateSlack = 64;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

[[noreturn]] void throw_os_error(int code) { throw TalvoError::archive_error(std::strerror(code)); }

[[noreturn]] void throw_zip_code(int code) {
  if (code == ZIP_ER_NOENT) throw TalvoError::archive_error("specified file not found in archive");
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  throw TalvoError::archive_error(std::move(text));
}

[[noreturn]] void throw_zip_error(zip_error_t* error) {
  if (zip_error_code_zip(error) == ZIP_ER_NOENT) throw_zip_code(ZIP_ER_NOENT);
  throw TalvoError::archive_error(zip_error_strerror(error));
}

[[noreturn]] void refuse_path(const std::string& path) {
  throw TalvoError::archive_error("archive path " + quoted_text(path) + " is not a regular file");
}

// The file that a save writes before it is renamed over the target: owned
// here until committed, removed when the save fails.
struct TemporaryFile {
  std::string path;
  int fd = -1;
  bool linked = false;
  zip_error_t error;

  TemporaryFile() { zip_error_init(&error); }
  ~TemporaryFile() {
    close_fd();
    if (linked) ::unlink(path.c_str());
    zip_error_fini(&error);
  }

  bool close_fd() noexcept {
    if (fd < 0) return true;
    const bool ok = ::close(fd) == 0;
    fd = -1;
    return ok;
  }

  void create_beside(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::random_device device;
    std::mt19937_64 random((std::uint64_t{device()} << 32) ^ device() ^
                           static_cast<std::uint64_t>(::getpid()));
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::string suffix;
      for (int k = 0; k < 10; ++k) suffix += kDigits[random() % 36];
      path = directory + "." + base + "." + suffix + ".tmp";
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        linked = true;
        return;
      }
      if (errno != EEXIST) throw_os_error(errno);
    }
    throw_os_error(EEXIST);
  }
};

zip_int64_t fail(zip_error_t* error, int zip_code, int system_code) {
  zip_error_set(error, zip_code, system_code);
  return -1;
}

// The archive as a writable libzip source over the temporary file. It
// reports that nothing exists yet, so libzip starts a new archive.
zip_int64_t temporary_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* file = static_cast<TemporaryFile*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
          ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT:
      return fail(&file->error, ZIP_ER_READ, ENOENT);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_BEGIN_WRITE:
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* bytes = static_cast<const char*>(data);
      zip_uint64_t done = 0;
      while (done < len) {
        const ssize_t n = ::write(file->fd, bytes + done, len - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(&file->error, ZIP_ER_WRITE, errno);
        }
        done += static_cast<zip_uint64_t>(n);
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &file->error);
      if (args == nullptr) return -1;
      if (::lseek(file->fd, static_cast<off_t>(args->offset), args->whence) < 0) {
        return fail(&file->error, ZIP_ER_SEEK, errno);
      }
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
      if (at < 0) return fail(&file->error, ZIP_ER_TELL, errno);
      return at;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      if (::fsync(file->fd) != 0) return fail(&file->error, ZIP_ER_WRITE, errno);
      if (!file->close_fd()) return fail(&file->error, ZIP_ER_CLOSE, errno);
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      file->close_fd();
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&file->error, data, len);
    default:
      return fail(&file->error, ZIP_ER_OPNOTSUPP, 0);
  }
}

struct MemberState {
  ByteProducer* content;
  zip_error_t error;
};

// One member's content, pulled by libzip while it compresses.
zip_int64_t member_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* state = static_cast<MemberState*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
      state->content->rewind();
      return 0;
    case ZIP_SOURCE_READ:
      try {
        return static_cast<zip_int64_t>(
            state->content->read(std::span<std::byte>(static_cast<std::byte*>(data), len)));
      } catch (...) {
        return fail(&state->error, ZIP_ER_MEMORY, 0);
      }
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &state->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = state->content->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&state->error, data, len);
    default:
      return fail(&state->error, ZIP_ER_OPNOTSUPP, 0);
  }
}

// Owns an open archive until it is closed.
struct ArchiveHandle {
  zip_t* archive = nullptr;
  ~ArchiveHandle() {
    if (archive != nullptr) zip_discard(archive);
  }
};

void sync_directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
  const int status = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (status != 0 && code != EINVAL) throw_os_error(code);
}

}  // namespace

void check_archive_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw TalvoError::archive_error("archive path contains a NUL byte");
}

void write_zip_file(const std::string& path, std::vector<ZipMember> members) {
  check_archive_path(path);
  for (const ZipMember& member : members) {
    if (member.content->size() > kMaxMemberSize) {
      throw TalvoError::archive_error("archive member " + quoted_text(member.name) + " exceeds 4 GiB");
    }
  }
  struct stat target;
  if (::lstat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) refuse_path(path);

  TemporaryFile file;
  file.create_beside(path);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(temporary_callback, &file, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    throw_zip_code(ZIP_ER_MEMORY);
  }
  ArchiveHandle handle;
  handle.archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (handle.archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw TalvoError::archive_error(std::move(text));
  }
  zip_error_fini(&error);
  zip_t* archive = handle.archive;

  std::vector<MemberState> states(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    states[k].content = members[k].content.get();
    zip_error_init(&states[k].error);
  }
  struct StatesGuard {
    std::vector<MemberState>& states;
    ~StatesGuard() {
      for (MemberState& s : states) zip_error_fini(&s.error);
    }
  } states_guard{states};

  for (std::size_t k = 0; k < members.size(); ++k) {
    zip_source_t* member = zip_source_function(archive, member_callback, &states[k]);
    if (member == nullptr) throw_zip_error(zip_get_error(archive));
    const zip_int64_t index = zip_file_add(archive, members[k].name.c_str(), member, 0);
    if (index < 0) {
      zip_source_free(member);
      throw_zip_error(zip_get_error(archive));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive, i, 0, 0x21, 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      throw_zip_error(zip_get_error(archive));
    }
  }
  if (zip_close(archive) != 0) throw_zip_error(zip_get_error(archive));
  handle.archive = nullptr;
  if (file.fd >= 0) throw TalvoError::archive_error("archive file was not completed");
  if (::rename(file.path.c_str(), path.c_str()) != 0) throw_os_error(errno);
  file.linked = false;
  sync_directory_of(path);
}

ZipMemberSource::~ZipMemberSource() { zip_fclose(file_); }

std::size_t ZipMemberSource::read_some(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min(out.size() - done, kReadChunk);
    const zip_int64_t n = zip_fread(file_, out.data() + done, want);
    if (n < 0) throw TalvoError::archive_error(zip_file_strerror(file_));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  consumed_ += done;
  return done;
}

void ZipMemberSource::read_exact(std::span<std::byte> out) {
  if (read_some(out) != out.size()) throw_early_end();
}

void ZipMemberSource::finish() {
  std::byte scratch[1 << 14];
  while (read_some(scratch) == sizeof scratch) {}
}

ZipFileReader::ZipFileReader(const std::string& path) {
  check_archive_path(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    throw_os_error(code);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    refuse_path(path);
  }
  int code = 0;
  archive_ = zip_fdopen(fd, 0, &code);
  if (archive_ == nullptr) {
    ::close(fd);
    throw_zip_code(code);
  }
}

ZipFileReader::~ZipFileReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

bool ZipFileReader::contains(std::string_view name) const {
  return zip_name_locate(archive_, std::string(name).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

std::unique_ptr<ZipMemberSource> ZipFileReader::open(std::string_view name) {
  const std::string text(name);
  const zip_int64_t index = zip_name_locate(archive_, text.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) throw_zip_code(ZIP_ER_NOENT);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    throw_zip_error(zip_get_error(archive_));
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
    throw_zip_code(ZIP_ER_COMPNOTSUPP);
  }
  const std::uint64_t bound = saturating_add(saturating_mul(st.comp_size, kMaxInflateRatio), kInflateSlack);
  if ((st.valid & ZIP_STAT_SIZE) == 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0 || st.size > bound ||
      !holdable(st.size, 1)) {
    throw TalvoError::archive_error("archive member " + quoted_text(text) + " declares an impossible size");
  }
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) throw_zip_error(zip_get_error(archive_));
  return std::make_unique<ZipMemberSource>(file, st.size);
}

std::string ZipFileReader::read_text(std::string_view name) {
  const std::unique_ptr<ZipMemberSource> member = open(name);
  std::string text(member->remaining(), '\0');
  member->read_exact(std::span<std::byte>(reinterpret_cast<std::byte*>(text.data()), text.size()));
  member->finish();
  if (utf8_error_description(text)) throw TalvoError::archive_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace talvo::archive

#include "archive/zip_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "archive/zip_layout.hpp"
#include "core/allocation_failure.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/quoted_text.hpp"
#include "core/system_files.hpp"
#include "error/talvo_error.hpp"
#include "error/utf8_check.hpp"

namespace talvo::archive {

namespace {

// A stream of DEFLATE data expands at most about 1032-fold; what a member
// declares beyond that (plus room for tiny members) cannot be its content.
constexpr std::uint64_t kMaxInflateRatio = 1032;
constexpr std::uint64_t kInflateSlack = 64;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// A failed file call: the system's text, then `where` (what could not be
// done, naming the archive path).
[[noreturn]] void throw_os_error(int code, std::string_view where) {
  throw TalvoError::archive_error(system_error_text(code) + std::string(where));
}

std::string cannot_read(const std::string& path) {
  return ": archive path " + quoted_text(path) + " cannot be read";
}

std::string cannot_write(const std::string& path) {
  return ": archive path " + quoted_text(path) + " cannot be written";
}

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The text of a member the ZIP reader does not find.
constexpr std::string_view kNotFound = "specified file not found in archive";

[[noreturn]] void throw_zip_code(int code) {
  if (code == ZIP_ER_NOENT) throw TalvoError::archive_error(std::string(kNotFound));
  // The library's own allocation failed: memory, of a size it keeps to
  // itself, not a fault of the archive.
  if (code == ZIP_ER_MEMORY) throw_failed_allocation(0);
  throw TalvoError::archive_error(zip_code_text(code));
}

[[noreturn]] void throw_zip_error(zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  if (code == ZIP_ER_NOENT || code == ZIP_ER_MEMORY) throw_zip_code(code);
  throw TalvoError::archive_error(zip_error_strerror(error));
}

[[noreturn]] void refuse_path(const std::string& path) {
  throw TalvoError::archive_error("archive path " + quoted_text(path) + " is not a regular file");
}

// libzip converts entry dates with mktime, and glibc's mktime re-reads the
// time-zone setting on every call (with TZ unset it frees and copies its
// saved copy each time). glibc serialises that under a lock of its own that
// race detectors cannot see, so concurrent saves and loads are kept in order
// by this lock around the libzip calls that convert dates (opening a file's
// directory, setting an entry's date); the first use also sets the time zone
// up once.
std::unique_lock<std::mutex> time_conversion_lock() {
  static std::once_flag once;
  static std::mutex mutex;
  std::call_once(once, [] { ::tzset(); });
  return std::unique_lock<std::mutex>(mutex);
}

// The directory part of a path ("" for none, so that names are relative to
// the working directory) and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The file a save replaces: `path` with every symbolic link followed, and
// the permission bits of the file there, if there is one.
struct SaveTarget {
  std::string path;
  std::optional<mode_t> mode;
};

SaveTarget resolve_target(const std::string& path) {
  const std::string where = cannot_write(path);
  SaveTarget target{path, std::nullopt};
  for (int hops = 0;; ++hops) {
    struct stat info;
    if (::lstat(target.path.c_str(), &info) != 0) {
      if (errno == ENOENT) {
        // A name that can only be a directory is never a file to write.
        const std::string name = split_path(target.path).second;
        if (name.empty() || name == "." || name == "..") refuse_path(path);
        return target;
      }
      throw_os_error(errno, where);
    }
    if (!S_ISLNK(info.st_mode)) {
      if (!S_ISREG(info.st_mode)) refuse_path(path);
      target.mode = info.st_mode & 07777;
      return target;
    }
    if (hops == 40) throw_os_error(ELOOP, where);
    std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.path.c_str(), link.data(), link.size());
    if (n < 0) throw_os_error(errno, where);
    if (static_cast<std::size_t>(n) == link.size()) throw_os_error(ENAMETOOLONG, where);
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) throw_os_error(ENOENT, where);
    target.path = link.front() == '/' ? link : split_path(target.path).first + link;
  }
}

constexpr std::string_view kTemporaryMarker = ".talvo-save.";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kRandomLength = 10;
constexpr std::size_t kHashLength = 16;
constexpr std::size_t kMaxPidLength = 10;
// Everything of a temporary's name but the target's name: ".", the marker,
// the hash, ".", the pid at its longest, ".", the random part and ".tmp".
constexpr std::size_t kTemporaryOverhead = 1 + kTemporaryMarker.size() + kHashLength + 1 + kMaxPidLength + 1 +
                                           kRandomLength + kTemporarySuffix.size();

// FNV-1a over the bytes: fixed for good, since it names temporaries that
// later saves must recognise.
std::uint64_t name_hash(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return h;
}

// What every temporary of a save to `target_name` begins with: ".", as much
// of the target's name as leaves room for the rest within `name_max` bytes
// (cut before a UTF-8 continuation byte), the marker, the hash of the whole
// target name and ".".
std::string temporary_head(std::string_view target_name, std::size_t name_max) {
  std::size_t keep =
      std::min(target_name.size(), name_max > kTemporaryOverhead ? name_max - kTemporaryOverhead : 0);
  while (keep > 0 && keep < target_name.size() &&
         (static_cast<unsigned char>(target_name[keep]) & 0xC0u) == 0x80u) {
    --keep;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string head = ".";
  head.append(target_name.substr(0, keep));
  head.append(kTemporaryMarker);
  const std::size_t at = head.size();
  head.append(kHashLength, '0');
  std::uint64_t h = name_hash(target_name);
  for (std::size_t k = kHashLength; k-- > 0; h >>= 4) head[at + k] = kHex[h & 15];
  head += '.';
  return head;
}

bool is_random_part(std::string_view text) noexcept {
  return text.size() == kRandomLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
         });
}

// Whether a directory entry is a temporary of a save to the target whose
// temporaries begin with `head`; its pid when it is.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view head) {
  if (!entry.starts_with(head) || !entry.ends_with(kTemporarySuffix)) return std::nullopt;
  entry.remove_prefix(head.size());
  entry.remove_suffix(kTemporarySuffix.size());
  if (entry.size() < kRandomLength + 2 || !is_random_part(entry.substr(entry.size() - kRandomLength))) {
    return std::nullopt;
  }
  entry.remove_suffix(kRandomLength);
  if (!entry.ends_with('.')) return std::nullopt;
  entry.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
  if (error != std::errc() || end != entry.data() + entry.size() || pid <= 0 || entry.front() == '0') {
    return std::nullopt;
  }
  return pid;
}

// The longest file name that `directory` takes.
std::size_t name_max_of(const std::string& directory) {
  const long n = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : std::size_t{NAME_MAX};
}

// Removes the temporaries that saves to the same target left in `directory`
// when their process ended (a live save holds a lock on its temporary, and
// its process exists). Only names of the engine's own form for this target
// are touched. Failures are ignored: this only tidies up.
void remove_stale_temporaries(const std::string& directory, std::string_view head) {
  const std::string name = directory.empty() ? "." : directory;
  const int dir_fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<pid_t> owner = temporary_owner(entry->d_name, head);
    if (!owner || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(entry->d_name);
  }
  for (const std::string& entry : stale) {
    const int fd = ::openat(dir_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, entry.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// What a save into the missing directory `folder` advises: to create it
// (with its missing parents, when more than one level is missing), only
// when doing so can work: the name is shown whole, no part of it is a
// dangling symbolic link or too long a name, and the nearest directory that
// exists lets a directory be made in it. Empty when any of that fails.
std::string creation_advice(const std::string& folder) {
  if (folder.empty() || folder.size() > kShownTextBytes) return {};
  std::string existing = folder;
  std::size_t missing = 0;
  for (;;) {
    struct stat info;
    if (::lstat(existing.c_str(), &info) == 0) {
      if (missing == 0 || !S_ISDIR(info.st_mode) || ::access(existing.c_str(), W_OK | X_OK) != 0) return {};
      break;
    }
    if (errno != ENOENT) return {};
    const std::size_t slash = existing.find_last_of('/');
    const std::string name = slash == std::string::npos ? existing : existing.substr(slash + 1);
    if (name.size() > NAME_MAX) return {};
    // "." and ".." need the directories around them made too.
    missing += name.empty() ? 0 : name == "." || name == ".." ? 2 : 1;
    if (slash == std::string::npos) {
      existing = ".";
    } else {
      existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
  }
  return missing == 1 ? "; create the directory first" : "; create the directory and its missing parents first";
}

// The file that a save writes before it replaces the target: unnamed where
// the file system allows, else under a temporary name; owned here until
// committed, and removed (or never named) when the save fails.
struct TemporaryFile {
  std::string directory;
  std::string base;
  std::size_t name_max = NAME_MAX;
  std::string path;  // the temporary name, once the file has one
  int fd = -1;
  bool named = false;
  bool committed = false;  // written whole and flushed
  zip_error_t error;

  TemporaryFile() { zip_error_init(&error); }
  ~TemporaryFile() {
    if (named) ::unlink(path.c_str());
    close_fd();
    zip_error_fini(&error);
  }

  bool close_fd() noexcept {
    if (fd < 0) return true;
    const bool ok = ::close(fd) == 0;
    fd = -1;
    return ok;
  }

  std::string fresh_name(std::mt19937_64& random) const {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (std::size_t k = 0; k < kRandomLength; ++k) suffix += kDigits[random() % 36];
    return directory + save_temporary_name(base, ::getpid(), suffix, name_max);
  }

  static std::mt19937_64 seeded() {
    std::random_device device;
    return std::mt19937_64((std::uint64_t{device()} << 32) ^ device() ^ static_cast<std::uint64_t>(::getpid()));
  }

  // `where` is how a failure names the save (cannot_write).
  void create_beside(const std::string& target, std::optional<mode_t> mode, const std::string& where) {
    std::tie(directory, base) = split_path(target);
    const std::string folder = directory.empty() ? "." : directory;
    name_max = name_max_of(folder);
    remove_stale_temporaries(directory, temporary_head(base, name_max));
    // A file that cannot be made names the directory it was made in (shown
    // without its final slash), and when that does not exist, what to do.
    const auto refuse_create = [&](int code) {
      const std::string shown =
          folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
      throw_os_error(code, where + ": no file can be created in its directory " + quoted_text(shown) +
                               (code == ENOENT ? creation_advice(shown) : std::string()));
    };
    if (base.size() > name_max) throw_os_error(ENAMETOOLONG, where);
    if (::access("/proc/self/fd", X_OK) == 0) {
      fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) refuse_create(errno);
    }
    if (fd < 0) {
      std::mt19937_64 random = seeded();
      for (int attempt = 0; fd < 0; ++attempt) {
        if (attempt == 64) refuse_create(EEXIST);
        path = fresh_name(random);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) refuse_create(errno);
      }
      named = true;
    }
    // Held until the file is renamed or removed: no tidying save takes it
    // for a leftover meanwhile.
    if (::flock(fd, LOCK_EX) != 0) throw_os_error(errno, where);
    if (mode && ::fchmod(fd, *mode) != 0) throw_os_error(errno, where);
  }

  // Names the finished file (an unnamed one gets a temporary name) and
  // renames it over the target.
  void commit(const std::string& target, const std::string& where) {
    if (!named) {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      std::mt19937_64 random = seeded();
      for (int attempt = 0; !named; ++attempt) {
        if (attempt == 64) throw_os_error(EEXIST, where);
        path = fresh_name(random);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          named = true;
        } else if (errno != EEXIST) {
          throw_os_error(errno, where);
        }
      }
    }
    if (::rename(path.c_str(), target.c_str()) != 0) throw_os_error(errno, where);
    named = false;
    if (!close_fd()) throw_os_error(errno, where);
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
      file->committed = true;
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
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
  // What ended a read of the content (memory that ran out, say), rethrown
  // once the library has given up, with the allocation that failed.
  std::exception_ptr failure;
  std::optional<FailedAllocation> failed_allocation;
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
        if (!state->failure) {
          state->failure = std::current_exception();
          state->failed_allocation = last_failed_allocation();
        }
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

void sync_directory_of(const std::string& path, const std::string& where) {
  const std::string directory = split_path(path).first.empty() ? "." : split_path(path).first;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, where);
  const int status = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (status != 0 && code != EINVAL) throw_os_error(code, where);
}

}  // namespace

std::string save_temporary_name(std::string_view target_name, long pid, std::string_view random,
                                std::size_t name_max) {
  return temporary_head(target_name, name_max) + std::to_string(pid) + "." + std::string(random) +
         std::string(kTemporarySuffix);
}

void check_archive_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw TalvoError::archive_error("archive path contains a NUL byte");
}

void check_save_target(const std::string& path) {
  check_archive_path(path);
  const SaveTarget target = resolve_target(path);
  TemporaryFile file;
  file.create_beside(target.path, target.mode, cannot_write(path));
}

void write_zip_file(const std::string& path, std::vector<ZipMember> members) {
  check_archive_path(path);
  for (const ZipMember& member : members) {
    if (member.content->size() > kMaxMemberSize) {
      throw TalvoError::archive_error("archive member " + quoted_text(member.name) + " exceeds 4 GiB");
    }
  }
  const SaveTarget target = resolve_target(path);
  const std::string where = cannot_write(path);

  TemporaryFile file;
  file.create_beside(target.path, target.mode, where);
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
    const bool dated = [&] {
      const auto lock = time_conversion_lock();
      return zip_file_set_dostime(archive, i, 0, 0x21, 0) == 0;
    }();
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 6) != 0 || !dated ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      throw_zip_error(zip_get_error(archive));
    }
  }
  if (zip_close(archive) != 0) {
    for (const MemberState& state : states) {
      if (!state.failure) continue;
      if (state.failed_allocation) record_failed_allocation(*state.failed_allocation);
      std::rethrow_exception(state.failure);
    }
    // A write to the file that failed (a full disk) names the path too.
    zip_error_t* failed = zip_get_error(archive);
    if (zip_error_system_type(failed) == ZIP_ET_SYS) {
      throw TalvoError::archive_error(zip_error_strerror(failed) + where);
    }
    throw_zip_error(failed);
  }
  handle.archive = nullptr;
  if (!file.committed) throw TalvoError::archive_error("archive file was not completed");
  file.commit(target.path, where);
  sync_directory_of(target.path, where);
}

ZipMemberSource::~ZipMemberSource() { zip_fclose(file_); }

std::size_t ZipMemberSource::read_some(std::span<std::byte> out) {
  // Never past the declared size: a member that inflates to more fails its
  // size check when it is finished instead.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining()));
  std::size_t done = 0;
  while (done < limit) {
    const std::size_t want = std::min(limit - done, kReadChunk);
    const zip_int64_t n = zip_fread(file_, out.data() + done, want);
    if (n < 0) {
      if (zip_error_code_zip(zip_file_get_error(file_)) == ZIP_ER_MEMORY) throw_failed_allocation(0);
      throw TalvoError::archive_error(zip_file_strerror(file_));
    }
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
  // Bytes after the data are read through too (their number is bounded by
  // the compressed size when the member is opened), so that no member is
  // taken without its checksum.
  std::byte scratch[1 << 14];
  while (read_some(scratch) == sizeof scratch) {}
  // One read past the declared size lets the reader compare the sizes and
  // the CRC-32 at the end of the data.
  std::byte probe[1];
  const zip_int64_t n = zip_fread(file_, probe, 1);
  if (n < 0) throw TalvoError::archive_error(zip_file_strerror(file_));
  if (n > 0) throw_zip_code(ZIP_ER_INCONS);
}

namespace {

std::string member_does_not_fit(const char* name) {
  return "archive member " + quoted_text(name) + " does not fit in the file";
}

// Why a file whose directory libzip refuses was refused, as far as a second
// look without the consistency check tells: for a repeated name, the first
// member whose name an earlier member already has; else the first member
// whose compressed data cannot lie between its local header and the end of
// the file, if any.
std::optional<std::string> misplaced_member(int fd, std::uint64_t file_size, bool repeated) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  int code = 0;
  zip_t* archive = [&] {
    const auto lock = time_conversion_lock();
    return zip_fdopen(copy, ZIP_RDONLY, &code);
  }();
  if (archive == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::optional<std::string> found;
  std::unordered_set<std::string> names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && !found; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) continue;
    if (repeated) {
      if ((st.valid & ZIP_STAT_NAME) != 0 && !names.insert(st.name).second)
        found = "archive member " + quoted_text(st.name) + " is listed twice";
      continue;
    }
    if ((st.valid & ZIP_STAT_COMP_SIZE) == 0 || (st.valid & ZIP_STAT_NAME) == 0) continue;
    const std::uint64_t header = saturating_add(30, std::strlen(st.name));
    if (saturating_add(st.comp_size, header) > file_size) found = member_does_not_fit(st.name);
  }
  zip_discard(archive);
  return found;
}

}  // namespace

ZipFileReader::ZipFileReader(const std::string& path) {
  check_archive_path(path);
  const std::string where = cannot_read(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, where);
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    throw_os_error(code, where);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    refuse_path(path);
  }
  file_size_ = static_cast<std::uint64_t>(info.st_size);
  // The ZIP reader takes the descriptor over; the layout check reads through
  // a copy of it.
  const int layout_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (layout_fd < 0) {
    const int code = errno;
    ::close(fd);
    throw_os_error(code, where);
  }
  struct LayoutFd {
    int fd;
    ~LayoutFd() { ::close(fd); }
  } layout_guard{layout_fd};
  // The consistency check compares every member's local header with the
  // directory and requires its compressed data to end before the directory.
  int code = 0;
  {
    const auto lock = time_conversion_lock();
    archive_ = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  }
  if (archive_ == nullptr) {
    std::optional<std::string> misplaced;
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS || code == ZIP_ER_EXISTS)
      misplaced = misplaced_member(fd, file_size_, code == ZIP_ER_EXISTS);
    // The ZIP reader answers "not found" for a directory record whose size or
    // offset is the large-file mark without the large-file value.
    if (code == ZIP_ER_NOENT) {
      if (const std::optional<std::string> member = member_lacking_large_values(layout_fd, file_size_)) {
        misplaced =
            std::string(kNotFound) + ": the directory record of archive member " + quoted_text(*member) +
            " gives a size or offset as 0xFFFFFFFF, the mark of a large-file (ZIP64) value, without the "
            "large-file field that holds it (an altered or damaged file); save the archive again";
      }
    }
    ::close(fd);
    if (misplaced) throw TalvoError::archive_error(std::move(*misplaced));
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
      throw TalvoError::archive_error(zip_code_text(code) + ": the ZIP directory of " + quoted_text(path) +
                                      " or a member header it points to is missing or damaged (a truncated or "
                                      "altered file, or not a ZIP file); save the archive again");
    }
    throw_zip_code(code);
  }
  // Where the members lie is checked before any is read: no two share bytes.
  try {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    std::vector<ListedMember> listed(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
    for (std::size_t i = 0; i < listed.size(); ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive_, i, ZIP_FL_ENC_RAW, &st) != 0) throw_zip_error(zip_get_error(archive_));
      if ((st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0) {
        throw_zip_code(ZIP_ER_INCONS);
      }
      listed[i] = ListedMember{st.name, st.comp_size};
    }
    check_member_layout(layout_fd, file_size_, listed);
  } catch (...) {
    zip_discard(archive_);
    archive_ = nullptr;
    throw;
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
  if ((st.valid & ZIP_STAT_SIZE) == 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0) {
    throw TalvoError::archive_error("archive member " + quoted_text(text) + " declares an impossible size");
  }
  // Checked at opening already; kept here so that no member is read whose
  // compressed data the file cannot hold.
  if (saturating_add(st.comp_size, saturating_add(30, text.size())) > file_size_) {
    throw TalvoError::archive_error(member_does_not_fit(text.c_str()));
  }
  // Stored data is the content itself; DEFLATE data expands at most about
  // 1032-fold.
  const std::uint64_t bound = st.comp_method == ZIP_CM_STORE
                                  ? st.comp_size
                                  : saturating_add(saturating_mul(st.comp_size, kMaxInflateRatio), kInflateSlack);
  if ((st.comp_method == ZIP_CM_STORE && st.size != st.comp_size) || st.size > bound) {
    throw TalvoError::archive_error("archive member " + quoted_text(text) + " declares an impossible size");
  }
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) throw_zip_error(zip_get_error(archive_));
  return std::make_unique<ZipMemberSource>(file, st.size);
}

std::string ZipFileReader::read_text(std::string_view name) {
  const std::unique_ptr<ZipMemberSource> member = open(name);
  if (member->remaining() > kMaxTextMemberSize) {
    throw TalvoError::archive_error("archive member " + quoted_text(name) + " is larger than 64 MiB");
  }
  // The text grows with what is actually inflated, a chunk at a time.
  std::string text;
  while (member->remaining() > 0) {
    const std::size_t at = text.size();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(member->remaining(), kReadChunk));
    text.resize(at + chunk);
    member->read_exact(std::span<std::byte>(reinterpret_cast<std::byte*>(text.data()) + at, chunk));
  }
  member->finish();
  if (utf8_error_description(text)) throw TalvoError::archive_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace talvo::archive

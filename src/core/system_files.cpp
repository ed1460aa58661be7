/*
 * Wraps three small system queries so that callers get plain strings and structs. read_small_file
 * turns a path into text through raw descriptor calls, and own_control_groups feeds on it, cutting
 * the text into lines and each line into fields. Failure to open a file shows up as empty text,
 * which in turn yields an empty group list.
 */
#include "core/system_files.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace talvo {
namespace {

// The GNU strerror_r answers its text (in the buffer or a constant); the
// POSIX one fills the buffer and answers zero.
[[maybe_unused]] const char* error_text_of(const char* answer, const char*) { return answer; }
[[maybe_unused]] const char* error_text_of(int answer, const char* buffer) {
  return answer == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string system_error_text(int code) {
  char buffer[256] = {};
  // The return type of strerror_r selects the error_text_of overload, so this compiles with either
  // form.
  return error_text_of(::strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string read_small_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[4096];
  std::string text;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after the append, so the result can reach 65536 + 4096 bytes.
    if (text.size() > 65536) break;
  }
  ::close(fd);
  return text;
}

std::vector<ControlGroup> own_control_groups() {
  const std::string groups = read_small_file("/proc/self/cgroup");
  std::vector<ControlGroup> out;
  std::size_t at = 0;
  while (at < groups.size()) {
    std::size_t end = groups.find('\n', at);
    if (end == std::string::npos) end = groups.size();
    const std::string line = groups.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':');
    // Only the first two colons split, so the path may hold more; "0::/a:b" gives "" and "/a:b".
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    out.push_back(ControlGroup{line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return out;
}

}  // namespace talvo

#pragma once

#include <string>
#include <vector>

namespace talvo {

// Reads a small text file whole (at most about 64 KiB); empty when it cannot
// be read.
std::string read_small_file(const char* path);

// The system's text for an error number (what strerror gives), read into a
// buffer of the caller's thread: strerror may answer from one shared buffer.
std::string system_error_text(int code);

// One line of /proc/self/cgroup: the controllers ("" for the unified v2
// hierarchy) and the group's path.
struct ControlGroup {
  std::string controllers;
  std::string path;
};

// The control groups of this process, as /proc/self/cgroup lists them.
std::vector<ControlGroup> own_control_groups();

}  // namespace talvo

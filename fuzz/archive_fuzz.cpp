// libFuzzer harness for the archive readers: every input must end in a value
// or a TalvoError, never in a crash, a hang or an unbounded allocation. The
// first byte chooses the reader: the NPY preamble, the two array readers on
// the bytes themselves, or a whole archive file holding the bytes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "archive/npy.hpp"
#include "archive/operator_archive.hpp"
#include "error/talvo_error.hpp"

namespace {

const std::string& scratch_path() {
  static const std::string path = "/tmp/talvo_archive_fuzz_" + std::to_string(::getpid()) + ".zip";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace talvo;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    archive::BufferSource source(bytes);
    switch (data[0] % 4) {
      case 0:
        (void)archive::parse_npy_header(source);
        break;
      case 1:
        (void)archive::read_u64_vector(source);
        break;
      case 2:
        (void)archive::read_complex_matrix(source);
        break;
      default: {
        std::FILE* file = std::fopen(scratch_path().c_str(), "wb");
        if (file == nullptr) return 0;
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        OperatorArchive loaded = archive::load_zip(scratch_path());
        // What loads can be saved and loaded again.
        if (!loaded.entries().empty()) {
          archive::save_zip(loaded, scratch_path());
          (void)archive::load_zip(scratch_path());
        }
        break;
      }
    }
  } catch (const TalvoError&) {}
  return 0;
}

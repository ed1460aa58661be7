/*
 * Hands out bytes held in memory and pumps producers into sinks. A source throws when it cannot
 * fill a request; a producer returns what is left, then 0, which ends the copy loop.
 */
#include "archive/byte_stream.hpp"

#include <algorithm>
#include <cstring>

#include "error/talvo_error.hpp"

namespace talvo::archive {

void throw_early_end() { throw TalvoError::archive_error("failed to fill whole buffer"); }

void BufferSource::read_exact(std::span<std::byte> out) {
  // position_ never exceeds the size, so this subtraction cannot wrap, whereas position_ +
  // out.size() could.
  if (out.size() > bytes_.size() - position_) {
    position_ = bytes_.size();
    throw_early_end();
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + position_, out.size());
  position_ += out.size();
}

}  // namespace talvo::archive

namespace talvo::archive {

std::size_t TextProducer::read(std::span<std::byte> out) {
  const std::size_t n = std::min(out.size(), text_.size() - position_);
  if (n > 0) std::memcpy(out.data(), text_.data() + position_, n);
  position_ += n;
  return n;
}

void copy_to_sink(ByteProducer& producer, ByteSink& sink) {
  std::byte buffer[1 << 15];
  for (;;) {
    const std::size_t n = producer.read(buffer);
    if (n == 0) return;
    sink.write(std::span<const std::byte>(buffer, n));
  }
}

}  // namespace talvo::archive

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvo::archive {

// A forward-only source of bytes, such as one member of an archive, that
// knows how many bytes it can still give at most.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` completely. ArchiveError "failed to fill whole buffer" when
  // the data end first, or the underlying reader's own error.
  virtual void read_exact(std::span<std::byte> out) = 0;
  // An upper bound of the bytes still to come.
  virtual std::uint64_t remaining() const noexcept = 0;
};

// A forward-only sink of bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::span<const std::byte> bytes) = 0;
};

// Reads from bytes held in memory.
class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(std::string_view bytes) : bytes_(bytes) {}
  void read_exact(std::span<std::byte> out) override;
  std::uint64_t remaining() const noexcept override { return bytes_.size() - position_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// Appends to a string.
class StringSink final : public ByteSink {
 public:
  void write(std::span<const std::byte> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::string text;
};

// The error of a read that ends early.
[[noreturn]] void throw_early_end();

}  // namespace talvo::archive

namespace talvo::archive {

// Bytes produced on demand, of a size known in advance; what an archive
// writer pulls a member's content from.
class ByteProducer {
 public:
  virtual ~ByteProducer() = default;
  virtual std::uint64_t size() const noexcept = 0;
  // Copies the next bytes into `out` and returns their number (less than
  // out.size() only at the end, 0 once everything was given).
  virtual std::size_t read(std::span<std::byte> out) = 0;
  // Starts again from the first byte.
  virtual void rewind() noexcept = 0;
};

// A producer over text it owns.
class TextProducer final : public ByteProducer {
 public:
  explicit TextProducer(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const noexcept override { return text_.size(); }
  std::size_t read(std::span<std::byte> out) override;
  void rewind() noexcept override { position_ = 0; }

 private:
  std::string text_;
  std::size_t position_ = 0;
};

// Writes everything a producer gives into a sink.
void copy_to_sink(ByteProducer& producer, ByteSink& sink);

}  // namespace talvo::archive

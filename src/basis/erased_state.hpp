#pragma once

#include <gmp.h>

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "basis/packed_state.hpp"
#include "basis/wide_state.hpp"

namespace talvo {

// Storage class of a state: the packed 128-bit form or one of the four wide
// widths, in this order.
enum class StateWidthClass : std::uint8_t {
  Packed = 0,   // PackedState, 1 to 128 bits
  Wide4 = 1,    // WideState<4>, 129 to 256 bits
  Wide16 = 2,   // WideState<16>, 257 to 1,024 bits
  Wide64 = 3,   // WideState<64>, 1,025 to 4,096 bits
  Wide256 = 4,  // WideState<256>, 4,097 to 16,384 bits
};

// The widest state the engine holds, in bits.
inline constexpr std::uint64_t kMaxStateBits = 16384;

// The class whose storage a logical width selects; widths 0 to 128 select
// the packed form, widths above 16,384 have none.
constexpr std::optional<StateWidthClass> width_class_for_bits(std::uint64_t bits) noexcept {
  if (bits <= 128) return StateWidthClass::Packed;
  if (bits <= 256) return StateWidthClass::Wide4;
  if (bits <= 1024) return StateWidthClass::Wide16;
  if (bits <= 4096) return StateWidthClass::Wide64;
  if (bits <= kMaxStateBits) return StateWidthClass::Wide256;
  return std::nullopt;
}

// The word count of the wide storage of a class (2 for the packed form).
constexpr std::size_t words_of_class(StateWidthClass c) noexcept {
  switch (c) {
    case StateWidthClass::Packed:
      return 2;
    case StateWidthClass::Wide4:
      return 4;
    case StateWidthClass::Wide16:
      return 16;
    case StateWidthClass::Wide64:
      return 64;
    case StateWidthClass::Wide256:
      return 256;
  }
  return 0;
}

// An arbitrary-precision unsigned integer (owns a GMP integer).
class BigUint {
 public:
  BigUint() { mpz_init(value_); }
  explicit BigUint(std::uint64_t v) { mpz_init_set_ui(value_, v); }
  BigUint(const BigUint& other) { mpz_init_set(value_, other.value_); }
  BigUint(BigUint&& other) noexcept {
    mpz_init(value_);
    mpz_swap(value_, other.value_);
  }
  BigUint& operator=(BigUint other) noexcept {
    mpz_swap(value_, other.value_);
    return *this;
  }
  ~BigUint() { mpz_clear(value_); }

  // From 64-bit words, least significant first.
  static BigUint from_words(std::span<const std::uint64_t> words);
  // From a nonempty run of ASCII digits only; absent for anything else.
  static std::optional<BigUint> from_digits(std::string_view digits);

  // The 64-bit words, least significant first, without zero words at the top.
  std::vector<std::uint64_t> words() const;
  // Position of the highest set bit plus one; 0 for zero.
  std::uint64_t bit_length() const noexcept;
  std::string to_decimal() const;

  friend bool operator==(const BigUint& a, const BigUint& b) noexcept {
    return mpz_cmp(a.value_, b.value_) == 0;
  }

  mpz_srcptr get() const noexcept { return value_; }
  mpz_ptr get() noexcept { return value_; }

 private:
  mpz_t value_;
};

// A state of any storage class together with its logical width in bits. The
// states the engine builds from text, from integers or by remask hold the
// class their width selects and no bit at or above the width; a wide basis
// gives out its states in the class of its storage with its site count as
// width. Held inline (sized for the widest class), copied as a value.
class ErasedState {
 public:
  using Value = std::variant<PackedState, WideState<4>, WideState<16>, WideState<64>, WideState<256>>;

  ErasedState() : width_bits_(1), value_(PackedState{0}) {}
  // Takes the width and the stored bits as given, without checks.
  ErasedState(std::uint64_t width_bits, Value value) : width_bits_(width_bits), value_(value) {}
  template <std::size_t N>
  ErasedState(std::uint64_t width_bits, const WideState<N>& state) : width_bits_(width_bits), value_(state) {}

  std::uint64_t width_bits() const noexcept { return width_bits_; }
  const Value& value() const noexcept { return value_; }
  StateWidthClass width_class() const noexcept { return static_cast<StateWidthClass>(value_.index()); }

  // The stored words of the given storage type, or null for another class.
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }
  // Whether the state has this logical width and is stored as WideState<N>.
  template <std::size_t N>
  const WideState<N>* wide_of_form(std::uint64_t width_bits) const noexcept {
    return width_bits_ == width_bits ? std::get_if<WideState<N>>(&value_) : nullptr;
  }
  // Stored word i, least significant first (0 beyond the storage).
  std::uint64_t word(std::size_t i) const noexcept;

  // Three-way order: width, then class, then numeric value.
  static std::strong_ordering cmp(const ErasedState& a, const ErasedState& b) noexcept;
  friend std::strong_ordering operator<=>(const ErasedState& a, const ErasedState& b) noexcept {
    return cmp(a, b);
  }
  friend bool operator==(const ErasedState& a, const ErasedState& b) noexcept { return cmp(a, b) == 0; }

  // Decimal text of any size (a leading '+', leading zeros and '_' between
  // digits allowed) into a state of the given width.
  static ErasedState from_decimal(std::uint64_t width_bits, std::string_view text);
  static ErasedState from_biguint(std::uint64_t width_bits, const BigUint& integer);
  BigUint to_biguint() const;
  std::string to_decimal() const;

  // A state of the class the width selects with every bit at or above the
  // width cleared.
  ErasedState remask() const;

  // Word by word; both operands must have the same width and class.
  static ErasedState bitwise_and(const ErasedState& a, const ErasedState& b);
  static ErasedState bitwise_or(const ErasedState& a, const ErasedState& b);
  static ErasedState bitwise_xor(const ErasedState& a, const ErasedState& b);
  // The complement within the width.
  ErasedState bitwise_not() const;
  // (value * 2^s) mod 2^width.
  ErasedState left_shift(std::uint64_t s) const;
  // value / 2^s, class and width kept.
  ErasedState right_shift(std::uint64_t s) const noexcept;

 private:
  std::uint64_t width_bits_;
  Value value_;
};

// Writes the decimal text.
std::ostream& operator<<(std::ostream& out, const ErasedState& state);

// The words of an integer in a wide state; more words than N is refused.
template <std::size_t N>
WideState<N> wide_state_from_biguint(const BigUint& integer);

}  // namespace talvo

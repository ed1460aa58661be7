/*
 * Converts basis states between decimal text, big integers and fixed-size word storage, and does
 * bitwise work on them in whichever storage class they hold. Text is reduced to plain digits and
 * read into a BigUint, whose bit length is tested against the width before a class is chosen and
 * the words are exported into it. Bitwise operations visit the stored variant and split the packed
 * form into two words, so one word-wise lambda serves every class. Complement and left shift can
 * set bits at or above the width, so both end in remask.
 */
#include "basis/erased_state.hpp"

#include <algorithm>
#include <ostream>

#include "core/quoted_text.hpp"

namespace talvo {

namespace {

using Packed2 = WideState<2>;

// Word 0 takes the low half, matching the least-significant-first order of the wide classes: 2^64
// + 5 becomes {5, 1}.
Packed2 split(PackedState v) noexcept {
  Packed2 out;
  out.words[0] = static_cast<std::uint64_t>(v);
  out.words[1] = static_cast<std::uint64_t>(v >> 64);
  return out;
}

// The upper word is widened before the shift, since shifting a 64-bit value by 64 is undefined.
PackedState join(const Packed2& w) noexcept {
  return (static_cast<PackedState>(w.words[1]) << 64) | w.words[0];
}

// Applies a word-wise operation to the stored bits of any class; the packed
// form is handled as two words.
template <typename F>
ErasedState::Value transform(const ErasedState::Value& value, F&& f) {
  // The lambda names its return type because std::visit needs the same type from each alternative.
  return std::visit(
      [&](const auto& s) -> ErasedState::Value {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, PackedState>)
          return join(f(split(s)));
        else
          return f(s);
      },
      value);
}

template <typename F>
ErasedState::Value combine(const ErasedState::Value& a, const ErasedState::Value& b, F&& f) {
  return std::visit(
      [&](const auto& x) -> ErasedState::Value {
        using T = std::decay_t<decltype(x)>;
        // Throws std::bad_variant_access if b holds another class than a, so callers run
        // require_same_form first.
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, PackedState>)
          return join(f(split(x), split(y)));
        else
          return f(x, y);
      },
      a);
}

// A zero value of the given class whose words are filled by word_at(i).
template <typename F>
ErasedState::Value make_value(StateWidthClass c, F&& word_at) {
  // word_at is asked for every word of the target class, so it must also answer for indices beyond
  // the storage it reads from.
  auto fill = [&](auto state) {
    for (std::size_t i = 0; i < state.words.size(); ++i) state.words[i] = word_at(i);
    return state;
  };
  switch (c) {
    case StateWidthClass::Packed:
      return join(fill(Packed2{}));
    case StateWidthClass::Wide4:
      return fill(WideState<4>{});
    case StateWidthClass::Wide16:
      return fill(WideState<16>{});
    case StateWidthClass::Wide64:
      return fill(WideState<64>{});
    case StateWidthClass::Wide256:
      break;
  }
  return fill(WideState<256>{});
}

// The width checks shared by every construction of a state, after the bit
// length has been checked; returns the class the width selects.
StateWidthClass checked_class(std::uint64_t width_bits) {
  // Zero needs its own test, because width_class_for_bits would put it in the packed class.
  if (width_bits == 0) throw TalvoError::invalid_sector("a basis state needs at least one bit");
  auto c = width_class_for_bits(width_bits);
  if (!c) throw TalvoError::unsupported_backend("basis state requires more than 16384 bits");
  return *c;
}

// Reads a nonnegative decimal integer: an optional leading '+', then digits
// with '_' allowed anywhere after the first character.
std::optional<BigUint> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '+') {
    // Refusing a lone '+' here keeps text nonempty once the sign is removed, which the read of
    // text[0] below relies on.
    if (text.size() == 1 || text[1] == '+') return std::nullopt;
    text.remove_prefix(1);
  }
  // With a leading '_' refused, the text starts with a digit or fails in the loop, so digits is
  // never empty at the end. "+1_000" gives 1000, while "_1" and "+_1" are refused.
  if (text[0] == '_') return std::nullopt;
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c >= '0' && c <= '9')
      digits.push_back(c);
    else if (c != '_')
      return std::nullopt;
  }
  return BigUint::from_digits(digits);
}

}  // namespace

// ---- BigUint ----

BigUint BigUint::from_words(std::span<const std::uint64_t> words) {
  BigUint out;
  if (!words.empty()) mpz_import(out.value_, words.size(), -1, sizeof(std::uint64_t), 0, 0, words.data());
  return out;
}

std::optional<BigUint> BigUint::from_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  // mpz_set_str would itself accept white space and a minus sign, so anything but digits is turned
  // away beforehand.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  BigUint out;
  // The copy supplies the terminating null that mpz_set_str needs and a string_view does not
  // promise.
  std::string text(digits);
  if (mpz_set_str(out.value_, text.c_str(), 10) != 0) return std::nullopt;
  return out;
}

std::vector<std::uint64_t> BigUint::words() const {
  // Rounds up to whole words: 65 bits need (65 + 63) / 64 = 2. Zero has bit length 0 and gives an
  // empty vector.
  std::vector<std::uint64_t> out((bit_length() + 63) / 64);
  if (!out.empty()) {
    std::size_t count = 0;
    mpz_export(out.data(), &count, -1, sizeof(std::uint64_t), 0, 0, value_);
    out.resize(count);
  }
  return out;
}

std::uint64_t BigUint::bit_length() const noexcept {
  // mpz_sizeinbase answers 1 for zero, so zero is handled apart.
  if (mpz_sgn(value_) == 0) return 0;
  return static_cast<std::uint64_t>(mpz_sizeinbase(value_, 2));
}

std::string BigUint::to_decimal() const {
  // The two extra characters are room for a sign and the terminating null. The base-10 size can be
  // one too large, so the string is cut to its real length afterwards.
  std::string out(mpz_sizeinbase(value_, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, value_);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

template <std::size_t N>
WideState<N> wide_state_from_biguint(const BigUint& integer) {
  const std::uint64_t bits = integer.bit_length();
  WideState<N> out;
  // mpz_export writes as many words as the integer has, without knowing the array's size, so this
  // test is what keeps it within N words.
  if ((bits + 63) / 64 > N)
    throw TalvoError::unsupported_backend("integer needs " + std::to_string(bits) +
                                          " bits but this state stores " +
                                          std::to_string(WideState<N>::kBits) + " bits");
  if (bits > 0) {
    std::size_t count = 0;
    mpz_export(out.words.data(), &count, -1, sizeof(std::uint64_t), 0, 0, integer.get());
  }
  return out;
}

// The header only declares the template, so other files can link only against the sizes
// instantiated here.
template WideState<2> wide_state_from_biguint<2>(const BigUint&);
template WideState<4> wide_state_from_biguint<4>(const BigUint&);
template WideState<16> wide_state_from_biguint<16>(const BigUint&);
template WideState<64> wide_state_from_biguint<64>(const BigUint&);
template WideState<256> wide_state_from_biguint<256>(const BigUint&);

// ---- ErasedState ----

std::uint64_t ErasedState::word(std::size_t i) const noexcept {
  return std::visit(
      [i](const auto& s) -> std::uint64_t {
        using T = std::decay_t<decltype(s)>;
        // Both branches answer 0 past their storage, which lets remask fill a wider class from a
        // narrower one.
        if constexpr (std::is_same_v<T, PackedState>)
          return i == 0 ? static_cast<std::uint64_t>(s) : i == 1 ? static_cast<std::uint64_t>(s >> 64) : 0;
        else
          return i < s.words.size() ? s.words[i] : 0;
      },
      value_);
}

std::strong_ordering ErasedState::cmp(const ErasedState& a, const ErasedState& b) noexcept {
  // Width outranks value: a 10-bit state holding 900 sorts before a 20-bit state holding 3.
  if (a.width_bits_ != b.width_bits_) return a.width_bits_ <=> b.width_bits_;
  // Past this line both states hold the same alternative, so the std::get below cannot throw out
  // of this noexcept function.
  if (a.value_.index() != b.value_.index()) return a.value_.index() <=> b.value_.index();
  return std::visit(
      [&](const auto& x) -> std::strong_ordering {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.value_);
        if constexpr (std::is_same_v<T, PackedState>)
          return x == y  ? std::strong_ordering::equal
                 : x < y ? std::strong_ordering::less
                         : std::strong_ordering::greater;
        else
          return T::cmp(x, y);
      },
      a.value_);
}

ErasedState ErasedState::from_decimal(std::uint64_t width_bits, std::string_view text) {
  auto integer = parse_decimal(text);
  if (!integer)
    throw TalvoError::invalid_options("basis state " + quoted_text(text) +
                                      " is not a nonnegative decimal integer");
  return from_biguint(width_bits, *integer);
}

ErasedState ErasedState::from_biguint(std::uint64_t width_bits, const BigUint& integer) {
  const std::uint64_t bits = integer.bit_length();
  // The value is tested before the width itself: at width 0, the integer 5 is refused here for its
  // 3 bits, while 0 passes on and is refused by checked_class. Afterwards the integer fits the
  // selected class and has no bit at or above the width, so no masking is needed.
  if (bits > width_bits)
    throw TalvoError::unsupported_backend("integer needs " + std::to_string(bits) +
                                          " bits but the requested state width is " +
                                          std::to_string(width_bits));
  switch (checked_class(width_bits)) {
    case StateWidthClass::Packed:
      return ErasedState(width_bits, join(wide_state_from_biguint<2>(integer)));
    case StateWidthClass::Wide4:
      return ErasedState(width_bits, wide_state_from_biguint<4>(integer));
    case StateWidthClass::Wide16:
      return ErasedState(width_bits, wide_state_from_biguint<16>(integer));
    case StateWidthClass::Wide64:
      return ErasedState(width_bits, wide_state_from_biguint<64>(integer));
    case StateWidthClass::Wide256:
      break;
  }
  return ErasedState(width_bits, wide_state_from_biguint<256>(integer));
}

BigUint ErasedState::to_biguint() const {
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, PackedState>) {
          const Packed2 w = split(s);
          return BigUint::from_words(w.words);
        } else {
          return BigUint::from_words(s.words);
        }
      },
      value_);
}

std::string ErasedState::to_decimal() const { return to_biguint().to_decimal(); }

ErasedState ErasedState::remask() const {
  // The masked value never needs more bits than the width, so only the width
  // itself can be refused.
  const StateWidthClass target = checked_class(width_bits_);
  // Width 70 gives full = 1 and rest = 6: word 0 is kept whole, word 1 keeps its low 6 bits and
  // the others become 0.
  const std::size_t full = static_cast<std::size_t>(width_bits_ / 64);
  const unsigned rest = static_cast<unsigned>(width_bits_ % 64);
  return ErasedState(width_bits_, make_value(target, [&](std::size_t i) -> std::uint64_t {
                       if (i < full) return word(i);
                       // When the width is a multiple of 64, word number full lies wholly above it
                       // and falls through to 0.
                       if (i == full && rest > 0) return word(i) & ((1ull << rest) - 1);
                       return 0;
                     }));
}

namespace {

// The class is compared as well as the width, because the public constructor accepts any pairing
// of the two and combine needs equal classes.
void require_same_form(const ErasedState& a, const ErasedState& b) {
  if (a.width_bits() != b.width_bits() || a.width_class() != b.width_class())
    throw TalvoError::dimension_mismatch("bitwise basis states must have the same logical width");
}

}  // namespace

// Like OR and XOR below, this skips remask: a result bit above the width can arise only where an
// operand already has one.
ErasedState ErasedState::bitwise_and(const ErasedState& a, const ErasedState& b) {
  require_same_form(a, b);
  return ErasedState(a.width_bits_,
                     combine(a.value_, b.value_, [](const auto& x, const auto& y) { return x & y; }));
}

ErasedState ErasedState::bitwise_or(const ErasedState& a, const ErasedState& b) {
  require_same_form(a, b);
  return ErasedState(a.width_bits_,
                     combine(a.value_, b.value_, [](const auto& x, const auto& y) { return x | y; }));
}

ErasedState ErasedState::bitwise_xor(const ErasedState& a, const ErasedState& b) {
  require_same_form(a, b);
  return ErasedState(a.width_bits_,
                     combine(a.value_, b.value_, [](const auto& x, const auto& y) { return x ^ y; }));
}

// The complement also flips the storage bits above the width, which remask clears: at width 4,
// 0101 becomes 1010. The result takes the class its width selects, even if this state is stored in
// another.
ErasedState ErasedState::bitwise_not() const {
  return ErasedState(width_bits_, transform(value_, [](const auto& s) { return ~s; })).remask();
}

// Bits pushed past the width are dropped by remask: at width 4, 1011 shifted by 1 gives 10110,
// then 0110.
ErasedState ErasedState::left_shift(std::uint64_t s) const {
  return ErasedState(width_bits_, transform(value_, [s](const auto& v) { return v.shifted_left(s); }))
      .remask();
}

// Bits only move down, so no masking is needed. Leaving out remask also keeps the storage class
// and avoids its width check, which can throw.
ErasedState ErasedState::right_shift(std::uint64_t s) const noexcept {
  return ErasedState(width_bits_, transform(value_, [s](const auto& v) { return v.shifted_right(s); }));
}

// The number is inserted as a string, so a stream's hex or octal setting does not change it.
std::ostream& operator<<(std::ostream& out, const ErasedState& state) { return out << state.to_decimal(); }

}  // namespace talvo

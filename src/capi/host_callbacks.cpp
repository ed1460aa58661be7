/*
 * Wraps plain C function pointers from the host as callables the engine can apply to packed basis
 * states. Pointer and arguments are checked once, when an adapter is built; each later call
 * narrows the state to the convention's word, calls the host, and checks what came back before
 * passing it on. Both widths share one template per kind of callback, and the exported functions
 * at the end only choose the types. The argument vector is held by shared pointer, so copies of an
 * adapter read the same storage.
 */
#include "capi/host_callbacks.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/callback_status.hpp"
#include "core/complex.hpp"
#include "core/quoted_text.hpp"
#include "core/thresholds.hpp"
#include "core/utf8.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {

// The host writes into these records through a pointer, so both sides must agree on their layout;
// a changed size stops the build here.
static_assert(sizeof(talvo_user_operator_result_32) == 24 && sizeof(talvo_user_operator_result_64) == 24,
              "the operator callback records are 24 bytes in both conventions");

namespace {

// Address handed to a callback for an empty argument array: non-null,
// element-aligned, never read.
template <typename T>
const T* argument_address(const std::vector<T>& arguments) noexcept {
  // Static storage keeps the address valid after the return, with one element per T.
  static const T empty{};
  return arguments.empty() ? &empty : arguments.data();
}

// One letter bound to a host operator callback of either convention; Record
// is the convention's in/out record and Word its state type. Each call
// answers one (letter, site, state) and yields at most one image.
template <typename Record, typename Callback, typename Word>
struct HostOperator {
  Callback callback;
  // Dereferenced on each call without a test; host_operator replaces a null pointer with an empty
  // vector to keep this true.
  std::shared_ptr<const std::vector<Word>> arguments;  // never null
  std::int32_t sites;
  char letter;
  // Not owned: it must outlive the adapter, which the string literals passed below do.
  const char* abi_text;
  std::optional<std::uint64_t> space;  // d^N when it fits 64 bits

  void operator()(PackedState state, std::uint64_t site, UserEmit emit) const {
    // Without this test the cast to Word below would drop high bits and hand the host a different
    // state. With a 32-bit Word, 2^32 - 1 shifts to 0 and passes, while 2^32 shifts to 1 and is
    // refused. PackedState has to be wider than Word, since a shift by the full width is
    // undefined.
    if ((state >> (8 * sizeof(Word))) != 0) throw TalvoError::unsupported_backend(abi_text);
    if (site > 2147483647ull) throw TalvoError::unsupported_backend("a user operator site exceeds i32");
    // The record goes in holding element 1 and the input state, so a callback that returns 0
    // without touching it acts as the identity.
    Record io{};
    io.re = 1.0;
    io.im = 0.0;
    io.state = static_cast<Word>(state);
    const std::int32_t status =
        callback(&io, letter, static_cast<std::int32_t>(site), sites, argument_address(*arguments));
    // Tested before the record is read, so nothing a failed call left there is used.
    if (status != 0)
      throw TalvoError::invalid_operator("user operator " +
                                         letter_literal(static_cast<unsigned char>(letter)) +
                                         " returned " + callback_status_text(status) +
                                         callback_status_note(status));
    // Comes before the threshold test, so a NaN or infinity is reported and never judged as a
    // size.
    if (!std::isfinite(io.re) || !std::isfinite(io.im))
      throw TalvoError::invalid_operator("user operator " +
                                         letter_literal(static_cast<unsigned char>(letter)) +
                                         " returned a non-finite matrix element");
    // A negligible element yields no image. Returning before the range check means the state left
    // beside a zero element may be anything.
    if (!modulus_exceeds(io.re, io.im, kZeroTolerance)) return;
    // With 16 states, image 15 passes and 16 throws. The test is never true for an absent space,
    // so image_outside can dereference it.
    if (outside_space(io.state, space)) image_outside(io.state);
    emit(static_cast<PackedState>(io.state), Complex(io.re, io.im));
  }

  [[noreturn]] void image_outside(std::uint64_t image) const {
    throw TalvoError::invalid_operator("user operator " + letter_literal(static_cast<unsigned char>(letter)) +
                                       " returned state " + std::to_string(image) +
                                       " outside the local product space of " + std::to_string(*space) +
                                       " states");
  }
};

// The symmetry map of a host callback of either convention; Word is the
// convention's state type.
template <typename Callback, typename Word>
SharedSymmetryMap<PackedState> user_symmetry_map(Callback callback, std::uint64_t position,
                                                 std::int32_t sites, std::vector<Word> arguments,
                                                 std::uint64_t period, std::optional<std::uint64_t> space) {
  if (callback == nullptr) throw TalvoError::invalid_options("user symmetry callback is null");
  // The closure shares this one vector with its copies, so the callback's argument pointer stays
  // valid as long as one of them lives.
  auto args = std::make_shared<const std::vector<Word>>(std::move(arguments));
  return ClosureSymmetryMap::make(period, [callback, position, sites, args, space](PackedState state) {
    constexpr unsigned kBits = 8 * sizeof(Word);
    if ((state >> kBits) != 0)
      throw TalvoError::unsupported_backend("user symmetry " + std::to_string(position) +
                                            " received a state outside the " + std::to_string(kBits) +
                                            "-bit ABI");
    // A callback that never writes the phase therefore gets 1. This convention has no status code,
    // so phase and image are all that can be checked.
    std::int8_t phase = 1;
    const Word image = callback(static_cast<Word>(state), sites, &phase, argument_address(*args));
    // The next test would refuse zero too; testing it first gives it its own message.
    if (phase == 0)
      throw TalvoError::incompatible_symmetry("user symmetry " + std::to_string(position) +
                                              " returned zero phase");
    if (phase != 1 && phase != -1)
      throw TalvoError::incompatible_symmetry("user symmetry " + std::to_string(position) + " returned phase " +
                                              std::to_string(phase) + " for state " + std::to_string(static_cast<Word>(state)) +
                                              ", not of modulus one: a symmetry's phase is 1 or -1");
    if (outside_space(image, space))
      throw TalvoError::incompatible_symmetry("user symmetry " + std::to_string(position) + " returned state " +
                                              std::to_string(image) + " outside the local product space of " +
                                              std::to_string(*space) + " states");
    return std::pair<PackedState, Complex>{static_cast<PackedState>(image),
                                           Complex(static_cast<double>(phase), 0.0)};
  }, "user symmetry " + std::to_string(position));
}

// The callback takes a single char. Refusing code points above 0x7f prevents silent truncation:
// U+03C3 would otherwise reach the host as byte 0xC3.
char ascii_letter(char32_t letter) {
  if (letter > 0x7f) throw TalvoError::invalid_operator(utf8_text(letter));
  return static_cast<char>(letter);
}

// Record must be named by the caller, while Callback and Word are deduced from the arguments. The
// letter is checked before the callback, so a request with both faults reports the letter.
template <typename Record, typename Callback, typename Word>
UserOperator host_operator(Callback callback, std::shared_ptr<const std::vector<Word>> arguments,
                           std::int32_t sites, char32_t letter, const char* abi_text,
                           std::optional<std::uint64_t> space) {
  const char ascii = ascii_letter(letter);
  if (callback == nullptr) throw TalvoError::invalid_options("user operator callback is null");
  if (!arguments) arguments = std::make_shared<const std::vector<Word>>();
  // Aggregate initialisation: the values must follow the order in which HostOperator declares its
  // fields.
  return UserOperator(
      HostOperator<Record, Callback, Word>{callback, std::move(arguments), sites, ascii, abi_text, space});
}

}  // namespace

UserOperator host_operator_32(talvo_user_operator_callback_32 callback,
                              std::shared_ptr<const std::vector<std::uint32_t>> arguments, std::int32_t sites,
                              char32_t letter, std::optional<std::uint64_t> space) {
  return host_operator<talvo_user_operator_result_32>(
      callback, std::move(arguments), sites, letter,
      "a user operator produced a state outside the 32-bit ABI", space);
}

UserOperator host_operator_64(talvo_user_operator_callback_64 callback,
                              std::shared_ptr<const std::vector<std::uint64_t>> arguments, std::int32_t sites,
                              char32_t letter, std::optional<std::uint64_t> space) {
  return host_operator<talvo_user_operator_result_64>(
      callback, std::move(arguments), sites, letter,
      "a user operator produced a state outside the 64-bit ABI", space);
}

// Word is deduced from the argument vector, and that sets the state width the map accepts, here 32
// bits; the vector's element type must therefore match the callback's convention.
SharedSymmetryMap<PackedState> user_symmetry_map_32(talvo_user_symmetry_callback_32 callback,
                                                    std::uint64_t position, std::int32_t sites,
                                                    std::vector<std::uint32_t> arguments,
                                                    std::uint64_t period, std::optional<std::uint64_t> space) {
  return user_symmetry_map(callback, position, sites, std::move(arguments), period, space);
}

SharedSymmetryMap<PackedState> user_symmetry_map_64(talvo_user_symmetry_callback_64 callback,
                                                    std::uint64_t position, std::int32_t sites,
                                                    std::vector<std::uint64_t> arguments,
                                                    std::uint64_t period, std::optional<std::uint64_t> space) {
  return user_symmetry_map(callback, position, sites, std::move(arguments), period, space);
}

}  // namespace talvo::capi

#pragma once

// Spin one-half letters as a host program writes them for the operator
// callbacks of user bases: bit i of the state set means site i up; '+' and
// '-' raise and lower, 'z' is ±1/2; any other letter answers status 1.

#include <cstdint>

namespace talvo::testing {

template <typename Io>
std::int32_t host_spin_letter(Io* io, char symbol, std::int32_t site) {
  using Word = decltype(Io::state);
  const Word bit = Word{1} << site;
  const bool up = (io->state & bit) != 0;
  switch (symbol) {
    case '+':
      if (up) io->re = 0.0;
      io->state |= bit;
      return 0;
    case '-':
      if (!up) io->re = 0.0;
      io->state &= ~bit;
      return 0;
    case 'z':
      io->re = up ? 0.5 : -0.5;
      return 0;
    default:
      return 1;
  }
}

}  // namespace talvo::testing

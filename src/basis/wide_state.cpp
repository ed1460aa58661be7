#include "basis/wide_state.hpp"

namespace talvo {

// The four widths of the lattice bases are compiled once here.
template struct WideState<4>;
template struct WideState<16>;
template struct WideState<64>;
template struct WideState<256>;

}  // namespace talvo

// Prints the momentum-sector dimensions of the half-filled spin-1/2 ring of
// 12 sites and the orbit structure of its k = 0 sector.
#include <cstdio>

#include "basis/spin_basis.hpp"

int main() {
  using talvo::SpinBasisBuilder;
  const std::uint64_t sites = 12;
  // Choosing 6 up spins out of 12 sites gives C(12,6) = 924 states.
  auto full = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  std::printf("spin-1/2 ring, L=%llu, up count %llu: %llu states\n", static_cast<unsigned long long>(sites),
              static_cast<unsigned long long>(sites / 2), static_cast<unsigned long long>(full.len()));
  // The momentum sectors split the full space, so the sum over k has to come back to 924.
  std::uint64_t total = 0;
  for (int k = 0; k < static_cast<int>(sites); ++k) {
    auto sector = SpinBasisBuilder(sites, 1).up(sites / 2).momentum(k).build();
    total += sector.len();
    std::printf("  k=%2d: %llu states\n", k, static_cast<unsigned long long>(sector.len()));
  }
  std::printf("  sum over k: %llu\n", static_cast<unsigned long long>(total));
  // Reflection turns k into -k, so both parities exist at k = 0; they split its 80 states into 50
  // and 30.
  for (int parity : {1, -1}) {
    auto sector = SpinBasisBuilder(sites, 1).up(sites / 2).momentum(0).parity(parity).build();
    std::printf("  k=0, parity %+d: %llu states\n", parity, static_cast<unsigned long long>(sector.len()));
  }
  return 0;
}

/*
 * Brings a product computed at reduced size back to full size in place, and tests whole spans for
 * non-finite entries.
 */
#include "capi/scaled_products.hpp"

#include <algorithm>
#include <cmath>

#include "core/number_format.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {

void scale_back_or_refuse(const std::string& subject, std::span<Complex> product, int shift,
                          const std::string& remedy) {
  // Entries are overwritten as the loop goes, so after a throw the ones before `at` are already
  // scaled and the rest are not.
  for (std::size_t at = 0; at < product.size(); ++at) {
    const Complex unit = product[at];
    const Complex scaled(std::ldexp(unit.real(), shift), std::ldexp(unit.imag(), shift));
    if (finite(scaled)) {
      product[at] = scaled;
      continue;
    }
    // Worded from the unscaled entry, since the scaled one is no longer finite: 1.5 with shift
    // 1024 becomes infinity.
    const std::string size =
        finite(unit) ? "its modulus is about " + format_scaled_magnitude(std::abs(unit), shift)
                     : std::string("it is not finite even for the vector at order-one size: the operator's entries "
                                   "are too large");
    throw TalvoError::invalid_options(subject + ": the product overflows at entry " + std::to_string(at) + ": " +
                                      size + ", beyond the largest double (about 1.8e308); " + remedy);
  }
}

bool all_finite(std::span<const Complex> values) noexcept {
  return std::all_of(values.begin(), values.end(), [](Complex z) { return finite(z); });
}

}  // namespace talvo::capi

#include "capi/drive_callback_source.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/callback_status.hpp"
#include "core/number_format.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {

CoefficientSource drive_callback_source(talvo_drive_callback drive, void* user_data) {
  if (drive == nullptr) throw TalvoError::invalid_options("drive callback is null");
  return [drive, user_data](double t, std::span<Complex> coefficients) {
    // A complex number is laid out as its (real, imaginary) pair, so the
    // host writes straight into the engine's buffer, refilled with quiet NaN
    // for every call.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(coefficients.begin(), coefficients.end(), Complex(nan, nan));
    double* out = reinterpret_cast<double*>(coefficients.data());
    const std::int32_t status = drive(user_data, out, coefficients.size(), t);
    if (status != 0) {
      throw TalvoError::invalid_options("drive callback returned " + callback_status_text(status) +
                                        " at time " + format_fixed(t) + callback_status_note(status));
    }
  };
}

}  // namespace talvo::capi

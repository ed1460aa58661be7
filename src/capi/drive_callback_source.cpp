#include "capi/drive_callback_source.hpp"

#include <limits>
#include <string>
#include <vector>

#include "core/number_format.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {

CoefficientSource drive_callback_source(talvo_drive_callback drive, void* user_data) {
  if (drive == nullptr) throw TalvoError::invalid_options("drive callback is null");
  return [drive, user_data](double t, std::span<Complex> coefficients) {
    const std::size_t m = coefficients.size();
    std::vector<double> out(2 * m, std::numeric_limits<double>::quiet_NaN());
    const std::int32_t status = drive(user_data, out.data(), m, t);
    if (status != 0) {
      throw TalvoError::invalid_options("drive callback returned status " + std::to_string(status) +
                                        " at time " + format_fixed(t));
    }
    for (std::size_t k = 0; k < m; ++k) coefficients[k] = Complex(out[2 * k], out[2 * k + 1]);
  };
}

}  // namespace talvo::capi

#pragma once

#include "interop/driven_generator.hpp"
#include "talvo/talvo.h"

namespace talvo::capi {

// The coefficient source behind a host drive callback: at each time it calls
// drive(user_data, out, m, t) on the calling thread with out prefilled with
// quiet NaN, refuses a nonzero status with InvalidOptions "drive callback
// returned status {s} at time {t}" (t in plain decimal), and otherwise hands
// the m values on. A null callback is refused when the source is made.
CoefficientSource drive_callback_source(talvo_drive_callback drive, void* user_data);

}  // namespace talvo::capi

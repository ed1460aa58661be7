/*
 * Tests how a host's C callback becomes a coefficient source. Values travel as interleaved real
 * and imaginary doubles, a nonzero status becomes an InvalidOptions error, and a part left
 * unwritten makes the generator that uses the source fail. Both tests share one host function,
 * steered by the HostState passed as user data, which also records what the callback saw.
 */
#include "capi/drive_callback_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

using testing::expect_error;

struct HostState {
  std::int32_t status = 0;
  bool write_imaginary = true;
  int calls = 0;
  bool saw_nan_prefill = true;
};

// Two coefficients (t, 2t) + i (1, -1), the imaginary parts only when asked.
std::int32_t host_drive(void* user_data, double* out, std::size_t n, double t) {
  auto* host = static_cast<HostState*>(user_data);
  ++host->calls;
  // Has to run before the writes below, which would replace the NaNs. The flag stays false once
  // any of the 2n doubles held a number.
  for (std::size_t k = 0; k < 2 * n; ++k) host->saw_nan_prefill = host->saw_nan_prefill && std::isnan(out[k]);
  if (host->status != 0) return host->status;
  for (std::size_t k = 0; k < n; ++k) {
    out[2 * k] = static_cast<double>(k + 1) * t;
    if (host->write_imaginary) out[2 * k + 1] = k == 0 ? 1.0 : -1.0;
  }
  return 0;
}

TEST(DriveCallbackSource, StatusPrefillAndValues) {
  HostState host;
  const CoefficientSource source = capi::drive_callback_source(host_drive, &host);
  // Sevens are not NaN, so finding NaN in all four doubles shows that the source did the
  // prefilling.
  std::vector<Complex> c(2, Complex(7, 7));
  source(0.5, c);
  EXPECT_EQ(c, (std::vector<Complex>{Complex(0.5, 1), Complex(1, -1)}));
  EXPECT_TRUE(host.saw_nan_prefill);

  struct Case {
    std::int32_t status;
    double t;
    const char* message;
  };
  // Statuses 255 and 256 sit on either side of the upper bound: the first is quoted, the second is
  // not. Times appear in plain decimals, so 1e-10 reads 0.0000000001.
  const Case cases[] = {
      {3, 0.25, "invalid options: drive callback returned status 3 at time 0.25"},
      {-7, 1e-10,
       "invalid options: drive callback returned status outside 1 to 255 at time 0.0000000001: the callback "
       "failed without a status of its own (a ctypes callback that raises answers an undefined value); "
       "catch failures inside the callback and return a status from 1 to 255"},
      {1, 0.0, "invalid options: drive callback returned status 1 at time 0"},
      {255, 2.0, "invalid options: drive callback returned status 255 at time 2"},
      {256, 2.0, "invalid options: drive callback returned status outside 1 to 255 at time 2: the callback "
                 "failed without a status of its own (a ctypes callback that raises answers an undefined "
                 "value); catch failures inside the callback and return a status from 1 to 255"},
  };
  for (const Case& k : cases) {
    host.status = k.status;
    expect_error([&] { source(k.t, c); }, ErrorKind::InvalidOptions, k.message);
  }
  // One successful call and five refused ones: a failing status is not retried.
  EXPECT_EQ(host.calls, 6);
  expect_error([] { capi::drive_callback_source(nullptr, nullptr); }, ErrorKind::InvalidOptions);
}

TEST(DriveCallbackSource, UnwrittenImaginaryPartsFailTheGenerator) {
  HostState host;
  host.write_imaginary = false;
  const PackedOperatorModel model =
      PackedOperatorModel::parameterized({{"h", Operator::from_dense(1, 1, {1}), {}}}, MatrixFormat::Csr);
  const DrivenGenerator generator =
      DrivenGenerator::make(model, capi::drive_callback_source(host_drive, &host), 1.0);
  std::vector<Complex> y(1);
  // One component means n = 1: out[0] becomes 0.5, out[1] stays NaN, and status 0 does not hide
  // it.
  expect_error([&] { generator(0.5, std::vector<Complex>{1}, y); }, ErrorKind::InvalidOptions,
               "invalid options: time-dependent coefficient callback did not return 1 finite values");
  EXPECT_EQ(host.calls, 1);
}

}  // namespace
}  // namespace talvo

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <utility>

#include "capi/exports.hpp"
#include "talvo/talvo.h"

namespace {

// A 60-byte command answered with an error envelope: the whole road of the
// export (UTF-8 test, reading, dispatch, handle parsing, envelope, answer).
void BM_ErrorRoundTrip(benchmark::State& state) {
  const std::string request = R"({"operation":"release_model","handle":"0","pad":"xxxxxxx"})";
  for (auto _ : state) {
    char* answer = talvo_command_json(request.c_str());
    benchmark::DoNotOptimize(answer);
    talvo_string_free(answer);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(request.size()) + " bytes");
}
BENCHMARK(BM_ErrorRoundTrip);

std::string& handover_answer() {
  static std::string answer;
  return answer;
}

// The UTF-8 test of a 16 MB request and the hand-over of a 16 MB answer.
void BM_RequestHandover(benchmark::State& state, std::size_t megabytes) {
  const std::size_t bytes = megabytes << 20;
  // Mostly ASCII with a two-byte letter every 64 bytes, like a JSON text of
  // numbers and names.
  std::string request(bytes, '1');
  for (std::size_t i = 0; i + 2 <= bytes; i += 64) request.replace(i, 2, "\xC3\xA9");
  for (auto _ : state) {
    // The answer as the writer leaves it, made outside the timing.
    state.PauseTiming();
    handover_answer().assign(bytes, '2');
    state.ResumeTiming();
    char* answer = talvo::capi::answer_with(request.c_str(),
                                            [](std::string_view) { return std::move(handover_answer()); });
    benchmark::DoNotOptimize(answer);
    talvo_string_free(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(2 * bytes));
}
BENCHMARK_CAPTURE(BM_RequestHandover, 16MB, 16)->Unit(benchmark::kMillisecond);

}  // namespace

// The plan's figure against what the command really holds: for each command
// family one workload of tens to hundreds of megabytes, planned, then run in
// a child process whose peak resident growth is measured. The figure must
// cover the peak (or the call would pass its plan and run out later) and
// stay within about 1.5 times it (or work that fits would be refused).

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/blas_threads.hpp"
#include "capi/command_plans.hpp"
#include "capi/command_request.hpp"
#include "capi/dispatch.hpp"
#include "capi/user_basis_registration.hpp"
#include "capi/command_test_support.hpp"
#include "json/record.hpp"
#include "talvo/talvo.h"
#include "cost_guards.hpp"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

// A figure may exceed the measured peak by this factor at most.
constexpr double kSlack = 1.5;

std::string answered(const std::string& request) {
  char* answer = talvo_command_json(request.c_str());
  std::string text(answer);
  talvo_string_free(answer);
  return text;
}

std::string handle_of(const std::string& answer) {
  const std::string key = "\"handle\":\"";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return answer.substr(start, answer.find('"', start) - start);
}

// "$0", "$1", ... replaced by the handles of the setup requests.
std::string substituted(std::string text, const std::vector<std::string>& handles) {
  for (std::size_t i = handles.size(); i-- > 0;) {
    const std::string key = "$" + std::to_string(i);
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), handles[i]);
  }
  return text;
}

std::uint64_t status_bytes(const char* field) {
  FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  std::uint64_t kib = 0;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, field, length) == 0) kib = std::strtoull(line + length + 1, nullptr, 10);
  }
  std::fclose(file);
  return kib * 1024;
}

bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// Where the archive rows write (removed after each measurement).
const std::string& archive_path() {
  static const std::string path = "/tmp/talvo-plan-figures-" + std::to_string(::getpid()) + ".zip";
  return path;
}
const std::string& banded_archive_path() {
  static const std::string path = "/tmp/talvo-plan-figures-" + std::to_string(::getpid()) + ".dia.zip";
  return path;
}

struct Measured {
  std::uint64_t figure = 0;
  std::uint64_t peak = 0;
  char answer[160] = {};
  char parts[600] = {};
};

// Runs the setup requests, plans the request, then carries it out as the
// export does (the plan, the work, the answer's text and its hand-over),
// measuring the resident peak over the current size.
Measured measure_here(const std::vector<std::string>& setup, const std::string& request_text) {
  Measured out;
  std::vector<std::string> handles;
  for (const std::string& step : setup) {
    const std::string answer = answered(substituted(step, handles));
    if (answer.rfind("{\"status\":\"ok\"", 0) != 0) {
      std::snprintf(out.answer, sizeof out.answer, "setup: %.140s", answer.c_str());
      return out;
    }
    handles.push_back(handle_of(answer));
  }
  const std::string text = substituted(request_text, handles);
  CommandRequest request = read_command_request(text, "");
  const CommandPlan plan = std::visit([](const auto& r) { return plan_command(r); },
                                      static_cast<const CommandRequest::variant&>(request));
  out.figure = plan.peak_bytes();
  // The dense library's workspace is address space that the library maps
  // and touches only as far as its products reach: it counts against an
  // address-space limit, not in the resident peak measured here.
  if (plan.parts_text().find("the dense library's workspace") != std::string::npos)
    out.figure -= std::min(out.figure, backend::blas_workspace_to_map());
  std::snprintf(out.parts, sizeof out.parts, "%.590s", plan.parts_text().c_str());
  ::malloc_trim(0);
  if (!reset_peak()) return out;
  const std::uint64_t before = status_bytes("VmRSS");
  std::string answer;
  try {
    answer = json::ok_response(execute_command(std::move(request)));
  } catch (const std::exception& e) {
    answer = e.what();
  }
  char* handed = static_cast<char*>(std::malloc(answer.size() + 1));
  std::memcpy(handed, answer.data(), answer.size() + 1);
  const std::uint64_t peak = status_bytes("VmHWM");
  out.peak = peak > before ? peak - before : 0;
  std::snprintf(out.answer, sizeof out.answer, "%.150s", handed);
  std::free(handed);
  ::unlink(archive_path().c_str());
  ::unlink(banded_archive_path().c_str());
  return out;
}

// Runs `here` in a forked child and answers the record it hands back
// through a pipe, or a record whose answer names the child's end status.
template <class Record, class Here>
Record in_child(Here here) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const Record out = here();
    const ssize_t written = ::write(pipe_ends[1], &out, sizeof out);
    ::_exit(written == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  Record out;
  std::size_t got = 0;
  while (got < sizeof out) {
    const ssize_t n = ::read(pipe_ends[0], reinterpret_cast<char*>(&out) + got, sizeof out - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof out)
    std::snprintf(out.answer, sizeof out.answer, "the child %s", talvo::testing::child_end_text(status).c_str());
  return out;
}

Measured measure_in_child(const std::vector<std::string>& setup, const std::string& request) {
  return in_child<Measured>([&] { return measure_here(setup, request); });
}

std::string spin_basis(int sites, const std::string& extra = "") {
  return R"({"kind":"spin","sites":)" + std::to_string(sites) + extra + "}";
}

std::string ring_model(int sites, const std::string& extra = R"(,"up":)") {
  const std::string basis =
      extra == R"(,"up":)" ? spin_basis(sites, extra + std::to_string(sites / 2)) : spin_basis(sites, extra);
  return R"({"operation":"create_model","basis":)" + basis + R"(,"terms":)" +
         testing::ring_terms(sites, false) + "}";
}

// A vector of `length` complex entries, none zero.
std::string vector_text(std::uint64_t length) {
  std::string out = "[";
  out.reserve(length * 12);
  for (std::uint64_t i = 0; i < length; ++i) {
    if (i) out += ',';
    out += (i % 3 == 0) ? "[1,0.5]" : (i % 3 == 1 ? "[-0.25,1]" : "[0.5,0]");
  }
  return out + "]";
}

// The dihedral sector of a ring with a two-dimensional irreducible
// representation: rotation by 2 pi m / L with the translation, a
// reflection's diag(1, -1) with the reflection.
std::string dihedral_sector(int sites, int m) {
  const double angle = 2.0 * M_PI * m / sites;
  std::string translation = "[", reflection = "[";
  for (int i = 0; i < sites; ++i) {
    if (i) translation += ",", reflection += ",";
    translation += std::to_string((i + 1) % sites);
    reflection += std::to_string((sites - i) % sites);
  }
  char rotation[256];
  std::snprintf(rotation, sizeof rotation, "[[[%.17g,0],[%.17g,0]],[[%.17g,0],[%.17g,0]]]", std::cos(angle),
                -std::sin(angle), std::sin(angle), std::cos(angle));
  return R"(,"matrix_symmetry":{"dimension":2,"selected_row":0,"generators":[{"destinations":)" + translation +
         R"(],"matrix":)" + rotation + R"(},{"destinations":)" + reflection +
         R"(],"matrix":[[[1,0],[0,0]],[[0,0],[-1,0]]]}]})";
}

// The transverse-field Ising ring: zz on every bond, x on every site.
std::string ising_ring_terms(int sites) {
  std::string bonds, fields;
  for (int i = 0; i < sites; ++i) {
    if (i) bonds += ",", fields += ",";
    bonds += R"({"coefficient":[1,0],"sites":[)" + std::to_string(i) + "," + std::to_string((i + 1) % sites) + "]}";
    fields += R"({"coefficient":[0.7,0],"sites":[)" + std::to_string(i) + "]}";
  }
  return R"([{"product":{"local":["z","z"]},"couplings":[)" + bonds +
         R"(]},{"product":{"local":["x"]},"couplings":[)" + fields + "]}]";
}

struct Row {
  const char* family;
  std::function<std::vector<std::string>()> setup;
  std::function<std::string()> request;
  // The least ratio of plan to peak allowed: 1 but where the peak measured
  // varies with the machine's load by more than the plan's margin.
  double least = 1.0;
};

void expect_figure_covers_peak(const Row& row) {
  if (talvo::testing::kSanitized) GTEST_SKIP() << "the sanitizer's own memory hides the command's";
  const Measured m = measure_in_child(row.setup(), row.request());
  SCOPED_TRACE(row.family);
  ASSERT_NE(m.peak, 0u) << "no peak measured: " << m.answer;
  ASSERT_EQ(std::string(m.answer).rfind("{\"status\":\"ok\"", 0), 0u) << m.answer;
  const double ratio = static_cast<double>(m.figure) / static_cast<double>(m.peak);
  std::printf("%-34s figure %12llu  peak %12llu  ratio %.2f\n", row.family,
              static_cast<unsigned long long>(m.figure), static_cast<unsigned long long>(m.peak), ratio);
  EXPECT_GE(ratio, row.least) << "the plan counts less than the command holds: " << m.parts;
  EXPECT_LE(ratio, kSlack) << "the plan counts far more than the command holds: " << m.parts;
}

// The same workload under an address-space limit of the process's size plus
// the plan's whole figure (the dense library's workspace included) and a
// little slack for page rounding. Answers the export's text and the
// address-space growth seen (VmPeak over the size before the call).
struct LimitedRun {
  std::uint64_t growth = 0;
  std::uint64_t limit = 0;
  char answer[300] = {};
};

LimitedRun limited_here(const std::vector<std::string>& setup, const std::string& request_text) {
  LimitedRun out;
  std::vector<std::string> handles;
  for (const std::string& step : setup) handles.push_back(handle_of(answered(substituted(step, handles))));
  const std::string text = substituted(request_text, handles);
  // Planned under a limit far above the figure, as the call will be: what
  // only an address-space limit makes the plan count is counted.
  const rlimit far{status_bytes("VmSize") + (std::uint64_t{1} << 40), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &far) != 0) return out;
  std::uint64_t figure = 0;
  {
    const CommandRequest request = read_command_request(text, "");
    figure = std::visit([](const auto& r) { return plan_command(r); },
                        static_cast<const CommandRequest::variant&>(request))
                 .peak_bytes();
  }
  ::malloc_trim(0);
  const std::uint64_t before = status_bytes("VmSize");
  out.limit = figure + figure / 50 + (std::uint64_t{4} << 20);
  const rlimit limit{before + out.limit, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return out;
  char* answer = talvo_command_json(text.c_str());
  const std::uint64_t peak = status_bytes("VmPeak");
  out.growth = peak > before ? peak - before : 0;
  std::snprintf(out.answer, sizeof out.answer, "%.290s", answer);
  talvo_string_free(answer);
  ::unlink(archive_path().c_str());
  ::unlink(banded_archive_path().c_str());
  return out;
}

LimitedRun limited_in_child(const std::vector<std::string>& setup, const std::string& request) {
  return in_child<LimitedRun>([&] { return limited_here(setup, request); });
}

void expect_answer_within_figure(const Row& row) {
  if (talvo::testing::kSanitized) GTEST_SKIP() << "the sanitizer's own mappings hide the command's";
  const LimitedRun run = limited_in_child(row.setup(), row.request());
  SCOPED_TRACE(row.family);
  const std::string answer(run.answer);
  std::printf("%-34s limit over size %12llu  address-space growth %12llu  %s\n", row.family,
              static_cast<unsigned long long>(run.limit), static_cast<unsigned long long>(run.growth),
              answer.rfind("{\"status\":\"ok\"", 0) == 0 ? "answered" : "refused");
  // It answers, or is refused with the bytes that did not fit: never the
  // bare containment texts.
  if (answer.rfind("{\"status\":\"ok\"", 0) == 0) return;
  EXPECT_NE(answer.find(" bytes"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("panicked"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("the request is too large to hold\"}"), std::string::npos) << answer;
}

// A model whose whole operator is one named component, as an archive holds it.
std::string component_ring_model(int sites) {
  return R"({"operation":"create_model","basis":)" + spin_basis(sites, ",\"up\":" + std::to_string(sites / 2)) +
         R"(,"terms":[],"components":[{"name":"h","default":[1,0],"terms":)" + testing::ring_terms(sites, false) +
         "}]}";
}

// A model of the Heisenberg chain of every state of `sites` spins whose
// one component "h" is the ring, as an archive holds it.
std::string component_chain_model(int sites) {
  return R"({"operation":"create_model","basis":)" + spin_basis(sites) +
         R"(,"terms":[],"components":[{"name":"h","default":[1,0],"terms":)" +
         testing::ring_terms(sites, false) + "}]}";
}

// A ring model of two named components, written to an archive with one
// component banded and one in compressed rows, and loaded from it.
std::vector<std::string> loaded_component_model(int sites) {
  const std::string basis = spin_basis(sites, ",\"up\":" + std::to_string(sites / 2));
  std::string zz = "[", flips = "[";
  for (int i = 0; i < sites; ++i) {
    const std::string pair = std::to_string(i) + "," + std::to_string((i + 1) % sites);
    if (i) zz += ",", flips += ",";
    zz += R"({"coefficient":[1,0],"sites":[)" + pair + "]}";
    flips += R"({"coefficient":[0.5,0],"sites":[)" + pair + "]}";
  }
  zz += "]", flips += "]";
  return {R"({"operation":"create_model","basis":)" + basis +
              R"(,"terms":[],"components":[{"name":"zz","default":[1,0],"terms":[{"product":{"local":["z","z"]},"couplings":)" +
              zz + R"(}]},{"name":"flips","default":[1,0],"terms":[{"product":{"local":["raising","lowering"]},"couplings":)" +
              flips + R"(},{"product":{"local":["lowering","raising"]},"couplings":)" + flips + "}]}]}",
          R"({"operation":"save_operator_archive","handle":"$0","path":")" + archive_path() +
              R"(","formats":{"zz":"csr","flips":"dia"}})",
          R"({"operation":"load_operator_archive","path":")" + archive_path() + "\"}"};
}

std::string save_banded(const std::string& path) {
  return R"({"operation":"save_operator_archive","handle":"$0","path":")" + path +
         R"(","formats":{"h":"dia"}})";
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"eigh with eigenvectors", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"eigh","basis":)" + spin_basis(13, R"(,"up":6)") + R"(,"terms":)" +
                testing::ring_terms(13, false) + R"(,"eigenvectors":true})";
       }},
      {"eigsh csr", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"eigsh","basis":)" + spin_basis(20, R"(,"up":10)") + R"(,"terms":)" +
                testing::ring_terms(20, false) +
                R"(,"format":"csr","solver":{"eigenpairs":1,"krylov_dimension":24,"target":{"kind":"smallest_algebraic"}}})";
       }},
      {"lanczos_operator", [] { return std::vector<std::string>{ring_model(20)}; },
       [] {
         return R"({"operation":"lanczos_operator","expression":{"kind":"model","handle":"$0"},"initial":)" +
                vector_text(184756) + R"(,"krylov_dimension":60})";
       }},
      {"save_operator_archive", [] { return std::vector<std::string>{component_ring_model(20)}; },
       [] {
         return R"({"operation":"save_operator_archive","handle":"$0","path":")" + archive_path() + "\"}";
       }},
      {"analyze_subsystem_model", [] { return std::vector<std::string>{ring_model(18, "")}; },
       [] {
         return R"({"operation":"analyze_subsystem_model","handle":"$0","parent_handle":"$0","local_dimensions":[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2],"retained_sites":[0,1,2,3,4,5,6,7,8],"samples":[{"kind":"pure","values":)" +
                vector_text(262144) + "}]}";
       }},
      {"matrix sector with ring terms", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"create_model","basis":)" + spin_basis(16, dihedral_sector(16, 3)) +
                R"(,"terms":)" + ising_ring_terms(16) + "}";
       }},
      {"photon create_model", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"create_model","basis":{"kind":"photon","matter":)" + spin_basis(16) +
                R"(,"photon_cutoff":30},"terms":[{"product":{"local":["z","number"],"split":1},"couplings":[{"coefficient":[1,0],"sites":[0,0]}]},{"product":{"local":["number"],"split":0},"couplings":[{"coefficient":[1,0],"sites":[0]}]}]})";
       }},
      {"apply_model", [] { return std::vector<std::string>{ring_model(20)}; },
       [] { return R"({"operation":"apply_model","handle":"$0","vectors":[)" + vector_text(184756) + "]}"; }},
      {"describe_basis of a sector", [] { return std::vector<std::string>{}; },
       [] { return R"({"operation":"describe_basis","basis":)" + spin_basis(22, R"(,"up":11)") + "}"; }},
      {"eigh with eigenvectors of a sector", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"eigh","basis":)" + spin_basis(12, R"(,"up":6)") + R"(,"terms":)" +
                testing::ring_terms(12, false) + R"(,"eigenvectors":true})";
       }},
      {"materialize of every state", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"materialize","basis":)" + spin_basis(18) + R"(,"terms":)" +
                testing::ring_terms(18, false) + "}";
       }},
      {"eigsh_model of dia", [] { return std::vector<std::string>{ring_model(16)}; },
       [] {
         return std::string(R"({"operation":"eigsh_model","handle":"$0","format":"dia",)"
                            R"("solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}}})");
       }},
      {"evolve_model", [] { return std::vector<std::string>{ring_model(18)}; },
       [] {
         return R"({"operation":"evolve_model","handle":"$0","vectors":[)" + vector_text(48620) +
                R"(],"evolution":{"times":[0,0.5,1]}})";
       }},
      {"materialize of a matrix sector", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"materialize","basis":)" + spin_basis(18, dihedral_sector(18, 3)) +
                R"(,"terms":)" + testing::ring_terms(18, false) + "}";
       }},
      {"materialize csr of a matrix sector at half filling", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"materialize","basis":)" + spin_basis(18, R"(,"up":9)" + dihedral_sector(18, 3)) +
                R"(,"terms":)" + testing::ring_terms(18, false) + R"(,"format":"csr"})";
       }},
      {"eigsh_model of a loaded archive", [] { return loaded_component_model(18); },
       [] {
         return std::string(R"({"operation":"eigsh_model","handle":"$2","format":"csr",)"
                            R"("solver":{"eigenpairs":2,"target":{"kind":"smallest_algebraic"}}})");
       },
       // On an idle machine the plan is 1.07 times the peak; beside a busy
       // test run the resident peak is at times 16 MB higher (0.94).
       0.9},
      {"materialize as dia", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"materialize","basis":)" + spin_basis(14, R"(,"up":7)") + R"(,"terms":)" +
                testing::ring_terms(14, false) + R"(,"format":"dia"})";
       }},
      {"materialize as dense", [] { return std::vector<std::string>{}; },
       [] {
         return R"({"operation":"materialize","basis":)" + spin_basis(11) + R"(,"terms":)" +
                testing::ring_terms(11, false) + R"(,"format":"dense"})";
       }},
      {"save_operator_archive as dia", [] { return std::vector<std::string>{component_chain_model(16)}; },
       [] { return save_banded(archive_path()); }},
      {"load_operator_archive of dia",
       [] {
         return std::vector<std::string>{component_chain_model(16), save_banded(banded_archive_path())};
       },
       [] { return R"({"operation":"load_operator_archive","path":")" + banded_archive_path() + "\"}"; }},
  };
  return table;
}

// A user basis whose pre-check keeps half of the 2^24 states of 24 sites
// (C(24, 12) = 2704156): the registration judges the list of kept states
// (four bytes each, its room at most twice their count) and the basis they
// make, user_basis_state_bytes each, before it builds it.
std::int32_t half_up(std::uint32_t state, std::int32_t, const std::uint32_t*) {
  return __builtin_popcount(state) == 12 ? 1 : 0;
}
std::int32_t flip(talvo_user_operator_result_32* io, char, std::int32_t site, std::int32_t, const std::uint32_t*) {
  io->state ^= std::uint32_t{1} << site;
  return 0;
}

TEST(PlanFigures, PreCheckedUserBasisCoversThePeakWithinSlack) {
  if (talvo::testing::kSanitized) GTEST_SKIP() << "the sanitizer's own memory hides the command's";
  const std::uint64_t states = 2704156;
  const talvo::testing::ChildEnd end = talvo::testing::run_in_child([&] {
    ::malloc_trim(0);
    ASSERT_TRUE(reset_peak());
    const std::uint64_t before = status_bytes("VmRSS");
    char* answer = talvo_register_user_basis_32_json(R"({"sites":24,"states_per_site":2,"allowed_ops":"x"})", flip,
                                                     nullptr, half_up, nullptr, 0);
    const std::uint64_t peak = status_bytes("VmHWM") - before;
    const std::string text(answer);
    talvo_string_free(answer);
    ASSERT_NE(text.find("\"dimension\":2704156"), std::string::npos) << text;
    const std::uint64_t basis = states * user_basis_state_bytes(false);
    const double low = static_cast<double>(basis + states * 4) / static_cast<double>(peak);
    const double high = static_cast<double>(basis + 2 * states * 4) / static_cast<double>(peak);
    std::printf("%-34s figure %12llu  peak %12llu  ratio %.2f to %.2f\n", "pre-checked user basis",
                static_cast<unsigned long long>(basis + states * 4), static_cast<unsigned long long>(peak), low, high);
    EXPECT_GE(low, 1.0);
    EXPECT_LE(high, kSlack);
  });
  EXPECT_EQ(end.code, 0) << end.how;
}

// A model's operator, once built and cached, is held already: the call that
// builds it plans the cache it leaves, a later expression of the model plans
// only its copy, so identical calls meet the same limit.
TEST(PlanFigures, ACachedOperatorIsNotPlannedAgain) {
  const std::string model =
      handle_of(answered(R"({"operation":"create_model","basis":{"kind":"spin","sites":12,"up":6},"terms":[)"
                         R"({"product":{"local":["z","z"]},"couplings":[{"coefficient":[1,0],"sites":[0,1]}]}]})"));
  ASSERT_FALSE(model.empty());
  const auto figure = [&] {
    std::string initial = "[1,0]";
    for (int i = 1; i < 924; ++i) initial += ",[1,0]";
    const std::string text = R"({"operation":"lanczos_operator","expression":{"kind":"model","handle":")" + model +
                             R"("},"initial":[)" + initial + R"(],"krylov_dimension":8})";
    CommandRequest request = read_command_request(text, "");
    return std::visit([](const auto& r) { return plan_command(r); },
                      static_cast<const CommandRequest::variant&>(request));
  };
  const CommandPlan before = figure();
  answered(R"({"operation":"materialize_model","handle":")" + model + R"(","format":"csc"})");
  const CommandPlan after = figure();
  EXPECT_LT(after.peak_bytes(), before.peak_bytes()) << after.parts_text();
  EXPECT_NE(before.parts_text().find("the model's cached operator"), std::string::npos) << before.parts_text();
  EXPECT_EQ(after.parts_text().find("the model's cached operator"), std::string::npos) << after.parts_text();
  EXPECT_EQ(after.parts_text().find("evaluation"), std::string::npos) << after.parts_text();
}

class PlanFigures : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PlanFigures, CoverThePeakWithinSlack) { expect_figure_covers_peak(rows()[GetParam()]); }

TEST_P(PlanFigures, AnswerUnderAnAddressSpaceLimitOfTheFigure) {
  expect_answer_within_figure(rows()[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Families, PlanFigures, ::testing::Range<std::size_t>(0, rows().size()));

}  // namespace
}  // namespace talvo::capi

#pragma once

// OpenBLAS keeps one process-wide thread count, shared with whatever else
// in the host process uses the library (a host's numpy, for one). Loading
// this library leaves it alone; instead every BLAS/LAPACK region of the
// backend runs single-threaded for its duration and then puts the host's
// setting back, so dense results do not depend on the host's setting and the
// host keeps its own threads.

#include <utility>

namespace talvo::backend {

// While any instance is alive, OpenBLAS runs each call on its calling
// thread. Instances may overlap on several threads: the first one lowers the
// thread count to one and the last one restores the count it found, unless
// the count is no longer one (the host set its own meanwhile, which stays).
class SingleThreadedBlas {
 public:
  SingleThreadedBlas();
  ~SingleThreadedBlas();
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

// Runs `call` (a BLAS/LAPACK call) single-threaded and returns its result.
template <typename Call>
decltype(auto) single_threaded_blas(Call&& call) {
  const SingleThreadedBlas scope;
  return std::forward<Call>(call)();
}

}  // namespace talvo::backend

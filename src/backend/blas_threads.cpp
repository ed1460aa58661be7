#include "backend/blas_threads.hpp"

#include <cblas.h>

#include <mutex>

namespace talvo::backend {
namespace {

struct Holders {
  std::mutex mutex;
  unsigned count = 0;
  // The host's thread count when the first holder arrived.
  int host_threads = 1;
};

Holders& holders() {
  static Holders instance;
  return instance;
}

}  // namespace

SingleThreadedBlas::SingleThreadedBlas() {
  Holders& h = holders();
  const std::lock_guard lock(h.mutex);
  if (h.count++ == 0) {
    h.host_threads = openblas_get_num_threads();
    if (h.host_threads != 1) openblas_set_num_threads(1);
  }
}

SingleThreadedBlas::~SingleThreadedBlas() {
  Holders& h = holders();
  const std::lock_guard lock(h.mutex);
  if (--h.count == 0 && h.host_threads != 1 && openblas_get_num_threads() == 1) {
    openblas_set_num_threads(h.host_threads);
  }
}

}  // namespace talvo::backend

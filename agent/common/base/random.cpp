/*
 * Hands out random numbers from one process-wide Mersenne Twister, locked around each draw because
 * drawing changes its state.
 */
#include "agent/common/base/random.h"

#include <random>

#include "agent/common/base/mutex.h"

namespace telvar::base {
namespace {

class SystemRandomSource : public Random {
 public:
  int64_t Uniform(int64_t n) override {
    if (n < 1) return 0;
    MutexLock lock(mu_);
    // Both bounds are inclusive, so n - 1 keeps n itself out: n = 1 can only give 0.
    return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
  }

 private:
  Mutex mu_;
  std::mt19937_64 engine_ TELVAR_GUARDED_BY(mu_){std::random_device{}()};
};

}  // namespace

Random& SystemRandom() {
  static Random* random = new SystemRandomSource();  // used by detached tasks, never destroyed
  return *random;
}

}  // namespace telvar::base

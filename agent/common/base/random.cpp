#include "agent/common/base/random.h"

#include <mutex>
#include <random>

namespace telvar::base {
namespace {

class SystemRandomSource : public Random {
 public:
  int64_t Uniform(int64_t n) override {
    if (n < 1) return 0;
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

Random& SystemRandom() {
  static Random* random = new SystemRandomSource();  // used by detached tasks, never destroyed
  return *random;
}

}  // namespace telvar::base

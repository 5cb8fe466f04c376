// A random source that answers from a script: each draw takes the next value
// (wrapping round), clamped into the range asked for, and is recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "agent/common/base/random.h"

namespace telvar::testsupport {

class ScriptedRandom : public base::Random {
 public:
  explicit ScriptedRandom(std::vector<int64_t> values = {0}) : values_(std::move(values)) {}

  int64_t Uniform(int64_t n) override {
    std::lock_guard lock(mu_);
    bounds_.push_back(n);
    if (n < 1 || values_.empty()) return 0;
    int64_t v = values_[next_++ % values_.size()];
    return std::clamp<int64_t>(v, 0, n - 1);
  }
  // The n of every draw so far.
  std::vector<int64_t> Bounds() {
    std::lock_guard lock(mu_);
    return bounds_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> values_;
  size_t next_ = 0;
  std::vector<int64_t> bounds_;
};

}  // namespace telvar::testsupport

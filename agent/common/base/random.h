// The random seam for jitter and back-off. Not for secrets: keys and nonces
// come from the cryptographic module.
#pragma once

#include <cstdint>

namespace telvar::base {

class Random {
 public:
  virtual ~Random() = default;
  // A whole number in [0, n); 0 when n < 1.
  virtual int64_t Uniform(int64_t n) = 0;
};

// The process's generator, seeded once from the system; safe from any thread.
Random& SystemRandom();

}  // namespace telvar::base

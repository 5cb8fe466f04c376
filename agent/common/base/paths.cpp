#include "agent/common/base/paths.h"

namespace telvar::base {
const Paths& DefaultPaths() {
  static const Paths paths;
  return paths;
}
}  // namespace telvar::base

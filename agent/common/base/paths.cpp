#include "agent/common/base/paths.h"

namespace base {
const Paths& DefaultPaths() {
  static const Paths paths;
  return paths;
}
}  // namespace base

// A list of operations that adjust an HTTP dispatcher before a client uses
// it (the trust-anchor modifier installs a metadata-supplied CA pool).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "agent/common/base/error.h"
#include "cloudclient/common/http.h"

namespace telvar::auth {

using Dispatcher = std::shared_ptr<cloudclient::HTTPRequestDispatcher>;
using DispatcherModifierFn = std::function<base::Result<Dispatcher>(Dispatcher)>;

class dispatcherModifier {
 public:
  dispatcherModifier() = default;
  // One modifier, or none when fn is empty.
  explicit dispatcherModifier(DispatcherModifierFn fn);

  // Runs each modifier in order on the result of the one before; the first
  // error ends the walk.
  base::Result<Dispatcher> Modify(Dispatcher dispatcher) const;

  std::vector<DispatcherModifierFn> modifiers;
};

}  // namespace telvar::auth

/*
 * Holds an ordered chain of functions that each take an HTTP dispatcher and return the one to use
 * next; an empty chain hands the dispatcher back unchanged.
 */
#include "agent/qelm/auth/dispatcher_modifier.h"

#include "cloudclient/common/log.h"

namespace telvar::auth {

dispatcherModifier::dispatcherModifier(DispatcherModifierFn fn) {
  if (fn) modifiers.push_back(std::move(fn));
}

base::Result<Dispatcher> dispatcherModifier::Modify(Dispatcher dispatcher) const {
  for (const auto& modify : modifiers) {
    auto next = modify(dispatcher);
    if (!next) {
      SDK_DEBUGF("An error occurred when attempting to modify the dispatcher. Error was: {}", next.error());
      return next;
    }
    dispatcher = std::move(*next);
  }
  return dispatcher;
}

}  // namespace telvar::auth

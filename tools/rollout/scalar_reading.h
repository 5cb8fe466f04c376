// How a YAML reader that types its scalars (YAML 1.2 core schema, or the
// older 1.1 rules many tools still follow) would read a plain scalar. The
// plugin keeps every scalar as written, so "1.10" stays 1.10 there; a
// document that relies on that breaks as soon as anything else reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telvar::rollout {

struct TypedReading {
  std::string schema;  // "YAML 1.2" or "YAML 1.1"
  std::string kind;    // "number" or "boolean"
  std::string value;   // the value as such a reader prints it back
};

// The reading of a plain (unquoted) scalar whose typed value prints back as
// something other than what was written, or nothing when the text is a
// string under both rule sets or reads back unchanged ("2", "1.5", "true").
std::optional<TypedReading> typedReadingThatDiffers(std::string_view plain);

}  // namespace telvar::rollout

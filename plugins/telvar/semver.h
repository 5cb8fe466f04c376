// Semantic-version validity and order for texts of the form "v1.2.3",
// "v1.2" or "v1" (missing parts count as 0), with a pre-release and build
// metadata allowed only on the full three-part form.
#pragma once

#include <string_view>

namespace telvar::semver {

bool IsValid(std::string_view v);

// -1, 0 or +1. Build metadata is ignored; an invalid text ranks below every
// valid one, and two invalid texts are equal.
int Compare(std::string_view a, std::string_view b);

}  // namespace telvar::semver

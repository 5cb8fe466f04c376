/*
 * Both answers rest on the arguments alone; the listing is searched as one text, so a single
 * "-fips" anywhere in it decides the variant.
 */
#include "plugins/telvar/pass_rules.h"

namespace telvar {

bool changeDue(const AgentPresence& p) { return !p.unitExists || p.outdated || p.multiple; }

std::optional<std::string_view> misfitVariant(std::string_view installedList, bool fipsRealm) {
  const bool fipsInstalled = installedList.find("-fips") != std::string_view::npos;
  if (fipsInstalled && !fipsRealm) return "fips";
  if (!fipsInstalled && fipsRealm) return "non-fips";
  return std::nullopt;
}

}  // namespace telvar

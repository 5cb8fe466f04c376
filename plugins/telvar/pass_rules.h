// What a pass would change, decided from what it has read: pure rules (no
// I/O, no clock, no globals) that the pass and `-plan` both ask, so the plan
// shows what a pass does.
#pragma once

#include <optional>
#include <string_view>

namespace telvar {

// What the pass reads before it decides to touch the package.
struct AgentPresence {
  bool unitExists = false;  // the agent's service unit
  bool outdated = false;    // the version file is older than the target, or unreadable
  bool multiple = false;    // several agent products are installed
};

// A change is due when the unit is missing, the recorded version is older
// than the target, or several versions are installed.
bool changeDue(const AgentPresence& presence);

// The shell query that lists the installed agent packages of the rpm
// family, one per line.
inline constexpr char kInstalledAgentQuery[] = "rpm -qa | grep telvar-agent";

// The variant of an installed-package listing that does not fit the realm
// and must go before the target is installed: "fips" for a FIPS package
// outside a FIPS realm, "non-fips" for a standard one inside; none when the
// listing fits.
std::optional<std::string_view> misfitVariant(std::string_view installedList, bool fipsRealm);

}  // namespace telvar

// The root side of an agent install: what telvar-install-agent does once
// sudo has started it for the plugin's user. The plugin names only the
// package tool and the operation; the package comes on standard input, so no
// path the user can write is ever opened as root. Root stages its own copy,
// checks the copy's signature against the agent's signing key alone (a
// keyring of its own, not the system's), checks that the copy is an agent
// package, and only then lets the package tool install or downgrade that
// copy. Every refusal is one line on standard error and a non-zero exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/base/error.h"
#include "agent/common/base/process.h"

namespace telvar::installagent {

enum class Family { rpm, deb };

// What the caller asked for: dnf or yum with install or downgrade, or apt
// with install (apt's install also downgrades).
struct Request {
  std::string tool;
  std::string operation;
  Family family = Family::rpm;
};

// The request of the two arguments, or the usage text.
base::Result<Request> ParseRequest(const std::vector<std::string>& args);

inline constexpr char kUsage[] =
    "usage: telvar-install-agent dnf|yum install|downgrade, or telvar-install-agent apt install, "
    "with the package on standard input";

// The package names the agent ships under.
bool IsAgentPackageName(const std::string& name);

// Whether a package of the architecture arch, as its family names it (rpm:
// "x86_64", "aarch64", "noarch"; deb: "amd64", "arm64", "all"), installs on a
// machine of the architecture machine, by the build's name ("amd64",
// "arm64"): the machine's own, or one for every architecture.
bool ArchitectureFits(Family family, std::string_view arch, std::string_view machine);

// This machine's architecture by the build's name: the helper's own.
std::string_view MachineArchitecture();

// Readings of the verification tools' output (exit status already zero):
// good only when at least one signature is reported good by a key of the
// agent's keyring and nothing is reported missing, bad or unknown. The error
// names the line that decided.
//   rpm: rpmkeys -Kv, "... Signature, key ID <8 hex>: OK"; keyIds as
//        "rpm -q gpg-pubkey --qf %{VERSION}" prints them.
//   deb: dpkg-sig --verify, "GOODSIG <part> <fingerprint> <time>";
//        fingerprints as gpg lists them.
base::Result<void> CheckRpmSignatures(const std::string& output, const std::vector<std::string>& keyIds);
base::Result<void> CheckDebSignatures(const std::string& output, const std::vector<std::string>& fingerprints);

// Where the helper finds and puts things, and how it runs programs.
struct Options {
  base::ProcessRunner* runner = nullptr;
  // The agent's signing key files (root's, in the plugin's configuration
  // folder): dnf and apt use the newer, yum the older one, as the plugin's
  // own key import does.
  std::string keyNewer;
  std::string keyOlder;
  // A private folder for each run is made below this one.
  std::string stagingRoot;
  // Standard input: the package.
  int packageFd = 0;
  uint64_t maxPackageBytes = uint64_t{1} << 30;
};

// A run's end: the exit status, and the one line that says why when the
// helper itself refused.
struct Outcome {
  int exitStatus = 0;
  std::string refusal;
};

// Stages, verifies and installs; the staged copy is gone when it returns.
// The package tool's own output goes to the helper's output as it comes.
Outcome Run(const Request& request, const Options& options);

}  // namespace telvar::installagent

// The root side of an agent install: what telvar-install-agent does once
// sudo has started it for the plugin's user. The plugin names only the
// package tool and the operation; the package comes on standard input, so no
// path the user can write is ever opened as root. Root stages its own copy,
// checks the copy's signature against the agent's signing key alone (a
// keyring of its own, not the system's), checks that the copy is an agent
// package, and only then lets the package tool install or downgrade that
// copy. Every refusal is one line on standard error and a non-zero exit.
//
// Each run stages in a folder of its own below the staging root, locked for
// as long as the run (and the package tool it starts) lives; a run first
// removes the folders that earlier runs left unlocked (a run killed outright
// cannot clean up after itself).
#pragma once

#include <signal.h>

#include <cstdint>
#include <mutex>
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

// The signals that end a run early: the helper's entry holds them and hands
// each one to an Interruption from a thread of its own.
inline constexpr int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The refusal of a run that a signal ended before the package tool ran.
std::string InterruptedText(int signal);

// What a signal does to a run. Before the package tool runs, the run stops
// at once: the check under way is ended (its whole process group) and the
// run refuses with InterruptedText. While the tool runs, the signal is
// passed on to it and the run waits for the tool to end, so that a
// transaction is finished or rolled back by the tool itself.
class Interruption {
 public:
  explicit Interruption(base::ProcessRunner& runner);
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // Safe from any thread.
  void Deliver(int signal);
  // The first signal delivered; 0 while there was none.
  int signal() const;
  // Readable once a signal was delivered.
  int wakeFd() const { return wake_[0]; }

  // Runs a check or (tool true) the package tool, unless a signal came
  // first; the outcome of a run cut short is the check's own.
  base::Outcome Run(const base::Command& cmd, bool tool);

 private:
  base::ProcessRunner& runner_;
  mutable std::mutex mu_;
  int signal_ = 0;
  int check_ = 0;          // the process group of the check under way
  int tool_ = 0;           // the package tool's process, while it runs
  unsigned passedOn_ = 0;  // the signals passed on to it, one bit each
  int wake_[2] = {-1, -1};
};

// Removes the staging folders below root that earlier runs left: a folder
// of the runs' own name, owned by root, that no live run holds locked. A
// symbolic link is never followed nor removed, and a folder of another
// owner is left alone. The paths removed.
std::vector<std::string> RemoveStaleStaging(const std::string& root);

// Where the helper finds and puts things, and how it runs programs.
struct Options {
  base::ProcessRunner* runner = nullptr;
  // Signals that end the run early; Run makes an idle one when unset.
  Interruption* interruption = nullptr;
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
  // Lines for the operator on the way (stale folders removed).
  std::vector<std::string> notices = {};
};

// Stages, verifies and installs; the staged copy is gone when it returns.
// The package tool's own output goes to the helper's output as it comes.
Outcome Run(const Request& request, const Options& options);

}  // namespace telvar::installagent

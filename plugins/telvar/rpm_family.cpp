// The rpm family (Vexlin Linux Server, CentOS Linux): rpm packages checked
// with rpm -K and installed with dnf or yum from the file alone.
#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/package_family.h"
#include "plugins/telvar/pass_rules.h"
#include "plugins/telvar/signature.h"
#include "plugins/telvar/targeting.h"

namespace telvar {
namespace {

const std::string kNothingToDo = "Nothing to do";

// The names an installed-package listing may hold: letters, digits and the
// punctuation of name, epoch, version, release and architecture. A line that
// starts with "-" would be read as an option, and blanks would split it.
bool looksLikePackageName(const std::string& name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("._+-~^:").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// One package name per non-empty line of the listing.
base::Result<std::vector<std::string>> packageNamesToRemove(const std::string& installedList) {
  std::vector<std::string> names;
  for (const auto& line : base::Split(installedList, "\n")) {
    std::string name = base::TrimSpace(line);
    if (name.empty()) continue;
    if (!looksLikePackageName(name)) return base::Failf("refusing to remove {:?}: not a package name", name);
    names.push_back(std::move(name));
  }
  if (names.empty()) return base::Failf("no package to remove in {:?}", installedList);
  return names;
}

class RpmFamily : public PackageFamily {
 public:
  explicit RpmFamily(FamilySetup setup) : PackageFamily(setup, profileFor(setup)) {}

  base::Result<void> prepareMachine() override {
    if (!equalFoldName(setup_.osName, "CentOS Linux")) return {};
    if (auto r = importGpgKeyForCentOS(); !r) {
      LOGF("failed to import gpg pub key, err: [{}]", r.error());
      return r;
    }
    return {};
  }

  // dnf and yum will not install an older version: they answer "Nothing to
  // do", and the downgrade follows. Only the downgrade then decides the pass:
  // the install's own failure is the package manager declining to go
  // backwards.
  base::Result<base::Outcome> install(bool) override {
    base::Outcome outcome = runInstallHelper(tool(), "install", "installing");
    if (outcome.output.find(kNothingToDo) == std::string::npos) return outcome;
    LOGF("start installing Telvar agent as a downgrade");
    return runInstallHelper(tool(), "downgrade", "downgrading");
  }

  std::optional<std::string> installedVersion(const std::string& packageName) const override {
    base::Outcome out = ExecuteCommand(*setup_.env.runner, "rpm",
                                       {"-q", "--queryformat", "%{VERSION}", installedPackageName(packageName)});
    if (!out.ok()) return std::nullopt;
    return out.output;
  }

  std::optional<base::Outcome> listInstalledAgents() const override {
    return ExecutePipedCommands(*setup_.env.runner, kInstalledAgentQuery);
  }

  base::Result<void> uninstallConflictingFipsAndNonFips(const std::string& realmKey) override {
    base::Outcome listed = *listInstalledAgents();
    if (!listed.ok()) {
      LOGF("failed to get the version details: {}", *listed.error);
      return base::Fail(*listed.error);
    }
    LOGF("Agent version installed: {}", listed.output);

    std::optional<std::string_view> misfit = misfitVariant(listed.output, isFipsRealm(realmKey));
    if (!misfit) return {};
    LOGF("Uninstalling the {} agent in the {} realm", *misfit, realmKey);
    if (auto removed = uninstallAgent(listed.output); !removed) return removed;
    LOGF("Uninstallation done successfully");
    return {};
  }

  base::Result<void> uninstallAgent(const std::string& installedList) override {
    // Each listed name is its own argument and no shell reads the listing,
    // so a further line can never run as a command.
    auto names = packageNamesToRemove(installedList);
    if (!names) return base::Fail(names.error());
    std::vector<std::string> args = {"-n", setup_.env.paths.rootRpm, "-e"};
    args.insert(args.end(), names->begin(), names->end());
    base::Outcome out = ExecuteCommand(runner(), setup_.env.paths.sudo, args);
    if (!out.ok()) return base::Fail(*out.error);
    return {};
  }

 protected:
  // Only the VERSION tag is compared: a new release of the same version counts as the same.
  VersionQueries queryVersions(const std::string& installedName) override {
    VersionQueries q;
    q.fresh = ExecuteCommand(runner(), "rpm", {"-qp", "--queryformat", "%{VERSION}", profile_.cachePackageFile});
    if (q.fresh.ok())
      q.installed = ExecuteCommand(runner(), "rpm", {"-qa", "--queryformat", "%{VERSION}", installedName});
    return q;
  }

 private:
  static FamilyProfile profileFor(const FamilySetup& setup) {
    FamilyProfile p = linuxWorkFiles(setup, FamilyKind::rpm);
    p.sigVerificationCmd = {setup.env.paths.rpm, {"-Kv", p.cachePackageFile}, {}};
    p.sigVerMessage = "Signature";
    return p;
  }

  // Text comparison of the general version: "9" takes dnf and the newer key,
  // as does anything that sorts after "8"; "7" and "10" take yum and the older key.
  bool newerRelease() const { return setup_.osVersion >= "8"; }
  std::string tool() const { return newerRelease() ? "dnf" : "yum"; }

  base::Result<void> importGpgKeyForCentOS() {
    const std::string& keyFile = newerRelease() ? setup_.env.paths.gpgKeyCentos8 : setup_.env.paths.gpgKeyCentos7;
    return importGpgKey(runner(), {setup_.env.paths.sudo, {"-n", setup_.env.paths.rootRpm, "--import", keyFile}, {}},
                        keyFile);
  }
};

}  // namespace

std::unique_ptr<PackageFamily> newRpmFamily(FamilySetup setup) { return std::make_unique<RpmFamily>(std::move(setup)); }

}  // namespace telvar

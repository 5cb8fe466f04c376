// The deb family (Ubuntu, Debian GNU/Linux): deb packages checked with
// dpkg-sig against the imported key and installed with apt, downgrades
// allowed.
#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/package_family.h"
#include "plugins/telvar/signature.h"

namespace telvar {
namespace {

const std::string kForceConfold = "Dpkg::Options::=--force-confold";

// The base class gets its work files and verification command from the profile built at
// construction; the overrides supply the apt and dpkg steps. Commands that change the system or
// check the signature go through sudo, while the version queries run directly.
class DebFamily : public PackageFamily {
 public:
  // profileFor is static because it runs before the base class exists, so it may read only the
  // setup passed to it.
  explicit DebFamily(FamilySetup setup) : PackageFamily(setup, profileFor(setup)) {}

  // The first step that fails ends the preparation.
  base::Result<void> prepareMachine() override {
    // The order matters: the key is imported for later signature checks, and the package lists are
    // refreshed before apt has to find dpkg-sig in them.
    if (auto r = importGpgKeyForUbuntu(); !r) {
      LOGF("failed to import gpg pub key, err: [{}]", r.error());
      return r;
    }
    if (auto r = updateAptForUbuntu(); !r) {
      LOGF("failed to update apt, err: [{}]", r.error());
      return r;
    }
    if (auto r = installDpkgSigForUbuntu(); !r) {
      LOGF("failed to install dpkg-sig, err: [{}]", r.error());
      return r;
    }
    return {};
  }

  // The helper runs apt with downgrades allowed and without questions.
  base::Result<base::Outcome> install(bool) override { return runInstallHelper("apt", "install", "installing"); }

  std::optional<std::string> installedVersion(const std::string& packageName) const override {
    base::Outcome out = ExecuteCommand(*setup_.env.runner, "dpkg", {"-s", installedPackageName(packageName)});
    // A failed query gives no value. A successful one without a Version line gives an empty
    // string, so the two cases stay distinct.
    if (!out.ok()) return std::nullopt;
    return parseDebVersion(out.output);
  }

 protected:
  // The whole Version field is compared, revision included.
  VersionQueries queryVersions(const std::string& installedName) override {
    VersionQueries q;
    q.fresh = ExecuteCommand(runner(), "dpkg-deb", {"-I", profile_.cachePackageFile});
    // The control data is replaced by the bare version, so that both outputs can be compared as
    // plain text.
    q.fresh.output = parseDebVersion(q.fresh.output);
    // The installed package is queried only when the new file could be read; otherwise q.installed
    // keeps its initial state.
    if (q.fresh.ok()) {
      q.installed = ExecuteCommand(runner(), "dpkg", {"-s", installedName});
      q.installed.output = parseDebVersion(q.installed.output);
    }
    return q;
  }

 private:
  static FamilyProfile profileFor(const FamilySetup& setup) {
    FamilyProfile p = linuxWorkFiles(setup, FamilyKind::deb);
    p.sigVerificationCmd = {
        setup.env.paths.sudo, {setup.env.paths.dpkgSig, "--verify", p.cachePackageFile}, {kNonInteractive}};
    // The word dpkg-sig prints for a signature that verifies.
    p.sigVerMessage = "GOODSIG";
    return p;
  }

  base::Result<void> importGpgKeyForUbuntu() {
    // One key serves the whole family.
    const std::string& keyFile = setup_.env.paths.gpgKeyCentos8;
    return importGpgKey(
        runner(), {setup_.env.paths.sudo, {setup_.env.paths.gpg, "--import", keyFile}, {kNonInteractive}}, keyFile);
  }

  base::Result<void> updateAptForUbuntu() {
    base::Outcome out = Executor({setup_.env.paths.sudo, {"apt", "update"}, {kNonInteractive}}).Run(runner());
    if (out.error) {
      // The command's output goes only to the log; the returned error carries just the reason for
      // the failure.
      LOGF("failed to update apt with error output [{}]", out.output);
      return base::Failf("failed to update apt, err: [{}]", *out.error);
    }
    LOGF("apt updated");
    return {};
  }

  base::Result<void> installDpkgSigForUbuntu() {
    LOGF("running install dpkg-sig command");
    // With force-confold dpkg keeps a changed configuration file instead of asking which one to
    // use, and -y answers apt's own question, so the command does not wait for input.
    base::Outcome out =
        Executor({setup_.env.paths.sudo, {"apt", "install", "-o", kForceConfold, "-y", "dpkg-sig"}, {kNonInteractive}})
            .Run(runner());
    if (out.error) {
      LOGF("failed to install dpkg-sig with error output [{}]", out.output);
      return base::Failf("failed to install dpkg-sig, err: [{}]", *out.error);
    }
    LOGF("installed dpkg-sig");
    return {};
  }
};

}  // namespace

// Returns the text after the first line that begins with "Version:", or an empty string if there
// is none. Lines are trimmed first because dpkg-deb indents its fields: " Version: 1.2-3" gives
// "1.2-3". A "Config-Version:" line does not match, since the prefix must start the line.
std::string parseDebVersion(const std::string& output) {
  constexpr std::string_view prefix = "Version:";
  for (const auto& line : base::Split(output, "\n")) {
    std::string trimmed = base::TrimSpace(line);
    if (trimmed.starts_with(prefix)) return base::TrimSpace(std::string_view(trimmed).substr(prefix.size()));
  }
  return "";
}

std::unique_ptr<PackageFamily> newDebFamily(FamilySetup setup) { return std::make_unique<DebFamily>(std::move(setup)); }

}  // namespace telvar

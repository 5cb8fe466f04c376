// `telvar -cli -plan`: the pass's reads, and nothing of its writes.
//
// The installer is built without preparing the machine (no key import, no
// package-list update, no tool installation), its temporary files go to a
// folder of the plan's own (so a pass of the running plugin never loses its
// download), the download jitter is zero, and every command runs through a
// runner that lets only queries through: anything else is refused, so a
// change to the code below cannot make the plan write by accident.
#include "plugins/telvar/plan.h"

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "agent/common/clients/metadata.h"
#include "agent/common/logger/logger.h"
#include "agent/common/osinfo/osinfo.h"
#include "plugins/telvar/cloud_clients.h"
#include "plugins/telvar/executor.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/package_family.h"
#include "plugins/telvar/pass_rules.h"
#include "plugins/telvar/service_unix.h"
#include "plugins/telvar/targeting.h"

namespace telvar {
namespace {

// Lets through the queries a pass makes and refuses every other command.
class QueryOnlyRunner : public base::ProcessRunner {
 public:
  QueryOnlyRunner(base::ProcessRunner& real, const base::Paths& paths) : real_(real), paths_(paths) {}

  base::Outcome Run(const base::Command& cmd) override {
    if (!isQuery(cmd)) return refused(cmd);
    return real_.Run(cmd);
  }
  base::Result<std::unique_ptr<base::Child>> Start(const base::Command& cmd) override {
    if (!isQuery(cmd)) return base::Fail(*refused(cmd).error);
    return real_.Start(cmd);
  }
  base::Result<void> Kill(int pid, int signal) override {
    return base::Failf("plan: refused to send signal {} to {}", signal, pid);
  }

  bool isQuery(const base::Command& cmd) const {
    const auto& a = cmd.args;
    const std::string program(base::BaseName(cmd.program));
    if (cmd.program == paths_.sudo)
      return a.size() >= 3 && a[0] == "-n" && a[1] == paths_.systemctl &&
             (a[2] == "cat" || a[2] == "show" || a[2] == "is-active" || a[2] == "status" || a[2] == "is-enabled");
    if (program == "rpm") return !a.empty() && (a[0] == "-q" || a[0] == "-qa" || a[0] == "-qp");
    if (program == "dpkg") return !a.empty() && a[0] == "-s";
    if (program == "dpkg-deb") return !a.empty() && a[0] == "-I";
    if (program == "bash") return a.size() == 2 && a[0] == "-c" && a[1] == kInstalledAgentQuery;
    return false;
  }

 private:
  static base::Outcome refused(const base::Command& cmd) {
    return {"", base::Error("plan: refused to run " + cmd.Line())};
  }
  base::ProcessRunner& real_;
  const base::Paths& paths_;
};

// A folder of the plan's own for the downloaded document, removed at the end.
struct PrivateDir {
  base::FileSystem& files;
  std::string path;
  explicit PrivateDir(base::FileSystem& f) : files(f) {
    path = files.MakeTempDirectory(files.TempDir(), "telvar-plan-").value_or("");
  }
  ~PrivateDir() {
    if (!path.empty()) (void)files.RemoveAll(path);
  }
};

}  // namespace

int runPlan(const Config& config, const base::Env& processEnv, std::ostream& out) {
  HostOS os = identifyHostOS(*processEnv.files, processEnv.paths);
  const std::string& osVersion = os.version;
  if (!os.family) {
    out << fmt::format("plan: unsupported os {} {}\n", os.name, os.reportedVersion);
    return 1;
  }

  QueryOnlyRunner runner(*processEnv.runner, processEnv.paths);
  base::Env env = processEnv;
  env.runner = &runner;
  Config planConfig = config;
  planConfig.downloadJitter = "0s";
  PrivateDir temp(*env.files);
  if (temp.path.empty()) {
    out << "plan: cannot create a temporary folder\n";
    return 1;
  }
  // The plan's own status fields: a plan never reports as the plugin does.
  StatusFields status;
  InstallerOptions options;
  options.prepareMachine = false;
  options.tempDir = temp.path;
  // One metadata client serves the installer and the realm shown below.
  CloudClients cloud = productionCloudClients(env);
  auto metadataClient = cloud.newMetadataClient();
  cloud.newMetadataClient = [metadataClient] { return metadataClient; };
  auto installer = newTelvarAgentInstaller(os.name, osVersion, planConfig, cloud, env, status, options);
  if (!installer) {
    out << fmt::format("plan: failed to initialize Telvar agent installer, err: [{}]\n", installer.error());
    return 1;
  }
  TelvarAgentInstaller& in = **installer;
  const TargetPlatform& platform = in.platform();
  const std::string& versionFile = in.family().profile().versionFile;

  auto info = in.getRemoteTelvarAgentInfoV2();
  if (!info) {
    out << fmt::format("plan: not able to get remote Telvar agent info from {}, err: [{}]\n", kVersionInfoV2ObjectName,
                       info.error());
    return 1;
  }
  auto metadata = clients::GetMetadata(metadataClient);
  const std::string realm = metadata && metadata->regionInfo ? metadata->regionInfo->realmKey : "";

  PlanFacts facts;
  facts.target = info->version;
  facts.unitExists = newSystemdServiceManager(env, status)->isTelvarAgentExist();
  if (auto recorded = env.files->ReadFile(versionFile)) facts.recorded = *recorded;
  facts.outdated = in.isTelvarAgentOutdated(info->version);
  facts.multiple = in.isMultipleVersionInstalled();
  if (std::optional<base::Outcome> listed = in.family().listInstalledAgents()) {
    facts.listsAgents = true;
    if (listed->ok()) facts.packageList = listed->output;
  }
  facts.packageVersion = in.family().installedVersion(info->packageName);
  facts.fipsRealm = isFipsRealm(realm);
  const PlanAction action = planAction(facts);

  auto orNone = [](const std::optional<std::string>& v) { return v ? (v->empty() ? "(empty)" : *v) : "(none)"; };
  out << fmt::format("platform   {} {} (general version {})\n", platform.osName, osVersion, platform.osVersion);
  out << fmt::format("realm      {}\n", realm.empty() ? "(no region information)" : realm);
  out << fmt::format("target     {} from {}, package {} (fallback {})\n", info->version, info->bucket,
                     info->packageName, info->fallbackPackageName);
  out << fmt::format("compared   with {} in {}: {}\n", orNone(facts.recorded), versionFile,
                     facts.outdated ? "outdated" : "not outdated");
  out << fmt::format("installed  package {}, service unit {}\n", orNone(facts.packageVersion),
                     facts.unitExists ? "present" : "missing");
  out << fmt::format("action     {}\n", planActionName(action));
  return action == PlanAction::nothing ? 0 : 3;
}

}  // namespace telvar

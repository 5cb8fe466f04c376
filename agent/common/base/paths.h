// Every fixed path of the system in one place. Production uses the defaults;
// tests pass a Paths that points into temporary folders.
#pragma once

#include <string>
#include <vector>

namespace telvar::base {

struct Paths {
  // Plugin configuration file tried after the -agent-config flag.
  std::string configFile = "/etc/corvane/plugins/telvar/config.yml";
  // Release files that identify the operating system.
  std::string osRelease = "/etc/os-release";
  std::string centosRelease = "/etc/centos-release";
  // The plugin's working directory and the host's socket directory (TMPDIR).
  std::string workDir = "/var/lib/corvane/plugins/telvar";
  std::string pluginTmpDir = "/var/lib/corvane/tmp";
  // Signing keys imported before package verification.
  std::string gpgKeyCentos7 = "/etc/corvane/plugins/telvar/rpm-gpg-pub-key-centos7";
  std::string gpgKeyCentos8 = "/etc/corvane/plugins/telvar/rpm-gpg-pub-key-centos8";
  // The root-owned helper that installs or downgrades a downloaded package
  // (the one package command the plugin runs through sudo), and the folder
  // below which it stages its own copy of the package.
  std::string installAgentHelper = "/usr/libexec/telvar/telvar-install-agent";
  std::string installStagingRoot = "/var/tmp";
  // Control-group roots: systemd's own v1 hierarchy, else the unified one.
  std::string cgroupV1Root = "/sys/fs/cgroup/systemd";
  std::string cgroupV2Root = "/sys/fs/cgroup/";
  // Marker file of the self-patching OS edition.
  std::string orvikMarker = "/usr/sbin/orvik";
  // The Windows agent's .qelm folder, moved aside while old products are
  // uninstalled and put back before the new package installs.
  std::string windowsQelmDir = "C:\\vexlin_telvar_agent\\.qelm";
  // Link to the running executable (FIPS guard).
  std::string selfExe = "/proc/self/exe";
  // Programs the plugin runs as itself, where systems usually keep them;
  // DefaultPaths() has each where this system does.
  std::string sudo = "/usr/bin/sudo";
  std::string rpm = "/bin/rpm";
  // Programs run as root through sudo, at the paths the installed sudo policy
  // names: never moved, or sudo would refuse the command.
  std::string systemctl = "/bin/systemctl";
  std::string rootRpm = "/bin/rpm";
  std::string gpg = "/usr/bin/gpg";
  std::string dpkgSig = "/usr/bin/dpkg-sig";
  // The system's bundle of trusted CA certificates, wherever its family keeps
  // it: Debian and Ubuntu, the rpm family, SUSE, older rpm systems, CentOS
  // Linux 7 and its kind, Alpine. The first that exists is the one.
  std::vector<std::string> caBundles = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
};

// The production paths, with the programs found on this system.
const Paths& DefaultPaths();

// The folders systems keep those programs in, in the order searched.
extern const std::vector<std::string> kProgramDirs;

// program itself when it names an executable file; otherwise the first
// executable file of its name in dirs; otherwise program, so that running it
// fails naming the usual place. (/bin/rpm is /usr/bin/rpm on a system
// whose /bin is not /usr/bin.)
std::string FindProgram(const std::string& program, const std::vector<std::string>& dirs);

// The first of candidates that is a regular file with something in it; empty
// when none is.
std::string FirstFile(const std::vector<std::string>& candidates);

// paths with every program the plugin runs as itself moved to where
// FindProgram finds it.
Paths WithProgramsFound(Paths paths, const std::vector<std::string>& dirs);

}  // namespace telvar::base

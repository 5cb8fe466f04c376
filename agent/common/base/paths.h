// Every fixed path of the system in one place. Production uses the defaults;
// tests pass a Paths that points into temporary folders.
#pragma once

#include <string>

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
};

// The production paths.
const Paths& DefaultPaths();

}  // namespace telvar::base

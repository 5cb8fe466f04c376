/*
 * Puts a command behind the sandbox script and turns what a run leaves behind into values a test
 * can compare, such as log messages without their time stamps or the calls that change packages.
 * Faults go the other way, as files written under the same folder that the script is given as
 * --dir. The functions that pick through text work line by line and leave out lines that do not
 * fit.
 */
#include "tests/support/sandbox.h"

#include <dirent.h>

#include <set>

#include "agent/common/base/text.h"
#include "tests/support/child.h"

namespace telvar::testsupport {
namespace {

const std::string kSandboxScript = std::string(TELVAR_SOURCE_DIR) + "/tools/sandbox/telvar-sandbox";

}  // namespace

std::optional<std::string> Sandbox::Unavailable() {
  // Tries the real thing with a command that does nothing, so missing privileges show up as well
  // as missing kernel support.
  auto probe = RunChild({"/usr/bin/unshare", "--mount", "true"});
  if (probe.exitStatus != 0) return "no mount namespaces here: " + probe.err;
  return std::nullopt;
}

std::string Sandbox::InstallHelper() { return TELVAR_INSTALL_HELPER; }

std::vector<std::string> Sandbox::Wrap(const std::vector<std::string>& command,
                                       const std::vector<std::string>& options) const {
  std::vector<std::string> argv = {"/bin/bash",        kSandboxScript, "--dir", dir_.path(), "--trust-key",
                                   trustKey_,          "--delay",      "0s",    "--jitter",  "1s",
                                   "--install-helper", InstallHelper()};
  argv.insert(argv.end(), options.begin(), options.end());
  // Ends the script's options, so that flags in the command stay the command's own.
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> Sandbox::LogMessages() const {
  // "2024/05/01 12:30:45.123456 file.cpp:42: message"
  constexpr size_t kStamp = 27;
  std::vector<std::string> out;
  for (const std::string& line : base::Split(Log(), "\n")) {
    if (line.size() <= kStamp) continue;
    // Starts behind the stamp, whose 27 characters include the space after it. In "file.cpp:42:
    // message" the first colon is followed by a digit, so the match is the one after 42; a later
    // ": " stays part of the message.
    size_t source = line.find(": ", kStamp);
    if (source == std::string::npos) continue;
    out.push_back(line.substr(source + 2));
  }
  return out;
}

void Sandbox::SetFault(const std::string& name, const std::string& value) const {
  dir_.Write("state/faults/" + name, value);
}

std::vector<std::string> Sandbox::WorkFiles(pid_t pid) {
  std::vector<std::string> names;
  // /proc/<pid>/root shows the files as that process sees them, with the mounts of its own
  // namespace. If the process is gone the folder cannot be opened, and the result is empty, as for
  // an empty folder.
  std::string path = "/proc/" + std::to_string(pid) + "/root/var/lib/corvane/plugins/telvar";
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

std::vector<std::string> PackageChanges(const std::string& calls) {
  static const std::set<std::string> managerVerbs = {"install",   "reinstall", "upgrade", "update",
                                                     "downgrade", "remove",    "erase"};
  std::vector<std::string> changes;
  for (const std::string& line : base::Split(calls, "\n")) {
    std::vector<std::string> words = base::Split(line, " ");
    size_t i = 0;
    if (i < words.size() && words[i] == "sudo") {
      // "sudo -n dnf install x" leaves i at 2, on "dnf".
      for (i++; i < words.size() && words[i].starts_with("-"); i++) {
      }
    }
    if (i >= words.size()) continue;
    // Without a slash rfind gives npos, and npos + 1 is 0, so a bare name stays whole.
    std::string program = words[i].substr(words[i].rfind('/') + 1);
    bool change = false;
    for (size_t j = i + 1; j < words.size() && !change; j++) {
      const std::string& w = words[j];
      // The install helper names the tool, then the operation.
      if (program == "telvar-install-agent") {
        change = j + 1 < words.size() && managerVerbs.contains(words[j + 1]);
        break;
      }
      if (program == "dnf" || program == "yum") {
        // The first word that is not an option decides: "dnf -y install x" is a change, "dnf list
        // update" is not.
        if (w.starts_with("-")) continue;
        change = managerVerbs.contains(w);
        break;
      }
      if (program == "rpm") {
        // The operation may stand anywhere among the arguments, so the loop runs on until one
        // matches. Matching by prefix takes in "-Uvh" and leaves out "-qi".
        change = w.starts_with("-i") || w.starts_with("-U") || w.starts_with("-e") || w.starts_with("-F") ||
                 w == "--install" || w == "--upgrade" || w == "--erase" || w == "--freshen";
      }
    }
    if (change) changes.push_back(line);
  }
  return changes;
}

std::vector<std::string> LocalCloudEnv(const std::string& url) {
  // One server plays all three services; "ns" is the namespace LocalCloudOptions gives its samples
  // by default.
  return {"TELVAR_IMDS_BASE_URL=" + url, "TELVAR_OBJECTSTORAGE_ENDPOINT=" + url,
          "QELM_SDK_AUTH_CLIENT_REGION_URL=" + url, "TELVAR_COMMERCIAL_NAMESPACE=ns"};
}

}  // namespace telvar::testsupport

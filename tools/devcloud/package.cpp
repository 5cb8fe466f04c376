/*
 * Builds sample packages as a tar archive within a tar archive. BuildPackage writes a header that
 * names the signing key, packs the files into an inner archive, signs the two joined together and
 * wraps all three parts in an outer archive made by the same Tar function. AgentFiles supplies the
 * contents for an agent package of a given version.
 */
#include "tools/devcloud/package.h"

#include <cstring>

#include <fmt/format.h>

#include "tools/devcloud/crypto.h"

namespace telvar::devcloud {
namespace {

// A fixed time stamp keeps archives reproducible.
constexpr long kMtime = 1700000000;

// Writes width - 1 octal digits with leading zeros, then a NUL: mode 0644 in width 8 becomes
// "0000644". The value must fit those digits, so the 12-byte size field holds sizes below 8 GiB.
void octal(char* field, size_t width, unsigned long value) {
  std::string s = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = '\0';
}

}  // namespace

std::string Tar(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& m : members) {
    char h[512] = {};
    // Copies at most 99 bytes, so the zeroed header keeps a NUL at the end of the name field.
    std::strncpy(h, m.path.c_str(), 99);
    octal(h + 100, 8, m.mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, m.data.size());
    octal(h + 136, 12, kMtime);
    // The checksum is defined with its own field read as spaces, so it is filled before summing.
    std::memset(h + 148, ' ', 8);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::strcpy(h + 265, "root");
    std::strcpy(h + 297, "root");
    unsigned long sum = 0;
    // Summed as unsigned bytes; even 512 * 255 = 130560 fits the six octal digits written below.
    for (unsigned char c : h) sum += c;
    std::string s = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, s.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    out.append(h, sizeof h);
    out += m.data;
    // Fills the last block: 700 bytes get 324 zeros. The outer modulo makes it none for an exact
    // multiple of 512.
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

base::Result<std::string> KeyId(EVP_PKEY* key) {
  auto der = PublicKeyDer(key);
  if (!der) return base::Fail(der.error());
  return Hex(Sha256(*der)).substr(0, 16);
}

base::Result<std::string> BuildPackage(const PackageSpec& spec, EVP_PKEY* signer, bool tamper) {
  auto keyId = KeyId(signer);
  if (!keyId) return base::Fail(keyId.error());
  std::string header = fmt::format("Name: {}\nVersion: {}\nRelease: {}\nArch: {}\nSummary: {}\nKeyID: {}\n", spec.name,
                                   spec.version, spec.release, spec.arch, spec.summary, *keyId);
  std::string payload = Tar(spec.files);
  // Must come before the tamper step, so the signature covers the untouched payload.
  auto sig = SignSha256(signer, header + payload);
  if (!sig) return base::Fail(sig.error());
  if (tamper) {
    auto files = spec.files;
    files.push_back({"opt/telvar-agent/bin/injected", "#!/bin/sh\necho not from the vendor\n", 0755});
    payload = Tar(files);
  }
  return Tar({{"HEADER", header}, {"payload.tar", payload}, {"SIGNATURE", Base64(*sig) + "\n"}});
}

// Only the program is marked executable; the other files take the default mode 0644.
std::vector<TarMember> AgentFiles(const std::string& version) {
  return {
      {"usr/lib/systemd/system/telvar-agent.service",
       fmt::format("[Unit]\nDescription=Telvar monitoring agent {}\n\n[Service]\n"
                   "ExecStart=/opt/telvar-agent/bin/telvar-agent\nRuntimeDirectory=telvar-agent\n"
                   "Restart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n",
                   version)},
      {"usr/lib/systemd/system/telvar-agent_config_downloader.service",
       "[Unit]\nDescription=Telvar agent configuration downloader\n\n[Service]\nType=oneshot\n"
       "ExecStart=/opt/telvar-agent/bin/telvar-agent download-config\n"},
      {"usr/lib/systemd/system/telvar-agent_config_downloader.timer",
       "[Unit]\nDescription=Telvar agent configuration downloader\n\n[Timer]\nOnActiveSec=1min\n"
       "OnUnitActiveSec=10min\n\n[Install]\nWantedBy=timers.target\n"},
      {"opt/telvar-agent/VERSION", version + "\n"},
      // A stand-in agent: says which version runs, in the journal and in
      // /run/telvar-agent/version, and stays up until it is stopped.
      {"opt/telvar-agent/bin/telvar-agent",
       fmt::format("#!/bin/sh\n"
                   "if [ \"$1\" = download-config ]; then\n"
                   "  echo \"telvar-agent {0}: configuration is current\"\n"
                   "  exit 0\n"
                   "fi\n"
                   "echo \"telvar-agent {0} running\"\n"
                   "[ -d /run/telvar-agent ] && echo {0} >/run/telvar-agent/version\n"
                   "exec sleep infinity\n",
                   version),
       0755},
  };
}

}  // namespace telvar::devcloud

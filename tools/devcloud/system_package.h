// Agent packages for real systems, made with the systems' own tools: an .rpm
// built by rpmbuild and signed by rpmsign, a .deb built by dpkg-deb and signed
// by dpkg-sig, both with a throw-away OpenPGP key of the local cloud. The
// key's public half (armored) is what an instance imports as the plugin's
// signing key file.
#pragma once

#include <string>

#include "agent/common/base/error.h"

namespace telvar::devcloud {

// The throw-away key: a GnuPG home under the state folder's pki/ and the
// exported public key file.
struct SigningKey {
  std::string gnupgHome;  // pki/gnupg
  std::string fingerprint;
  std::string publicKeyFile;  // pki/package-signing.asc
};

// Creates the key on first use; later calls load it, so instances that
// imported it keep trusting the packages of a regenerated cloud.
base::Result<SigningKey> EnsureSigningKey(const std::string& pkiDir, const std::string& gpgProgram);

// Ends the gpg-agent that signing started for the key's home.
void StopSigningAgent(const SigningKey& key);

struct SystemPackageSpec {
  std::string name;       // telvar-agent or telvar-agent-fips
  std::string version;    // e.g. 1.1.0
  std::string conflicts;  // the other variant
  // A file the package's install script creates, to show that it ran and as
  // whom (empty: none). For packages that must never be installed.
  std::string installMarker = {};
};

// The programs used; a bare name is looked up on PATH.
struct SystemPackageTools {
  std::string rpmbuild = "rpmbuild";
  std::string rpmsign = "rpmsign";
  std::string dpkgDeb = "dpkg-deb";
  std::string dpkgSig = "dpkg-sig";
  std::string gpg = "/usr/bin/gpg";
};

// Builds the package into outDir, unsigned; the result is the file's path.
base::Result<std::string> BuildRpm(const SystemPackageSpec& spec, const SystemPackageTools& tools,
                                   const std::string& outDir);
base::Result<std::string> BuildDeb(const SystemPackageSpec& spec, const SystemPackageTools& tools,
                                   const std::string& outDir);

// Signs a built package in place with key.
base::Result<void> SignRpm(const std::string& path, const SigningKey& key, const SystemPackageTools& tools);
base::Result<void> SignDeb(const std::string& path, const SigningKey& key, const SystemPackageTools& tools);

// Builds and signs the package into outDir; the result is the file's path.
base::Result<std::string> BuildSignedRpm(const SystemPackageSpec& spec, const SigningKey& key,
                                         const SystemPackageTools& tools, const std::string& outDir);
base::Result<std::string> BuildSignedDeb(const SystemPackageSpec& spec, const SigningKey& key,
                                         const SystemPackageTools& tools, const std::string& outDir);

// Changes one byte of the installed payload (the rpm's compressed payload, the
// deb's data member) and keeps the signature: a package that the real
// verification tools must refuse.
base::Result<void> TamperRpm(const std::string& path);
base::Result<void> TamperDeb(const std::string& path);

}  // namespace telvar::devcloud

// The sample package format of the local cloud. A package is a ustar archive
// of three members, which the sandbox's stub package tools read with tar and
// check with openssl:
//   HEADER       "Key: value" lines: Name, Version, Release, Arch, Summary, KeyID
//   payload.tar  the files to install, paths relative to /
//   SIGNATURE    Base64 RSA-SHA256 signature over HEADER followed by payload.tar
// KeyID names the signing key: the first 16 hex digits of the SHA-256 of its
// DER public key.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "agent/common/base/error.h"

namespace telvar::devcloud {

struct TarMember {
  std::string path;
  std::string data;
  unsigned mode = 0644;
};

// A ustar archive of regular files.
std::string Tar(const std::vector<TarMember>& members);

struct PackageSpec {
  std::string name;
  std::string version;
  std::string release = "1";
  std::string arch = "x86_64";
  std::string summary;
  std::vector<TarMember> files;
};

base::Result<std::string> KeyId(EVP_PKEY* key);

// With tamper set the payload is changed after signing, so the package
// carries a signature that no longer matches: a package that must fail
// verification.
base::Result<std::string> BuildPackage(const PackageSpec& spec, EVP_PKEY* signer, bool tamper = false);

// The files of an agent package, sample or real: the service, the
// configuration downloader's timer and service, and a stand-in agent program
// that reports its version.
std::vector<TarMember> AgentFiles(const std::string& version);

}  // namespace telvar::devcloud

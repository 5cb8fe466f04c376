#include "agent/common/ensurefips/ensurefips.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/common/base/paths.h"
#include "agent/common/base/unique_fd.h"
#include "agent/common/ensurefips/tls_policy.h"
#include "agent/common/logger/logger.h"

namespace telvar::ensurefips {
namespace {

[[noreturn]] void exitNow(int status) {
  // The log has no buffer of its own; _Exit keeps other threads' atexit
  // work (OpenSSL's clean-up among it) from racing them.
  std::fflush(nullptr);
  std::_Exit(status);
}

// The abnormal end: the message goes to the log and to standard error, which
// the host reads when the log is a file.
[[noreturn]] void abnormalEnd(std::string_view message, std::source_location where = std::source_location::current()) {
  logger::Write(where, message);
  std::string line = std::string(message) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  exitNow(2);
}

base::Result<std::string> readLink(const std::string& link) {
  std::string buf(PATH_MAX, '\0');
  while (true) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(base::ErrnoError("readlink " + link, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

void Compliant(const base::Paths& paths) { Compliant(paths, ApplyTlsPolicy); }

void Compliant(const base::Paths& paths, const TlsPolicyFunc& policy) {
  LoadFipsProviderIfInstalled();

  const std::string& link = paths.selfExe;
  auto path = readLink(link);
  if (!path) {
    LOGF("could not find target of {:?}: {:?}", link, path.error().message());
    exitNow(1);
  }
  base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    LOGF("could not open {:?} for FIPS compliance check: {}", *path, base::ErrnoError("open " + *path, errno));
    exitNow(1);
  }
  auto checked = CheckCompliance(*path, fd.get(), logger::Write);
  fd.reset();
  if (!checked) {
    LOGF("FIPS compliance check failed: {}", checked.error());
    exitNow(1);
  }
  PanicIfNotFipsOnly(policy);
}

void PanicIfNotFipsOnly() { PanicIfNotFipsOnly(ApplyTlsPolicy); }

void PanicIfNotFipsOnly(const TlsPolicyFunc& policy) {
  auto proof = ProveTlsPolicy(policy);
  if (!proof) abnormalEnd(proof.error().message());
  const FipsProviderState& fips = LoadFipsProviderIfInstalled();
  if (!fips.error.empty())
    LOGF("the OpenSSL FIPS provider {} is installed but not in use: {}", fips.module, fips.error);
  if (fips.active) {
    LOGF("OpenSSL FIPS provider {}: {}", fips.module, fips.description);
    LOGF(
        "FIPS compliance check successful: the OpenSSL FIPS provider is in use and only FIPS-approved TLS is "
        "available ({})",
        *proof);
  } else {
    // Without a FIPS provider on the host only the TLS policy can be shown,
    // and the line says so rather than claim a validated module.
    LOGF(
        "FIPS compliance check successful: only FIPS-approved TLS is available ({}); no OpenSSL FIPS provider is "
        "installed, {} default provider in use",
        *proof, OpenSSL_version(OPENSSL_VERSION));
  }
}

}  // namespace telvar::ensurefips

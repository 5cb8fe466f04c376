// The start-up guard: before the process answers anyone it checks that its
// cryptography is FIPS-only. It counts the cryptographic module's entry
// points in its own executable (informational), and proves in memory that
// the process-wide TLS policy refuses non-approved cipher suites and serves
// an approved one. A failed proof ends the process.
#pragma once

#include <libelf.h>
#include <openssl/ssl.h>

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "agent/common/base/error.h"
#include "agent/common/base/paths.h"

namespace telvar::ensurefips {

// Where the guard's informational lines go (the standard log in production).
using LogFunc = std::function<void(const std::source_location&, std::string_view)>;
// Restricts a TLS context; ApplyTlsPolicy in production.
using TlsPolicyFunc = std::function<base::Result<void>(SSL_CTX*)>;

// Runs the whole guard against the process-wide TLS policy, inspecting the
// executable that paths.selfExe links to. Returns when the process may go on;
// otherwise ends it (status 1 when the executable cannot be inspected, 2 when
// the TLS proof fails).
void Compliant(const base::Paths& paths);
// The same guard proving policy instead (a test program uses it to watch the
// guard end a process whose TLS is not restricted).
void Compliant(const base::Paths& paths, const TlsPolicyFunc& policy);

// Inspects the executable open on fd: an error only when it is not ELF. The
// symbol count is logged through log and never fails the check.
base::Result<void> CheckCompliance(const std::string& path, int fd, const LogFunc& log);

// The number of the module's entry points named in the static symbol table.
base::Result<int> countBoringCryptoSymbols(Elf* elf);

// The TLS proof against the process-wide policy; ends the process with status
// 2 when it fails, logs a success line otherwise.
void PanicIfNotFipsOnly();
void PanicIfNotFipsOnly(const TlsPolicyFunc& policy);

// The TLS proof itself: the success detail, or an error whose message is the
// line to end the process with.
base::Result<std::string> ProveTlsPolicy(const TlsPolicyFunc& policy);

}  // namespace telvar::ensurefips

/*
 * Runs the guard's parts on known inputs and checks the exact wording they produce. The ELF tests
 * go through inspect(), which keeps the logged lines beside the result; the proof tests hand
 * ProveTlsPolicy the real policy, then policies that must each fail at a chosen step. A message
 * reworded in the guard has to be changed here too. PanicIfNotFipsOnly is called only where it
 * should return, because a failed proof would end the test program itself.
 */
#include "agent/common/ensurefips/ensurefips.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/ensurefips/tls_policy.h"
#include "agent/common/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace telvar::ensurefips {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Kept apart because the two kinds of trouble surface in different places: a missing symbol table
// shows only in lines, a file that is not ELF only in result.
struct Inspection {
  base::Result<void> result;
  std::vector<std::string> lines;
};

Inspection inspect(const std::string& path) {
  Inspection out{{}, {}};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // This text does not begin with "could not parse", so NotElfIsTheOnlyError cannot mistake a
    // file that failed to open for one that was rejected.
    out.result = base::Fail("test could not open " + path);
    return out;
  }
  // The message is copied into lines during the call, as a string_view does not own its text. The
  // descriptor stays the caller's to close.
  out.result =
      CheckCompliance(path, fd, [&](const std::source_location&, std::string_view m) { out.lines.emplace_back(m); });
  ::close(fd);
  return out;
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  // readlink adds no terminating zero, so the length must come from n. A failure gives an empty
  // path, which inspect() then reports as an open error.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// A valid ELF header and nothing else: what stripping leaves of the symbols.
std::string elfWithoutSections() {
  // 64 bytes is the size of a 64-bit ELF header. The bytes left at zero include the section
  // table's offset and count, so there is no symbol section to find. Fields wider than a byte are
  // little-endian, which is why setting the low byte alone is enough: h[18] = 62 reads as machine
  // 0x003E.
  std::string h(64, '\0');
  h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[4] = 2;    // 64-bit
  h[5] = 1;    // little-endian
  h[6] = 1;    // version
  h[16] = 2;   // ET_EXEC
  h[18] = 62;  // x86-64
  h[20] = 1;   // version
  h[52] = 64;  // header size
  return h;
}

TEST(CheckCompliance, UnstrippedExecutableHasModuleSymbols) {
  // This test program calls OpenSSL through the guard like the plugin does.
  Inspection got = inspect(selfPath());
  ASSERT_TRUE(got.result.has_value());
  ASSERT_EQ(got.lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got.lines[0], m, std::regex("found (\\d+) BoringCrypto symbols"))) << got.lines[0];
  // A floor, not an exact count, since the number depends on how much of OpenSSL is linked into
  // the program.
  EXPECT_GT(std::stoi(m[1].str()), 10);
}

TEST(CheckCompliance, NoSymbolTableIsLoggedAndNotAnError) {
  testsupport::TempDir tmp;
  std::string path = tmp.Write("stripped", elfWithoutSections());
  Inspection got = inspect(path);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_THAT(got.lines, ElementsAre("could not count BoringCrypto symbols in \"" + path +
                                     "\": could not read symbol table: no symbol section. Likely the binary has "
                                     "been stripped of symbols."));
}

TEST(CheckCompliance, NotElfIsTheOnlyError) {
  testsupport::TempDir tmp;
  // An empty file, a script, and the ELF magic with no header after it. The last literal is split
  // because \x takes every hex digit that follows, so the E would otherwise join the escape.
  for (const std::string& content : {std::string(), std::string("#!/bin/sh\necho hi\n"),
                                     std::string("\x7f"
                                                 "ELF")}) {
    std::string path = tmp.Write("not-elf", content);
    Inspection got = inspect(path);
    ASSERT_FALSE(got.result.has_value()) << content;
    EXPECT_THAT(got.result.error().message(), StartsWith("could not parse \"" + path + "\" as ELF executable: "));
    EXPECT_TRUE(got.lines.empty());
  }
}

// The second call replaces the policy's TLS 1.2 list and does not add to it; minimum version,
// groups and TLS 1.3 suites stay as the policy set them.
base::Result<void> restrictThen(SSL_CTX* ctx, const char* ciphers) {
  if (auto r = ApplyTlsPolicy(ctx); !r) return r;
  if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) return base::Fail("cipher list");
  return {};
}

TEST(ProveTlsPolicy, RefusesNonApprovedSuitesAndServesAnApprovedOne) {
  auto proof = ProveTlsPolicy(ApplyTlsPolicy);
  ASSERT_TRUE(proof.has_value()) << proof.error().message();
  EXPECT_EQ(*proof,
            "TLS_RSA_WITH_3DES_EDE_CBC_SHA and TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 refused, "
            "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 served");
}

TEST(ProveTlsPolicy, PoliciesThatMustFail) {
  struct Case {
    const char* name;
    TlsPolicyFunc policy;
    const char* message;  // regular expression over the whole message
  };
  // Each case stops the proof at a different point. With no restriction the 3DES hello is still
  // refused, as this OpenSSL lacks the suite, so the message names ChaCha20. With only AES-256
  // allowed both refusals succeed and the final AES-128 hello fails.
  const std::vector<Case> cases = {
      {"no restriction", [](SSL_CTX*) -> base::Result<void> { return {}; },
       "cipher suite TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 was allowed - we're not in FIPS mode!"},
      {"policy plus a non-approved suite",
       [](SSL_CTX* ctx) { return restrictThen(ctx, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305"); },
       "cipher suite TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 was allowed - we're not in FIPS mode!"},
      {"approved suite missing", [](SSL_CTX* ctx) { return restrictThen(ctx, "ECDHE-RSA-AES256-GCM-SHA384"); },
       "unable to verify fips mode, approved cipher suite TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 was refused: "
       ".*no shared cipher.*"},
      {"TLS 1.2 refused",
       [](SSL_CTX* ctx) -> base::Result<void> {
         // The hellos offer TLS 1.2 only, so the first one fails on the version, not with "no
         // shared cipher", and the proof must not count that as a refusal of the suite.
         SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
         return {};
       },
       "unable to verify fips mode, received other error: .*unsupported protocol.*"},
      {"policy cannot be applied", [](SSL_CTX*) -> base::Result<void> { return base::Fail("no such group"); },
       "unable to verify fips mode, could not apply the TLS policy: no such group"},
  };
  for (const auto& c : cases) {
    auto proof = ProveTlsPolicy(c.policy);
    ASSERT_FALSE(proof.has_value()) << c.name;
    EXPECT_THAT(proof.error().message(), MatchesRegex(c.message)) << c.name;
  }
}

TEST(PanicIfNotFipsOnly, LogsSuccessAndReturnsUnderThePolicy) {
  logger::Capture capture;
  PanicIfNotFipsOnly();
  // A single line is logged only where no FIPS provider is found: one in use adds its description,
  // and one that cannot be used adds its error.
  ASSERT_EQ(capture.Messages().size(), 1u);
  EXPECT_THAT(capture.Messages()[0], StartsWith("FIPS compliance check successful: "));
}

TEST(TlsPolicy, RefusesSmallCertificateKeys) {
  // 1024-bit RSA is rated at about 80 bits of strength: below the 112 that level 2 asks for,
  // enough for level 1.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_TRUE(ApplyTlsPolicy(ctx).has_value());
  EXPECT_NE(SSL_CTX_use_certificate(ctx, cert), 1);
  // Only the level changes between the two attempts, so the different outcome can come from
  // nothing else.
  SSL_CTX_set_security_level(ctx, 1);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);  // the refusal above was the key size
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace telvar::ensurefips

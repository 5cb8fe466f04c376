/*
 * Checks the certificate helpers and the back-off against independently computed results.
 * Certificates are issued on the spot with chosen subjects, and the expected Base64 and SHA-1
 * texts come from the test support library. The back-off is tested first with scripted random
 * numbers for its exact limits, then with the system source for its range.
 */
#include "agent/qelm/auth/utils.h"

#include <gtest/gtest.h>

#include "tests/support/fake_random.h"
#include "tests/support/test_keys.h"

namespace telvar::auth {
namespace {

// A leaf certificate as an instance gets one: its tenancy in the subject,
// issued by an intermediate CA.
std::string leafPem() {
  // Static, so the costly RSA key is generated once and shared by later calls, while the
  // certificates are issued anew.
  static testsupport::PKey caKey = testsupport::GenerateRsaKey();
  std::string ca = testsupport::IssueCertPem(caKey.get(), {{"CN", "Intermediate CA"}}, nullptr, nullptr, true);
  return testsupport::IssueCertPem(testsupport::SharedRsaKey().get(),
                                   {{"CN", "instance-leaf"}, {"OU", "kvx-tenant:qrn.tenancy.qx1..t"}},
                                   testsupport::ParseCertPem(ca).get(), caKey.get(), false, "", 2);
}

TEST(CertificateTextTest, SanitisedTextIsTheDerInBase64OnOneLine) {
  std::string leaf = leafPem();
  EXPECT_EQ(sanitizeCertificateString(leaf), testsupport::DerBase64(leaf));
  std::string pub = testsupport::PublicKeyPem(testsupport::SharedRsaKey().get());
  EXPECT_EQ(sanitizeCertificateString(pub), testsupport::DerBase64(pub));
}

TEST(CertificateTextTest, FingerprintIsSha1OfTheDerInColonHex) {
  std::string leaf = leafPem();
  auto cert = testsupport::ParseCertPem(leaf);
  std::string fp = fingerprint(cert.get());
  // 20 pairs of two digits plus 19 colons make 59 characters.
  EXPECT_EQ(fp.size(), 59u);
  EXPECT_EQ(fp, testsupport::Sha1Fingerprint(leaf));
}

// With two matching attributes the earlier one in the subject wins, giving "first". "kvx-tenant"
// without its colon has just 10 characters and lacks the full prefix, so it yields nothing.
TEST(CertificateTextTest, TenancyComesFromTheFirstLongEnoughTenantAttribute) {
  auto key = testsupport::SharedRsaKey();
  struct Case {
    std::vector<std::pair<std::string, std::string>> subject;
    std::string tenancy;
  } cases[] = {
      {{{"CN", "leaf"}, {"OU", "kvx-tenant:qrn.tenancy.qx1..abc"}}, "qrn.tenancy.qx1..abc"},
      {{{"CN", "leaf"}, {"O", "kvx-tenant:first"}, {"OU", "kvx-tenant:second"}}, "first"},
      {{{"CN", "leaf"}, {"OU", "kvx-tenant:"}}, ""},  // 11 characters, nothing after the prefix
      {{{"CN", "kvx-tenant"}, {"OU", "opc-certtype:instance"}}, ""},
  };
  for (const auto& c : cases) {
    auto cert = testsupport::ParseCertPem(testsupport::IssueCertPem(key.get(), c.subject, nullptr, nullptr, false));
    EXPECT_EQ(extractTenancyIDFromCertificate(cert.get()), c.tenancy);
  }
}

TEST(BackoffTest, SleepIsWholeMinutesOfTheAttemptPlusUnderAMinuteOfJitter) {
  const int minutes[] = {1, 2, 4, 8, 16, 32, 64};
  for (int attempt = 1; attempt <= 7; attempt++) {
    auto base = std::chrono::minutes(minutes[attempt - 1]);
    // The two calls below consume 0 and then 59, the ends of the jitter range, so their order
    // matters. The recorded bounds confirm that each call drew once with limit 60.
    testsupport::ScriptedRandom edges({0, 59});
    EXPECT_EQ(getSleepWithJitter(attempt, edges), base);
    EXPECT_EQ(getSleepWithJitter(attempt, edges), base + std::chrono::seconds(59));
    EXPECT_EQ(edges.Bounds(), (std::vector<int64_t>{60, 60}));
    for (int i = 0; i < 50; i++) {
      base::Duration d = getSleepWithJitter(attempt, base::SystemRandom());
      EXPECT_GE(d, base);
      EXPECT_LT(d, base + std::chrono::seconds(60));
      // No remainder below a second: the jitter is drawn in whole seconds.
      EXPECT_EQ(d % std::chrono::seconds(1), base::Duration::zero());
    }
  }
}

}  // namespace
}  // namespace telvar::auth

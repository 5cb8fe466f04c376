#include "agent/qelm/auth/utils.h"

#include <gtest/gtest.h>

#include "tests/support/fake_cloud.h"
#include "tests/support/fake_random.h"

namespace telvar::auth {
namespace {

TEST(CertificateTextTest, SanitisedTextIsTheDerInBase64OnOneLine) {
  auto id = testsupport::InstanceIdentity::Make("qrn.tenancy.qx1..t");
  EXPECT_EQ(sanitizeCertificateString(id.leafPem), testsupport::DerBase64(id.leafPem));
  std::string pub = testsupport::PublicKeyPem(id.leafKey.get());
  EXPECT_EQ(sanitizeCertificateString(pub), testsupport::DerBase64(pub));
}

TEST(CertificateTextTest, FingerprintIsSha1OfTheDerInColonHex) {
  auto id = testsupport::InstanceIdentity::Make("qrn.tenancy.qx1..t");
  auto cert = testsupport::ParseCertPem(id.leafPem);
  std::string fp = fingerprint(cert.get());
  EXPECT_EQ(fp.size(), 59u);
  EXPECT_EQ(fp, testsupport::Sha1Fingerprint(id.leafPem));
}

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
    testsupport::ScriptedRandom edges({0, 59});
    EXPECT_EQ(getSleepWithJitter(attempt, edges), base);
    EXPECT_EQ(getSleepWithJitter(attempt, edges), base + std::chrono::seconds(59));
    EXPECT_EQ(edges.Bounds(), (std::vector<int64_t>{60, 60}));
    for (int i = 0; i < 50; i++) {
      base::Duration d = getSleepWithJitter(attempt, base::SystemRandom());
      EXPECT_GE(d, base);
      EXPECT_LT(d, base + std::chrono::seconds(60));
      EXPECT_EQ(d % std::chrono::seconds(1), base::Duration::zero());
    }
  }
}

}  // namespace
}  // namespace telvar::auth

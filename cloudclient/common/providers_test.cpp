#include "cloudclient/common/providers.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>

#include "cloudclient/common/home.h"
#include "cloudclient/common/private_key.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

namespace telvar::cloudclient {
namespace {

bool sameKey(const PrivateKey& a, EVP_PKEY* b) { return a && EVP_PKEY_eq(a.get(), b) == 1; }

TEST(PrivateKeyTest, ParsesEveryPemForm) {
  auto key = testsupport::SharedRsaKey();
  auto ec = std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
  struct Case {
    std::string name, pem;
    std::optional<std::string> passphrase;
    std::string wantError;  // empty: the shared key
  };
  const std::vector<Case> cases = {
      {"pkcs1", testsupport::Pkcs1Pem(key.get()), std::nullopt, ""},
      {"pkcs8", testsupport::Pkcs8Pem(key.get()), std::nullopt, ""},
      {"pkcs1 after text", "comment line\n" + testsupport::Pkcs1Pem(key.get()), std::nullopt, ""},
      {"encrypted", testsupport::Pkcs1Pem(key.get(), "s3cret"), "s3cret", ""},
      {"encrypted without pass phrase", testsupport::Pkcs1Pem(key.get(), "s3cret"), std::nullopt,
       "private key password is required for encrypted private keys"},
      {"encrypted with empty pass phrase", testsupport::Pkcs1Pem(key.get(), "s3cret"), "",
       "decryption password incorrect"},
      {"encrypted with wrong pass phrase", testsupport::Pkcs1Pem(key.get(), "s3cret"), "other",
       "decryption password incorrect"},
      {"no pem", "just text", std::nullopt, "PEM data was not found in buffer"},
      {"not a key", "-----BEGIN RSA PRIVATE KEY-----\naGVsbG8gd29ybGQ=\n-----END RSA PRIVATE KEY-----\n", std::nullopt,
       "failed to parse private key"},
      {"ec in pkcs8", testsupport::Pkcs8Pem(ec.get()), std::nullopt, "unsupportesd private key type in PKCS8 wrapping"},
  };
  for (const auto& c : cases) {
    auto k = PrivateKeyFromBytes(c.pem, c.passphrase);
    if (c.wantError.empty()) {
      ASSERT_TRUE(k) << c.name << ": " << k.error().message();
      EXPECT_TRUE(sameKey(*k, key.get())) << c.name;
    } else {
      ASSERT_FALSE(k) << c.name;
      EXPECT_EQ(k.error().message(), c.wantError) << c.name;
    }
  }
}

class FileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHomeFolderForTest(dir_.path());
    unsetenv(kRegionEnv);
    key_ = testsupport::SharedRsaKey();
    dir_.Write("keys/plain.pem", testsupport::Pkcs1Pem(key_.get()));
    // Pass phrase ending in "=": the file's value is cut at its first "=".
    dir_.Write("keys/locked.pem", testsupport::Pkcs1Pem(key_.get(), "open"));
    dir_.Write("token", "eyJhbGciOi.token.body");
  }
  void TearDown() override {
    SetHomeFolderForTest(std::nullopt);
    unsetenv(kRegionEnv);
  }
  FileConfigurationProvider provider(const std::string& content, std::optional<std::string> password = std::nullopt) {
    std::string path = dir_.Write("config", content);
    return FileConfigurationProvider(path, "DEFAULT", std::move(password));
  }

  testsupport::TempDir dir_;
  testsupport::PKey key_;
};

TEST_F(FileProviderTest, UserProfileAnswersEveryQuestion) {
  auto p = provider(
      "[OTHER]\ntenancy=wrong\n"
      "[DEFAULT]\n"
      "  Tenancy = qrn.tenancy.qx1..t  \r\n"
      "user=qrn.user.qx1..u\n"
      "fingerprint=11:22:33\n"
      "key_file=~/keys/plain.pem\n"
      "region=us-harbor-1\n"
      "# a comment without the sign\n"
      "[NEXT]\nuser=other\n");
  EXPECT_EQ(*p.TenancyQRN(), "qrn.tenancy.qx1..t");
  EXPECT_EQ(*p.UserQRN(), "qrn.user.qx1..u");
  EXPECT_EQ(*p.KeyFingerprint(), "11:22:33");
  EXPECT_EQ(*p.KeyID(), "qrn.tenancy.qx1..t/qrn.user.qx1..u/11:22:33");
  EXPECT_EQ(*p.Region(), "us-harbor-1");
  auto key = p.PrivateRSAKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(sameKey(*key, key_.get()));
  auto auth = p.AuthType();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->authType, "user_principal");
  EXPECT_TRUE(auth->isFromConfigFile);
}

TEST_F(FileProviderTest, EncryptedKeyAndThePassPhraseCutAtEquals) {
  auto withPhrase = provider("[DEFAULT]\nkey_file=" + dir_.File("keys/locked.pem") + "\npass_phrase=open==\n");
  auto key = withPhrase.PrivateRSAKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(sameKey(*key, key_.get()));

  auto without = provider("[DEFAULT]\nkey_file=" + dir_.File("keys/locked.pem") + "\n");
  EXPECT_EQ(without.PrivateRSAKey().error().message(), "private key password is required for encrypted private keys");

  // The provider's own password wins over the file's.
  auto overridden = provider("[DEFAULT]\nkey_file=" + dir_.File("keys/locked.pem") + "\npassphrase=wrong\n", "open");
  EXPECT_TRUE(overridden.PrivateRSAKey());
}

TEST_F(FileProviderTest, MissingProfileFailsEveryQuestion) {
  auto p = provider("[OTHER]\ntenancy=t\nregion=us-harbor-1\n");
  std::string cause = "error while parsing config file: " + p.configPath +
                      ". Due to: configuration file did not contain profile: DEFAULT";
  EXPECT_EQ(p.TenancyQRN().error().message(), "can not read tenancy configuration due to: " + cause);
  EXPECT_EQ(p.UserQRN().error().message(), "can not read tenancy configuration due to: " + cause);
  EXPECT_EQ(p.KeyFingerprint().error().message(), "can not read tenancy configuration due to: " + cause);
  EXPECT_EQ(p.KeyID().error().message(), "can not read tenancy configuration due to: " + cause);
  EXPECT_EQ(p.PrivateRSAKey().error().message(), "can not read tenancy configuration due to: " + cause);
  EXPECT_EQ(p.Region().error().message(), "can not read region configuration due to: " + cause);
  EXPECT_FALSE(p.AuthType());
}

TEST_F(FileProviderTest, FileErrors) {
  FileConfigurationProvider missing(dir_.File("nope"), "DEFAULT");
  EXPECT_EQ(missing.TenancyQRN().error().message(),
            "can not read tenancy configuration due to: can not read config file: " + dir_.File("nope") +
                " due to: open " + dir_.File("nope") + ": no such file or directory");
  FileConfigurationProvider noPath("", "DEFAULT");
  EXPECT_EQ(noPath.Region().error().message(),
            "can not read region configuration due to: configuration path can not be empty");
  auto empty = provider("");
  EXPECT_EQ(empty.TenancyQRN().error().message(),
            "can not read tenancy configuration due to: error while parsing config file: " + empty.configPath +
                ". Due to: configuration file content is empty");
}

TEST_F(FileProviderTest, MissingKeysNameTheirLabel) {
  auto p = provider("[DEFAULT]\nsomething=else\n");
  EXPECT_EQ(p.TenancyQRN().error().message(), "tenancy configuration is missing from file");
  EXPECT_EQ(p.UserQRN().error().message(), "user configuration is missing from file");
  EXPECT_EQ(p.KeyFingerprint().error().message(), "fingerprint configuration is missing from file");
  EXPECT_EQ(p.PrivateRSAKey().error().message(), "key file path configuration is missing from file");
  EXPECT_EQ(p.Region().error().message(), "region configuration is missing from file, nor for QELM_REGION env var");
  setenv(kRegionEnv, "eu-rhine-1", 1);
  EXPECT_EQ(*p.Region(), "eu-rhine-1");
  setenv(kRegionEnv, "eu rhine", 1);
  EXPECT_EQ(p.Region().error().message(), "region can not be empty or have spaces");
}

TEST_F(FileProviderTest, SecurityTokenProfileHasNoUser) {
  auto p = provider("[DEFAULT]\ntenancy=t\nfingerprint=f\nsecurity_token_file=" + dir_.File("token") + "\n");
  EXPECT_EQ(*p.UserQRN(), "");
  EXPECT_EQ(*p.KeyID(), "ST$eyJhbGciOi.token.body");
  auto broken = provider("[DEFAULT]\ntenancy=t\nsecurity_token_file=" + dir_.File("gone") + "\n");
  EXPECT_EQ(broken.KeyID().error().message(), "can not read token content from configuration file due to: open " +
                                                  dir_.File("gone") + ": no such file or directory");
}

TEST_F(FileProviderTest, AuthenticationTypes) {
  dir_.Write("delegation", "delegation-token-text");
  dir_.Write("empty-delegation", "");
  struct Case {
    std::string lines;
    std::string wantType;
    std::optional<std::string> wantToken;
  };
  const std::vector<Case> cases = {
      {"authentication_type=instance_principal\ndelegation_token_file=" + dir_.File("delegation"),
       "instance_principle_delegation_token", "delegation-token-text"},
      {"authentication_type=instance_principal\ndelegation_token_file=" + dir_.File("empty-delegation"),
       "instance_principal", std::nullopt},
      {"authentication_type=instance_principal", "instance_principal", std::nullopt},
      {"authentication_type=api_key", "user_principal", std::nullopt},
  };
  for (const auto& c : cases) {
    auto auth = provider("[DEFAULT]\n" + c.lines + "\n").AuthType();
    ASSERT_TRUE(auth) << c.lines;
    EXPECT_EQ(auth->authType, c.wantType) << c.lines;
    EXPECT_EQ(auth->oboToken, c.wantToken) << c.lines;
    EXPECT_TRUE(auth->isFromConfigFile);
  }
}

class ScopedVar {
 public:
  ScopedVar(std::string name, const std::string& value) : name_(std::move(name)) {
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedVar() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

TEST_F(FileProviderTest, EnvironmentProvider) {
  ScopedVar t("TF_VAR_tenancy_qrn", "qrn.tenancy.env");
  ScopedVar u("TF_VAR_user_qrn", "qrn.user.env");
  ScopedVar f("TF_VAR_fingerprint", "ff:ee");
  ScopedVar k("TF_VAR_private_key_path", dir_.File("keys/plain.pem"));
  EnvironmentConfigurationProvider p("TF_VAR", "");
  EXPECT_EQ(*p.KeyID(), "qrn.tenancy.env/qrn.user.env/ff:ee");
  EXPECT_TRUE(sameKey(*p.PrivateRSAKey(), key_.get()));
  EXPECT_EQ(p.Region().error().message(), "can not read Region from environment variable TF_VAR_region");
  EXPECT_EQ(p.AuthType().error().message(), "unsupported, keep the interface");
}

TEST_F(FileProviderTest, ComposingProviderTakesTheFirstAnswer) {
  EXPECT_EQ(ComposingConfigurationProvider({}).error().message(), "providers can not be an empty slice");
  EXPECT_EQ(ComposingConfigurationProvider({ConfigurationProviderFromFile(dir_.File("x")), nullptr}).error().message(),
            "provider in position: 1 is nil. ComposingConfiurationProvider does not support nil values");

  std::string a = dir_.Write("a", "[DEFAULT]\nregion=us-ridge-1\n");
  std::string b = dir_.Write("b", "[DEFAULT]\ntenancy=from-b\nregion=eu-fjord-1\n");
  auto c = ComposingConfigurationProvider({ConfigurationProviderFromFile(a), ConfigurationProviderFromFile(b)});
  ASSERT_TRUE(c);
  EXPECT_EQ(*(*c)->TenancyQRN(), "from-b");
  EXPECT_EQ(*(*c)->Region(), "us-ridge-1");
  EXPECT_EQ((*c)->UserQRN().error().message(), "did not find a proper configuration for user");
  EXPECT_EQ((*c)->KeyFingerprint().error().message(), "did not find a proper configuration for keyFingerprint");
  EXPECT_EQ((*c)->KeyID().error().message(), "did not find a proper configuration for key id");
  EXPECT_EQ((*c)->PrivateRSAKey().error().message(), "did not find a proper configuration for private key");
}

TEST_F(FileProviderTest, DefaultChainOrder) {
  // No ~/.qelm/config: QELM_CONFIG_FILE names the first file.
  std::string named = dir_.Write("elsewhere/config", "[DEFAULT]\ntenancy=named\n");
  dir_.Write(".vexlinbmc/config", "[DEFAULT]\ntenancy=second\nuser=second-user\n");
  ScopedVar cfg(kConfigFileEnv, named);
  ScopedVar region("TF_VAR_region", "ap-coral-1");
  auto p = DefaultConfigProvider();
  EXPECT_EQ(*p->TenancyQRN(), "named");
  EXPECT_EQ(*p->UserQRN(), "second-user");
  EXPECT_EQ(*p->Region(), "ap-coral-1");
  EXPECT_EQ(p->AuthType()->authType, "user_principal");

  // With ~/.qelm/config present, the variable is not consulted.
  dir_.Write(".qelm/config", "[DEFAULT]\ntenancy=home\n");
  EXPECT_EQ(*DefaultConfigProvider()->TenancyQRN(), "home");
}

TEST_F(FileProviderTest, DefaultChainWithNothingConfigured) {
  auto p = DefaultConfigProvider();
  EXPECT_EQ(p->TenancyQRN().error().message(), "did not find a proper configuration for tenancy");
  EXPECT_EQ(p->Region().error().message(),
            "did not find a proper configuration for region, nor for QELM_REGION env var");
  EXPECT_EQ(p->AuthType().error().message(), "did not find a proper configuration for auth type");
}

}  // namespace
}  // namespace telvar::cloudclient

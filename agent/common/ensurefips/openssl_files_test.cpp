/*
 * Checks the file search on made-up folder trees and on the host itself, and the error for a
 * module that cannot be loaded.
 */
#include "agent/common/ensurefips/openssl_files.h"

#include <openssl/crypto.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace telvar::ensurefips {
namespace {

using ::testing::StartsWith;

TEST(FindOpensslFiles, FirstConfigurationThatExistsAndFirstFolderWithTheFipsProvider) {
  testsupport::TempDir tmp;
  std::string rpmConfig = tmp.Write("etc/pki/tls/openssl.cnf", "[openssl_init]\n");
  tmp.Write("etc/ssl/openssl.cnf", "[openssl_init]\n");
  // Listed ahead of rpmConfig, so the search must pass over a folder even though its name matches.
  std::filesystem::create_directories(tmp.File("usr/lib/ssl/openssl.cnf"));  // a folder of that name
  std::filesystem::create_directories(tmp.File("usr/lib/x86_64-linux-gnu/ossl-modules"));
  // The folder exists and holds a provider, but not fips.so, so the next candidate has to win.
  tmp.Write("usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so", "");
  tmp.Write("usr/lib64/ossl-modules/fips.so", "");

  OpensslFiles found = FindOpensslFiles(
      {tmp.File("missing/openssl.cnf"), tmp.File("usr/lib/ssl/openssl.cnf"), rpmConfig,
       tmp.File("etc/ssl/openssl.cnf")},
      {tmp.File("usr/lib/x86_64-linux-gnu/ossl-modules"), tmp.File("usr/lib64/ossl-modules"), tmp.File("usr/lib")});
  EXPECT_EQ(found.config, rpmConfig);
  EXPECT_EQ(found.modulesDir, tmp.File("usr/lib64/ossl-modules"));

  // usr/lib exists but has no fips.so directly inside it; subfolders are not searched.
  OpensslFiles none = FindOpensslFiles({tmp.File("missing/openssl.cnf")}, {tmp.File("usr/lib")});
  EXPECT_EQ(none.config, "");
  EXPECT_EQ(none.modulesDir, "");
}

TEST(FindOpensslFiles, ThisSystemsOwn) {
  // The build machine is Debian: the configuration through the library's
  // own folder, no FIPS provider.
  OpensslFiles found = SystemOpensslFiles();
  // Holds only where the built-in configuration file exists, since a missing one would let a later
  // candidate win.
  EXPECT_EQ(found.config, std::string(OPENSSL_info(OPENSSL_INFO_CONFIG_DIR)) + "/openssl.cnf");
}

TEST(LoadFipsProvider, AModuleThatIsNoProviderIsNamedInTheError) {
  testsupport::TempDir tmp;
  // The file's presence is enough for FindOpensslFiles; only loading shows that it is no provider.
  tmp.Write("ossl-modules/fips.so", "not a shared object");
  // A context of its own keeps the changed search path out of the default one, which other tests
  // share.
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  auto loaded = LoadFipsProvider(ctx, tmp.File("ossl-modules"));
  OSSL_LIB_CTX_free(ctx);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(),
              StartsWith("cannot load the FIPS provider " + tmp.File("ossl-modules/fips.so")));
}

}  // namespace
}  // namespace telvar::ensurefips

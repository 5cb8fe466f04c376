/*
 * Sets one variable at a time, compares the new reading with one made just before, and checks that
 * the start-up value does not move.
 */
#include "agent/common/base/settings.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace telvar::base {
namespace {

// Each variable overrides its own field only when the settings are read, and
// the start-up value stays what it was.
TEST(Settings, EachVariableOverridesItsFieldWhenRead) {
  // Taken before the loop touches any variable, so that a first call made here fixes the start-up
  // value from the untouched environment.
  const Settings atStart = StartupSettings();
  struct Case {
    const char* name;
    std::string Settings::*field;
  } cases[] = {
      {"TELVAR_IMDS_BASE_URL", &Settings::imdsBaseUrl},
      {"TELVAR_DEV_REGION", &Settings::devRegion},
      {"TELVAR_DEV_OBJECTSTORAGE_ENDPOINT", &Settings::devObjectStorageEndpoint},
      {"TELVAR_DEV_NAMESPACE", &Settings::devNamespace},
      {"TELVAR_COMMERCIAL_NAMESPACE", &Settings::commercialNamespace},
      {"TELVAR_OTHER_REALM_NAMESPACE", &Settings::otherRealmNamespace},
      {"TELVAR_OBJECTSTORAGE_ENDPOINT", &Settings::objectStorageEndpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional keeps an unset variable apart from an empty one, and holds a copy because
    // getenv's pointer may not outlive the setenv below.
    std::optional<std::string> saved;
    if (const char* v = std::getenv(c.name)) saved = v;
    const Settings before = ReadSettings();
    ::setenv(c.name, "http://override.test", 1);
    Settings read = ReadSettings();
    // Put back before the next row, which would otherwise see two overrides at once.
    if (saved) {
      ::setenv(c.name, saved->c_str(), 1);
    } else {
      ::unsetenv(c.name);
    }

    EXPECT_EQ(read.*c.field, "http://override.test");
    Settings others = read;
    // With the overridden field set back, the reading should match the earlier one everywhere, so
    // the same comparisons serve every row.
    others.*c.field = before.*c.field;
    EXPECT_EQ(others.imdsBaseUrl, before.imdsBaseUrl);
    EXPECT_EQ(others.devRegion, before.devRegion);
    EXPECT_EQ(others.devObjectStorageEndpoint, before.devObjectStorageEndpoint);
    EXPECT_EQ(others.devNamespace, before.devNamespace);
    EXPECT_EQ(others.commercialNamespace, before.commercialNamespace);
    EXPECT_EQ(others.otherRealmNamespace, before.otherRealmNamespace);
    EXPECT_EQ(others.objectStorageEndpoint, before.objectStorageEndpoint);
    EXPECT_EQ(others.handshakeCookie, before.handshakeCookie);
    EXPECT_EQ(StartupSettings().*c.field, atStart.*c.field);
  }
}

}  // namespace
}  // namespace telvar::base

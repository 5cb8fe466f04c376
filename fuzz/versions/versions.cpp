// Version texts: the version line of dpkg's package report, and the
// semantic-version check and order of two versions (first line against the
// rest), whose order must be consistent both ways.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/telvar/package_family.h"
#include "plugins/telvar/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)telvar::parseDebVersion(text);

  const std::string_view all = text;
  const size_t nl = all.find('\n');
  const std::string_view a = all.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  (void)telvar::semver::IsValid(a);
  (void)telvar::semver::IsValid(b);
  if (telvar::semver::Compare(a, b) != -telvar::semver::Compare(b, a)) std::abort();
  if (telvar::semver::Compare(a, a) != 0) std::abort();
  return 0;
}

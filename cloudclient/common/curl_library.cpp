#include "cloudclient/common/curl_library.h"

#include <mutex>

namespace telvar::cloudclient {

base::Result<std::shared_ptr<const CurlLibrary>> HoldCurl() {
  static std::once_flag once;
  static CURLcode initialised = CURLE_FAILED_INIT;
  // Initialised once for the life of the process: curl_global_init is not
  // safe to run while other threads use the library, and the detached
  // passes may still be transferring when the process ends.
  std::call_once(once, [] { initialised = ::curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initialised != CURLE_OK) {
    return base::Failf("cannot initialise libcurl: error {}", static_cast<int>(initialised));
  }
  static const auto* library = [] {
    auto* lib = new CurlLibrary();
#define TELVAR_CURL_ENTRY(name) lib->name = &::curl_##name;
    TELVAR_CURL_ENTRY_POINTS(TELVAR_CURL_ENTRY)
#undef TELVAR_CURL_ENTRY
    return lib;
  }();
  // Nothing to release: the library is part of the program.
  return std::shared_ptr<const CurlLibrary>(std::shared_ptr<const CurlLibrary>(), library);
}

}  // namespace telvar::cloudclient

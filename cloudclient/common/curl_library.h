// libcurl's entry points as the HTTP client calls them. The shipped
// executable carries its own libcurl, built with HTTP and HTTPS over the
// program's OpenSSL and nothing else (none of the twenty-odd libraries a
// system's libcurl brings for protocols this program never uses), so it is
// linked rather than loaded; it is initialised on first use.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "agent/common/base/error.h"

namespace telvar::cloudclient {

// The entry points the HTTP client calls, resolved from the loaded library.
#define TELVAR_CURL_ENTRY_POINTS(X) \
  X(easy_init)                      \
  X(easy_setopt)                    \
  X(easy_cleanup)                   \
  X(easy_pause)                     \
  X(easy_strerror)                  \
  X(multi_init)                     \
  X(multi_add_handle)               \
  X(multi_remove_handle)            \
  X(multi_cleanup)                  \
  X(multi_setopt)                   \
  X(multi_socket_action)            \
  X(multi_info_read)                \
  X(multi_strerror)                 \
  X(slist_append)                   \
  X(slist_free_all)

struct CurlLibrary {
#define TELVAR_CURL_DECLARE(name) decltype(&::curl_##name) name = nullptr;
  TELVAR_CURL_ENTRY_POINTS(TELVAR_CURL_DECLARE)
#undef TELVAR_CURL_DECLARE
};

// The library, initialised on the first call. Fails when it cannot be
// initialised.
base::Result<std::shared_ptr<const CurlLibrary>> HoldCurl();

}  // namespace telvar::cloudclient

// libcurl, loaded while the program transfers and unloaded while it idles.
// The library brings some twenty-five others for protocols and features this
// program never uses (LDAP, RTMP, SSH, Kerberos, a second TLS stack); linked
// for good, their pages stay resident for the life of the process, while the
// plugin spends nearly all of it waiting for the next Status poll. Every
// transfer holds the library; so can a stretch of work that makes several
// requests (start-up, one install-and-run pass), so it is loaded once for
// all of them.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "agent/common/base/error.h"

namespace telvar::cloudclient {

// The entry points the HTTP client calls, resolved from the loaded library.
#define TELVAR_CURL_ENTRY_POINTS(X)                                                                           \
  X(easy_init) X(easy_setopt) X(easy_cleanup) X(easy_pause) X(easy_strerror) X(multi_init) X(multi_add_handle) \
  X(multi_remove_handle) X(multi_cleanup) X(multi_perform) X(multi_poll) X(multi_info_read) X(multi_strerror)  \
  X(slist_append) X(slist_free_all)

struct CurlLibrary {
#define TELVAR_CURL_DECLARE(name) decltype(&::curl_##name) name = nullptr;
  TELVAR_CURL_ENTRY_POINTS(TELVAR_CURL_DECLARE)
#undef TELVAR_CURL_DECLARE
};

// The loaded library, initialised; loaded on the first call that finds none
// held. It is unloaded once the last holder lets go. Fails when the library
// cannot be loaded or initialised.
base::Result<std::shared_ptr<const CurlLibrary>> HoldCurl();

}  // namespace telvar::cloudclient

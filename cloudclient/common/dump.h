// Request and response dumps for the library log. Secrets never appear in
// them: the Authorization header (its key id may be a security token),
// delegation tokens, and bodies that carry a token or a private key are
// replaced by a marker.
#pragma once

#include <exception>
#include <string>

#include "cloudclient/common/http.h"

namespace telvar::cloudclient {

// Largest body that is kept in memory for dumping.
inline constexpr int64_t kMaxBodyLenForDebug = 1024000;

// A JSON decoder's error text without the excerpt of the input that it
// quotes ("; last read: '...'"): the input may be a token or a key.
std::string JsonErrorText(const std::exception& e);

// Whether a header's value is a secret.
bool IsSecretHeader(std::string_view name);
// The body as it may be logged: itself, or a marker when it carries a secret.
std::string RedactBody(std::string_view body);

// "GET /path HTTP/1.1", Host, headers, and the body when withBody is set and
// the body is in memory ("not dumping body too big" beyond the limit).
std::string DumpRequest(const HTTPRequest& request, bool withBody);
// Status line and headers, then body when one is given.
std::string DumpResponse(const HTTPResponse& response, const std::string* body);

}  // namespace telvar::cloudclient

// Checking the cloud's HTTP request signatures: the Authorization header
// "Signature version=...,headers=...,keyId=...,algorithm=...,signature=...",
// the signing string rebuilt from the request, the Date window and the body
// digest, and the RSA-SHA256 signature itself.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "agent/common/base/error.h"

namespace telvar::devcloud {

struct SignatureHeader {
  std::string version;
  std::vector<std::string> headers;  // signed header names, lower case, in order
  std::string keyId;
  std::string algorithm;
  std::string signature;  // Base64 text
};

base::Result<SignatureHeader> ParseSignatureHeader(std::string_view authorization);

// What the checks need from an incoming request.
struct SignedRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent (escaped path and query)
  // First value of a header (name compared without case), or nothing.
  std::function<std::optional<std::string>(std::string_view)> header;
  std::string body;
};

// One line per signed name, "name: value", joined by line feeds.
std::string SigningString(const std::vector<std::string>& names, const SignedRequest& req);

struct VerifyPolicy {
  std::vector<std::string> required;  // names that must be among the signed ones
  std::time_t now = 0;
  long maxSkewSeconds = 300;
};

// Everything but finding the key: algorithm, required names, Date within the
// window, Content-Length and X-Content-SHA256 against the body when they are
// signed, and the signature under key.
base::Result<void> VerifySignature(const SignatureHeader& sig, const SignedRequest& req, EVP_PKEY* key,
                                   const VerifyPolicy& policy);

// "Mon, 02 Jan 2006 15:04:05 GMT" and back.
std::optional<std::time_t> ParseHttpDate(std::string_view text);
std::string HttpDate(std::time_t t);

}  // namespace telvar::devcloud

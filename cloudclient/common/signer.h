// Request signing under the cloud's HTTP signature scheme: a list of header
// names is put into a signing string, which is signed with RSA PKCS #1 v1.5
// over SHA-256 and sent in the Authorization header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudclient/common/configuration.h"
#include "cloudclient/common/http.h"

namespace telvar::cloudclient {

class HTTPRequestSigner {
 public:
  virtual ~HTTPRequestSigner() = default;
  virtual base::Result<void> Sign(HTTPRequest& request) = 0;
};

// Signed on every request by clients built from a configuration provider.
const std::vector<std::string>& DefaultGenericHeaders();  // date (request-target) host
// Signed in addition when the body is hashed.
const std::vector<std::string>& DefaultBodyHeaders();  // content-length content-type x-content-sha256
// The federation client's list: no host.
const std::vector<std::string>& FederationGenericHeaders();  // date (request-target)

// Whether a request's body is hashed and signed: POST, PUT and PATCH.
bool DefaultBodyHashPredicate(const HTTPRequest& request);

class qelmRequestSigner : public HTTPRequestSigner {
 public:
  qelmRequestSigner(std::shared_ptr<cloudclient::KeyProvider> keyProvider, std::vector<std::string> genericHeaders,
                    std::vector<std::string> bodyHeaders,
                    std::function<bool(const HTTPRequest&)> shouldHashBody = DefaultBodyHashPredicate);

  base::Result<void> Sign(HTTPRequest& request) override;

  // The text that is signed for request (after the body headers are set).
  std::string SigningString(const HTTPRequest& request) const;

  std::shared_ptr<cloudclient::KeyProvider> keyProvider;
  std::vector<std::string> genericHeaders;
  std::vector<std::string> bodyHeaders;
  std::function<bool(const HTTPRequest&)> shouldHashBody;

 private:
  std::vector<std::string> signedHeaders(const HTTPRequest& request) const;
};

// The signer of clients built from a configuration provider.
std::shared_ptr<qelmRequestSigner> DefaultRequestSigner(std::shared_ptr<cloudclient::KeyProvider> provider);
// A signer with its own header lists (the federation client).
std::shared_ptr<qelmRequestSigner> RequestSignerWithHeaders(std::shared_ptr<cloudclient::KeyProvider> provider,
                                                            std::vector<std::string> genericHeaders,
                                                            std::vector<std::string> bodyHeaders);

// Crypto helpers shared with the signer's users and tests.
std::string Base64Encode(std::string_view bytes);
base::Result<std::string> Base64Decode(std::string_view text);
std::string SHA256(std::string_view bytes);
// RSA PKCS #1 v1.5 signature over the SHA-256 digest of data.
base::Result<std::string> SignSHA256(EVP_PKEY* key, std::string_view data);

}  // namespace telvar::cloudclient

/*
 * Signs HTTP requests with an RSA key and writes the outcome into the Authorization header. Sign
 * first hashes the body where the predicate asks for it and sets the headers that describe it,
 * then builds the signing string, fetches the key from the provider and signs. That order is
 * needed because the body headers are among the signed values. signedHeaders is the one source of
 * the name list, so the signed text and the list announced in Authorization agree. The Base64 and
 * digest helpers below are plain functions over OpenSSL.
 */
#include "cloudclient/common/signer.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "agent/common/base/text.h"
#include "agent/common/ensurefips/openssl_util.h"

namespace telvar::cloudclient {
// The order of a list matters: it sets the order of the lines in the signing string and of the
// names in Authorization.
const std::vector<std::string>& DefaultGenericHeaders() {
  static const std::vector<std::string> h = {"date", "(request-target)", "host"};
  return h;
}

const std::vector<std::string>& DefaultBodyHeaders() {
  static const std::vector<std::string> h = {"content-length", "content-type", "x-content-sha256"};
  return h;
}

const std::vector<std::string>& FederationGenericHeaders() {
  static const std::vector<std::string> h = {"date", "(request-target)"};
  return h;
}

bool DefaultBodyHashPredicate(const HTTPRequest& request) {
  return request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

std::string Base64Encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters, so 4 bytes need 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (s.size() % 4 != 0) return base::Fail("illegal base64 data");
  // OpenSSL's block decoder takes "=" anywhere and a lone last character;
  // neither is Base64.
  size_t data = s.find_last_not_of('=') + 1;
  // data is the number of characters before the trailing padding. "QQ==" gives 2 and passes;
  // "A=Q=" gives 3 but has its first "=" at index 1, so it fails.
  if (s.size() - data > 2 || s.find('=') < data || data % 4 == 1) return base::Fail("illegal base64 data");
  std::string out(3 * s.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return base::Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" decodes to 3 bytes, and taking off the 2
  // for padding leaves the single byte "A".
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad++;
  if (s.size() > 1 && s[s.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Gives the 32 raw bytes of the digest, not hex, so the result has to be encoded before it can go
// into a header.
std::string SHA256(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

base::Result<std::string> SignSHA256(EVP_PKEY* key, std::string_view data) {
  if (key == nullptr) return base::Fail("no private key");
  ensurefips::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestSignInit and owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return base::Fail(ensurefips::OpensslErrorText());
  }
  size_t len = 0;
  // With a null buffer this call only reports the largest size a signature can take; the second
  // call does the signing.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Fail(ensurefips::OpensslErrorText());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Fail(ensurefips::OpensslErrorText());
  }
  // The second call stores the length really written in len, which may be below the reported
  // maximum.
  sig.resize(len);
  return sig;
}

qelmRequestSigner::qelmRequestSigner(std::shared_ptr<cloudclient::KeyProvider> keyProvider,
                                     std::vector<std::string> genericHeaders, std::vector<std::string> bodyHeaders,
                                     std::function<bool(const HTTPRequest&)> shouldHashBody)
    : keyProvider(std::move(keyProvider)),
      genericHeaders(std::move(genericHeaders)),
      bodyHeaders(std::move(bodyHeaders)),
      shouldHashBody(std::move(shouldHashBody)) {}

std::vector<std::string> qelmRequestSigner::signedHeaders(const HTTPRequest& request) const {
  std::vector<std::string> names = genericHeaders;
  // An empty predicate means no body is hashed, here as in Sign. The two tests have to match, or
  // Sign would list body headers it never set.
  if (shouldHashBody && shouldHashBody(request)) names.insert(names.end(), bodyHeaders.begin(), bodyHeaders.end());
  return names;
}

std::string qelmRequestSigner::SigningString(const HTTPRequest& request) const {
  std::string out;
  bool first = true;
  for (const std::string& name : signedHeaders(request)) {
    std::string lower = base::ToLower(name);
    std::string value;
    if (lower == "(request-target)") {
      // Only the method is lowered; the target keeps its case, as in "get /n/ns/b/b1/o/Pkg".
      value = base::ToLower(request.method) + " " + request.url.RequestURI();
    } else if (lower == "host") {
      value = request.url.host.empty() ? request.host : request.url.host;
    } else {
      value = request.header.Get(name);
    }
    // The newline goes between lines and not after the last one. A verifier rebuilds this text
    // byte for byte, so an extra newline would break the signature.
    if (!first) out += '\n';
    first = false;
    out += lower;
    out += ": ";
    out += value;
  }
  return out;
}

base::Result<void> qelmRequestSigner::Sign(HTTPRequest& request) {
  if (shouldHashBody && shouldHashBody(request)) {
    std::string body;
    if (const std::string* bytes = request.BodyBytes()) {
      body = *bytes;
    } else if (request.body) {
      // Reading uses up the stream, which is why it is replaced by a BytesBody below; otherwise
      // there would be nothing left to send.
      auto all = base::ReadAll(*request.body);
      if (!all) return base::Failf("can not read body of request while calculating body hash: {}", all.error());
      body = std::move(*all);
    }
    std::string digest = Base64Encode(SHA256(body));
    request.header.Set("Content-Length", std::to_string(body.size()));
    request.header.Set("X-Content-SHA256", digest);
    if (request.body) {
      if (!request.BodyBytes()) request.body = std::make_shared<BytesBody>(std::move(body));
      request.contentLength = static_cast<int64_t>(request.BodyBytes()->size());
    } else {
      // A POST without a body is still hashed: it gets the digest of zero bytes and a length of 0,
      // so the signed headers exist.
      request.contentLength = 0;
    }
  }
  // Taken after the body headers are set, so that SigningString reads their final values.
  std::vector<std::string> names = signedHeaders(request);
  std::string signingString = SigningString(request);

  if (!keyProvider) return base::Fail("no key provider");
  auto key = keyProvider->KeyForSigning();
  if (!key) return base::Fail(key.error());
  auto sig = SignSHA256(key->key.get(), signingString);
  if (!sig) return base::Failf("can not compute signature while signing the request {}: ", sig.error());

  std::string headers;
  // Names are joined by single spaces in signing order, for example "date (request-target) host".
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) headers += ' ';
    headers += base::ToLower(names[i]);
  }
  request.header.Set(
      "Authorization",
      fmt::format("Signature version=\"1\",headers=\"{}\",keyId=\"{}\",algorithm=\"rsa-sha256\",signature=\"{}\"",
                  headers, key->keyID, Base64Encode(*sig)));
  return {};
}

// No predicate is passed, so the constructor's default applies and bodies are hashed for POST, PUT
// and PATCH.
std::shared_ptr<qelmRequestSigner> DefaultRequestSigner(std::shared_ptr<cloudclient::KeyProvider> provider) {
  return std::make_shared<qelmRequestSigner>(std::move(provider), DefaultGenericHeaders(), DefaultBodyHeaders());
}

std::shared_ptr<qelmRequestSigner> RequestSignerWithHeaders(std::shared_ptr<cloudclient::KeyProvider> provider,
                                                            std::vector<std::string> genericHeaders,
                                                            std::vector<std::string> bodyHeaders) {
  return std::make_shared<qelmRequestSigner>(std::move(provider), std::move(genericHeaders), std::move(bodyHeaders));
}

}  // namespace telvar::cloudclient

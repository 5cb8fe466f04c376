/*
 * Supplies the building blocks for obtaining instance credentials: where to fetch from, the fetch
 * itself, and the reading of certificates. The URL set is process-wide state behind a mutex;
 * callers take a copy and pass single URLs to httpGet, so no lock is held during a request. The
 * certificate helpers work on OpenSSL objects and report an absent value as an empty string, while
 * parsing reports an error.
 */
#include "agent/qelm/auth/utils.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>

#include "agent/common/base/mutex.h"
#include "agent/common/ensurefips/openssl_util.h"
#include "cloudclient/common/dump.h"
#include "cloudclient/common/log.h"

namespace telvar::auth {
namespace {

base::Mutex urlsMu;
MetadataURLs urls TELVAR_GUARDED_BY(urlsMu);

// Deletes each occurrence of what. The search resumes at the erased position, so adjacent matches
// such as two line feeds in a row are both removed.
void replaceAll(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

MetadataURLs metadataURLsFor(const std::string& base) {
  return MetadataURLs{base + "/instance/region", base + "/identity/cert.pem", base + "/identity/key.pem",
                      base + "/identity/intermediate.pem"};
}

// Returns a copy, so a later switch of version does not change the URLs a caller already holds.
MetadataURLs currentMetadataURLs() {
  base::MutexLock lock(urlsMu);
  return urls;
}

// All four are replaced under one lock, so a reader cannot see a mix of versions.
void setMetadataURLs(const std::string& base) {
  base::MutexLock lock(urlsMu);
  urls = metadataURLsFor(base);
}

// The status stays 0 if the URL does not parse or the dispatch fails. If reading the body fails,
// the status is kept and the body stays empty. For a status other than 200, both body and status
// are filled in beside the error, so a caller can tell a 404 from other failures.
httpGetResult httpGet(cloudclient::HTTPRequestDispatcher& dispatcher, const std::string& url) {
  httpGetResult out;
  auto parsed = cloudclient::ParseURL(url);
  if (!parsed) {
    out.err = parsed.error();
    return out;
  }
  cloudclient::HTTPRequest request;
  request.method = "GET";
  request.url = *parsed;
  request.header.Set("Authorization", kMetadataAuthorization);
  auto resp = dispatcher.Do(request);
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  cloudclient::HTTPResponse& response = **resp;
  out.statusCode = response.statusCode;
  auto body = cloudclient::ReadBody(response);
  // The leaf key comes through here: the dump leaves secrets out.
  if (cloudclient::IfDebug()) {
    std::string shown = body ? cloudclient::RedactBody(*body) : std::string();
    SDK_DEBUGF("Dump Response {}", cloudclient::DumpResponse(response, body ? &shown : nullptr));
  }
  if (!body) {
    out.err = body.error();
    return out;
  }
  out.body = std::move(*body);
  if (response.statusCode != 200) {
    out.err =
        base::Error(fmt::format("HTTP Get failed: URL: {}, Status: {}, Message: {}", url, response.status, out.body));
  }
  return out;
}

std::string sanitizeCertificateString(std::string_view pem) {
  std::string s(pem);
  replaceAll(s, "-----BEGIN CERTIFICATE-----");
  replaceAll(s, "-----END CERTIFICATE-----");
  replaceAll(s, "-----BEGIN PUBLIC KEY-----");
  replaceAll(s, "-----END PUBLIC KEY-----");
  replaceAll(s, "\n");
  return s;
}

std::string fingerprint(X509* certificate) {
  if (certificate == nullptr) return "";
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free below.
  int len = i2d_X509(certificate, &der);
  if (len <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha1(), nullptr);
  OPENSSL_free(der);
  std::string out;
  for (unsigned int i = 0; i < mdLen; i++) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", md[i]);
  }
  return out;
}

std::string extractTenancyIDFromCertificate(X509* certificate) {
  static constexpr std::string_view kPrefix = "kvx-tenant:";
  if (certificate == nullptr) return "";
  X509_NAME* subject = X509_get_subject_name(certificate);
  int n = X509_NAME_entry_count(subject);
  for (int i = 0; i < n; i++) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    // An attribute that cannot be converted to UTF-8 is skipped, and the search goes on.
    if (len < 0) continue;
    std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    // The prefix alone is 11 characters, so a value of just "kvx-tenant:" matches and ends the
    // search with an empty result.
    if (value.size() > 10 && value.starts_with(kPrefix)) return value.substr(kPrefix.size());
  }
  return "";
}

base::Result<Certificate> parseCertificateDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return base::Fail(ensurefips::OpensslErrorText());
  // X509_free as the deleter releases the certificate when the last copy goes away.
  return Certificate(cert, X509_free);
}

base::Duration getSleepWithJitter(int attempt, base::Random& random) {
  auto jitter = std::chrono::seconds(random.Uniform(60));
  // Attempt 1 gives 2 / 2 = 1 minute and attempt 3 gives 8 / 2 = 4. Attempt 0 gives 1 / 2 = 0,
  // leaving just the jitter.
  auto backoff = std::chrono::minutes((int64_t{1} << attempt) / 2);
  return std::chrono::duration_cast<base::Duration>(backoff + jitter);
}

std::string formatClockTime(base::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder keeps the sign of its operand, so an instant before the epoch can give -250,
  // which becomes 750.
  if (ms < 0) ms += 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

}  // namespace telvar::auth

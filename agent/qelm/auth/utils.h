// Helpers of instance-principal authentication: the metadata URLs it reads
// its certificates and region from, the metadata GET, certificate texts and
// fingerprints, and the federation back-off.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/base/clock.h"
#include "agent/common/base/duration.h"
#include "agent/common/base/error.h"
#include "agent/common/base/random.h"
#include "cloudclient/common/http.h"

namespace telvar::auth {

// A parsed X.509 certificate; never changed once parsed, so copies share it.
using Certificate = std::shared_ptr<X509>;

// The bearer header the version-2 metadata paths require (sent on every
// metadata request).
inline constexpr const char* kMetadataAuthorization = "Bearer Vexlin";

// Whole-request limit of the metadata requests made while credentials are
// set up and renewed: the same 10 seconds as the metadata client's.
inline constexpr base::Duration kMetadataRequestTimeout = std::chrono::seconds(10);

// The four metadata URLs, process-wide and switched together: every
// provider creation points them at version 2 (they are empty before the
// first); a 404 of the version-2 region path moves them to version 1 for
// good.
struct MetadataURLs {
  std::string region;                   // <base>/instance/region
  std::string leafCertificate;          // <base>/identity/cert.pem
  std::string leafCertificateKey;       // <base>/identity/key.pem
  std::string intermediateCertificate;  // <base>/identity/intermediate.pem
};
MetadataURLs currentMetadataURLs();
MetadataURLs metadataURLsFor(const std::string& base);
// Points all four at base (Settings::imdsV2Base() or imdsV1Base()).
void setMetadataURLs(const std::string& base);

// What a metadata GET brought back: the body, the status (0 when no response
// arrived) and the error, if any.
struct httpGetResult {
  std::string body;
  int statusCode = 0;
  std::optional<base::Error> err;
};

// GET url with the bearer header; anything but 200 fails with
// "HTTP Get failed: URL: <url>, Status: <status>, Message: <body>".
httpGetResult httpGet(cloudclient::HTTPRequestDispatcher& dispatcher, const std::string& url);

// The PEM text of a certificate or public key without its framing lines and
// line feeds: the Base64 body on one line.
std::string sanitizeCertificateString(std::string_view pem);

// SHA-1 of the certificate's DER bytes as 20 lower-case hex pairs joined by ":".
std::string fingerprint(X509* certificate);

// The tenancy QRN from the first subject attribute whose value is longer
// than 10 characters and begins with "kvx-tenant:"; "" when there is none.
std::string extractTenancyIDFromCertificate(X509* certificate);

// DER bytes parsed as an X.509 certificate.
base::Result<Certificate> parseCertificateDer(std::string_view der);

// Back-off before federation attempt n+1: floor(2^n / 2) minutes plus 0-59
// whole seconds drawn from random.
base::Duration getSleepWithJitter(int attempt, base::Random& random);

// "15:04:05.000" in local time.
std::string formatClockTime(base::TimePoint t);

}  // namespace telvar::auth

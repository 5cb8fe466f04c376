/*
 * Downloads a PEM certificate and, if a key URL was given, its private key, and caches both in raw
 * and parsed form. Refresh fetches and parses into locals and assigns the cached fields only at
 * the end, so each early return leaves the previous set whole. The getters return copies under the
 * same mutex, so they wait while a refresh is downloading. Each locks on its own: a caller that
 * needs a matching certificate and key must not let a refresh run between the two calls.
 */
#include "agent/qelm/auth/certificate_retriever.h"

#include "agent/common/ensurefips/openssl_util.h"
#include "cloudclient/common/log.h"
#include "cloudclient/common/private_key.h"

namespace telvar::auth {

urlBasedX509CertificateRetriever::urlBasedX509CertificateRetriever(Dispatcher dispatcher, std::string certURL,
                                                                   std::string privateKeyURL, std::string passphrase)
    : certURL_(std::move(certURL)),
      privateKeyURL_(std::move(privateKeyURL)),
      passphrase_(std::move(passphrase)),
      dispatcher_(std::move(dispatcher)) {}

base::Result<void> urlBasedX509CertificateRetriever::Refresh() {
  SDK_DEBUGF("Refreshing certificate");
  base::MutexLock lock(mux_);

  auto cert = httpGet(*dispatcher_, certURL_);
  if (cert.err) {
    return base::Failf("failed to renew certificate: {}",
                       fmt::format("failed to get certificate from {}: {}", certURL_, *cert.err));
  }
  // Only the first PEM block is parsed, while the raw copy keeps the whole body.
  auto block = ensurefips::DecodeFirstPemBlock(cert.body);
  if (!block) return base::Fail("failed to renew certificate: failed to parse the new certificate, not valid pem data");
  auto parsed = parseCertificateDer(block->bytes);
  if (!parsed)
    return base::Failf("failed to renew certificate: failed to parse the new certificate: {}", parsed.error());

  // Without a key URL these stay empty and are stored that way.
  std::optional<std::string> keyRaw;
  cloudclient::PrivateKey key;
  if (!privateKeyURL_.empty()) {
    auto got = httpGet(*dispatcher_, privateKeyURL_);
    if (got.err) {
      return base::Failf("failed to renew private key: {}",
                         fmt::format("failed to get private key from {}: {}", privateKeyURL_, *got.err));
    }
    auto k = cloudclient::PrivateKeyFromBytes(got.body, passphrase_);
    if (!k) return base::Failf("failed to renew private key: failed to parse the new private key: {}", k.error());
    // Moved only after the parse above has read the body.
    keyRaw = std::move(got.body);
    key = std::move(*k);
  }

  // All four together, so a reader never pairs a new certificate with an old key.
  certificatePemRaw_ = std::move(cert.body);
  certificate_ = std::move(*parsed);
  privateKeyPemRaw_ = std::move(keyRaw);
  privateKey_ = std::move(key);
  return {};
}

// The class declaration needs auth:: for this type because the method's name hides it there; at
// namespace scope it does not.
Certificate urlBasedX509CertificateRetriever::Certificate() {
  base::MutexLock lock(mux_);
  return certificate_;
}

std::optional<std::string> urlBasedX509CertificateRetriever::CertificatePemRaw() {
  base::MutexLock lock(mux_);
  return certificatePemRaw_;
}

cloudclient::PrivateKey urlBasedX509CertificateRetriever::PrivateKey() {
  base::MutexLock lock(mux_);
  return privateKey_;
}

std::optional<std::string> urlBasedX509CertificateRetriever::PrivateKeyPemRaw() {
  base::MutexLock lock(mux_);
  return privateKeyPemRaw_;
}

}  // namespace telvar::auth

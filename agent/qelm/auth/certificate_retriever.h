// Fetchers of the instance's certificates from the metadata service: the
// leaf certificate with its private key, and the intermediate certificate.
// Each keeps the last good copy; a failed refresh leaves it in place.
#pragma once

#include <optional>
#include <string>

#include "agent/common/base/mutex.h"
#include "agent/qelm/auth/dispatcher_modifier.h"
#include "agent/qelm/auth/utils.h"
#include "cloudclient/common/configuration.h"

namespace telvar::auth {

class x509CertificateRetriever {
 public:
  virtual ~x509CertificateRetriever() = default;
  virtual base::Result<void> Refresh() = 0;
  // Copies of the cached values; empty when nothing is cached.
  virtual auth::Certificate Certificate() = 0;
  virtual std::optional<std::string> CertificatePemRaw() = 0;
  virtual cloudclient::PrivateKey PrivateKey() = 0;
  virtual std::optional<std::string> PrivateKeyPemRaw() = 0;
};

class urlBasedX509CertificateRetriever : public x509CertificateRetriever {
 public:
  // privateKeyURL empty: the retriever fetches no key.
  urlBasedX509CertificateRetriever(Dispatcher dispatcher, std::string certURL, std::string privateKeyURL,
                                   std::string passphrase);

  base::Result<void> Refresh() override;
  auth::Certificate Certificate() override;
  std::optional<std::string> CertificatePemRaw() override;
  cloudclient::PrivateKey PrivateKey() override;
  std::optional<std::string> PrivateKeyPemRaw() override;

  const std::string& certURL() const { return certURL_; }
  const std::string& privateKeyURL() const { return privateKeyURL_; }

 private:
  const std::string certURL_;
  const std::string privateKeyURL_;
  const std::string passphrase_;
  const Dispatcher dispatcher_;

  base::Mutex mux_;
  std::optional<std::string> certificatePemRaw_ TELVAR_GUARDED_BY(mux_);
  auth::Certificate certificate_ TELVAR_GUARDED_BY(mux_);
  std::optional<std::string> privateKeyPemRaw_ TELVAR_GUARDED_BY(mux_);
  cloudclient::PrivateKey privateKey_ TELVAR_GUARDED_BY(mux_);
};

}  // namespace telvar::auth

// The host's side of automatic mutual TLS: a fresh self-signed client
// certificate whose PEM goes to the plugin in PLUGIN_CLIENT_CERT, and the
// plugin's server certificate from the handshake line as the only trusted
// root.
#pragma once

#include <string>

#include "agent/common/base/error.h"

namespace telvar::host {

struct ClientCertificate {
  std::string certPem;
  std::string keyPem;
};

// ECDSA P-256, subject and DNS name "localhost", usable as its own trust
// anchor, valid from 30 seconds ago for a day.
base::Result<ClientCertificate> GenerateClientCertificate();

// The PEM form of a DER certificate.
base::Result<std::string> DerToPem(const std::string& der);

}  // namespace telvar::host

// Automatic mutual TLS for the plugin socket: a fresh self-signed server
// certificate per process, and client certificates checked against the pool
// the host passed in PLUGIN_CLIENT_CERT.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/security/server_credentials.h>

#include "agent/common/base/error.h"

namespace telvar::shared {

struct ServerCertificate {
  std::string certPem;
  std::string keyPem;
  std::string der;  // the certificate, as the handshake line carries it
};

// A new P-521 ECDSA key and a self-signed certificate for "localhost",
// usable as a CA, for client and server authentication, valid from 30 seconds
// before now for 262980 hours.
base::Result<ServerCertificate> GenerateServerCertificate();

// Checks that the key and the certificate load and belong together.
base::Result<void> LoadKeyPair(const ServerCertificate& cert);

// The usable certificates of a PEM text, as PEM; unusable blocks are skipped.
// count receives how many were kept.
std::string TrustPool(const std::string& pem, int& count);

// Puts the process's TLS policy on the TLS contexts gRPC makes, which are out
// of reach of ensurefips::ApplyTlsPolicy: the TLS 1.2 cipher list through
// GRPC_SSL_CIPHER_SUITES, the TLS 1.3 suites, minimum version and groups
// through OpenSSL's defaults for new contexts (which then hold for every
// context the process makes afterwards). gRPC itself still narrows the key
// exchange groups to P-256. Must run before gRPC makes its first TLS context.
base::Result<void> ApplyTlsPolicyToGrpc();

// TLS 1.2 or newer with the server certificate; a client certificate is
// required and verified against pool (PEM; an empty pool refuses everyone).
std::shared_ptr<grpc::ServerCredentials> MutualTlsCredentials(const ServerCertificate& cert, const std::string& pool);

}  // namespace telvar::shared

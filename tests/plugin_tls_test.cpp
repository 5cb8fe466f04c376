// Automatic mutual TLS on the plugin socket: the server certificate the
// handshake line carries, who may connect, and what the socket negotiates.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "tests/support/protocol_client.h"

namespace {

using telvar::testsupport::RunningPlugin;
using testing::HasSubstr;

// Starts the plugin with a client certificate in its environment, reads the server certificate
// from the handshake line, and probes the socket through gRPC channels and through raw OpenSSL
// handshakes. newIdentity makes the throwaway client certificates; decodeUnpadded, parseDer and
// toPem turn the handshake field into the PEM that tlsAs takes as its root. status shows whether
// gRPC gets a caller in, while handshakeSucceeds narrows versions, ciphers and groups to see what
// the server will negotiate. A plugin that accepts the host is ended by Shutdown under the host's
// identity, and Wait then expects exit code 0.
struct Freer {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// The BIO keeps ownership of its buffer and does not end it with a NUL, so the text is copied out
// by length while the BIO still lives.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed client certificate like the host's.
struct Identity {
  std::string certPem, keyPem;
};

Identity newIdentity(const char* cn) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Owned<X509> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Backdating by 60 seconds keeps the certificate valid for a peer whose clock runs slightly
  // behind; it expires an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE and keyCertSign let the certificate act as its own issuer when a verifier takes it as
  // a trust root.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
        std::pair{NID_ext_key_usage, "clientAuth,serverAuth"}, std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; changing
  // one later would invalidate it.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  Owned<BIO> c(BIO_new(BIO_s_mem())), k(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(c.get(), cert.get());
  PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(c.get()), bioText(k.get())};
}

// Restores the padding that EVP_DecodeBlock needs, then takes it off the result. Six characters
// get pad 2 and become eight, the buffer is 8 / 4 * 3 = 6 bytes, the decoder reports 6 because it
// counts padding as zero bytes, and 6 - 2 = 4 bytes remain. Input that already has '=' is refused,
// so the tests also pin the unpadded form.
std::optional<std::string> decodeUnpadded(std::string b64) {
  if (b64.find('=') != std::string::npos) return std::nullopt;
  size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// d2i_X509 moves the pointer it is given past the parsed bytes, hence the local p. Bytes that do
// not parse give a null result.
Owned<X509> parseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Owned<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string toPem(X509* cert) {
  Owned<BIO> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert);
  return bioText(b.get());
}

// The server certificate is self-signed, so it serves as its own root; the key and certificate of
// id are what the server gets to judge.
std::shared_ptr<grpc::ChannelCredentials> tlsAs(const Identity& id, const std::string& serverPem) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = serverPem;
  o.pem_private_key = id.keyPem;
  o.pem_cert_chain = id.certPem;
  return grpc::SslCredentials(o);
}

// Calls fail fast by default, so a refused connection comes back as UNAVAILABLE. The five-second
// deadline bounds a server that never answers, which would show as DEADLINE_EXCEEDED instead.
grpc::Status status(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  proto::StatusResponse out;
  return proto::plugin::NewStub(channel)->Status(&ctx, proto::Empty(), &out);
}

// A bare TLS handshake on the socket, offering only what the caller allows.
struct Offer {
  int minVersion, maxVersion;
  // The cipher list governs TLS 1.2 and below and the suites govern TLS 1.3, so a case must narrow
  // the one that matches its version.
  const char* tls12Ciphers;  // nullptr: OpenSSL's default
  const char* tls13Suites;   // nullptr: OpenSSL's default
  const char* groups;        // nullptr: OpenSSL's default
};

bool handshakeSucceeds(const std::string& path, const Identity& id, const Offer& offer, std::string* detail) {
  // A refused peer closes the socket under our writes.
  signal(SIGPIPE, SIG_IGN);
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), offer.minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), offer.maxVersion);
  // Level 0 lifts OpenSSL's own limits on old protocols. Otherwise the client could give up on TLS
  // 1.1 by itself, and the refusal would say nothing about the server.
  SSL_CTX_set_security_level(ctx.get(), 0);
  if (offer.tls12Ciphers) SSL_CTX_set_cipher_list(ctx.get(), offer.tls12Ciphers);
  if (offer.tls13Suites) SSL_CTX_set_ciphersuites(ctx.get(), offer.tls13Suites);
  if (offer.groups) SSL_CTX_set1_groups_list(ctx.get(), offer.groups);
  // ALPN names carry a length byte: 2, then "h2", three bytes in all.
  SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
  Owned<BIO> cb(BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size())));
  Owned<BIO> kb(BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size())));
  Owned<X509> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed address and the limit of one byte less than the field
  // guarantee one.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    *detail = "connect failed";
    return false;
  }
  Owned<SSL> ssl(SSL_new(ctx.get()));
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free will not close it and each way
  // out has to.
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  bool ok = SSL_connect(ssl.get()) == 1;
  if (ok) {
    // TLS 1.3 servers refuse the client certificate after the handshake;
    // a read brings that answer in.
    SSL_write(ssl.get(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
    char buf[64];
    // The 24 bytes just written are the HTTP/2 connection preface. A server that keeps the
    // connection answers with its SETTINGS frame, so n > 0 means accepted; an alert or a closed
    // socket gives n <= 0.
    int n = SSL_read(ssl.get(), buf, sizeof(buf));
    ok = n > 0;
    *detail = std::string(SSL_get_version(ssl.get())) + " " + SSL_get_cipher_name(ssl.get());
  } else {
    char err[256] = {0};
    ERR_error_string_n(ERR_get_error(), err, sizeof(err));
    *detail = err;
  }
  // The error queue belongs to the thread, so entries left here would turn up in the next
  // handshake's detail.
  ERR_clear_error();
  close(fd);
  return ok;
}

class PluginTls : public testing::Test {
 protected:
  // Made anew for each test. Only host is ever passed to the plugin, so stranger is equally well
  // formed but unknown to it.
  Identity host = newIdentity("host");
  Identity stranger = newIdentity("stranger");
};

TEST_F(PluginTls, ServerCertificateInTheHandshakeLine) {
  RunningPlugin plugin({"PLUGIN_CLIENT_CERT=" + host.certPem});
  ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
  EXPECT_THAT(plugin.process().Stderr(), HasSubstr("configuring server automatic mTLS"));
  std::optional<std::string> der = decodeUnpadded(plugin.handshake().certificate);
  ASSERT_TRUE(der.has_value()) << plugin.handshake().certificate;
  Owned<X509> cert = parseDer(*der);
  ASSERT_TRUE(cert);

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  char group[64] = {0};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof(group), &len), 1);
  EXPECT_STREQ(group, "secp521r1");
  EXPECT_EQ(X509_verify(cert.get(), key), 1);  // self-signed

  char cn[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "localhost");
  // The flag rules out a match on the common name, so this passes only if localhost is among the
  // subject alternative names.
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr), 1);
  // Exactly 1 means a version 3 certificate with CA:TRUE; other nonzero results stand for weaker
  // evidence of a CA.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_GT(serial->length, 8);  // random, not a counter
  // A negative serial would have the type V_ASN1_NEG_INTEGER.
  EXPECT_EQ(serial->type, V_ASN1_INTEGER);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  // 262980 hours are 30 years of 365.25 days. The difference arrives as 10957 days and 43230
  // seconds, which is 946728030 seconds, or the 30 years plus 30 seconds.
  EXPECT_EQ(static_cast<long>(days) * 86400 + secs, 262980L * 3600 + 30);
  time_t now = time(nullptr);
  // A null end time means now, so this measures how long ago validity began: 30 seconds, give or
  // take 10 for startup and the checks above.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), nullptr), 1);
  EXPECT_NEAR(static_cast<long>(days) * 86400 + secs, 30, 10) << now;

  plugin.Shutdown(tlsAs(host, toPem(cert.get())));
  EXPECT_EQ(plugin.process().Wait(), 0);
}

TEST_F(PluginTls, OnlyTheHostsCertificateGetsIn) {
  struct Case {
    const char* name;
    std::string pool;
    bool hostAccepted;
  };
  // The second pool fails a parser that gives up at its first bad block. The third holds no
  // certificate at all, and must then admit nobody rather than everybody.
  for (const Case& c : {Case{"host certificate", host.certPem, true},
                        Case{"pool with a bad block first",
                             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + host.certPem, true},
                        Case{"unparsable pool", "not a certificate", false}}) {
    SCOPED_TRACE(c.name);
    RunningPlugin plugin({"PLUGIN_CLIENT_CERT=" + c.pool});
    // Even with an unparsable pool the plugin has to start and print its handshake line; the
    // refusal comes later, on connecting.
    ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
    std::optional<std::string> der = decodeUnpadded(plugin.handshake().certificate);
    ASSERT_TRUE(der.has_value());
    Owned<X509> cert = parseDer(*der);
    ASSERT_TRUE(cert);
    std::string serverPem = toPem(cert.get());

    EXPECT_EQ(status(plugin.Channel(tlsAs(host, serverPem))).ok(), c.hostAccepted);
    // The stranger trusts the right server certificate, so what fails here is the server's check
    // of the client.
    EXPECT_EQ(status(plugin.Channel(tlsAs(stranger, serverPem))).error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status(plugin.Channel()).error_code(), grpc::StatusCode::UNAVAILABLE);
    if (c.hostAccepted) {
      plugin.Shutdown(tlsAs(host, serverPem));
      EXPECT_EQ(plugin.process().Wait(), 0);
    } else {
      // Nobody gets in to shut it down; the fixture's end kills it.
      EXPECT_THAT(plugin.process().Stderr(), HasSubstr("client cert provided but failed to parse"));
    }
  }
}

// One plugin serves all the cases, so the clean shutdown at the end also shows that refused
// handshakes leave it working.
TEST_F(PluginTls, SocketSpeaksOnlyThePolicy) {
  RunningPlugin plugin({"PLUGIN_CLIENT_CERT=" + host.certPem});
  ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
  const std::string& path = plugin.handshake().address;
  struct Case {
    const char* name;
    Offer offer;
    bool accepted;
  };
  const Case cases[] = {
      // Under TLS 1.2 the groups also name the curves of certificates the
      // client accepts, and the server's is P-521. gRPC exchanges keys on
      // P-256 only.
      {"TLS 1.2 AES-GCM",
       {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", nullptr, "P-256:P-521"},
       true},
      {"TLS 1.3 AES-GCM", {TLS1_3_VERSION, TLS1_3_VERSION, nullptr, "TLS_AES_256_GCM_SHA384", "P-256"}, true},
      {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", nullptr, nullptr}, false},
      {"TLS 1.2 ChaCha20", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", nullptr, nullptr}, false},
      {"TLS 1.2 CBC", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", nullptr, nullptr}, false},
      {"TLS 1.3 ChaCha20", {TLS1_3_VERSION, TLS1_3_VERSION, nullptr, "TLS_CHACHA20_POLY1305_SHA256", nullptr}, false},
      {"X25519 only", {TLS1_2_VERSION, TLS1_3_VERSION, nullptr, nullptr, "X25519"}, false},
  };
  for (const Case& c : cases) {
    std::string detail;
    // On a wrong result, detail names the version and cipher agreed on, or the OpenSSL error that
    // ended the handshake.
    EXPECT_EQ(handshakeSucceeds(path, host, c.offer, &detail), c.accepted) << c.name << ": " << detail;
  }
  std::optional<std::string> der = decodeUnpadded(plugin.handshake().certificate);
  Owned<X509> cert = parseDer(*der);
  plugin.Shutdown(tlsAs(host, toPem(cert.get())));
  EXPECT_EQ(plugin.process().Wait(), 0);
}

}  // namespace

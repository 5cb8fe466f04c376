// Signing a request against the bare RSA-2048 PKCS #1 v1.5 SHA-256
// signature it is built around, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "cloudclient/common/client.h"
#include "cloudclient/common/signer.h"

namespace {

common::PrivateKey benchKey() {
  static common::PrivateKey k(EVP_RSA_gen(2048), EVP_PKEY_free);
  return k;
}

class StaticKey : public common::KeyProvider {
 public:
  base::Result<common::PrivateKey> PrivateRSAKey() override { return benchKey(); }
  base::Result<std::string> KeyID() override {
    return std::string("qrn.tenancy.qx1..aaaaaaaaaaaaaaaa/qrn.user.qx1..bbbbbbbbbbbbbbbb/11:22:33:44:55:66:77:88");
  }
};

common::HTTPRequest getRequest() {
  common::HTTPRequest r = common::MakeDefaultHTTPRequest("GET", "/n/telvar/b/agent-packages/o/telvar-agent-1.44.0.rpm");
  r.URL.Scheme = "https";
  r.URL.Host = "objectstorage.us-harbor-1.qelmcloud.com";
  r.Header.Set("Content-Type", "application/json");
  return r;
}

void BM_BareRsaSha256Sign(benchmark::State& state) {
  common::PrivateKey key = benchKey();
  const std::string data =
      "date: Tue, 15 Dec 2026 04:15:00 GMT\n(request-target): get /n/telvar/b/agent-packages/o/telvar-agent-1.44.0.rpm\n"
      "host: objectstorage.us-harbor-1.qelmcloud.com";
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.get());
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    unsigned char sig[256];
    size_t len = sizeof(sig);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareRsaSha256Sign);

void BM_SignGetRequest(benchmark::State& state) {
  common::qelmRequestSigner signer(std::make_shared<StaticKey>(), common::DefaultGenericHeaders(),
                                   common::DefaultBodyHeaders());
  const common::HTTPRequest base = getRequest();
  for (auto _ : state) {
    common::HTTPRequest r = base;
    auto ok = signer.Sign(r);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SignGetRequest);

void BM_SignPostRequest(benchmark::State& state) {
  common::qelmRequestSigner signer(std::make_shared<StaticKey>(), common::FederationGenericHeaders(),
                                   common::DefaultBodyHeaders());
  common::HTTPRequest base = getRequest();
  base.Method = "POST";
  base.SetBody(std::string(3000, 'M'));  // about the size of a federation request
  for (auto _ : state) {
    common::HTTPRequest r = base;
    auto ok = signer.Sign(r);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SignPostRequest);

}  // namespace

BENCHMARK_MAIN();

// Signing a request against the bare RSA-2048 PKCS #1 v1.5 SHA-256
// signature it is built around, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "cloudclient/common/client.h"
#include "cloudclient/common/signer.h"
#include "tests/support/fake_configuration_provider.h"

namespace {

// A user's key, made once.
std::shared_ptr<telvar::testsupport::FakeConfigurationProvider> staticKey() {
  // The lambda runs on the first call only, so RSA key generation is paid once and the benchmarks
  // all sign with the same key. Each of them calls this before its timing loop, which keeps the
  // generation out of the measured time.
  static auto p = [] {
    auto k = std::make_shared<telvar::testsupport::FakeConfigurationProvider>();
    // EVP_PKEY_free is the deleter of the shared pointer, so the key lives until its last holder
    // lets go.
    k->key = telvar::cloudclient::PrivateKey(EVP_RSA_gen(2048), EVP_PKEY_free);
    k->keyId = "qrn.tenancy.qx1..aaaaaaaaaaaaaaaa/qrn.user.qx1..bbbbbbbbbbbbbbbb/11:22:33:44:55:66:77:88";
    return k;
  }();
  return p;
}

telvar::cloudclient::HTTPRequest getRequest() {
  telvar::cloudclient::HTTPRequest r = telvar::cloudclient::MakeDefaultHTTPRequest(
      "GET", "/n/telvar/b/agent-packages/o/telvar-agent-1.44.0.rpm", telvar::base::SystemClock());
  r.url.scheme = "https";
  r.url.host = "objectstorage.us-harbor-1.qelmcloud.com";
  r.header.Set("Content-Type", "application/json");
  return r;
}

void BM_BareRsaSha256Sign(benchmark::State& state) {
  telvar::cloudclient::PrivateKey key = staticKey()->key;
  // Three lines joined by newlines with none at the end, using the path and host of getRequest.
  // The date is fixed, so each pass signs identical bytes.
  const std::string data =
      "date: Tue, 15 Dec 2026 04:15:00 GMT\n(request-target): get "
      "/n/telvar/b/agent-packages/o/telvar-agent-1.44.0.rpm\n"
      "host: objectstorage.us-harbor-1.qelmcloud.com";
  for (auto _ : state) {
    // The context is made and freed inside the loop, so its allocation counts as part of a
    // signature's cost.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.get());
    // This has to follow EVP_DigestSignInit, which fills in pctx. The digest context owns pctx, so
    // freeing ctx releases both.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes. len goes in as the room
    // available and comes back as the length written.
    unsigned char sig[256];
    size_t len = sizeof(sig);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareRsaSha256Sign);

void BM_SignGetRequest(benchmark::State& state) {
  telvar::cloudclient::qelmRequestSigner signer(staticKey(), telvar::cloudclient::DefaultGenericHeaders(),
                                                telvar::cloudclient::DefaultBodyHeaders());
  const telvar::cloudclient::HTTPRequest base = getRequest();
  for (auto _ : state) {
    // A fresh copy for each pass, so nothing Sign writes into r carries over to the next one. The
    // copy is part of the measured time.
    telvar::cloudclient::HTTPRequest r = base;
    auto ok = signer.Sign(r);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SignGetRequest);

void BM_SignPostRequest(benchmark::State& state) {
  telvar::cloudclient::qelmRequestSigner signer(staticKey(), telvar::cloudclient::FederationGenericHeaders(),
                                                telvar::cloudclient::DefaultBodyHeaders());
  telvar::cloudclient::HTTPRequest base = getRequest();
  base.method = "POST";
  // SetBody also sets contentLength, here to 3000.
  base.SetBody(std::string(3000, 'M'));  // about the size of a federation request
  for (auto _ : state) {
    // The copy shares the body through its pointer, so the 3000 bytes are not duplicated on each
    // pass.
    telvar::cloudclient::HTTPRequest r = base;
    auto ok = signer.Sign(r);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SignPostRequest);

}  // namespace

BENCHMARK_MAIN();

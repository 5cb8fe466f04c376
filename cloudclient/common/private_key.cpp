/*
 * Turns the first PEM block of a text into an RSA key held by a PrivateKey that frees it through
 * EVP_PKEY_free. A block with a DEK-Info header is first decrypted in place; the bytes are then
 * tried as PKCS #1 and, if that fails, as PKCS #8. Failed OpenSSL calls have the thread's error
 * queue cleared, so stale entries do not confuse later OpenSSL users.
 */
#include "cloudclient/common/private_key.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "agent/common/ensurefips/openssl_util.h"

namespace telvar::cloudclient {
namespace {

// OpenSSL passes the pass phrase string back as u. At most size bytes are copied and the count is
// returned, so no terminating zero is needed.
int passphraseCallback(char* buf, int size, int, void* u) {
  const std::string* p = static_cast<const std::string*>(u);
  int n = static_cast<int>(std::min<size_t>(p->size(), static_cast<size_t>(size)));
  std::memcpy(buf, p->data(), static_cast<size_t>(n));
  return n;
}

PrivateKey parsePkcs1(const unsigned char* der, long len) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  size_t left = static_cast<size_t>(len);
  const unsigned char* p = der;
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PrivateKey(key, EVP_PKEY_free);
}

}  // namespace

base::Result<PrivateKey> PrivateKeyFromBytes(std::string_view pem, const std::optional<std::string>& passphrase) {
  auto block = ensurefips::DecodeFirstPemBlock(pem);
  if (!block) return base::Fail("PEM data was not found in buffer");
  auto* data = reinterpret_cast<unsigned char*>(block->bytes.data());
  long len = static_cast<long>(block->bytes.size());

  if (block->headers.find("DEK-Info") != std::string::npos) {
    if (!passphrase) return base::Fail("private key password is required for encrypted private keys");
    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(block->headers.data(), &cipher) != 1) {
      ERR_clear_error();
      return base::Fail("unsupported encryption of the private key");
    }
    std::string pass = *passphrase;
    // Decrypts data in place and sets len to the plaintext length, which is shorter once the
    // padding is gone; the parsers below must use this len.
    if (PEM_do_header(&cipher, data, &len, passphraseCallback, &pass) != 1) {
      ERR_clear_error();
      return base::Fail("decryption password incorrect");
    }
  }

  if (PrivateKey k = parsePkcs1(data, len)) return k;
  ERR_clear_error();
  // d2i advances the pointer it is given, so it gets a copy.
  const unsigned char* p = data;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (info == nullptr) {
    ERR_clear_error();
    return base::Fail("failed to parse private key");
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  // The conversion does not take over info, so it is freed here whether or not a key came out.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail("failed to parse private key");
  }
  // PKCS #8 can wrap other key types, such as EC, which are refused here.
  if (!EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_free(key);
    return base::Fail("unsupportesd private key type in PKCS8 wrapping");
  }
  return PrivateKey(key, EVP_PKEY_free);
}

}  // namespace telvar::cloudclient

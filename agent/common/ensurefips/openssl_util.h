// Plumbing every user of the cryptographic module needs: owning pointers for
// OpenSSL objects, memory BIOs, error texts from OpenSSL's error queue, and
// the first PEM block of a text.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/base/error.h"

namespace telvar::ensurefips {

// Frees an OpenSSL object with its own free function.
template <class T, void (*Free)(T*)>
struct OpensslFree {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, Free>>;

using PkeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = OpensslPtr<X509, X509_free>;
using BioPtr = OpensslPtr<BIO, BIO_free_all>;

// A read-only memory BIO over data, which must outlive it.
BioPtr MemoryBio(std::string_view data);
// Everything written to a memory BIO and not yet read.
std::string BioText(BIO* bio);

// The oldest queued OpenSSL error as text, "unknown error" when the queue is
// empty. The queue is cleared.
std::string OpensslErrorText();
// "<what>: <oldest queued error>", or what alone when nothing is queued. The
// queue is cleared.
base::Error OpensslError(std::string_view what);

// The first PEM block of a text: its type ("CERTIFICATE"), its header lines
// (encryption of a key, or empty) and its bytes.
struct PemBlock {
  std::string type;
  std::string headers;
  std::string bytes;
};
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);

}  // namespace telvar::ensurefips

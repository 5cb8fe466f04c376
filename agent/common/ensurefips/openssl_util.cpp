/*
 * Turns OpenSSL's buffers, error queue and PEM reader into plain C++ values. The error helpers
 * empty the queue, so one failure's text cannot leak into the next.
 */
#include "agent/common/ensurefips/openssl_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace telvar::ensurefips {

BioPtr MemoryBio(std::string_view data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string OpensslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256] = {0};
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

base::Error OpensslError(std::string_view what) {
  // Checked first because OpensslErrorText would add "unknown error" when nothing is queued.
  if (ERR_peek_error() == 0) return base::Error(std::string(what));
  return base::Error(std::string(what) + ": " + OpensslErrorText());
}

std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text) {
  BioPtr bio = MemoryBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text without a PEM block is an ordinary answer here, so the error it queues is dropped.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The bytes are copied by length, as they may contain zeros, before OpenSSL's buffers are freed.
  PemBlock out{name, header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace telvar::ensurefips

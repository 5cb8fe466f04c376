// Response-header values as the cloud sends them: the date forms, and every
// header a served object is described by. A parsed date must print and parse
// back to the same instant.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloudclient/common/http_time.h"
#include "cloudclient/objectstorage/get_object.h"

namespace {

void roundTrip(const telvar::base::Result<telvar::cloudclient::Time>& parsed) {
  using namespace std::chrono;
  if (!parsed) return;
  // An offset can carry a date just outside the four-digit years, which no
  // form writes.
  if (parsed->seconds < sys_days(year{0} / 1 / 1) || parsed->seconds >= sys_days(year{10000} / 1 / 1)) return;
  auto again = telvar::cloudclient::ParseHTTPTime(telvar::cloudclient::FormatRFC3339Nano(*parsed));
  if (!again || *again != *parsed) std::abort();
  // The HTTP form keeps whole seconds only.
  const telvar::cloudclient::Time seconds{parsed->seconds, 0};
  auto http = telvar::cloudclient::ParseHTTPTime(telvar::cloudclient::FormatHTTPDate(seconds));
  if (!http || *http != seconds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  roundTrip(telvar::cloudclient::ParseHTTPTime(text));
  roundTrip(telvar::cloudclient::ParseRFC3339(text));
  // Each header alone, so a failure in one does not hide the next.
  for (const char* name : {"content-length", "last-modified", "time-of-archival", "expires", "kvx-meta-x", "etag"}) {
    telvar::cloudclient::Header header;
    header.Add(name, text);
    telvar::objectstorage::GetObjectResponse out;
    (void)telvar::objectstorage::ReadGetObjectHeaders(header, out);
  }
  return 0;
}

// Response-header values as the cloud sends them: the date forms, and the
// numbers and booleans the response records take from headers. A parsed date
// must print and parse back to the same instant.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cloudclient/common/http_marshal.h"
#include "cloudclient/common/http_time.h"

namespace {

template <class T>
void convert(const std::string& text, common::Encoding encoding = common::Encoding::Default) {
  T out{};
  (void)common::detail::fromText(text, encoding, out);
}

void roundTrip(const base::Result<base::TimePoint>& parsed) {
  if (!parsed) return;
  auto again = common::ParseHTTPTime(common::FormatRFC3339Nano(*parsed));
  if (!again || *again != *parsed) std::abort();
  // The HTTP form keeps whole seconds only (and the first second the clock
  // holds does not begin within its range).
  if (*parsed < base::TimePoint::min() + std::chrono::seconds(1)) return;
  base::TimePoint seconds = std::chrono::floor<std::chrono::seconds>(*parsed);
  auto http = common::ParseHTTPTime(common::FormatHTTPDate(seconds));
  if (!http || *http != seconds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  roundTrip(common::ParseHTTPTime(text));
  roundTrip(common::ParseRFC3339(text));
  convert<base::TimePoint>(text, common::Encoding::HTTPDate);
  convert<std::optional<base::TimePoint>>(text);
  convert<int64_t>(text);
  convert<int>(text);
  convert<std::optional<uint16_t>>(text);
  convert<bool>(text);
  convert<double>(text);
  convert<float>(text);
  return 0;
}

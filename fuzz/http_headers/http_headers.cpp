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
  (void)common::fromText(text, encoding, out);
}

// Instants whose UTC date has a four-digit year, the only ones every form
// can write (a numeric offset can carry a parsed date past either end).
constexpr std::chrono::seconds kFirstInstant{-62167219200};  // 0000-01-01T00:00:00Z
constexpr std::chrono::seconds kPastLastInstant{253402300800};  // 10000-01-01T00:00:00Z

void roundTrip(const base::Result<base::TimePoint>& parsed) {
  if (!parsed) return;
  const auto sinceEpoch = parsed->time_since_epoch();
  if (sinceEpoch < kFirstInstant || sinceEpoch >= kPastLastInstant) return;
  auto again = common::ParseHTTPTime(common::FormatRFC3339Nano(*parsed));
  if (!again || *again != *parsed) std::abort();
  // The HTTP form keeps whole seconds only.
  auto seconds = std::chrono::floor<std::chrono::seconds>(*parsed);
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

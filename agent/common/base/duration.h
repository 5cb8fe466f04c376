// Durations: the text form printed in messages (2m0s, 1m30s, 500ms, 0s) and
// the parser for duration texts such as 90s, 1.5h, 2h45m, -1m or 0.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/common/base/error.h"

namespace telvar::base {

using Duration = std::chrono::nanoseconds;

// The duration text: hours, minutes and seconds with leading zero units left
// out ("1h0m0s", "2m0s", "1.5s"), sub-second values in the largest fitting
// small unit ("500ms", "1.5µs", "3ns"), and "0s" for zero.
std::string FormatDuration(Duration d);

// Parses a possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit suffix (ns, us, µs, ms, s, m, h); "0" alone is valid.
// Errors read like `time: invalid duration "abc"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace telvar::base

// Every std::chrono duration prints as a duration text. (Never include
// fmt/chrono.h: it defines the same formatter.)
template <class Rep, class Period>
struct fmt::formatter<std::chrono::duration<Rep, Period>> : fmt::formatter<std::string_view> {
  auto format(std::chrono::duration<Rep, Period> d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        telvar::base::FormatDuration(std::chrono::duration_cast<telvar::base::Duration>(d)), ctx);
  }
};

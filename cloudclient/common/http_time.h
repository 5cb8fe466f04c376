// Time texts of the REST layer: the Date header, RFC 3339 values in paths
// and headers, and the several HTTP-date forms a Last-Modified may take.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"

namespace telvar::cloudclient {

// A calendar date without a time ("2024-05-01" in paths).
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const Date&) const = default;
};
std::string FormatDate(const Date& d);

// An instant read from a time text: whole seconds since the Unix epoch and
// the nanoseconds past them. A date may name any four-digit year, while the
// clock's nanosecond ticks only reach from 1677 to 2262; a date that a
// server gets wrong must still read as the date it is.
struct Time {
  std::chrono::sys_seconds seconds{};
  int32_t nanos = 0;  // 0 to 999999999

  static Time FromClock(base::TimePoint t);
  auto operator<=>(const Time&) const = default;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" in UTC.
std::string FormatHTTPDate(const Time& t);
std::string FormatHTTPDate(base::TimePoint t);
// "2006-01-02T15:04:05.123456789Z" in UTC, fraction without trailing zeros.
std::string FormatRFC3339Nano(const Time& t);
std::string FormatRFC3339Nano(base::TimePoint t);

// RFC 3339, with or without fractional seconds, "Z" or a numeric offset.
base::Result<Time> ParseRFC3339(std::string_view text);
// Tries, in order: RFC 3339 with fractional seconds, RFC 3339, RFC 1123 with
// a zone name, RFC 1123 with a space-padded day, RFC 850 and the ANSI C form.
base::Result<Time> ParseHTTPTime(std::string_view text);

}  // namespace telvar::cloudclient

// Time texts of the REST layer: the Date header, RFC 3339 values in paths
// and headers, and the several HTTP-date forms a Last-Modified may take.
#pragma once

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

// "Mon, 02 Jan 2006 15:04:05 GMT" in UTC.
std::string FormatHTTPDate(base::TimePoint t);
// "2006-01-02T15:04:05.123456789Z" in UTC, fraction without trailing zeros.
std::string FormatRFC3339Nano(base::TimePoint t);

// RFC 3339, with or without fractional seconds, "Z" or a numeric offset.
base::Result<base::TimePoint> ParseRFC3339(std::string_view text);
// Tries, in order: RFC 3339 with fractional seconds, RFC 3339, RFC 1123 with
// a zone name, RFC 1123 with a space-padded day, RFC 850 and the ANSI C form.
base::Result<base::TimePoint> ParseHTTPTime(std::string_view text);

}  // namespace telvar::cloudclient

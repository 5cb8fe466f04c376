#include "cloudclient/common/http_time.h"

#include <array>
#include <ctime>
#include <regex>

#include "agent/common/base/text.h"

namespace common {
namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int monthIndex(std::string_view name) {
  for (size_t i = 0; i < kMonths.size(); i++) {
    if (base::EqualFold(kMonths[i], name)) return static_cast<int>(i);
  }
  return -1;
}

struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  long nanos = 0;
  int offsetSeconds = 0;
};

base::Result<base::TimePoint> build(const Parts& p) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.month < 0 || p.month > 11 || p.day < 1 || p.day > kMonthDays[p.month] || p.hour > 23 || p.min > 59 ||
      p.sec > 60) {
    return base::Fail("value out of range");
  }
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.min;
  tm.tm_sec = p.sec;
  time_t secs = timegm(&tm);
  if (tm.tm_mday != p.day) return base::Fail("day out of range");
  auto t = base::TimePoint(std::chrono::seconds(secs - p.offsetSeconds));
  return t + std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(p.nanos));
}

int num(const std::ssub_match& m) { return std::stoi(m.str()); }

base::Result<base::TimePoint> parseRFC3339(std::string_view text, bool fraction) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?([Zz]|[+-]\d{2}:\d{2})$)");
  std::smatch m;
  std::string s(text);
  if (!std::regex_match(s, m, re) || (!fraction && m[7].matched)) {
    return base::Failf("parsing time {:?} as RFC 3339: cannot parse", s);
  }
  Parts p{num(m[1]), num(m[2]) - 1, num(m[3]), num(m[4]), num(m[5]), num(m[6])};
  if (m[7].matched) {
    std::string f = m[7].str().substr(1);
    f.resize(9, '0');
    p.nanos = std::stol(f);
  }
  std::string zone = m[8].str();
  if (zone != "Z" && zone != "z") {
    int off = std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60;
    p.offsetSeconds = zone[0] == '-' ? -off : off;
  }
  auto t = build(p);
  if (!t) return base::Failf("parsing time {:?}: {}", s, t.error().message());
  return t;
}

// Zone names other than numeric offsets are taken as UTC, as HTTP dates are.
base::Result<base::TimePoint> parseWith(std::string_view text, const std::regex& re, int yearDigits,
                                        std::array<int, 6> groups /* year month day hour min sec */) {
  std::smatch m;
  std::string s(text);
  if (!std::regex_match(s, m, re)) return base::Fail("no match");
  Parts p;
  p.year = num(m[groups[0]]);
  if (yearDigits == 2) p.year += p.year >= 69 ? 1900 : 2000;
  p.month = monthIndex(m[groups[1]].str());
  p.day = std::stoi(base::TrimSpace(m[groups[2]].str()));
  p.hour = num(m[groups[3]]);
  p.min = num(m[groups[4]]);
  p.sec = num(m[groups[5]]);
  return build(p);
}

}  // namespace

std::string FormatDate(const Date& d) { return fmt::format("{:04}-{:02}-{:02}", d.Year, d.Month, d.Day); }

std::string FormatHTTPDate(base::TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatRFC3339Nano(base::TimePoint t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  time_t s = static_cast<time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&s, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string f = fmt::format("{:09}", nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

base::Result<base::TimePoint> ParseRFC3339(std::string_view text) { return parseRFC3339(text, true); }

base::Result<base::TimePoint> ParseHTTPTime(std::string_view text) {
  static const std::regex rfc1123(R"(^([A-Za-z]{3}), (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) ([A-Za-z]+)$)");
  static const std::regex rfc1123Padded(
      R"(^([A-Za-z]{3}), ( \d|\d{1,2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) ([A-Za-z]+)$)");
  static const std::regex rfc850(R"(^([A-Za-z]+), (\d{2})-([A-Za-z]{3})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) ([A-Za-z]+)$)");
  static const std::regex ansic(R"(^([A-Za-z]{3}) ([A-Za-z]{3}) ( \d|\d{1,2}) (\d{2}):(\d{2}):(\d{2}) (\d{4})$)");
  if (auto t = parseRFC3339(text, true)) return t;
  if (auto t = parseRFC3339(text, false)) return t;
  if (auto t = parseWith(text, rfc1123, 4, {4, 3, 2, 5, 6, 7})) return t;
  if (auto t = parseWith(text, rfc1123Padded, 4, {4, 3, 2, 5, 6, 7})) return t;
  if (auto t = parseWith(text, rfc850, 2, {4, 3, 2, 5, 6, 7})) return t;
  if (auto t = parseWith(text, ansic, 4, {7, 2, 3, 4, 5, 6})) return t;
  return base::Failf("Could not parse time: {} with formats: {}", text,
                     "[RFC3339Nano RFC3339 RFC1123 RFC1123-padded-day RFC850 ANSIC]");
}

}  // namespace common

#include "cloudclient/common/http_time.h"

#include <array>
#include <chrono>

#include "agent/common/base/text.h"

namespace telvar::cloudclient {
namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The longest RFC 3339 text: date, "T", time, nine fraction digits and an
// offset. Anything longer cannot match, so it is refused before scanning.
constexpr size_t kMaxRFC3339Len = 35;

int monthIndex(std::string_view name) {
  for (size_t i = 0; i < kMonths.size(); i++) {
    if (base::EqualFold(kMonths[i], name)) return static_cast<int>(i);
  }
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A forward-only reader over a time text. Every step either consumes what
// it asks for or fails without consuming; nothing backtracks, so the cost is
// one pass over the text whatever it holds.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool literal(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }
  bool oneOf(std::string_view chars, char* out) {
    if (i_ == s_.size() || chars.find(s_[i_]) == std::string_view::npos) return false;
    *out = s_[i_++];
    return true;
  }
  // Exactly n digits (n <= 9, so the value fits an int).
  bool digits(size_t n, int* out) {
    if (s_.size() - i_ < n) return false;
    int v = 0;
    for (size_t k = 0; k < n; k++) {
      if (!isDigit(s_[i_ + k])) return false;
      v = v * 10 + (s_[i_ + k] - '0');
    }
    i_ += n;
    *out = v;
    return true;
  }
  // Letters, between min and max of them (max 0: no upper bound); a longer
  // run of letters fails.
  bool letters(size_t min, size_t max, std::string_view* out) {
    size_t j = i_;
    while (j < s_.size() && isLetter(s_[j])) j++;
    size_t n = j - i_;
    if (n < min || (max != 0 && n > max)) return false;
    *out = s_.substr(i_, n);
    i_ = j;
    return true;
  }
  // A day of month as " d", "d" or "dd".
  bool paddedDay(int* out) {
    if (literal(" ")) return digits(1, out);
    if (digits(2, out)) return true;
    return digits(1, out);
  }
  // A run of up to max digits, at least one; also returns how many.
  bool digitRun(size_t max, int* out, size_t* count) {
    size_t j = i_;
    int v = 0;
    while (j < s_.size() && j - i_ < max && isDigit(s_[j])) v = v * 10 + (s_[j++] - '0');
    if (j == i_) return false;
    *count = j - i_;
    i_ = j;
    *out = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  long nanos = 0;
  int offsetSeconds = 0;
};

// The instant of p, refused when the calendar date does not exist. Whole
// seconds stay far from int64 limits for any year of four digits (or two).
base::Result<Time> build(const Parts& p) {
  using namespace std::chrono;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.month < 0 || p.month > 11 || p.day < 1 || p.day > kMonthDays[p.month] || p.hour > 23 || p.min > 59 ||
      p.sec > 60) {
    return base::Fail("value out of range");
  }
  const year_month_day date{year{p.year}, month{static_cast<unsigned>(p.month + 1)}, day{static_cast<unsigned>(p.day)}};
  if (!date.ok()) return base::Fail("day out of range");  // 29 February of a common year
  const seconds secs =
      sys_days(date).time_since_epoch() + hours(p.hour) + minutes(p.min) + seconds(p.sec) - seconds(p.offsetSeconds);
  return Time{sys_seconds(secs), static_cast<int32_t>(p.nanos)};
}

// YYYY-MM-DD"T"hh:mm:ss[.f{1,9}](Z|+hh:mm|-hh:mm), "t" and "z" in either case.
base::Result<Time> parseRFC3339(std::string_view text, bool fraction) {
  auto fail = [&] { return base::Failf("parsing time {:?} as RFC 3339: cannot parse", text); };
  if (text.size() > kMaxRFC3339Len) return fail();
  scanner in(text);
  Parts p;
  char sep = 0;
  if (!in.digits(4, &p.year) || !in.literal("-") || !in.digits(2, &p.month) || !in.literal("-") ||
      !in.digits(2, &p.day) || !in.oneOf("Tt", &sep) || !in.digits(2, &p.hour) || !in.literal(":") ||
      !in.digits(2, &p.min) || !in.literal(":") || !in.digits(2, &p.sec)) {
    return fail();
  }
  p.month -= 1;
  if (in.literal(".")) {
    int value = 0;
    size_t count = 0;
    if (!fraction || !in.digitRun(9, &value, &count)) return fail();
    p.nanos = value;
    for (; count < 9; count++) p.nanos *= 10;
  }
  char zone = 0;
  if (in.oneOf("+-", &zone)) {
    int hours = 0, minutes = 0;
    if (!in.digits(2, &hours) || !in.literal(":") || !in.digits(2, &minutes)) return fail();
    p.offsetSeconds = (zone == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  } else if (!in.oneOf("Zz", &zone)) {
    return fail();
  }
  if (!in.done()) return fail();
  auto t = build(p);
  if (!t) return base::Failf("parsing time {:?}: {}", text, t.error());
  return t;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", the day also as " 2" or "2". Zone names
// other than numeric offsets are taken as UTC, as HTTP dates are.
base::Result<Time> parseRFC1123(std::string_view text) {
  scanner in(text);
  Parts p;
  std::string_view weekday, month, zone;
  if (!in.letters(3, 3, &weekday) || !in.literal(", ") || !in.paddedDay(&p.day) || !in.literal(" ") ||
      !in.letters(3, 3, &month) || !in.literal(" ") || !in.digits(4, &p.year) || !in.literal(" ") ||
      !in.digits(2, &p.hour) || !in.literal(":") || !in.digits(2, &p.min) || !in.literal(":") ||
      !in.digits(2, &p.sec) || !in.literal(" ") || !in.letters(1, 0, &zone) || !in.done()) {
    return base::Fail("no match");
  }
  p.month = monthIndex(month);
  return build(p);
}

// "Monday, 02-Jan-06 15:04:05 MST"; two-digit years 69-99 are 19xx, the
// rest 20xx.
base::Result<Time> parseRFC850(std::string_view text) {
  scanner in(text);
  Parts p;
  std::string_view weekday, month, zone;
  if (!in.letters(1, 0, &weekday) || !in.literal(", ") || !in.digits(2, &p.day) || !in.literal("-") ||
      !in.letters(3, 3, &month) || !in.literal("-") || !in.digits(2, &p.year) || !in.literal(" ") ||
      !in.digits(2, &p.hour) || !in.literal(":") || !in.digits(2, &p.min) || !in.literal(":") ||
      !in.digits(2, &p.sec) || !in.literal(" ") || !in.letters(1, 0, &zone) || !in.done()) {
    return base::Fail("no match");
  }
  p.year += p.year >= 69 ? 1900 : 2000;
  p.month = monthIndex(month);
  return build(p);
}

// "Mon Jan  2 15:04:05 2006".
base::Result<Time> parseANSIC(std::string_view text) {
  scanner in(text);
  Parts p;
  std::string_view weekday, month;
  if (!in.letters(3, 3, &weekday) || !in.literal(" ") || !in.letters(3, 3, &month) || !in.literal(" ") ||
      !in.paddedDay(&p.day) || !in.literal(" ") || !in.digits(2, &p.hour) || !in.literal(":") ||
      !in.digits(2, &p.min) || !in.literal(":") || !in.digits(2, &p.sec) || !in.literal(" ") ||
      !in.digits(4, &p.year) || !in.done()) {
    return base::Fail("no match");
  }
  p.month = monthIndex(month);
  return build(p);
}

}  // namespace

std::string FormatDate(const Date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

Time Time::FromClock(base::TimePoint t) {
  namespace chrono = std::chrono;
  const auto secs = chrono::floor<chrono::seconds>(t);
  return Time{chrono::sys_seconds(secs.time_since_epoch()),
              static_cast<int32_t>(chrono::duration_cast<chrono::nanoseconds>(t - secs).count())};
}

std::string FormatHTTPDate(const Time& t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t.seconds);
  const year_month_day date{day};
  const hh_mm_ss time{t.seconds - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

std::string FormatHTTPDate(base::TimePoint t) { return FormatHTTPDate(Time::FromClock(t)); }

std::string FormatRFC3339Nano(const Time& t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t.seconds);
  const year_month_day date{day};
  const hh_mm_ss time{t.seconds - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (t.nanos != 0) {
    std::string f = fmt::format("{:09}", t.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::string FormatRFC3339Nano(base::TimePoint t) { return FormatRFC3339Nano(Time::FromClock(t)); }

base::Result<Time> ParseRFC3339(std::string_view text) { return parseRFC3339(text, true); }

base::Result<Time> ParseHTTPTime(std::string_view text) {
  if (auto t = parseRFC3339(text, true)) return t;
  if (auto t = parseRFC3339(text, false)) return t;
  if (auto t = parseRFC1123(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  if (auto t = parseANSIC(text)) return t;
  return base::Failf("Could not parse time: {} with formats: {}", text,
                     "[RFC3339Nano RFC3339 RFC1123 RFC1123-padded-day RFC850 ANSIC]");
}

}  // namespace telvar::cloudclient

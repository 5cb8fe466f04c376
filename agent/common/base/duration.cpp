/*
 * Converts between a nanosecond count and its text. FormatDuration fills a buffer from its end
 * towards the front, so a unit letter goes in before the fraction and the whole number that
 * precede it, with w marking the start of the text so far. ParseDuration works forwards: each
 * round takes a number, an optional fraction and a unit off the front of s and adds the product to
 * d. The arithmetic is unsigned, and values above the int64_t maximum are refused.
 */
#include "agent/common/base/duration.h"

#include <cstdint>
#include <limits>

namespace telvar::base {
namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, as digits
// into the end of buf; returns the new start.
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* out) {
  // Digits come out lowest first, so print stays false through the trailing zeros: 1500 with prec
  // 3 skips two zeros, writes .5 and leaves 1 in out.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) {
      w--;
      buf[w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    w--;
    buf[w] = '.';
  }
  *out = v;
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    w--;
    buf[w] = '0';
  } else {
    while (v > 0) {
      w--;
      buf[w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating the unsigned copy is defined even for the lowest int64_t, which has no positive
  // counterpart; its text, -2562047h47m16.854775808s, takes 25 of the 32 bytes.
  if (neg) u = -u;

  if (u < 1000000000ULL) {
    // Sub-second: the largest small unit that fits.
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    // Nine decimals split off the fraction and leave whole seconds in u: 90 gives 30s, then 90 /
    // 60 = 1 gives 1m.
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    w--;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Leading decimal digits of s as a number; overflow reported through ok.
bool leadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying so that v * 10 can't wrap; the check after it catches a last
    // digit that goes past the limit.
    if (v > (UINT64_MAX >> 1) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX >> 1)) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits; digits beyond what fits are dropped.
void leadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Later digits are still consumed, so that the unit is found after them, but neither v nor the
    // scale changes.
    if (overflow) continue;
    if (v > (kMaxInt64) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxInt64) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

uint64_t unitOf(std::string_view u, bool* ok) {
  *ok = true;
  if (u == "ns") return 1ULL;
  if (u == "us") return 1000ULL;
  if (u == "\xc2\xb5s") return 1000ULL;  // U+00B5 micro sign
  if (u == "\xce\xbcs") return 1000ULL;  // U+03BC Greek mu
  if (u == "ms") return 1000000ULL;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  *ok = false;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Failf("time: invalid duration {:?}", orig); };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty()) {
    char c = s[0];
    if (c == '-' || c == '+') {
      neg = c == '-';
      s.remove_prefix(1);
    }
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    if (!leadingInt(s, &v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      leadingFraction(s, &f, &scale);
      post = b != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    // The unit runs to the next digit or dot, so 2h45m yields h first, and a space counts as part
    // of the unit.
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Failf("time: missing unit in duration {:?}", orig);
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    bool ok = false;
    uint64_t unit = unitOf(u, &ok);
    if (!ok) return Failf("time: unknown unit {:?} in duration {:?}", std::string(u), orig);
    if (v > kMaxInt64 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, so this adds 5 * 360000000000 ns, which is 30 minutes.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxInt64) return invalid();
    }
    d += v;
    // Both terms are at most kMaxInt64, so the unsigned sum can't wrap before this test.
    if (d > kMaxInt64) return invalid();
  }
  if (neg) return Duration(-static_cast<int64_t>(d));
  if (d > kMaxInt64) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace telvar::base

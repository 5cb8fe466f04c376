/*
 * Checks version texts and orders them without turning a number into an integer, so numbers of any
 * length work. The parser eats the text from the front, each take function removing what it
 * accepted, and anything left at the end makes the text invalid. The parsed parts are views into
 * the caller's text, which must outlive them; both public functions are done with them before they
 * return.
 */
#include "plugins/telvar/semver.h"

#include <optional>
#include <vector>

namespace telvar::semver {

namespace {

// An empty pre means a release. Build metadata is checked during parsing but not kept, so it can't
// affect the order.
struct Parsed {
  std::string_view major, minor, patch;
  std::vector<std::string_view> pre;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// True for an empty text as well; the callers pass identifiers of at least one character.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A number without leading zeros ("0" itself allowed), taken from the front of s.
std::optional<std::string_view> takeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) n++;
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string_view num = s.substr(0, n);
  s.remove_prefix(n);
  return num;
}

// Dot-separated non-empty identifiers of letters, digits and hyphens, taken
// from the front of s. Numeric pre-release identifiers must not have leading
// zeros.
std::optional<std::vector<std::string_view>> takeIdents(std::string_view& s, bool prerelease) {
  std::vector<std::string_view> out;
  while (true) {
    size_t n = 0;
    while (n < s.size() && isIdentChar(s[n])) n++;
    // Catches an empty identifier anywhere: nothing after the "-" or "+", two dots in a row, or a
    // dot at the end.
    if (n == 0) return std::nullopt;
    std::string_view id = s.substr(0, n);
    if (prerelease && id.size() > 1 && id[0] == '0' && allDigits(id)) return std::nullopt;
    out.push_back(id);
    s.remove_prefix(n);
    // Any other character is left for the caller: "rc.1+b" yields "rc" and "1" and leaves "+b".
    if (s.empty() || s[0] != '.') return out;
    s.remove_prefix(1);
  }
}

std::optional<Parsed> parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  // "v1" and "v1.2" return early and keep these zeros, so "v1" equals "v1.0.0".
  p.minor = "0";
  p.patch = "0";
  auto major = takeNumber(v);
  if (!major) return std::nullopt;
  p.major = *major;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = takeNumber(v);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (v.empty()) return p;
  // Refuses "v1.2-rc1": after two parts only a dot may follow.
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = takeNumber(v);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  if (!v.empty() && v[0] == '-') {
    v.remove_prefix(1);
    auto pre = takeIdents(v, true);
    if (!pre) return std::nullopt;
    p.pre = std::move(*pre);
  }
  // Tested after the pre-release, so in "+a-b" the hyphen belongs to the build identifier.
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (!takeIdents(v, false)) return std::nullopt;
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

// string_view::compare promises only the sign of its result, while Compare must return exactly -1,
// 0 or 1.
int sign(int x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); }

// Numbers of any length without leading zeros: the longer is larger.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

// Two numeric identifiers compare by value, so 2 is below 11. A numeric one ranks below a textual
// one, and two textual ones compare by byte, which puts "Beta" before "alpha".
int compareIdent(std::string_view a, std::string_view b) {
  bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) return compareNumbers(a, b);
  if (an) return -1;
  if (bn) return 1;
  return sign(a.compare(b));
}

int comparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() && b.empty()) return 0;
  // A release ranks above its pre-releases.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (int c = compareIdent(a[i], b[i])) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: "alpha" is below "alpha.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool IsValid(std::string_view v) { return parse(v).has_value(); }

int Compare(std::string_view a, std::string_view b) {
  auto pa = parse(a);
  auto pb = parse(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  if (int c = compareNumbers(pa->major, pb->major)) return c;
  if (int c = compareNumbers(pa->minor, pb->minor)) return c;
  if (int c = compareNumbers(pa->patch, pb->patch)) return c;
  return comparePre(pa->pre, pb->pre);
}

}  // namespace telvar::semver

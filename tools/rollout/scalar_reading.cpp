/*
 * Works out which boolean or number a typing YAML reader would make of a plain scalar, and reports
 * it only when it would print back differently. core12 and yaml11 each try their own rule set and
 * return nothing for text; typedReadingThatDiffers asks them in that order and filters their
 * answers through readsBack. The helpers above them parse digits, signs, floats and base 60
 * values. The functions work on their arguments alone and keep no state between calls.
 */
#include "tools/rollout/scalar_reading.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace telvar::rollout {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set)
    if (s == v) return true;
  return false;
}

// Splits an optional leading sign off s.
bool takeSign(std::string_view& s) {
  // Shortens the caller's view, so whatever parses s afterwards sees only the digits. False means
  // either a plus sign or no sign at all.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    bool negative = s[0] == '-';
    s.remove_prefix(1);
    return negative;
  }
  return false;
}

// Digits of the given base (underscores allowed when the rules allow them),
// at least one digit. The value, or nothing when out of range or malformed.
std::optional<uint64_t> digitsValue(std::string_view s, int base, bool underscores) {
  uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    // Skipped before any is set, so a scalar made only of underscores does not count as a number.
    if (underscores && c == '_') continue;
    int d;
    if (isDigit(c))
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // This is what makes "08" malformed in base 8: the digit 8 is not below the base.
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying: v * base + d fits in 64 bits exactly when v <=
    // (UINT64_MAX - d) / base. Checking afterwards would be too late, as unsigned arithmetic wraps
    // silently.
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
    any = true;
  }
  if (!any) return std::nullopt;
  return v;
}

// The sign is dropped for zero, so "-0" gives "0".
std::string intText(bool negative, uint64_t v) { return fmt::format("{}{}", negative && v != 0 ? "-" : "", v); }

// Takes a std::string because strtod needs a terminated buffer. The end pointer must reach the
// last character, which rejects trailing text, and a value too large for a double comes back
// infinite and is refused too.
std::optional<double> parseDouble(std::string cleaned) {
  char* end = nullptr;
  double v = std::strtod(cleaned.c_str(), &end);
  if (end != cleaned.c_str() + cleaned.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Sexagesimal (base 60) of the 1.1 rules: 1:30 is 90, 1:30.5 is 90.5.
std::optional<double> sexagesimal(std::string_view body, bool allowFraction) {
  double total = 0;
  bool first = true;
  std::string_view rest = body;
  while (true) {
    // Parts are folded from left to right, each step multiplying the total by 60: 1:02:03 gives 1,
    // then 62, then 3723. When no colon is left, substr takes the whole rest as the last part.
    size_t colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (first) {
      // The leading part may have any number of digits but must not start with 0, so "0:30" and
      // "01:30" stay text.
      if (part.empty() || !isDigit(part[0]) || part[0] == '0') return std::nullopt;
      auto v = digitsValue(part, 10, true);
      if (!v) return std::nullopt;
      total = static_cast<double>(*v);
    } else if (colon == std::string_view::npos && allowFraction) {
      size_t dot = part.find('.');
      // Once a fraction is allowed the last part must contain the dot; a dot in an earlier part
      // fails the digit checks there.
      if (dot == std::string_view::npos) return std::nullopt;
      std::string_view whole = part.substr(0, dot);
      if (whole.empty() || whole.size() > 2 || !isDigit(whole[0]) || (whole.size() == 2 && whole[0] > '5'))
        return std::nullopt;
      for (char c : part.substr(dot + 1))
        if (!isDigit(c) && c != '_') return std::nullopt;
      auto sec = parseDouble(withoutUnderscores(part));
      if (!sec) return std::nullopt;
      total = total * 60 + *sec;
    } else {
      if (part.empty() || part.size() > 2 || !isDigit(part[0]) ||
          (part.size() == 2 && (part[0] > '5' || !isDigit(part[1]))))
        return std::nullopt;
      // stoi cannot throw here: the part has just been checked to be one or two digits.
      total = total * 60 + std::stoi(std::string(part));
    }
    // Reaching the end while first is still set means there was no colon, so the text is not base
    // 60. A trailing colon, as in "12:", goes round once more and fails on the empty part.
    if (colon == std::string_view::npos) return first ? std::nullopt : std::optional<double>(total);
    rest.remove_prefix(colon + 1);
    first = false;
  }
}

std::optional<TypedReading> core12(std::string_view text) {
  if (oneOf(text, {"true", "True", "TRUE"})) return TypedReading{"YAML 1.2", "boolean", "true"};
  if (oneOf(text, {"false", "False", "FALSE"})) return TypedReading{"YAML 1.2", "boolean", "false"};
  // Looked at before the sign is taken off, so "-0x1F" does not match here and ends up as text
  // under these rules.
  if (text.starts_with("0o") || text.starts_with("0x")) {
    auto v = digitsValue(text.substr(2), text[1] == 'o' ? 8 : 16, false);
    if (v) return TypedReading{"YAML 1.2", "number", intText(false, *v)};
    return std::nullopt;
  }
  std::string_view s = text;
  bool negative = takeSign(s);
  // Leading zeros are still decimal here, so "010" is 10, where yaml11 makes it 8. Digits that
  // overflow 64 bits give no reading.
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) {
    auto v = digitsValue(s, 10, false);
    if (v) return TypedReading{"YAML 1.2", "number", intText(negative, *v)};
    return std::nullopt;
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) i++, intDigits++;
  bool dot = i < s.size() && s[i] == '.';
  if (dot) {
    i++;
    while (i < s.size() && isDigit(s[i])) i++, fracDigits++;
  }
  // Rejects a lone "." and a bare exponent such as "e5".
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) i++, expDigits++;
    if (expDigits == 0) return std::nullopt;
  }
  // Leftover characters make it text: in "1.2.3" the scan stops at the second dot.
  if (i != s.size()) return std::nullopt;
  auto v = parseDouble(std::string(text));
  if (!v) return std::nullopt;
  // Formatting gives the shortest text for the value, which is where the difference shows: 1.10
  // becomes "1.1" and 1e3 becomes "1000".
  return TypedReading{"YAML 1.2", "number", fmt::format("{}", *v)};
}

std::optional<TypedReading> yaml11(std::string_view text) {
  if (oneOf(text, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}))
    return TypedReading{"YAML 1.1", "boolean", "true"};
  if (oneOf(text, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}))
    return TypedReading{"YAML 1.1", "boolean", "false"};
  std::string_view s = text;
  bool negative = takeSign(s);
  // Covers a lone sign as well as empty text, and keeps the s[0] below within bounds.
  if (s.empty()) return std::nullopt;
  auto number = [&](std::optional<uint64_t> v) -> std::optional<TypedReading> {
    if (!v) return std::nullopt;
    return TypedReading{"YAML 1.1", "number", intText(negative, *v)};
  };
  if (s.starts_with("0b")) return number(digitsValue(s.substr(2), 2, true));
  if (s.starts_with("0x")) return number(digitsValue(s.substr(2), 16, true));
  // Must come before the digit tests, which have no place for a colon.
  if (s.find(':') != std::string_view::npos) {
    bool fraction = s.find('.') != std::string_view::npos;
    auto v = sexagesimal(s, fraction);
    if (!v) return std::nullopt;
    double signedValue = negative ? -*v : *v;
    // The cast prints a whole number as an integer: 1:30 gives "90".
    if (!fraction) return TypedReading{"YAML 1.1", "number", fmt::format("{}", static_cast<int64_t>(signedValue))};
    return TypedReading{"YAML 1.1", "number", fmt::format("{}", signedValue)};
  }
  if (s.find_first_not_of("0123456789_") == std::string_view::npos && isDigit(s[0])) {
    // Handled apart because the octal branch strips the leading 0 and would be left with no
    // digits.
    if (s == "0") return number(uint64_t{0});
    if (s[0] == '0') return number(digitsValue(s.substr(1), 8, true));  // octal
    return number(digitsValue(s, 10, true));
  }
  // [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?
  size_t i = 0;
  bool digits = false;
  if (i < s.size() && isDigit(s[i])) {
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) i++;
    digits = true;
  }
  // A float needs its dot under these rules, so "1e3" is text here although core12 reads 1000.
  if (i >= s.size() || s[i] != '.') return std::nullopt;
  i++;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) digits |= isDigit(s[i]), i++;
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    // The exponent needs an explicit sign: "1.0e+3" is a number, "1.0e3" is not.
    if (i >= s.size() || (s[i] != '-' && s[i] != '+')) return std::nullopt;
    i++;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) i++, expDigits++;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod knows nothing of underscores, so they go first; the sign that takeSign removed is put
  // back.
  auto v = parseDouble((negative ? "-" : "") + withoutUnderscores(s));
  if (!v) return std::nullopt;
  return TypedReading{"YAML 1.1", "number", fmt::format("{}", *v)};
}

bool readsBack(std::string_view written, const TypedReading& r) {
  if (r.value == written) return true;
  // Without a dot, exponent or colon in the text, a different value is a real change, as with "08"
  // read as 8. Only the remaining numbers get the ".0" allowance below, which lets "1.0" pass but
  // not "1.00".
  if (r.kind != "number" || written.find_first_of(".eE:") == std::string_view::npos) return false;
  // Floats: a whole number may print back with ".0".
  return r.value.find_first_of(".e") == std::string_view::npos && written == r.value + ".0";
}

}  // namespace

std::optional<TypedReading> typedReadingThatDiffers(std::string_view plain) {
  // The 1.2 reading wins when both differ, so "010" is reported as 10 and not as the octal 8. When
  // 1.2 leaves the text alone, 1.1 is still asked, which is how "yes" and "1_000" are caught.
  if (auto r = core12(plain); r && !readsBack(plain, *r)) return r;
  if (auto r = yaml11(plain); r && !readsBack(plain, *r)) return r;
  return std::nullopt;
}

}  // namespace telvar::rollout

/*
 * Implements the text helpers byte by byte, with the ASCII rules written out so that the locale
 * has no say. EqualFold and ToLower share one folding function, and TrimSpace takes its idea of a
 * blank from IsSpace. JoinPath only glues its parts together and leaves the tidying to CleanPath,
 * which works on the text alone and never looks at the file system.
 */
#include "agent/common/base/text.h"

#include <cstdlib>

namespace telvar::base {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) b++;
  while (e > b && IsSpace(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

static char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

Result<int64_t> ParseInt(std::string_view text) {
  auto fail = [&](std::string_view why) { return Failf("parsing {:?}: {}", std::string(text), why); };
  size_t i = 0;
  bool negative = false;
  // At most one sign is taken here, so the second sign of "+-1" fails as a non-digit below.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return fail("invalid syntax");
  uint64_t value = 0;
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so value never passes the limit. For 9223372036854775808 the
    // last digit is 8, (limit - 8) / 10 is 922337203685477579, and value is already
    // 922337203685477580, so it is refused.
    if (value > (limit - d) / 10) return fail("value out of range");
    value = value * 10 + d;
  }
  // Negating in unsigned arithmetic lets 2^63 become INT64_MIN without a signed overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start each time without moving it, and the loop below would
  // never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty: "a=" split at "=" gives "a" and "", and an empty text
      // gives one empty piece.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

static bool isNameChar(char c, bool first) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}

std::string ExpandEnv(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string name;
    size_t next = i + 1;
    if (s[next] == '{') {
      size_t close = s.find('}', next + 1);
      if (close == std::string_view::npos) {
        // A "${" without its closing brace is dropped with the rest of the text.
        break;
      }
      name = std::string(s.substr(next + 1, close - next - 1));
      i = close;
    } else if (isNameChar(s[next], false)) {
      size_t end = next;
      while (end < s.size() && isNameChar(s[end], false)) end++;
      name = std::string(s.substr(next, end - next));
      // The loop's i++ steps past the name: in "$AB/c" end is 3, i becomes 2, and "/" comes next.
      i = end - 1;
    } else {
      out += s[i];
      continue;
    }
    // The value is appended as it is; a "$" inside it is not expanded again.
    if (const char* v = std::getenv(name.c_str())) out += v;
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  // The result is a view into the caller's text and must not outlive it; a path ending in "/"
  // gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      // A ".." cancels the last kept name. With none left it is dropped under "/" but kept in a
      // relative path, so "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

}  // namespace telvar::base

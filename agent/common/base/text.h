// Small text helpers shared by every module: trimming, case-insensitive
// comparison, splitting and the list and map forms of messages ("[a b c]",
// "map[k:v]").
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/common/base/error.h"

namespace telvar::base {

// White space as the messages and tools mean it: blank, tab, line feed,
// vertical tab, form feed, carriage return.
bool IsSpace(char c);
std::string TrimSpace(std::string_view s);
// Case-insensitive equality (simple case folding of ASCII letters; other
// bytes compare exactly).
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The list form used in messages: items separated by blanks inside square
// brackets, "[a b c]"; an empty list prints "[]".
template <class Range>
std::string ListText(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// The map form used in messages: key:value pairs in the map's order,
// separated by blanks, inside "map[" and "]"; an empty map prints "map[]".
template <class Map>
std::string MapText(const Map& items) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : items) {
    if (!first) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}:{}", key, value);
    first = false;
  }
  out += ']';
  return out;
}

// A whole decimal integer with an optional sign and nothing else, not even
// blanks. Errors read "parsing \"<text>\": invalid syntax" or
// "parsing \"<text>\": value out of range".
Result<int64_t> ParseInt(std::string_view text);

// The last element of a slash-separated path ("a/b/c.cpp" -> "c.cpp").
std::string_view BaseName(std::string_view path);

// Expands $NAME and ${NAME} from the process environment; an unset variable
// expands to nothing.
std::string ExpandEnv(std::string_view s);

// Joins path elements with one "/" and cleans the result lexically (duplicate
// separators and "." / ".." elements removed). Empty elements are skipped; an
// all-empty join gives "".
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);

}  // namespace telvar::base

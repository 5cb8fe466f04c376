/*
 * Picks a distribution name and version out of the system's release files and keeps the first
 * answer. Get checks its cached name under a mutex and on a miss calls getOsVersion, which tries
 * the os-release path first and turns to the CentOS file only when the first is absent or a
 * directory. The parsers cut out the leftmost run of accepted characters and return empty strings
 * for what they don't find. Defaults are put in by Get alone, so the Windows fallback, which reads
 * past the cache, can return an empty version.
 */
#include "agent/common/osinfo/osinfo.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"

namespace telvar::osinfo {

namespace {

// Built on the first call; C++ guarantees that concurrent first calls construct a function-local
// static once.
OsCache& processCache() {
  static OsCache cache;
  return cache;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits, underscore, blank, tab, line feed, form feed, carriage
// return and "/": what a distribution name is made of. Quotes fall outside,
// so quoting does not matter.
bool isNameChar(char c) {
  // Bytes from 0x80 up fail each of these tests whether char is signed or not, so a name ends at
  // its first non-ASCII letter.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == ' ' || c == '\t' ||
         c == '\n' || c == '\f' || c == '\r' || c == '/';
}

// With no accepted character both indexes stop at the text's size, and substr there gives an empty
// string. A quoted Red-Star.OS gives "Red".
std::string leftmostName(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && !isNameChar(text[b])) b++;
  size_t e = b;
  while (e < text.size() && isNameChar(text[e])) e++;
  return std::string(text.substr(b, e - b));
}

// The text between the first and the second "=".
std::string_view secondField(std::string_view line) {
  // Both callers pass lines that contain "=". Without one, npos + 1 wraps to 0 and the whole line
  // would be returned.
  size_t first = line.find('=');
  std::string_view rest = line.substr(first + 1);
  return rest.substr(0, rest.find('='));
}

}  // namespace

std::string leftmostVersion(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && !isDigit(text[b])) b++;
  if (b == text.size()) return "";
  size_t e = b;
  while (e < text.size() && isDigit(text[e])) e++;
  // The dot is taken only with a digit behind it, so "7." gives "7" and "7.9.2009" gives "7.9".
  if (e + 1 < text.size() && text[e] == '.' && isDigit(text[e + 1])) {
    e++;
    while (e < text.size() && isDigit(text[e])) e++;
  }
  return std::string(text.substr(b, e - b));
}

NameVersion GetOsNameVersion(base::FileSystem& files, const base::Paths& paths) {
  return processCache().Get(files, paths);
}

std::string GetWindowsOSVersionFallback(base::FileSystem& files, const base::Paths& paths) {
  return processCache().WindowsVersionFallback(files, paths);
}

NameVersion OsCache::Get(base::FileSystem& files, const base::Paths& paths) {
  // Held across the file reads and the log call, so concurrent first callers wait and then find
  // the filled cache.
  base::MutexLock lock(mu_);
  // The name alone marks the cache as filled. This works because an empty name is replaced by
  // "linux" before it is stored.
  if (!name_.empty()) return {name_, version_};
  NameVersion found = getOsVersion(files, paths);
  name_ = found.name.empty() ? "linux" : found.name;
  version_ = found.version.empty() ? "Unknown" : found.version;
  LOGF("osName:{}, osVersion:{}", name_, version_);
  return {name_, version_};
}

std::string OsCache::WindowsVersionFallback(base::FileSystem& files, const base::Paths& paths) {
  std::string name;
  {
    // Covers only the copy of the name; the file reads below run without the lock. Before the
    // first Get the name is empty and counts as not Windows.
    base::MutexLock lock(mu_);
    name = name_;
  }
  if (base::EqualFold(name, "windows")) {
    LOGF("os name {} is windows, use fall back os version", name);
    std::string version = getOsVersion(files, paths).version;
    LOGF("fall back os version: {}", version);
    return version;
  }
  LOGF("os name {} is not windows, invalid GetWindowsOSVersionFallback function call", name);
  return getOsVersion(files, paths).version;
}

NameVersion getOsVersion(base::FileSystem& files, const base::Paths& paths) {
  if (fileExists(files, paths.osRelease)) return parseLinuxReleaseFile(files, paths.osRelease);
  return parseCentOsReleaseFile(files, paths.centosRelease);
}

NameVersion parseLinuxReleaseFile(base::FileSystem& files, const std::string& path) {
  Lines read = readLines(files, path);
  if (read.error) {
    LOGF("{}", *read.error);
    return {};
  }
  NameVersion out;
  for (const auto& line : read.lines) {
    std::string_view l = line;
    if (l.starts_with("NAME=")) {
      // A repeated key overwrites the earlier value, even with an empty one.
      out.name = leftmostName(secondField(l));
    } else if (l.starts_with("VERSION=")) {
      out.version = leftmostVersion(secondField(l));
    }
  }
  return out;
}

NameVersion parseCentOsReleaseFile(base::FileSystem& files, const std::string& path) {
  auto text = files.ReadFile(path);
  if (!text) {
    LOGF("{}", text.error());
    // The name is fixed even when the read fails, so Get then reports CentOS with version
    // "Unknown".
    return {"CentOS", ""};
  }
  std::string version = leftmostVersion(*text);
  // Two values on one line, as "osVersion is " and the number.
  LOGF("osVersion is  {}", version);
  return {"CentOS", version};
}

Lines readLines(base::FileSystem& files, const std::string& path) {
  Lines out;
  auto source = files.OpenForRead(path);
  if (!source) {
    fmt::print("{}: {}\n", source.error(), path);
    std::fflush(stdout);
    out.error = source.error();
    return out;
  }
  base::LineReader reader(std::move(*source), kMaxLineBytes, base::LineReader::LineEnd::counted, path);
  while (true) {
    auto line = reader.Next();
    if (!line) {
      out.error = line.error();
      break;
    }
    // An empty optional inside a successful result is the end of the file, while an empty line
    // arrives as an empty string.
    if (!*line) break;
    out.lines.push_back(std::move(**line));
  }
  return out;
}

bool fileExists(base::FileSystem& files, const std::string& path) {
  auto info = files.Stat(path);
  if (!info) {
    // Something that exists but cannot be examined is left to the read,
    // whose error then names the cause in the log.
    int errnum = info.error().errnum();
    return errnum != ENOENT && errnum != ENOTDIR;
  }
  return !info->isDirectory;
}

}  // namespace telvar::osinfo

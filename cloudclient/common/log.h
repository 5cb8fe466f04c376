// The cloud client library's own diagnostic channel, separate from the
// standard log and silent unless the environment asks for it.
//
//   QELM_SDK_LOG_LEVEL        null | i, info | d, debug | v, verbose, 1
//                             (any other value means info)
//   QELM_SDK_LOG_OUTPUT_MODE  file, f (file only) | combine, c (stderr and file);
//                             anything else: standard error only
//   QELM_SDK_LOG_FILE         the file for the two file modes; default
//                             logging_<unix seconds>.log in the working directory
//
// Lines read "DEBUG 2024/05/01 12:30:45.123456 client.cpp:42: text".
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace telvar::cloudclient {

enum class LogLevel { None = 0, Info = 1, Debug = 2, Verbose = 3 };

inline constexpr const char* kLogLevelEnv = "QELM_SDK_LOG_LEVEL";
inline constexpr const char* kLogOutputModeEnv = "QELM_SDK_LOG_OUTPUT_MODE";
inline constexpr const char* kLogFileEnv = "QELM_SDK_LOG_FILE";

// The level from the environment, read once on first use.
LogLevel CurrentLogLevel();
inline bool IfInfo() { return CurrentLogLevel() >= LogLevel::Info; }
inline bool IfDebug() { return CurrentLogLevel() >= LogLevel::Debug; }
inline bool IfVerbose() { return CurrentLogLevel() >= LogLevel::Verbose; }

// The level a value of QELM_SDK_LOG_LEVEL stands for.
LogLevel ParseLogLevel(std::string_view value);

// Writes one line at level (callers check the level first; the macros do).
void WriteLibraryLog(LogLevel level, const std::source_location& where, std::string_view message);

// Tests: replace the level, and receive every line (without prefix) instead
// of the configured output. An empty sink restores the output.
void SetLogLevelForTest(LogLevel level);
void SetLogSinkForTest(std::function<void(LogLevel, std::string_view)> sink);

// Shown in place of a secret (tokens, keys) in any diagnostic line.
inline constexpr const char* kRedacted = "<redacted>";

}  // namespace telvar::cloudclient

#define SDK_LOGF(level, ...)                                                                                        \
  do {                                                                                                              \
    if (::telvar::cloudclient::CurrentLogLevel() >= (level))                                                        \
      ::telvar::cloudclient::WriteLibraryLog((level), std::source_location::current(), ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define SDK_INFOF(...) SDK_LOGF(::telvar::cloudclient::LogLevel::Info, __VA_ARGS__)
#define SDK_DEBUGF(...) SDK_LOGF(::telvar::cloudclient::LogLevel::Debug, __VA_ARGS__)
#define SDK_VERBOSEF(...) SDK_LOGF(::telvar::cloudclient::LogLevel::Verbose, __VA_ARGS__)

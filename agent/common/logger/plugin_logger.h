// The protocol logger: a levelled key-value logger that the plugin protocol
// server writes its own messages through. Threshold informational; lines go
// to the same rotating file as the standard log.
//
//   "2024/05/01 12:30:45.123456 [INFO ] shared/server.cpp:42: telvar: message: key=value"
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvar::logger {

enum class Level { Trace, Debug, Info, Warn, Error };

using KeyValues = std::vector<std::pair<std::string, std::string>>;

class PluginLogger {
 public:
  virtual ~PluginLogger() = default;
  virtual void Log(Level level, std::string_view message, const KeyValues& kv = {},
                   std::source_location where = std::source_location::current()) = 0;

  void Trace(std::string_view m, const KeyValues& kv = {}, std::source_location w = std::source_location::current()) {
    Log(Level::Trace, m, kv, w);
  }
  void Debug(std::string_view m, const KeyValues& kv = {}, std::source_location w = std::source_location::current()) {
    Log(Level::Debug, m, kv, w);
  }
  void Info(std::string_view m, const KeyValues& kv = {}, std::source_location w = std::source_location::current()) {
    Log(Level::Info, m, kv, w);
  }
  void Warn(std::string_view m, const KeyValues& kv = {}, std::source_location w = std::source_location::current()) {
    Log(Level::Warn, m, kv, w);
  }
  void Error(std::string_view m, const KeyValues& kv = {}, std::source_location w = std::source_location::current()) {
    Log(Level::Error, m, kv, w);
  }
};

// The protocol logger named name.
std::shared_ptr<PluginLogger> GetPluginLogger(const std::string& name);

}  // namespace telvar::logger

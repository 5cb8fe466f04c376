// A log-file writer that drops every line: programs that run the plugin's
// code and print reports of their own point the standard log's file sink at
// it.
#pragma once

#include "agent/common/logger/logger.h"

namespace telvar::logger {

class DiscardWriter : public FileWriter {
 public:
  base::Result<size_t> Write(std::string_view data) override { return data.size(); }
  void Close() override {}
};

}  // namespace telvar::logger

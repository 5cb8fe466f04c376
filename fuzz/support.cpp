// Set-up shared by every fuzz target: the standard log and the library log
// keep formatting every line (so formatting is fuzzed too) but write nothing.
#include <memory>

#include "agent/common/logger/discard_writer.h"
#include "agent/common/logger/logger.h"
#include "cloudclient/common/log.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  logger::SetFileWriter(std::make_shared<logger::DiscardWriter>());
  logger::SetSink(logger::Sink::File);
  logger::SetDebug(true);
  common::SetLogLevelForTest(common::LogLevel::Verbose);
  common::SetLogSinkForTest([](common::LogLevel, std::string_view) {});
  return 0;
}

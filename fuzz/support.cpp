// Set-up shared by every fuzz target: the standard log and the library log
// keep formatting every line (so formatting is fuzzed too) but write nothing.
#include <memory>

#include "agent/common/logger/discard_writer.h"
#include "agent/common/logger/logger.h"
#include "cloudclient/common/log.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  telvar::logger::SetFileWriter(std::make_shared<telvar::logger::DiscardWriter>());
  telvar::logger::SetSink(telvar::logger::Sink::File);
  telvar::logger::SetDebug(true);
  telvar::cloudclient::SetLogLevelForTest(telvar::cloudclient::LogLevel::Verbose);
  telvar::cloudclient::SetLogSinkForTest([](telvar::cloudclient::LogLevel, std::string_view) {});
  return 0;
}

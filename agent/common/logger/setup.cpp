#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "agent/common/logger/rotating_writer.h"

namespace telvar::logger {

void SetupLogger(const std::string& path, base::Clock& clock) {
  std::string expanded = base::ExpandEnv(path);
  // Once on the current sink (standard error at start-up) so the path shows
  // even when the file cannot be written, then again as the file's first line.
  LOGF("logFilepath: {}, expanded: {}", path, expanded);
  SetFileWriter(std::make_shared<RotatingWriter>(RotationSettings{.filename = expanded}, clock));
  SetSink(Sink::File);
  LOGF("logFilepath: {}, expanded: {}", path, expanded);
}

void CloseLogger() {
  if (auto w = CurrentFileWriter()) w->Close();
}

}  // namespace telvar::logger

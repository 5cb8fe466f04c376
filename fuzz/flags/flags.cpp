// The command line: the input's NUL-separated pieces as the arguments after
// the program name.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/telvar/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\0') {
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  args.push_back(std::move(arg));
  (void)telvar::parseFlagArgs(args);
  return 0;
}

#include "plugins/telvar/agent_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace telvar {
namespace {

// A pass records its outcome while host threads build Status reports: every
// report must carry one whole message the pass wrote, never a mix or a
// half-written text.
TEST(StatusFields, ReadersSeeWholeMessagesWhileAPassWritesThem) {
  StatusFields status;
  const std::string ok = "installation completed and running Telvar agent";
  // Long enough to live on the heap, so a torn copy would show.
  const std::vector<std::string> errors = {
      "failed to install and run Telvar agent, err: [" + std::string(200, 'a') + "]",
      "failed to install and run Telvar agent, err: [short]",
  };
  const std::set<std::string> legal = {"", ok, errors[0], errors[1]};

  std::atomic<bool> done{false};
  std::thread pass([&] {
    for (int i = 0; i < 20000; i++) {
      if (i % 3 == 0) {
        status.SetLastStatusMessage(ok);
        status.ClearLastError();
      } else {
        status.SetLastError(base::Error(errors[i % 2]));
      }
      if (i % 7 == 0) status.startInProgress = !status.startInProgress;
    }
    done = true;
  });
  std::atomic<int> illegal{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!done) {
        if (!legal.contains(status.Message())) illegal++;
        auto err = status.LastError();
        if (err && err->message() != errors[0] && err->message() != errors[1]) illegal++;
        (void)status.startInProgress.load();
      }
    });
  }
  pass.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(illegal, 0);
}

}  // namespace
}  // namespace telvar

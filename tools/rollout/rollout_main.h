// telvar-rollout: checks and previews of rollout documents against the
// plugin's own decoding and decision code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace telvar::rollout {

// Runs one command; the result is the exit status, the same in every
// output format: 0 fine, 1 bad input or lint findings, 2 when diff moves more
// instances than --max-changed allows.
int RolloutMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace telvar::rollout

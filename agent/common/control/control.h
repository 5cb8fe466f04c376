// Waiting for Ctrl+C and ending the process from background tasks.
#pragma once

#include "agent/common/base/clock.h"
#include "agent/common/base/duration.h"

namespace telvar::control {

// Blocks until the process receives SIGINT; while it waits, SIGINT is caught
// and does not end the process.
void WaitForCtrlC();

// Logs "will exit after <delay>", then a background task sleeps for the delay
// on clock, logs "exiting" and ends the process with status 0. Returns at
// once; clock must outlive the process.
void ExitAfter(base::Duration delay, base::Clock& clock);
void ExitAfter5Seconds(base::Clock& clock);

// Ends the process with status without running static destructors, so
// detached background tasks never see torn-down globals. Standard streams
// are flushed first.
[[noreturn]] void ExitProcess(int status);

}  // namespace telvar::control

// Package retrieval: everything the plugin fetches (the rollout document and
// the agent package) comes from object storage through the installer's
// download operations, declared on TelvarAgentInstaller. This header holds
// what callers outside those operations need to recognise.
#pragma once

#include <string_view>

namespace telvar {

// The error text of a download wait that ended while the plugin was stopping.
inline constexpr std::string_view kStopDownloadMessage = "plugin receives stop signal, quit downloading";

// Name of the processor architecture this build runs on ("amd64" on x86-64).
std::string_view buildArchName();

}  // namespace telvar

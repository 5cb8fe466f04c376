// Package signature verification, and the key import that readies the
// system's signature tool for it.
#pragma once

#include <string>

#include "agent/common/base/error.h"
#include "agent/common/base/process.h"
#include "plugins/telvar/executor.h"

namespace telvar {

// Runs a fresh copy of the verification command; the signature is good only
// when the command succeeds and its output contains the marker.
base::Result<void> verifySignature(base::ProcessRunner& runner, const CommandTemplate& command,
                                   const std::string& marker);

// Runs a key import command; a failure names the key file in the log.
base::Result<void> importGpgKey(base::ProcessRunner& runner, const CommandTemplate& command,
                                const std::string& keyFile);

}  // namespace telvar

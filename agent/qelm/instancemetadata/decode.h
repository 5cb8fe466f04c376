// Decoding the metadata documents into the records a client keeps: keys
// match without regard to case, unknown keys are ignored, and a key absent
// from the document leaves its field as it was, so later documents merge
// into what earlier ones set (free-form tags included).
#pragma once

#include <string_view>

#include "agent/qelm/instancemetadata/metadata.h"

namespace telvar::instancemetadata {

base::Result<void> DecodeInto(std::string_view document, InstanceMetadata& into);
base::Result<void> DecodeInto(std::string_view document, IdentityMetadata& into);

}  // namespace telvar::instancemetadata

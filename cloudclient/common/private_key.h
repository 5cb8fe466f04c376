// RSA private keys from PEM text: PKCS #1, PKCS #8, and PKCS #1 under the
// legacy PEM encryption (Proc-Type / DEK-Info headers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloudclient/common/configuration.h"

namespace telvar::cloudclient {

// Reads the first PEM block of pem. An encrypted block needs a pass phrase
// (an empty one counts as given).
base::Result<PrivateKey> PrivateKeyFromBytes(std::string_view pem, const std::optional<std::string>& passphrase);

}  // namespace telvar::cloudclient

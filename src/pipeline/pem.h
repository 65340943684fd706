// Certificates in PEM text: the built-in root bundle and the release's extra roots. Portable.
#pragma once

#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace lumeno {

// The DER bytes of every "-----BEGIN CERTIFICATE-----" block of `pem`, in order. Text outside
// the blocks (comments, other block kinds) is ignored. Fails (with a message for developers,
// never shown as is) on a block without its end line, bad base64, or an empty block.
[[nodiscard]] Result<std::vector<Bytes>> pem_certificates(std::string_view pem);

// Standard base64 (RFC 4648) with padding; ASCII white space is skipped. Nothing on error.
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

}  // namespace lumeno

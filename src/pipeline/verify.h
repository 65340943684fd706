#pragma once

#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace lumeno {

inline constexpr std::string_view kPackageMismatchMessage =
    "Загруженный файл не соответствует подписанному релизу. Повторите загрузку.";

// Success when the digest text of `package` equals `expected_sha256` exactly (case-sensitive,
// 64 characters); otherwise the mismatch message. One pass over the buffer, no copy.
[[nodiscard]] Result<> verify_package(ByteView package, std::string_view expected_sha256);

}  // namespace lumeno

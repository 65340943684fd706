#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumeno {

// An owned byte buffer (a downloaded package) and a read-only view of one.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace lumeno

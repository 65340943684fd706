#pragma once

#include <string>

#include "core/bytes.h"

namespace lumeno {

// Two lowercase hexadecimal digits per byte, high four bits first: {0x00,0xAB,0xFF} -> "00abff".
std::string hex_lower(ByteView bytes);

}  // namespace lumeno

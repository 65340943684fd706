/*
 * Compares hex_lower with literal strings for mixed, empty and full-range input.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

namespace lumeno {
namespace {

TEST(HexLower, TwoLowercaseDigitsPerByteHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "00abff");
  EXPECT_EQ(hex_lower({}), "");
  // Uses each of the sixteen digits once, so swapped halves show.
  const std::uint8_t all[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(hex_lower(all), "0123456789abcdef");
}

}  // namespace
}  // namespace lumeno

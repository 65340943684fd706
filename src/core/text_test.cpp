/*
 * Checks the shared text rules mostly at their limits: characters next to the accepted ranges, the
 * largest accepted numbers, and input that is empty or cut short. Refused input is expected as an
 * empty optional, which keeps it distinct from a valid zero or an empty string.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace lumeno {
namespace {

TEST(Text, AsciiFoldingTouchesOnlyAToZ) {
  // '@', '[', '`' and '{' sit directly beside the letter ranges in ASCII, so an off-by-one bound
  // in the folding would change them. The bytes of "ä" lie outside ASCII and must pass through
  // unchanged.
  EXPECT_EQ(ascii_lower(std::string_view("HTTPS://Ex-AMPLE_ä.Z@[]`{")),
            "https://ex-ample_ä.z@[]`{");
  EXPECT_EQ(ascii_lower(L'Z'), L'z');
  EXPECT_EQ(ascii_lower(L'\u0130'), L'\u0130');  // no Unicode folding: İ stays
  EXPECT_TRUE(
      ascii_iequals(std::string_view("Content-Length"), std::string_view("content-LENGTH")));
  EXPECT_FALSE(ascii_iequals(std::string_view("host"), std::string_view("hosts")));
  EXPECT_FALSE(ascii_iequals(std::string_view("a@"), std::string_view("a`")));  // '@'+32 is '`'
  EXPECT_TRUE(ascii_iequals(std::wstring_view(L"LUMENO.EXE"), std::wstring_view(L"lumeno.exe")));
  EXPECT_FALSE(ascii_iequals(std::wstring_view(L"\u00C4"), std::wstring_view(L"\u00E4")));
}

TEST(Text, Trim) {
  struct Case {
    std::string_view text, chars, trimmed;
  };
  const Case cases[] = {
      {"  a b \t", kWhitespace, "a b"},
      {"\r\n x\r\n", kWhitespace, "x"},
      {" \t ", kWhitespace, ""},
      {"", kWhitespace, ""},
      {"\tvalue\r", kHttpWhitespace, "value\r"},  // header values keep a stray CR
      {"--x--", "-", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim(c.text, c.chars), c.trimmed);
  }
}

TEST(Text, DecimalNumbersAreDigitsOnly) {
  struct Case {
    std::string_view text;
    std::size_t max_digits;
    std::optional<std::uint32_t> value;
  };
  // Leading zeros count toward the digit limit but not the value: "00080" uses all five digits and
  // gives 80.
  const Case cases[] = {
      {"0", 5, 0u},
      {"00080", 5, 80u},
      {"999999999", 9, 999999999u},
      {"123456", 5, std::nullopt},  // too many digits
      {"", 5, std::nullopt},
      {"+1", 5, std::nullopt},
      {"-1", 5, std::nullopt},
      {" 1", 5, std::nullopt},
      {"1 ", 5, std::nullopt},
      {"0x1", 5, std::nullopt},
      {"1", 10, std::nullopt},  // a limit that could overflow is refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_decimal(c.text, c.max_digits), c.value);
  }
}

TEST(Text, Ports) {
  EXPECT_EQ(parse_port("0"), std::uint16_t{0});
  EXPECT_EQ(parse_port("443"), std::uint16_t{443});
  EXPECT_EQ(parse_port("65535"), std::uint16_t{65535});
  // Five digits pass the length limit, so the range check alone refuses this value; 65535 above is
  // the last one accepted.
  EXPECT_EQ(parse_port("65536"), std::nullopt);
  EXPECT_EQ(parse_port("99999"), std::nullopt);
  EXPECT_EQ(parse_port("000443"), std::nullopt);  // six digits
  EXPECT_EQ(parse_port(""), std::nullopt);
  EXPECT_EQ(parse_port("8o"), std::nullopt);
}

TEST(Text, HexDigits) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  // '/' and ':' are the ASCII neighbours of '0' and '9', so these two lines pin both ends of the
  // digit range.
  EXPECT_EQ(hex_digit_value('/'), -1);
  EXPECT_EQ(hex_digit_value(':'), -1);
}

TEST(Text, PercentDecoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  // Decoding works byte by byte: "%D0%9B" becomes two bytes with no check that they form valid
  // UTF-8. The zero byte is built with an explicit length because a literal would end at it.
  // "%%41" is refused since the second '%' is not a hexadecimal digit; it is not treated as an
  // escaped percent sign.
  const Case cases[] = {
      {"plain", "plain"},     {"a%20b", "a b"},
      {"%2f%2F", "//"},       {"%00", std::string(1, '\0')},
      {"%D0%9B", "\xD0\x9B"}, {"a+b", "a+b"},
      {"%", std::nullopt},    {"%4", std::nullopt},
      {"x%4", std::nullopt},  {"%zz", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(percent_decode(c.text), c.decoded);
  }
}

}  // namespace
}  // namespace lumeno

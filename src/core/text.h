// Text rules shared by the parsers of addresses, proxy settings, HTTP request heads, options and
// file names: ASCII case folding, trimming, and the strict number and escape forms those texts
// use. ASCII only and no locale, so every machine gives the same answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeno {

// The letters A to Z folded to a to z; every other character stays as it is.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr wchar_t ascii_lower(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}
std::string ascii_lower(std::string_view text);

// Equal length and equal characters once A-Z are folded (ascii_lower); no other folding.
template <class Char>
constexpr bool ascii_iequals(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  }
  return true;
}
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return ascii_iequals<char>(a, b);
}
constexpr bool ascii_iequals(std::wstring_view a, std::wstring_view b) {
  return ascii_iequals<wchar_t>(a, b);
}

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Spaces, tabs, carriage returns and line feeds: what settings and addresses may carry around
// them. HTTP header values are trimmed of spaces and tabs only (kHttpWhitespace).
inline constexpr std::string_view kWhitespace = " \t\r\n";
inline constexpr std::string_view kHttpWhitespace = " \t";

// `text` without the characters of `chars` at its start and at its end.
std::string_view trim(std::string_view text, std::string_view chars = kWhitespace);

// A number written with the digits 0-9 only: no sign, no spaces, at least one digit and at most
// `max_digits` (1 to 9, so that it always fits). Nothing for any other text.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::size_t max_digits);

// A TCP port as written in addresses and settings: one to five digits, at most 65535. Zero is
// accepted; callers that need a real port refuse it themselves.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// `text` with every "%XY" (two hexadecimal digits, either case) replaced by that byte. Nothing
// when a "%" is not followed by two hexadecimal digits. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace lumeno

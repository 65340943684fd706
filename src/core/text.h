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
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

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
inline std::string_view trim(std::string_view text, std::string_view chars = kWhitespace) {
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// A number written with the digits 0-9 only: no sign, no spaces, at least one digit and at most
// `max_digits` (1 to 9, so that it always fits). Nothing for any other text.
inline std::optional<std::uint32_t> parse_decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits || max_digits > 9)
    return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c))
      return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// A TCP port as written in addresses and settings: one to five digits, at most 65535. Zero is
// accepted; callers that need a real port refuse it themselves.
inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  const std::optional<std::uint32_t> value = parse_decimal(text, 5);
  if (!value || *value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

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
inline std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size())
      return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0)
      return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace lumeno

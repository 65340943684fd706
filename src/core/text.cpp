/*
 * Implements strict ASCII text parsing: malformed input yields an empty optional rather than a
 * partial result. Port parsing builds on the decimal parser and adds the range check.
 */
#include "core/text.h"

namespace lumeno {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

std::string_view trim(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  // Nothing but trimmed characters, or empty text; without this exit substr would throw on npos.
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::optional<std::uint32_t> parse_decimal(std::string_view text, std::size_t max_digits) {
  // Nine digits reach at most 999999999, which fits 32 bits, so the loop needs no overflow check.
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

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const std::optional<std::uint32_t> value = parse_decimal(text, 5);
  if (!value || *value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it.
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

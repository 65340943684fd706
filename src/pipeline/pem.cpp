/*
 * Extracts the certificates of a PEM text as decoded bytes, in the order they appear.
 * pem_certificates finds each begin and end pair and hands the text between them to base64_decode.
 * One bad block fails the whole call, so a caller never gets a partial list.
 */
#include "pipeline/pem.h"

#include <string>

namespace lumeno {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

// Strict apart from whitespace, which is skipped. "TWE=" gives the two bytes of "Ma"; empty text
// gives empty output, not an error.
Result<Bytes> base64_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int padding = 0;
  std::size_t symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
      continue;
    ++symbols;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = base64_value(c);
    // Once a '=' has been seen, only more padding or whitespace may follow.
    if (v < 0 || padding != 0)
      return fail("bad base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written, at most six, so that the final test of acc sees the
      // leftovers alone.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero: "TWE=" passes, while "TWF=" leaves a 1 and is refused.
  if (symbols % 4 != 0 || padding > 2 || acc != 0)
    return fail("bad base64");
  return out;
}

Result<std::vector<Bytes>> pem_certificates(std::string_view pem) {
  std::vector<Bytes> certs;
  std::size_t pos = 0;
  // Text outside the markers is ignored, and input without any begin line returns an empty list as
  // a success.
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t body = pos + kBegin.size();
    const std::size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos)
      return fail("PEM certificate without its end line");
    auto der = base64_decode(pem.substr(body, end - body));
    if (!der)
      return fail("PEM certificate with bad base64");
    if (der->empty())
      return fail("empty PEM certificate");
    certs.push_back(std::move(*der));
    pos = end + kEnd.size();
  }
  return certs;
}

}  // namespace lumeno

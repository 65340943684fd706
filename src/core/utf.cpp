/*
 * Converts between UTF-16 and UTF-8 by decoding one code point at a time and re-encoding it. The
 * strict and lossy directions to UTF-8 share one loop and differ only at unpaired surrogates. The
 * way back has no failure result: malformed bytes become U+FFFD.
 */
#include "core/utf.h"

#include <cstdint>

namespace lumeno {
namespace {

// Expects a code point already checked by the caller. The lead byte carries the length and the top
// bits, and each later byte carries six more: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf16(std::wstring& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    // The offset leaves 20 bits, ten for each half of the surrogate pair.
    cp -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (cp >> 10));
    out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<wchar_t>(cp);
  }
}

// Decodes `text` as UTF-16 units; returns false at the first unpaired surrogate unless
// `lossy`, which writes U+FFFD for it instead.
bool convert(std::wstring_view text, std::string& out, bool lossy) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto unit = static_cast<std::uint32_t>(text[i]);
    if (unit > 0xFFFF) {  // a wide unit wider than UTF-16 (native builds only): a code point
      append_utf8(out, unit <= 0x10FFFF ? unit : 0xFFFD);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      auto next = static_cast<std::uint32_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a low surrogate without a high one before it, and by a high one that ends the
    // text or lacks its partner.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!lossy)
        return false;
      unit = 0xFFFD;
    }
    append_utf8(out, unit);
  }
  return true;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::wstring_view text) {
  std::string out;
  if (!convert(text, out, false))
    return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::wstring_view text) {
  std::string out;
  convert(text, out, true);
  return out;
}

std::wstring utf8_to_utf16(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    // Smallest value that needs this length; a lower result is an overlong form, such as C0 80 for
    // zero, and is refused below.
    std::uint32_t min = 0;
    if (b0 < 0x80) {
      cp = b0, len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1Fu, len = 2, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0Fu, len = 3, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07u, len = 4, min = 0x10000;
    } else {
      append_utf16(out, 0xFFFD);
      ++i;
      continue;
    }
    // The length check comes first, so a sequence cut off by the end of the text is never read
    // past it.
    bool ok = i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      append_utf16(out, 0xFFFD);
      // Skips only the lead byte, so a valid character right after a broken sequence survives. A
      // truncated E2 82 therefore gives two U+FFFD, one per byte.
      ++i;
      continue;
    }
    append_utf16(out, cp);
    i += len;
  }
  return out;
}

}  // namespace lumeno

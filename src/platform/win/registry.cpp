/*
 * Opens registry keys in a chosen 32-bit or 64-bit view and reads text values from them.
 * read_text_value fetches the raw bytes, growing its buffer as needed, and hands them to
 * registry_text, which decodes them without touching the registry. The result keeps apart a failed
 * read, a value that is missing or not text, and the text itself.
 */
#include "platform/win/registry.h"

#include <vector>

#include "platform/win/error.h"

namespace lumeno::win {

// Without either flag the view would depend on the bitness of the process.
REGSAM view_flag(RegistryView view) {
  return view == RegistryView::Bits64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

Result<unique_hkey> open_key(HKEY root,
                             const std::wstring& subkey,
                             REGSAM access,
                             RegistryView view) {
  unique_hkey key;
  LSTATUS status = RegOpenKeyExW(root, subkey.c_str(), 0, access | view_flag(view), key.put());
  if (status != ERROR_SUCCESS)
    return os_fail(static_cast<DWORD>(status));
  return key;
}

std::optional<std::wstring> registry_text(DWORD type, std::span<const std::byte> data) {
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)
    return std::nullopt;
  const std::size_t units = data.size() / 2;  // an odd trailing byte is not part of any unit
  std::wstring text(units, L'\0');
  for (std::size_t i = 0; i < units; ++i) {
    // Units are joined low byte first: 0x41, 0x04 give 0x0441.
    auto lo = static_cast<unsigned>(data[2 * i]);
    auto hi = static_cast<unsigned>(data[2 * i + 1]);
    text[i] = static_cast<wchar_t>(lo | (hi << 8));
  }
  // Unpaired surrogates become U+FFFD, so the text is always valid Unicode.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF)
      text[i] = 0xFFFD;
  }
  // Must precede the REG_MULTI_SZ step, or the terminators would become line breaks: "a", NUL,
  // "b", NUL, NUL ends as "a\nb".
  while (!text.empty() && text.back() == L'\0')
    text.pop_back();
  if (type == REG_MULTI_SZ) {
    for (wchar_t& c : text) {
      if (c == L'\0')
        c = L'\n';
    }
  }
  return text;
}

Result<std::optional<std::wstring>> read_text_value(HKEY key, const std::wstring& name) {
  std::vector<std::byte> buffer(2048);
  for (;;) {
    DWORD type = REG_NONE;
    // Set again on each pass, because the query overwrites it with the value's size in bytes.
    auto size = static_cast<DWORD>(buffer.size());
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (status == ERROR_MORE_DATA) {
      // The value may keep growing between two queries; each answer names the size it needs.
      buffer.resize(size > buffer.size() ? size : buffer.size() * 2);
      continue;
    }
    if (status == ERROR_FILE_NOT_FOUND)
      return std::optional<std::wstring>();
    if (status != ERROR_SUCCESS)
      return os_fail(static_cast<DWORD>(status));
    return registry_text(type, std::span<const std::byte>(buffer.data(), size));
  }
}

}  // namespace lumeno::win

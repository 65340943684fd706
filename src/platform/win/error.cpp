/*
 * Builds one line of UTF-8 from a system error code: the trimmed system message or a fallback,
 * then the decimal code.
 */
#include "platform/win/error.h"

#include "core/utf.h"
#include "platform/win/unique_handle.h"

namespace lumeno::win {

std::string os_error_text(DWORD code) {
  unique_local_memory<wchar_t> buffer;
  // No insert arguments are passed, so IGNORE_INSERTS leaves placeholders such as %1 in the text.
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  std::wstring text;
  if (len != 0 && buffer)
    text.assign(buffer.get(), len);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  // Tested after trimming, which can itself empty the text.
  if (text.empty())
    text = L"Unknown error";
  return utf16_to_utf8_lossy(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace lumeno::win

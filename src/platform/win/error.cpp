#include "platform/win/error.h"

#include "core/utf.h"

namespace lumeno::win {

std::string os_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (len != 0 && buffer != nullptr)
    text.assign(buffer, len);
  if (buffer != nullptr)
    LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty())
    text = L"Unknown error";
  return utf16_to_utf8_lossy(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace lumeno::win

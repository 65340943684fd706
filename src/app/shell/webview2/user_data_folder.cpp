#include "app/shell/webview2/user_data_folder.h"

#include <vector>

#include "platform/win/error.h"
#include "platform/win/unique_handle.h"

namespace lumeno::webview2 {
namespace {

std::wstring temp_folder() {
  // GetTempPath2W (SYSTEM-aware) is absent on Wine; GetTempPathW is what the user's programs use.
  std::vector<wchar_t> buffer(MAX_PATH + 2);
  DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n > buffer.size()) {
    buffer.resize(n + 1);
    n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  if (n == 0 || n > buffer.size())
    return {};
  std::wstring path(buffer.data(), n);
  if (!path.empty() && path.back() != L'\\')
    path += L'\\';
  return path;
}

void remove_below(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  win::unique_find find(FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (!find)
    return;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..")
      continue;
    std::wstring path = folder + L"\\" + name;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
      SetFileAttributesW(path.c_str(), data.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (directory && !link) {
      remove_below(path);
      RemoveDirectoryW(path.c_str());
    } else if (directory) {
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
  } while (FindNextFileW(find.get(), &data));
}

}  // namespace

Result<std::wstring> create_user_data_folder() {
  std::wstring base = temp_folder();
  if (base.empty())
    return win::last_os_fail();
  const std::wstring prefix =
      base + L"LumenoSetup.WebView2." + std::to_wstring(GetCurrentProcessId()) + L".";
  DWORD error = ERROR_ALREADY_EXISTS;
  for (unsigned n = 0; n < 1000; ++n) {
    std::wstring path = prefix + std::to_wstring(n);
    if (CreateDirectoryW(path.c_str(), nullptr))
      return path;
    error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
      break;
  }
  return win::os_fail(error);
}

bool remove_tree(const std::wstring& folder) {
  remove_below(folder);
  RemoveDirectoryW(folder.c_str());
  return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace lumeno::webview2

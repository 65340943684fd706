/*
 * Creates, recognises and clears the per-process folders that hold a browser profile. The process
 * id written into a folder's name is what ties the folder to its owner: creation puts it there,
 * the name parser reads it back, and the cleanup asks Windows whether that process still runs
 * before it deletes anything. A name that does not parse exactly is left alone.
 */
#include "app/shell/webview2/user_data_folder.h"

#include "core/path.h"
#include "platform/win/temp_folder.h"
#include "platform/win/unique_handle.h"

namespace lumeno::webview2 {
namespace {

bool is_ascii_alnum(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// A process that cannot be opened for lack of rights still runs; one that does not exist (or
// has exited) does not.
bool process_runs(DWORD pid) {
  win::unique_handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process)
    return GetLastError() == ERROR_ACCESS_DENIED;
  // A process that has exited can still be opened while someone holds a handle to it, so the zero
  // wait decides: a timeout means it has not ended.
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace

Result<std::wstring> create_user_data_folder() {
  const std::wstring temp = LUMENO_TRY(win::user_temp_folder());
  return win::create_unique_folder(
      temp, std::wstring(kUserDataFolderPrefix) + std::to_wstring(GetCurrentProcessId()) + L".");
}

std::optional<DWORD> user_data_folder_owner(std::wstring_view name) {
  const std::wstring_view prefix = kUserDataFolderPrefix;
  if (name.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  name.remove_prefix(prefix.size());
  const size_t dot = name.find(L'.');
  // Ten digits hold the largest DWORD, 4294967295, and cannot overflow the 64-bit sum: 9999999999
  // gets past this check and is refused by the range check below.
  if (dot == 0 || dot == std::wstring_view::npos || dot > 10 || dot + 1 == name.size())
    return std::nullopt;
  unsigned long long pid = 0;
  for (wchar_t c : name.substr(0, dot)) {
    if (c < L'0' || c > L'9')
      return std::nullopt;
    pid = pid * 10 + static_cast<unsigned>(c - L'0');
  }
  if (pid > 0xFFFFFFFFull)
    return std::nullopt;
  for (wchar_t c : name.substr(dot + 1))
    if (!is_ascii_alnum(c))
      return std::nullopt;
  return static_cast<DWORD>(pid);
}

std::vector<std::wstring> remove_stale_user_data_folders(const std::wstring& temp) {
  std::vector<std::wstring> removed;
  WIN32_FIND_DATAW data{};
  win::unique_find find(
      FindFirstFileExW(join_path(temp, std::wstring(kUserDataFolderPrefix) + L"*").c_str(),
                       FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find)
    return removed;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      continue;
    const auto owner = user_data_folder_owner(data.cFileName);
    // A process id that Windows has given to another process only keeps the stale folder longer.
    if (!owner || *owner == GetCurrentProcessId() || process_runs(*owner))
      continue;
    const std::wstring path = join_path(temp, data.cFileName);
    // remove_tree removes a link as a link: what it points to is never touched.
    if (win::remove_tree(path))
      removed.push_back(path);
  } while (FindNextFileW(find.get(), &data));
  return removed;
}

}  // namespace lumeno::webview2

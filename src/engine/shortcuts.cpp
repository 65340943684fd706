#include "engine/shortcuts.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <shlobj.h>

#include "engine/icon.h"
#include "engine/shell_link.h"
#include "platform/win/error.h"
#include "platform/win/files.h"
#include "platform/win/unique_handle.h"

namespace lumeno {
namespace {

constexpr LONG kUpdateItemEvent = 0x2000;  // SHCNE_UPDATEITEM
constexpr UINT kPathFlushFlags = 0x2005;   // SHCNF_PATHW | SHCNF_FLUSHNOWAIT (older headers)

std::unexpected<Error> io_fail(DWORD code) {
  return fail("io:" + win::os_error_text(code));
}

std::wstring join(std::wstring folder, std::wstring_view name) {
  if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/'))
    folder += L'\\';
  folder += name;
  return folder;
}

// The path without its last component, its separator kept off ("C:\a\b.exe" -> "C:\a").
std::wstring parent_of(const std::wstring& path) {
  const std::size_t sep = path.find_last_of(L"\\/");
  if (sep == std::wstring::npos)
    return std::wstring();
  // "C:\b.exe" -> "C:\": the root keeps its separator.
  if (sep == 2 && path.size() > 1 && path[1] == L':')
    return path.substr(0, 3);
  return path.substr(0, sep);
}

// GetFullPathNameW: the absolute form, "/" turned into "\", "." and ".." resolved.
std::optional<std::wstring> full_path(const std::wstring& path, DWORD* error) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) {
      *error = GetLastError();
      return std::nullopt;
    }
    if (n < buf.size())
      return std::wstring(buf.data(), n);
    buf.resize(n);
  }
}

// Creates or truncates `path` and writes all of `data`. Returns the failing call's error.
DWORD write_whole_file(const std::wstring& path, ByteView data) {
  win::unique_hfile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return GetLastError();
  return win::write_all(file.get(), data);
}

// Creates `folder` (a full path) and every missing parent; an existing folder is fine.
DWORD create_folders(const std::wstring& folder) {
  if (CreateDirectoryW(folder.c_str(), nullptr))
    return ERROR_SUCCESS;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    return (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
               ? ERROR_SUCCESS
               : error;
  }
  if (error != ERROR_PATH_NOT_FOUND)
    return error;
  const std::wstring parent = parent_of(folder);
  if (parent.empty() || parent == folder)
    return error;
  if (DWORD parent_error = create_folders(parent); parent_error != ERROR_SUCCESS)
    return parent_error;
  if (CreateDirectoryW(folder.c_str(), nullptr))
    return ERROR_SUCCESS;
  error = GetLastError();
  return error == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : error;
}

std::optional<std::wstring> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::wstring> out;
  if (SUCCEEDED(hr) && path && *path)
    out = std::wstring(path);
  CoTaskMemFree(path);
  return out;
}

void notify_shell(const std::wstring& path) {
  SHChangeNotify(kUpdateItemEvent, kPathFlushFlags, path.c_str(), nullptr);
}

}  // namespace

Result<> create_shortcuts(const std::wstring& lumeno_exe) {
  // 1. The icon next to the executable.
  const std::wstring install_folder = parent_of(lumeno_exe);
  const std::wstring icon_path = join(install_folder, kIconFileName);
  if (DWORD error = write_whole_file(icon_path, lumeno_icon()); error != ERROR_SUCCESS)
    return win::os_fail(error);

  // 2. What the link says about its target.
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(lumeno_exe.c_str(), GetFileExInfoStandard, &attributes))
    return io_fail(GetLastError());
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::wstring> target = full_path(lumeno_exe, &error);
  if (!target)
    return io_fail(error);
  const std::optional<std::wstring> icon_location = full_path(icon_path, &error);
  if (!icon_location)
    return io_fail(error);
  ShellLink link;
  link.target = *target;
  link.working_dir = install_folder;
  link.icon_location = *icon_location;
  link.file_size = attributes.nFileSizeLow;
  LUMENO_RETURN_IF_ERROR(write_shell_link(link));  // a target the link cannot hold stops here

  // 3. Where the links go.
  const std::optional<std::wstring> desktop = known_folder(FOLDERID_Desktop);
  if (!desktop)
    return fail(std::string(kUnknownPathMessage));
  const std::optional<std::wstring> roaming = known_folder(FOLDERID_RoamingAppData);
  if (!roaming)
    return fail(std::string(kUnknownPathMessage));

  // 4. Desktop first, then the program group.
  for (const std::wstring& written_folder : {*desktop, join(*roaming, kProgramGroupPath)}) {
    const std::optional<std::wstring> folder = full_path(written_folder, &error);
    if (!folder)
      return win::os_fail(error);
    if (error = create_folders(*folder); error != ERROR_SUCCESS)
      return win::os_fail(error);
    // The relative path is the target seen from the link's own folder, the fallback by which
    // the shell finds a moved tree again; none when they are on different drives.
    link.relative_path = relative_link_path(*folder, *target);
    auto bytes = write_shell_link(link);
    if (!bytes)
      return std::unexpected(bytes.error());
    const std::wstring link_path = join(*folder, kShortcutFileName);
    if (error = write_whole_file(link_path, *bytes); error != ERROR_SUCCESS)
      return io_fail(error);
    notify_shell(link_path);
  }

  // 5.
  notify_shell(*target);
  return {};
}

}  // namespace lumeno

#include "engine/shortcuts.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <shlobj.h>

#include "core/path.h"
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

std::optional<std::wstring> known_folder(REFKNOWNFOLDERID id) {
  win::unique_cotaskmem<wchar_t> path;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, path.put());
  if (FAILED(hr) || !path || *path.get() == L'\0')
    return std::nullopt;
  return std::wstring(path.get());
}

void notify_shell(const std::wstring& path) {
  SHChangeNotify(kUpdateItemEvent, kPathFlushFlags, path.c_str(), nullptr);
}

}  // namespace

Result<> create_shortcuts(const std::wstring& lumeno_exe) {
  // The icon goes next to the executable, where the links point for it.
  const std::wstring install_folder = parent_folder(lumeno_exe).value_or(std::wstring());
  const std::wstring icon_path = join_path(install_folder, kIconFileName);
  if (DWORD error = write_whole_file(icon_path, lumeno_icon()); error != ERROR_SUCCESS)
    return win::os_fail(error);

  // What the link says about its target.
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

  // Where the links go.
  const std::optional<std::wstring> desktop = known_folder(FOLDERID_Desktop);
  if (!desktop)
    return fail(std::string(kUnknownPathMessage));
  const std::optional<std::wstring> roaming = known_folder(FOLDERID_RoamingAppData);
  if (!roaming)
    return fail(std::string(kUnknownPathMessage));

  // The Desktop first, then the program group.
  for (const std::wstring& written_folder : {*desktop, join_path(*roaming, kProgramGroupPath)}) {
    const std::optional<std::wstring> folder = full_path(written_folder, &error);
    if (!folder)
      return win::os_fail(error);
    if (error = win::create_folders(*folder); error != ERROR_SUCCESS)
      return win::os_fail(error);
    // The relative path is the target seen from the link's own folder, the fallback by which
    // the shell finds a moved tree again; none when they are on different drives.
    link.relative_path = relative_link_path(*folder, *target);
    const Bytes bytes = LUMENO_TRY(write_shell_link(link));
    const std::wstring link_path = join_path(*folder, kShortcutFileName);
    if (error = write_whole_file(link_path, bytes); error != ERROR_SUCCESS)
      return io_fail(error);
    notify_shell(link_path);
  }

  // And the target itself, so that the shell's views of it are refreshed as well.
  notify_shell(*target);
  return {};
}

}  // namespace lumeno

#include "platform/win/files.h"

#include <algorithm>

#include "core/sha256.h"
#include "core/text.h"
#include "platform/win/error.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

namespace lumeno::win {
namespace {

// Opens `path` for attribute queries only (no access rights, every sharing mode), following
// links; BACKUP_SEMANTICS lets folders be opened too.
unique_hfile open_for_query(const std::wstring& path) {
  return unique_hfile(CreateFileW(path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

bool is_regular_file(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    return false;
  DWORD attributes = data.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The attributes above are the link's own; ask the object the link leads to. A broken link
    // cannot be opened and so is not a file.
    unique_hfile file = open_for_query(path);
    if (!file)
      return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
      return false;
    attributes = info.dwFileAttributes;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::wstring> final_path(const std::wstring& path) {
  if (path.empty())
    return std::nullopt;
  unique_hfile file = open_for_query(path);
  if (!file)
    return std::nullopt;
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    DWORD len = GetFinalPathNameByHandleW(file.get(), text.data(), static_cast<DWORD>(text.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (len == 0)
      return std::nullopt;
    if (len < text.size()) {  // success: `len` excludes the terminating NUL
      text.resize(len);
      return text;
    }
    text.resize(len);  // too small: `len` is the size needed, NUL included
  }
}

bool same_folder(const std::wstring& a, const std::wstring& b) {
  std::optional<std::wstring> fa = final_path(a);
  if (!fa)
    return false;
  std::optional<std::wstring> fb = final_path(b);
  if (!fb)
    return false;
  return ascii_iequals(*fa, *fb);
}

DWORD write_all(HANDLE file, ByteView data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr))
      return GetLastError();
    if (written == 0)
      return ERROR_WRITE_FAULT;
    data = data.subspan(written);
  }
  return ERROR_SUCCESS;
}

Result<std::string> file_sha256_hex(HANDLE file) {
  return sha256_hex_of_reads([file](std::span<std::uint8_t> block) -> Result<std::size_t> {
    DWORD read = 0;
    if (!ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &read, nullptr))
      return last_os_fail();
    return read;
  });
}

DWORD SystemFolderCalls::create_directory(const std::wstring& path) const {
  return CreateDirectoryW(path.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
}

DWORD SystemFolderCalls::attributes(const std::wstring& path, DWORD& attributes) const {
  attributes = GetFileAttributesW(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
}

}  // namespace lumeno::win

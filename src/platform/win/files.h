// File-system tests shared by discovery, the install run and the machine-wide update: whether a
// path is an existing file, and whether two paths name one folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/path.h"
#include "core/result.h"
#include "platform/win/prelude.h"

namespace lumeno::win {

// True when `path` exists and, with links followed, is not a directory. A missing path, a
// directory, a broken link and a path that cannot be queried (access denied included) are all
// "not an existing file".
bool is_regular_file(const std::wstring& path);

// The normalised final path of an existing file or folder, links followed (the
// GetFinalPathNameByHandleW form with the drive letter, e.g. "\\?\C:\Users\x"); nothing when
// `path` cannot be opened. Relative paths are resolved against the current directory.
std::optional<std::wstring> final_path(const std::wstring& path);

// True when `a` and `b` resolve (final_path) to texts of equal length that are equal with the
// letters A-Z folded to a-z; no other case folding. False when either cannot be resolved, so a
// missing folder is never the same as anything, not even itself. Sees through letter case,
// short names, relative paths, "." and "..", and links.
bool same_folder(const std::wstring& a, const std::wstring& b);

// Writes all of `data` to `file` from its current position. ERROR_SUCCESS, or the failing call's
// error (ERROR_WRITE_FAULT when the system reports success but writes nothing).
DWORD write_all(HANDLE file, ByteView data);

// The calls create_folders makes on the real file system. Any type with these two members can
// stand in (the installation passes an adapter of its fault-injection table).
struct SystemFolderCalls {
  // One CreateDirectoryW(path, nullptr): ERROR_SUCCESS or the system error code.
  DWORD create_directory(const std::wstring& path) const;
  // The attributes of `path` (links followed): ERROR_SUCCESS or the system error code.
  DWORD attributes(const std::wstring& path, DWORD& attributes) const;
};

// Creates the folder `path` (absolute) and its missing parents, one create_directory call per
// missing level, parents first. A level that exists as a folder is accepted, also when the system
// answers ERROR_ACCESS_DENIED for it (as it does for a drive root). The levels made are appended
// to `made`. ERROR_SUCCESS, or the error of the level that failed.
template <class FolderCalls = SystemFolderCalls>
DWORD create_folders(const std::wstring& path,
                     const FolderCalls& calls = {},
                     std::vector<std::wstring>* made = nullptr) {
  DWORD error = calls.create_directory(path);
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::optional<std::wstring> parent = parent_folder(path);
    if (!parent || parent->size() >= path.size())
      return error;
    if (const DWORD parent_error = create_folders(*parent, calls, made);
        parent_error != ERROR_SUCCESS)
      return parent_error;
    error = calls.create_directory(path);
  }
  if (error == ERROR_SUCCESS) {
    if (made != nullptr)
      made->push_back(path);
    return ERROR_SUCCESS;
  }
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
    DWORD attributes = 0;
    if (calls.attributes(path, attributes) == ERROR_SUCCESS &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return ERROR_SUCCESS;
  }
  return error;
}

// The SHA-256 digest text of `file` from its current position to its end; the system error text
// of the first read that fails.
[[nodiscard]] Result<std::string> file_sha256_hex(HANDLE file);

}  // namespace lumeno::win

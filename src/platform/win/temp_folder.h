// Uniquely named folders and their removal.
//
// create_unique_folder makes `<parent>\<prefix>XXXXXX` (6 random characters from A-Z, a-z, 0-9)
// with one CreateDirectoryW call per attempted name, drawing again while the name is taken, at
// most kMaxUniqueFolderAttempts times. Used for the installation's staging folder (inside the
// target folder) and for the maintenance folder of the machine-wide update (in the user's
// temporary folder, see user_temp_folder).
//
// remove_tree removes a folder and all it contains, best effort, and never follows a reparse
// point: a junction or symbolic link found inside (or given itself) is removed as a link, and
// what it points to is never touched.
//
// ScopedFolder owns such a folder and removes its tree when it goes out of scope (unless
// released).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/win/prelude.h"

namespace lumeno::win {

inline constexpr int kMaxUniqueFolderAttempts = 65536;

// One CreateDirectoryW call: 0 on success, else the system error code. The default calls
// CreateDirectoryW(path, nullptr); tests and the installation's fault-injection seam pass
// their own.
using CreateDirectoryCall = std::function<DWORD(const std::wstring& path)>;
DWORD create_directory_call(const std::wstring& path);

// 6 characters from A-Z, a-z and 0-9, from the system's cryptographic random source.
std::wstring random_folder_suffix();

// The path in double quotes with every backslash doubled, as failure texts show paths:
// C:\a b -> "C:\\a b".
std::string quoted_path(std::wstring_view path);

// Creates `<parent>\<prefix>` + random_folder_suffix(), drawing a new name while the attempt
// fails with ERROR_ALREADY_EXISTS, up to kMaxUniqueFolderAttempts attempts. Returns the
// created path. Failures:
//   any other error: os_error_text(code) + " at path " + quoted_path(attempted path);
//   all names taken: "too many temporary files exist at path " + quoted_path(parent).
// `parent` must exist; it is not created.
[[nodiscard]] Result<std::wstring> create_unique_folder(
    const std::wstring& parent,
    std::wstring_view prefix,
    const CreateDirectoryCall& create = create_directory_call);

// The user's temporary folder: GetTempPath2W where the system has it, GetTempPathW otherwise.
// Without the trailing backslash the system returns.
[[nodiscard]] Result<std::wstring> user_temp_folder();

// Deletes the file (or file link, as itself) at `path` that DeleteFileW refused, as a read-only
// file: by handle with FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE where the system offers
// it (Windows 10 1809+), which changes no attribute; elsewhere by clearing the read-only
// attribute through the same handle and deleting, but only when the file has this one name (the
// attributes belong to the file, and another name of it may be anywhere). True when deleted.
bool delete_ignoring_read_only(const std::wstring& path);

// Removes `path` with everything below it; never follows reparse points (see above). Files
// with the read-only attribute are deleted too (delete_ignoring_read_only: a read-only file with
// more than one name stays where the system cannot delete it as it is). Best effort: whatever
// cannot be removed stays, and the walk goes on. Returns true when `path` no longer exists
// afterwards.
bool remove_tree(const std::wstring& path);

// Owns a folder created for one operation; its tree is removed when the owner goes away.
class ScopedFolder {
 public:
  ScopedFolder() = default;
  explicit ScopedFolder(std::wstring path) : path_(std::move(path)) {}
  ScopedFolder(ScopedFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScopedFolder& operator=(ScopedFolder&& other) noexcept {
    if (this != &other) {
      reset();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;
  ~ScopedFolder() { reset(); }

  const std::wstring& path() const { return path_; }
  // Keeps the folder: it is no longer removed.
  std::wstring release() { return std::exchange(path_, {}); }
  void reset() {
    if (!path_.empty())
      remove_tree(std::exchange(path_, {}));
  }

 private:
  std::wstring path_;
};

}  // namespace lumeno::win

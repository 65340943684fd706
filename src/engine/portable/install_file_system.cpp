#include "engine/portable/install_file_system.h"

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <optional>
#include <vector>

#include "core/path.h"
#include "core/text.h"
#include "platform/win/files.h"
#include "platform/win/temp_folder.h"

namespace lumeno::portable {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The information class of Windows 10 1709+ (documented value; the headers here declare it only
// for newer targets).
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
// FILE_RENAME_IGNORE_READONLY_ATTRIBUTE of FileRenameInfoEx (Windows 10 1809+): a read-only
// target is replaced too. Earlier versions reject the unknown flag with ERROR_INVALID_PARAMETER.
constexpr DWORD kRenameIgnoreReadonly = 0x40;

DWORD create_directory(const std::wstring& path) {
  return CreateDirectoryW(path.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
}

// Attributes, size, number of names and identity of an open file or folder.
DWORD handle_info(HANDLE file, FileInfo& out) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(file, &data))
    return GetLastError();
  out = FileInfo{};
  out.attributes = data.dwFileAttributes;
  out.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  out.links = data.nNumberOfLinks;
  // The 128-bit id with the 64-bit volume serial (Windows 8+; NTFS and ReFS give it, others
  // may fail or give zero): unique where the 64-bit file index of the call above is not (ReFS,
  // some redirectors). Without it the identity stays unknown.
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof(id))) {
    out.volume = id.VolumeSerialNumber;
    std::copy(std::begin(id.FileId.Identifier), std::end(id.FileId.Identifier), out.id.begin());
  }
  return ERROR_SUCCESS;
}

// Attributes, size and identity of what `path` opens with `flags`.
DWORD query(const std::wstring& path, DWORD flags, FileInfo& out) {
  win::unique_hfile file(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!file)
    return GetLastError();
  return handle_info(file.get(), out);
}

DWORD info(const std::wstring& path, FileInfo& out) {
  return query(path, 0, out);
}

DWORD entry_info(const std::wstring& path, FileInfo& out) {
  return query(path, FILE_FLAG_OPEN_REPARSE_POINT, out);
}

DWORD take_lock(const std::wstring& path, win::unique_hfile& lock, bool& created, FileInfo& info) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at the name (a dangling one too) is the existing entry,
  // never followed to create its target elsewhere.
  lock.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, kLockFlags, nullptr));
  if (lock) {
    created = true;
    return handle_info(lock.get(), info);
  }
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
    return error;
  // An entry is there already: opened as it is, never followed (no FILE_FLAG_DELETE_ON_CLOSE);
  // share mode 0 still keeps every other run out while it is held. A folder opens too
  // (FILE_FLAG_BACKUP_SEMANTICS), so that the caller sees what it is and names it.
  created = false;
  constexpr DWORD kExistingFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  lock.reset(CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                         kExistingFlags, nullptr));
  if (!lock && GetLastError() == ERROR_ACCESS_DENIED)  // no right to delete it: held all the same
    lock.reset(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, kExistingFlags,
                           nullptr));
  if (!lock)
    return GetLastError();
  return handle_info(lock.get(), info);
}

DWORD hold_folder(const std::wstring& path, OpenFile& folder, FileInfo& info) {
  folder.path = path;
  folder.handle.reset(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.handle)
    return GetLastError();
  if (const DWORD error = handle_info(folder.handle.get(), info)) {
    folder.handle.reset();
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD create_new_directory(const std::wstring& path) {
  return CreateDirectoryW(path.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
}

DWORD create_file(const std::wstring& path, OpenFile& file) {
  file.path = path;
  // As the lock: a link planted at the name fails as an existing entry, even a dangling one.
  file.handle.reset(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                kMadeNewFileFlags, nullptr));
  return file.handle ? ERROR_SUCCESS : GetLastError();
}

DWORD truncate(const OpenFile& file, std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file.handle.get(), at, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(file.handle.get()))
    return GetLastError();
  return ERROR_SUCCESS;
}

DWORD write(const OpenFile& file, ByteView data) {
  return win::write_all(file.handle.get(), data);
}

DWORD flush(const OpenFile& file) {
  return FlushFileBuffers(file.handle.get()) ? ERROR_SUCCESS : GetLastError();
}

DWORD flush_folder(const std::wstring& path) {
  // FlushFileBuffers asks for a handle with GENERIC_WRITE; a folder opens with it only with
  // FILE_FLAG_BACKUP_SEMANTICS.
  win::unique_hfile folder(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder)
    return GetLastError();
  if (FlushFileBuffers(folder.get()))
    return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? ERROR_SUCCESS : error;
}

DWORD open_read(const std::wstring& path, OpenFile& file) {
  file.path = path;
  file.handle.reset(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.handle ? ERROR_SUCCESS : GetLastError();
}

DWORD read(const OpenFile& file, std::span<std::uint8_t> buffer, std::size_t& got) {
  DWORD n = 0;
  if (!ReadFile(file.handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
    return GetLastError();
  got = n;
  return ERROR_SUCCESS;
}

DWORD exists(const std::wstring& path, bool& out) {
  win::unique_hfile file(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file) {
    out = true;
    return ERROR_SUCCESS;
  }
  const DWORD error = GetLastError();
  if (is_not_found(error)) {
    out = false;
    return ERROR_SUCCESS;
  }
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_CANT_ACCESS_FILE) {
    out = true;
    return ERROR_SUCCESS;
  }
  return error;
}

// "\\?\" + the full path: the form a rename by handle takes its target name in.
std::wstring full_verbatim_path(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\"))
    return path;
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0)
    return path;
  std::wstring full(needed, L'\0');
  const DWORD len = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (len == 0 || len >= needed)
    return path;
  full.resize(len);
  if (full.starts_with(L"\\\\"))
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The rename by handle with POSIX semantics (replaces a target that others hold open with
// delete sharing) that also replaces a read-only target. Windows 10 1709+ on NTFS, the
// read-only flag from 1809 (an earlier system rejects it with ERROR_INVALID_PARAMETER, and the
// rename is made once more without it: the same step, as that system offers it, not a retry of
// a failure). Elsewhere (and on Wine) it fails, and the move then fails with ERROR_ACCESS_DENIED
// as the first attempt did.
DWORD rename_by_handle(const std::wstring& from, const std::wstring& to) {
  win::unique_hfile source(CreateFileW(from.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!source)
    return ERROR_ACCESS_DENIED;
  const std::wstring target = full_verbatim_path(to);
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::copy(target.begin(), target.end(), info->FileName);
  const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  auto rename = [&](DWORD with) {
    info->Flags = with;
    return SetFileInformationByHandle(source.get(), kFileRenameInfoEx, info,
                                      static_cast<DWORD>(buffer.size()))
               ? ERROR_SUCCESS
               : GetLastError();
  };
  DWORD error = rename(flags | kRenameIgnoreReadonly);
  if (error == ERROR_INVALID_PARAMETER)
    error = rename(flags);
  if (error == ERROR_SUCCESS)
    return ERROR_SUCCESS;
  return error == ERROR_DIR_NOT_EMPTY ? ERROR_DIR_NOT_EMPTY : ERROR_ACCESS_DENIED;
}

DWORD move(const std::wstring& from, const std::wstring& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED)
    return error;
  return rename_by_handle(from, to);
}

DWORD remove_file(const std::wstring& path) {
  if (DeleteFileW(path.c_str()))
    return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED)
    return error;
  return win::delete_ignoring_read_only(path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD hard_link(const std::wstring& existing, const std::wstring& link) {
  return CreateHardLinkW(link.c_str(), existing.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
}

DWORD open_for_delete(const std::wstring& path) {
  win::unique_hfile file(CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
  return file ? ERROR_SUCCESS : GetLastError();
}

DWORD remove_directory(const std::wstring& path) {
  return RemoveDirectoryW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
}

DWORD list(const std::wstring& folder, const std::wstring& prefix, std::vector<FoundEntry>& found) {
  found.clear();
  WIN32_FIND_DATAW data{};
  win::unique_find find(FindFirstFileW(join_path(folder, prefix + L"*").c_str(), &data));
  if (!find) {
    const DWORD error = GetLastError();
    return is_not_found(error) || error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
  }
  do {
    const std::wstring name = data.cFileName;
    // The pattern also matches short names; the file system compares without case.
    if (name.size() >= prefix.size() &&
        ascii_iequals(std::wstring_view(name).substr(0, prefix.size()), prefix))
      found.push_back({name, data.dwFileAttributes});
  } while (FindNextFileW(find.get(), &data));
  const DWORD error = GetLastError();
  return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
}

void remove_tree(const std::wstring& path) {
  win::remove_tree(path);
}

DWORD volume_space(const std::wstring& path, VolumeSpace& out) {
  out = VolumeSpace{};
  // The nearest level that exists: a first installation asks before its folder is made.
  std::wstring existing = path;
  while (GetFileAttributesW(existing.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const std::optional<std::wstring> parent = parent_folder(existing);
    if (!parent || parent->empty() || *parent == existing)
      return ERROR_PATH_NOT_FOUND;
    existing = *parent;
  }
  std::wstring root(MAX_PATH + 1, L'\0');
  while (!GetVolumePathNameW(existing.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    if (GetLastError() != ERROR_FILENAME_EXCED_RANGE || root.size() > 32768) {
      root.clear();
      break;
    }
    root.resize(root.size() * 2);
  }
  root.resize(std::wcslen(root.c_str()));
  // The free space of the folder itself (any folder of the volume answers), the unit of the
  // root, which GetDiskFreeSpaceW requires (a UNC root with its trailing backslash, as
  // GetVolumePathNameW gives it).
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExW(existing.c_str(), &available, &total, nullptr))
    return GetLastError();
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD clusters = 0;
  if (root.empty() || !GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector,
                                         &free_clusters, &clusters))
    return root.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
  out.root = std::move(root);
  out.available = available.QuadPart;
  out.unit = std::uint64_t{sectors_per_cluster} * bytes_per_sector;
  out.total = total.QuadPart;
  return ERROR_SUCCESS;
}

}  // namespace

bool known_id(const FileInfo& info) {
  return std::any_of(info.id.begin(), info.id.end(), [](std::uint8_t b) { return b != 0; });
}

bool same_id(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b) {
  return a == b;
}

bool known_same_file(const FileInfo& a, const FileInfo& b) {
  return known_id(a) && known_id(b) && a.volume == b.volume && same_id(a.id, b.id);
}

bool is_not_found(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

const InstallFileSystem& system_install_file_system() {
  static const InstallFileSystem fs{
      .create_directory = create_directory,
      .info = info,
      .entry_info = entry_info,
      .take_lock = take_lock,
      .hold_folder = hold_folder,
      .create_new_directory = create_new_directory,
      .create_file = create_file,
      .truncate = truncate,
      .write = write,
      .flush = flush,
      .flush_folder = flush_folder,
      .open_read = open_read,
      .read = read,
      .exists = exists,
      .move = move,
      .hard_link = hard_link,
      .open_for_delete = open_for_delete,
      .remove_file = remove_file,
      .remove_directory = remove_directory,
      .list = list,
      .remove_tree = remove_tree,
      .volume_space = volume_space,
  };
  return fs;
}

}  // namespace lumeno::portable

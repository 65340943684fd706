// The file-system operations of the portable installation, as one plain table of functions.
// The installation makes every file-system call through it, one entry per system call (or per
// fixed small group, as for "does it exist"), so a test can wrap the table and make the N-th
// operation fail with a chosen error code and check the rollback at every step, or end the
// process there and check what the next run repairs.
//
// Every operation returns ERROR_SUCCESS or the system error code; results come back through
// the reference parameters. An open file carries the path it was opened with, so that a test's
// wrapper can name the file of every write, flush and read ("flush ...\\journal").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

namespace lumeno::portable {

struct FileInfo {
  DWORD attributes = 0;
  std::uint64_t size = 0;
  // How many names the file has (hard links); 1 for a file only this name reaches.
  std::uint32_t links = 1;
  // The file's identity (FileIdInfo): two names with equal volume serial and a 128-bit id that
  // is not zero are links of one file. A zero id means unknown: the file system gives none, or
  // the query failed.
  std::uint64_t volume = 0;
  std::array<std::uint8_t, 16> id{};
};

// Whether two 128-bit file ids are equal, all 16 bytes of them.
bool same_id(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b);
// Whether `a` and `b` are known to be one file (both ids known and equal in all 128 bits, on one
// volume).
bool known_same_file(const FileInfo& a, const FileInfo& b);
// Whether the file's identity is known.
bool known_id(const FileInfo& info);

// A file opened by the installation, with the path it was opened with.
struct OpenFile {
  win::unique_hfile handle;
  std::wstring path;
};

struct FoundEntry {
  std::wstring name;
  DWORD attributes = 0;
};

// What the volume of a folder offers this run (see InstallFileSystem::volume_space).
struct VolumeSpace {
  // The root of the volume as the system names it (E:\, \\server\share\, a folder
  // a volume is mounted at); empty when the system could not say.
  std::wstring root;
  // The bytes this user may still write there (quotas counted).
  std::uint64_t available = 0;
  // The allocation unit (cluster) in bytes.
  std::uint64_t unit = 0;
  // The size of the whole volume in bytes (0: the volume reported none, as some drivers of
  // removable media do, and then its free space says nothing either).
  std::uint64_t total = 0;
};

struct InstallFileSystem {
  // CreateDirectoryW(path, nullptr).
  std::function<DWORD(const std::wstring& path)> create_directory;
  // What `path` names, links followed (opened with no access rights and
  // FILE_FLAG_BACKUP_SEMANTICS, then GetFileInformationByHandle and, for the identity,
  // GetFileInformationByHandleEx with FileIdInfo).
  std::function<DWORD(const std::wstring& path, FileInfo& info)> info;
  // The same for the entry `path` itself, never following a link: opened with
  // FILE_FLAG_OPEN_REPARSE_POINT too, so a junction or symbolic link reports
  // FILE_ATTRIBUTE_REPARSE_POINT. What the repair checks before it undoes anything.
  std::function<DWORD(const std::wstring& path, FileInfo& info)> entry_info;
  // The folder lock, made new: GENERIC_WRITE, share mode 0, CREATE_NEW,
  // FILE_FLAG_DELETE_ON_CLOSE (`created` true). When an entry is already there (a lock left by a
  // power cut or a pulled stick, or something planted), it is opened as it is: GENERIC_READ and
  // DELETE (GENERIC_READ alone where DELETE is denied), share mode 0, OPEN_EXISTING,
  // FILE_FLAG_OPEN_REPARSE_POINT (`created` false), and `info` tells what the handle reaches (a
  // link reports FILE_ATTRIBUTE_REPARSE_POINT, a hard link more than one name), for the caller
  // to judge; the handle may mark a plain lock for deletion, never deletes anything itself.
  std::function<
      DWORD(const std::wstring& path, win::unique_hfile& lock, bool& created, FileInfo& info)>
      take_lock;
  // Holds a folder for the run: opened with GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE
  // (no delete sharing, so nobody renames or deletes it meanwhile), OPEN_EXISTING,
  // FILE_FLAG_BACKUP_SEMANTICS and FILE_FLAG_OPEN_REPARSE_POINT (a link is opened itself, never
  // followed); `info` is what the handle reports. Closing the handle releases it.
  std::function<DWORD(const std::wstring& path, OpenFile& folder, FileInfo& info)> hold_folder;
  // A folder of the staging tree, made new (CreateDirectoryW: an entry already at the path fails
  // with ERROR_ALREADY_EXISTS). Its access list is inherited from the installation folder, as is
  // that of every file made inside: a rename on one volume keeps a file's security descriptor, so
  // a staged file placed into the installation must carry the permissions the installation
  // gives (a portable folder shared by several users stays readable to all of them).
  std::function<DWORD(const std::wstring& path)> create_new_directory;
  // A file of the staging folder (staged file, journal), made new: GENERIC_WRITE, all three
  // share flags, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT (a link at the path, even a dangling
  // one, is an existing entry). An entry already at the path fails with ERROR_FILE_EXISTS:
  // nothing the run did not create is ever opened for writing or truncated.
  std::function<DWORD(const std::wstring& path, OpenFile& file)> create_file;
  // Cuts an open file back to `size` bytes (SetFilePointerEx, SetEndOfFile); the next write
  // appends there.
  std::function<DWORD(const OpenFile& file, std::uint64_t size)> truncate;
  // WriteFile until all of `data` is written.
  std::function<DWORD(const OpenFile& file, ByteView data)> write;
  // FlushFileBuffers.
  std::function<DWORD(const OpenFile& file)> flush;
  // FlushFileBuffers of a folder, so that the entries renamed into it survive a power cut: the
  // folder opened with GENERIC_WRITE, all share flags and FILE_FLAG_BACKUP_SEMANTICS, flushed,
  // closed. A file system that offers no such flush (ERROR_INVALID_FUNCTION,
  // ERROR_NOT_SUPPORTED) counts as flushed.
  std::function<DWORD(const std::wstring& path)> flush_folder;
  // A file to read: GENERIC_READ, all three share flags, OPEN_EXISTING.
  std::function<DWORD(const std::wstring& path, OpenFile& file)> open_read;
  // One ReadFile into `buffer`; `got` = 0 at the end of the file.
  std::function<DWORD(const OpenFile& file, std::span<std::uint8_t> buffer, std::size_t& got)> read;
  // Whether `path` exists: opened with no access rights, all share flags,
  // FILE_FLAG_BACKUP_SEMANTICS, then closed. Not-found errors mean "no"; a sharing violation
  // or ERROR_CANT_ACCESS_FILE mean "yes"; other errors are returned.
  std::function<DWORD(const std::wstring& path, bool& exists)> exists;
  // MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING); on ERROR_ACCESS_DENIED (a target held
  // open with delete sharing, or read-only) done as a rename by handle with POSIX semantics that
  // ignores the read-only attribute. One rename: `to` names either its previous file or
  // `from`'s at every instant.
  std::function<DWORD(const std::wstring& from, const std::wstring& to)> move;
  // CreateHardLinkW(link, existing): a second name for the file, no data copied.
  std::function<DWORD(const std::wstring& existing, const std::wstring& link)> hard_link;
  // Whether the file could be renamed or deleted now: opened with DELETE access, all share
  // flags, FILE_FLAG_BACKUP_SEMANTICS and FILE_FLAG_OPEN_REPARSE_POINT, then closed. Fails with
  // ERROR_SHARING_VIOLATION while another process holds it open without delete sharing.
  std::function<DWORD(const std::wstring& path)> open_for_delete;
  // DeleteFileW; on ERROR_ACCESS_DENIED (a read-only file) a delete by handle with
  // FileDispositionInfoEx and FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE (Windows 10 1809+),
  // which changes no attribute. Where the system has no such delete (older Windows, Wine), the
  // read-only attribute is cleared first, but only on a file with one name: the attributes
  // belong to the file, and a second name may be outside. Otherwise ERROR_ACCESS_DENIED.
  std::function<DWORD(const std::wstring& path)> remove_file;
  // RemoveDirectoryW: takes away, on rollback, an empty folder the installation made.
  std::function<DWORD(const std::wstring& path)> remove_directory;
  // The entries of `folder` whose names start with `prefix`, ASCII letters compared without
  // case as the file system does (FindFirstFileW/FindNextFileW), with
  // the attributes of each entry itself (a link is not followed). A missing folder or no match
  // is an empty list.
  std::function<
      DWORD(const std::wstring& folder, const std::wstring& prefix, std::vector<FoundEntry>& found)>
      list;
  // Removes the staging folder tree, best effort, never following links (a link given or found
  // inside is removed as a link), and never changing the attributes of a file with more than one
  // name (win::remove_tree). Not a failure point: the installation ignores its outcome.
  std::function<void(const std::wstring& path)> remove_tree;
  // The volume that holds `path` (or, where `path` does not exist yet, its nearest existing
  // parent): its root (GetVolumePathNameW), the bytes available to this user
  // (GetDiskFreeSpaceExW's lpFreeBytesAvailableToCaller, which counts disk quotas) and the
  // allocation unit (GetDiskFreeSpaceW: sectors per cluster times bytes per sector, asked of the
  // root), and the volume's size (lpTotalNumberOfBytes). Fails when the free space or the unit
  // cannot be had; the installation then goes on without the check. Asked once per run, before its
  // first write; not a failure point.
  std::function<DWORD(const std::wstring& path, VolumeSpace& space)> volume_space;
};

// The flags of the two calls that make an entry new at a name where someone could have put a
// link: the lock (take_lock) and the files of the staging folder (create_file). Both carry
// FILE_FLAG_OPEN_REPARSE_POINT: on Windows, CREATE_NEW without it follows a link at the name and
// creates its target when the target is missing; with it, the link is the entry already there.
inline constexpr DWORD kLockFlags = FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT;
inline constexpr DWORD kMadeNewFileFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

// The real operations.
const InstallFileSystem& system_install_file_system();

// The errors that mean "there is nothing at that path" (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND and the like).
bool is_not_found(DWORD error);

}  // namespace lumeno::portable

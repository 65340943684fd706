// The installation folder of one run and the folders it holds, with the path forms and the
// texts that the installation (install.cpp) and the repair of leftovers (repair.cpp) share.
// Internal to engine/portable.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/portable/install_file_system.h"
#include "engine/portable/replace_journal.h"
#include "platform/win/unique_handle.h"

namespace lumeno::portable {

inline const std::string kCloseAndRetry = ". Закройте Lumeno и его LAN и повторите.";
inline const std::string kRepairFailed =
    "Не удалось восстановить файлы после прерванного обновления: ";
inline const std::string kTakeFailed = "Не удалось занять папку установки: ";
inline const std::string kBackupFiles = ". Резервные файлы: ";
// What is wrong with an entry, after its path in a refusal.
inline const std::string kIsLink = " — ссылка";
inline const std::string kNotAFolder = " — не папка";
inline const std::string kNotAFile = " — не файл";
inline const std::string kHardLink = " — жёсткая ссылка";
inline const std::string kDisagrees = " — не совпадает с журналом";
inline const std::string kMissing = " — нет файла";

// The form handed to the system: forward slashes become backslashes, so a verbatim "\\?\"
// target works too. Messages keep the written form (see written_path).
std::wstring system_form(std::wstring_view path);

// `<folder>\<relative>` for the system.
std::wstring system_path(const std::wstring& folder, std::string_view relative);

// `<target>\<relative>` as messages show it: the target as written, one backslash (none added
// when the target already ends with a separator), then the relative path as written in the
// file table (forward slashes).
std::string written_path(const std::wstring& target, std::string_view relative);

// The folder that holds `path` (a path in the system's form); empty when there is none.
std::wstring parent_of(const std::wstring& path);

// Reads into `buffer` until it is full or the file ends; `got` is what was read.
DWORD read_full(const InstallFileSystem& fs,
                const OpenFile& file,
                std::span<std::uint8_t> buffer,
                std::size_t& got);

// The SHA-256 of the content of the file at `path`, read in blocks of 64 KiB.
DWORD file_digest(const InstallFileSystem& fs, const std::wstring& path, FileDigest& digest);

// The CRC-32 (as ZIP computes it) of the content of the file at `path`.
DWORD file_crc32(const InstallFileSystem& fs, const std::wstring& path, std::uint32_t& crc);

// The folders one run holds open, by path: each opened without following a link and without
// delete sharing (InstallFileSystem::hold_folder), so that nobody can rename, delete or swap it
// for a link while the run works in it. Closing a handle (erasing it) releases the folder.
using HeldFolders = std::map<std::wstring, OpenFile>;

// Opens and holds the folder `path` for the rest of the run, after checking that it is a real
// folder: neither the handle nor the folder's entry in its parent's listing may report a reparse
// point (a junction, a symbolic link, a mount point; Wine reports a link to a folder only in the
// listing, Windows in both), and the handle must report a folder. A failure names it as `shown`.
// False, with nothing held, when there is nothing at `path`.
Result<bool> hold(const InstallFileSystem& fs,
                  HeldFolders& held,
                  const std::wstring& path,
                  const std::string& shown);

// The folders of the package table (parents first): "resources", "resources/nebula".
std::vector<std::string_view> table_folders();

// The installation folder of one run: its lock and the folders the run holds (see take_folder).
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  // Releases the folders and the lock; a lock left behind by a dead run is deleted with it.
  ~HeldFolder();

  std::wstring target;  // as the caller wrote it, for messages
  std::wstring root;    // in the system's form
  bool taken = false;   // locked, held and repaired (false: the folder did not exist yet)
  win::unique_hfile lock;
  // The lock was a plain file a dead run left (not made new by this run, so not deleted on
  // close): marked for deletion only as it is released, never while held, so that another run
  // meanwhile is refused for the sharing of a held lock, not for a deletion pending.
  bool lock_left_behind = false;
  HeldFolders folders;  // the installation folder and those below it that paths go through
  // The leftovers the take found disagreeing with their journals (names in the folder), left
  // as they were, with the refusal of the first: the run's message when no verified package
  // comes to make the folder whole; with one, they are set aside once it is installed.
  std::vector<std::wstring> disagreeing;
  std::string refusal;
};

}  // namespace lumeno::portable

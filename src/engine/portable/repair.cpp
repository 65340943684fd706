#include "engine/portable/repair.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "core/path.h"
#include "core/utf.h"
#include "engine/portable/package_plan.h"
#include "platform/win/error.h"
#include "platform/win/support_log.h"
#include "release/leftover.h"

namespace lumeno::portable {
namespace {

constexpr std::size_t kMaxJournalBytes = 65536;
constexpr std::size_t kReadBlock = 65536;

// Whether the files at `a` and `b` hold the same bytes, read side by side to the end of both. A
// file that cannot be read counts as different.
bool same_bytes(const InstallFileSystem& fs, const std::wstring& a, const std::wstring& b) {
  OpenFile file_a;
  OpenFile file_b;
  if (fs.open_read(a, file_a) != ERROR_SUCCESS || fs.open_read(b, file_b) != ERROR_SUCCESS)
    return false;
  std::vector<std::uint8_t> block_a(kReadBlock);
  std::vector<std::uint8_t> block_b(kReadBlock);
  for (;;) {
    std::size_t got_a = 0;
    std::size_t got_b = 0;
    if (read_full(fs, file_a, block_a, got_a) != ERROR_SUCCESS ||
        read_full(fs, file_b, block_b, got_b) != ERROR_SUCCESS || got_a != got_b ||
        std::memcmp(block_a.data(), block_b.data(), got_a) != 0)
      return false;
    if (got_a == 0)
      return true;
  }
}

// Whether the file at `path` (described by `info`) is the file `record` names: the same size
// and the same digest of its content (a backup's SHA-256, a placed file's CRC-32), which a copy,
// a restore, a volume mounted again and a rename on FAT all keep (file ids do not). Its content
// is read only when the size agrees.
Result<bool> is_recorded_file(const InstallFileSystem& fs,
                              const std::wstring& path,
                              const FileInfo& info,
                              const JournalRecord& record) {
  if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || info.size != record.size)
    return false;
  if (record.kind == JournalRecord::Kind::New) {
    std::uint32_t crc = 0;
    if (const DWORD error = file_crc32(fs, path, crc))
      return win::os_fail(error);
    return crc == record.crc32;
  }
  FileDigest digest{};
  if (const DWORD error = file_digest(fs, path, digest))
    return win::os_fail(error);
  return digest == record.digest;
}

// Whether the entries `a` and `b` (described by `ai`, `bi`) are names of one file: by their ids
// where both are known, else by a second name on each, equal size and equal bytes.
bool same_file(const InstallFileSystem& fs,
               const std::wstring& a,
               const FileInfo& ai,
               const std::wstring& b,
               const FileInfo& bi) {
  if (known_id(ai) && known_id(bi))
    return known_same_file(ai, bi);
  return ai.links > 1 && bi.links > 1 && ai.size == bi.size && same_bytes(fs, a, b);
}

// Puts back the previous version of one replaced file from `bak`, with one replacing rename.
// Nothing to do when there is no `bak` (the backup was never made, or was put back already). A
// backup made as a link (`linked`) may still be the very file at `dst` (the new version never
// got there): it is then left alone, which also spares a running program a rename over itself.
// It counts as that file only when that is known: equal 128-bit ids on one volume, or, where
// either id is unknown, equal size and bytes (`dst` then holds the previous version anyway).
Result<> restore_backup(const InstallFileSystem& fs,
                        const std::wstring& bak,
                        const std::wstring& dst,
                        bool linked) {
  FileInfo backup;
  if (const DWORD error = fs.entry_info(bak, backup))
    return is_not_found(error) ? Result<>() : win::os_fail(error);
  FileInfo current;
  if (linked && fs.info(dst, current) == ERROR_SUCCESS &&
      (current.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const bool same = known_id(backup) && known_id(current)
                          ? known_same_file(backup, current)
                          : current.size == backup.size && same_bytes(fs, bak, dst);
    if (same)
      return {};
  }
  if (const DWORD error = fs.move(bak, dst))
    return win::os_fail(error);
  return {};
}

// Takes away the file a `new` record placed at `dst`, and only that file: nothing there (the
// step was never taken, or undone already) is fine, and so is a folder (never ours to remove
// here); a file that is not the recorded one is left alone and named.
Result<> remove_placed(const InstallFileSystem& fs,
                       const std::wstring& dst,
                       const JournalRecord& record) {
  FileInfo info;
  if (const DWORD error = fs.entry_info(dst, info))
    return is_not_found(error) ? Result<>() : win::os_fail(error);
  if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return {};
  if (!LUMENO_TRY(is_recorded_file(fs, dst, info, record)))
    return fail("не совпадает с журналом");
  if (const DWORD error = fs.remove_file(dst))
    return win::os_fail(error);
  return {};
}

const char* record_tag(JournalRecord::Kind kind) {
  switch (kind) {
    case JournalRecord::Kind::Folder:
      return "dir";
    case JournalRecord::Kind::New:
      return "new";
    case JournalRecord::Kind::Linked:
      return "link";
    case JournalRecord::Kind::Moved:
      return "move";
    case JournalRecord::Kind::Done:
      break;
  }
  return "done";
}

}  // namespace

// Undoes the journaled steps of the staging folder `staging`, newest first, so that the
// installation in `folder` is again wholly what it was before them. Every record is undone even
// after a failure; the result is the first failure, which names the installed file it concerns.
// Folders made for new files are removed (when empty, and released first) only once every file
// is back. With `logged`, each step undone gets a line in the support log.
Result<> undo(const InstallFileSystem& fs,
              HeldFolder& folder,
              const std::wstring& staging,
              const std::vector<JournalRecord>& records,
              bool logged) {
  using Kind = JournalRecord::Kind;
  const std::wstring old_dir = join_path(staging, L"old");
  std::optional<Error> first_failure;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const std::wstring dst = system_path(folder.root, it->path);
    Result<> done;
    if (it->kind == Kind::Linked || it->kind == Kind::Moved) {
      done = restore_backup(fs, system_path(old_dir, it->path), dst, it->kind == Kind::Linked);
    } else if (it->kind == Kind::New) {
      done = remove_placed(fs, dst, *it);
    } else {
      continue;
    }
    if (!done && !first_failure)
      first_failure = Error{written_path(folder.target, it->path) + " — " + done.error().message};
    if (logged)
      support_log::write(std::string("repair: ") + (done ? "undone " : "could not undo ") +
                         record_tag(it->kind) + " " + it->path);
  }
  if (first_failure)
    return std::unexpected(std::move(*first_failure));
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->kind != Kind::Folder)
      continue;
    const std::wstring path = system_path(folder.root, it->path);
    folder.folders.erase(path);
    const DWORD error = fs.remove_directory(path);
    if (logged)
      support_log::write(std::string("repair: ") +
                         (error == ERROR_SUCCESS ? "undone dir " : "kept dir ") + it->path);
  }
  return {};
}

namespace {

// The journal file of a leftover staging folder. Nothing when it is longer than
// kMaxJournalBytes, far more than any journal of this program holds.
Result<std::optional<std::string>> read_journal(const InstallFileSystem& fs,
                                                const std::wstring& path) {
  OpenFile file;
  if (const DWORD error = fs.open_read(path, file))
    return win::os_fail(error);
  std::vector<std::uint8_t> block(kMaxJournalBytes + 1);
  std::size_t got = 0;
  if (const DWORD error = read_full(fs, file, block, got))
    return win::os_fail(error);
  if (got > kMaxJournalBytes)
    return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, reinterpret_cast<const char*>(block.data()),
                                    got);
}

// What the file entry `path` is, looked at without following a link; nothing when there is
// nothing there. A link, a folder, or a file with more than one name is refused, named as
// `shown`, unless `links` allows that many names.
Result<std::optional<FileInfo>> check_file(const InstallFileSystem& fs,
                                           const std::wstring& path,
                                           const std::string& shown,
                                           std::uint32_t links = 1) {
  FileInfo info;
  if (const DWORD error = fs.entry_info(path, info))
    return is_not_found(error) ? Result<std::optional<FileInfo>>() : win::os_fail(error);
  if ((info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail(shown + kIsLink);
  if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return fail(shown + kNotAFile);
  if (info.links > links)
    return fail(shown + kHardLink);
  return std::optional<FileInfo>(info);
}

// Checks the records of a leftover's journal against the disk before anything is undone: every
// backup is the file its record names (size and content digest) and has no name beyond those this
// program gave it; a backup that is missing is missing because the installed file is still (or
// again) the recorded one; a `new` names a file that has no backup and, if it is there, the file
// that was placed. The failure names the entry that disagrees.
Result<> check_records(const InstallFileSystem& fs,
                       const HeldFolder& folder,
                       const std::wstring& old_dir,
                       const std::vector<JournalRecord>& records,
                       const std::function<std::string(std::string_view)>& shown) {
  using Kind = JournalRecord::Kind;
  for (const JournalRecord& record : records) {
    if (record.kind == Kind::Folder || record.kind == Kind::Done)
      continue;
    const std::wstring bak = system_path(old_dir, record.path);
    const std::wstring dst = system_path(folder.root, record.path);
    const std::string shown_bak = shown("old/" + record.path);
    // A backup made as a link has two names while the new version has not replaced the
    // installed file, or while a running program's file is renamed aside next to it.
    const auto backup = LUMENO_TRY(check_file(fs, bak, shown_bak, 2));
    FileInfo installed;
    const DWORD installed_error = fs.entry_info(dst, installed);
    if (installed_error != ERROR_SUCCESS && !is_not_found(installed_error))
      return win::os_fail(installed_error);
    const bool has_installed = installed_error == ERROR_SUCCESS;
    if (record.kind == Kind::New) {
      if (backup)
        return fail(shown_bak + kDisagrees);
      if (has_installed && (installed.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          !LUMENO_TRY(is_recorded_file(fs, dst, installed, record)))
        return fail(written_path(folder.target, record.path) + kDisagrees);
      continue;
    }
    if (!backup) {
      if (!has_installed || !LUMENO_TRY(is_recorded_file(fs, dst, installed, record)))
        return fail(shown_bak + kMissing);
      continue;
    }
    if (!LUMENO_TRY(is_recorded_file(fs, bak, *backup, record)))
      return fail(shown_bak + kDisagrees);
    if (backup->links > 1) {
      FileInfo aside;
      const std::wstring aside_path = bak + L".in-use";
      const bool ours = record.kind == Kind::Linked && backup->links == 2 &&
                        ((has_installed && same_file(fs, bak, *backup, dst, installed)) ||
                         (fs.entry_info(aside_path, aside) == ERROR_SUCCESS &&
                          same_file(fs, bak, *backup, aside_path, aside)));
      if (!ours)
        return fail(shown_bak + kHardLink);
    }
  }
  return {};
}

// Repairs one leftover staging folder `name` of the installation (a real folder by its
// listing). First everything the undo will use is checked, never following a link: the folder,
// `old` and the table's folders below it are real folders (held until the leftover is done
// with), the journal is a file of one name, readable entirely (see replace_journal.h), and its
// records agree with the disk (check_records); the paths come only from the package table.
// Anything else is a leftover that disagrees: nothing is moved, it is kept, and the result is
// the refusal that names the entry and the leftover. A journal without records, or ending with
// the commit, needs no undo. Otherwise the steps are undone and the journal deleted; an undo
// that fails is the failure. Messages are the whole text for the user; the support log gets the
// leftover found, each step undone, and a refusal.
Result<std::optional<std::string>> repair_leftover(const InstallFileSystem& fs,
                                                   HeldFolder& folder,
                                                   const std::wstring& name) {
  using Kind = JournalRecord::Kind;
  const std::wstring leftover = join_path(folder.root, name);
  const std::wstring journal = join_path(leftover, kJournalName);
  const std::wstring old_dir = join_path(leftover, L"old");
  const std::string shown_leftover = written_path(folder.target, utf16_to_utf8_lossy(name));
  auto shown = [&](std::string_view inside) {
    std::string out = shown_leftover + "\\" + std::string(inside);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
  };
  support_log::write("repair: leftover found: " + shown_leftover);
  HeldFolders held;  // the leftover's folders, released before it is removed
  auto checked = [&]() -> Result<std::vector<JournalRecord>> {
    if (!LUMENO_TRY(hold(fs, held, leftover, shown_leftover)))
      return std::vector<JournalRecord>();  // gone meanwhile
    if (!LUMENO_TRY(check_file(fs, journal, shown("journal"))))
      return std::vector<JournalRecord>();  // no journal: nothing was changed yet
    const std::optional<std::string> text = LUMENO_TRY(read_journal(fs, journal));
    auto records = text ? parse_journal(*text) : std::nullopt;
    if (!records)
      return fail(shown("journal") + " — журнал не распознан");
    if (records->empty() && text->find('\n') == std::string::npos) {
      // Not even the format line: the first record was never written whole, so no step was
      // taken and no backup can be there. One that is means the journal lost what it held
      // (emptied or cut), and the backups are all that is left of the previous version.
      for (std::string_view file : kPackageFiles) {
        FileInfo backup;
        if (!is_not_found(fs.entry_info(system_path(old_dir, file), backup)))
          return fail(shown("journal") + " — журнал не распознан");
      }
    }
    if (records->empty())
      return std::vector<JournalRecord>();  // nothing done yet
    if (records->back().kind == Kind::Done)
      return std::vector<JournalRecord>();  // all of it committed
    bool level_exists = LUMENO_TRY(hold(fs, held, old_dir, shown("old")));
    for (std::string_view level : table_folders()) {
      if (!level_exists)
        break;
      level_exists = LUMENO_TRY(
          hold(fs, held, system_path(old_dir, level), shown("old/" + std::string(level))));
    }
    LUMENO_RETURN_IF_ERROR(check_records(fs, folder, old_dir, *records, shown));
    return std::move(*records);
  }();
  if (!checked) {
    std::string message = kRepairFailed + checked.error().message + kBackupFiles + shown_leftover;
    support_log::write("repair: refused: " + message);
    return std::optional<std::string>(std::move(message));
  }
  if (checked->empty())
    return std::nullopt;
  auto repaired = [&]() -> Result<> {
    LUMENO_RETURN_IF_ERROR(undo(fs, folder, leftover, *checked, true));
    // Without its journal the folder holds nothing to undo, however much of it stays. A
    // read-only journal is deleted as it is where the system can (see remove_file).
    if (const DWORD error = fs.remove_file(journal))
      return fail(shown("journal") + " — " + win::os_error_text(error));
    return {};
  }();
  if (!repaired) {
    std::string message = kRepairFailed + repaired.error().message + kCloseAndRetry +
                          " Резервные файлы: " + shown_leftover;
    support_log::write("repair: refused: " + message);
    return fail(std::move(message));
  }
  return std::nullopt;
}

}  // namespace

Result<> repair_leftovers(const InstallFileSystem& fs, HeldFolder& folder) {
  std::vector<FoundEntry> found;
  if (const DWORD error = fs.list(folder.root, std::wstring(kStagingPrefix), found))
    return win::os_fail(error);
  for (const FoundEntry& entry : found) {
    if (!is_staging_name(entry.name) || (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      continue;
    const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link) {
      if (auto refusal = LUMENO_TRY(repair_leftover(fs, folder, entry.name))) {
        if (folder.disagreeing.empty())
          folder.refusal = std::move(*refusal);
        folder.disagreeing.push_back(entry.name);
        continue;  // kept as it is
      }
    }
    fs.remove_tree(join_path(folder.root, entry.name));
    support_log::write(std::string("repair: leftover removed") + (link ? " (a link)" : "") + ": " +
                       written_path(folder.target, utf16_to_utf8_lossy(entry.name)));
  }
  return {};
}

void set_aside_leftovers(const InstallFileSystem& fs, HeldFolder& folder) {
  for (const std::wstring& name : folder.disagreeing) {
    const std::wstring kept = std::wstring(kKeptPrefix) + name.substr(kStagingPrefix.size());
    const std::string from = written_path(folder.target, utf16_to_utf8_lossy(name));
    const std::string to = written_path(folder.target, utf16_to_utf8_lossy(kept));
    // One rename inside the folder, never over an entry already there.
    bool taken = false;
    DWORD error = fs.exists(join_path(folder.root, kept), taken);
    if (error == ERROR_SUCCESS)
      error = taken ? ERROR_ALREADY_EXISTS
                    : fs.move(join_path(folder.root, name), join_path(folder.root, kept));
    support_log::write(error == ERROR_SUCCESS
                           ? "repair: leftover set aside: " + from + " -> " + to
                           : "repair: leftover kept: " + from + " — " + win::os_error_text(error));
  }
  folder.disagreeing.clear();
  folder.refusal.clear();
}

}  // namespace lumeno::portable

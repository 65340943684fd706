#include "engine/portable/install.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "core/path.h"
#include "core/text.h"
#include "core/utf.h"
#include "core/zip.h"
#include "engine/portable/install_with.h"
#include "engine/portable/package_plan.h"
#include "engine/portable/replace_journal.h"
#include "engine/portable/space_needed.h"
#include "platform/win/error.h"
#include "platform/win/files.h"
#include "platform/win/support_log.h"
#include "platform/win/temp_folder.h"
#include "release/leftover.h"

namespace lumeno::portable {
namespace {

constexpr std::size_t kRows = kPackageFiles.size();
constexpr std::wstring_view kLockName = L".lumeno-install.lock";
constexpr std::size_t kMaxJournalBytes = 65536;
constexpr std::size_t kReadBlock = 65536;
const std::string kCloseAndRetry = ". Закройте Lumeno и его LAN и повторите.";
const std::string kRepairFailed = "Не удалось восстановить файлы после прерванного обновления: ";
const std::string kTakeFailed = "Не удалось занять папку установки: ";
const std::string kBackupFiles = ". Резервные файлы: ";
// What is wrong with an entry, after its path in a refusal.
const std::string kIsLink = " — ссылка";
const std::string kNotAFolder = " — не папка";
const std::string kNotAFile = " — не файл";
const std::string kHardLink = " — жёсткая ссылка";
const std::string kDisagrees = " — не совпадает с журналом";
const std::string kMissing = " — нет файла";

// The form handed to the system: forward slashes become backslashes, so a verbatim "\\?\"
// target works too. Messages keep the written form (see written_path).
std::wstring system_form(std::wstring_view path) {
  std::wstring out(path);
  for (wchar_t& c : out) {
    if (c == L'/')
      c = L'\\';
  }
  return out;
}

std::wstring widen_ascii(std::string_view text) {
  return std::wstring(text.begin(), text.end());
}

// `<folder>\<relative>` for the system.
std::wstring system_path(const std::wstring& folder, std::string_view relative) {
  return join_path(folder, system_form(widen_ascii(relative)));
}

// `<target>\<relative>` as messages show it: the target as written, one backslash (none added
// when the target already ends with a separator), then the relative path as written in the
// file table (forward slashes).
std::string written_path(const std::wstring& target, std::string_view relative) {
  std::string out = utf16_to_utf8_lossy(target);
  if (out.empty() || (out.back() != '\\' && out.back() != '/'))
    out += '\\';
  out += relative;
  return out;
}

// The folder that holds `path` (a path in the system's form); empty when there is none.
std::wstring parent_of(const std::wstring& path) {
  return parent_folder(path).value_or(std::wstring());
}

// The calls win::create_folders makes, as operations of the installation's table.
struct FolderCalls {
  const InstallFileSystem& fs;
  DWORD create_directory(const std::wstring& path) const { return fs.create_directory(path); }
  DWORD attributes(const std::wstring& path, DWORD& attributes) const {
    FileInfo info;
    const DWORD error = fs.info(path, info);
    attributes = info.attributes;
    return error;
  }
};

// The folder and its missing parents (see win::create_folders); the levels made are appended
// to `made` (parents first).
Result<> create_folders(const InstallFileSystem& fs,
                        const std::wstring& path,
                        std::vector<std::wstring>* made = nullptr) {
  if (const DWORD error = win::create_folders(path, FolderCalls{fs}, made))
    return win::os_fail(error);
  return {};
}

// Streams one entry into a new staged file (its folder made already), flushed to disk before it
// is closed.
Result<> extract(const InstallFileSystem& fs,
                 const ZipArchive& archive,
                 const ZipEntry& entry,
                 const std::wstring& path) {
  OpenFile file;
  if (const DWORD error = fs.create_file(path, file))
    return win::os_fail(error);
  LUMENO_RETURN_IF_ERROR(read_zip_entry(archive, entry, [&](ByteView piece) -> Result<> {
    if (const DWORD error = fs.write(file, piece))
      return win::os_fail(error);
    return {};
  }));
  // The staged file is on disk before it is moved into place: a crash after the move then
  // cannot leave a renamed but empty file behind.
  if (const DWORD error = fs.flush(file))
    return win::os_fail(error);
  return {};
}

// Reads into `buffer` until it is full or the file ends; `got` is what was read.
DWORD read_full(const InstallFileSystem& fs,
                const OpenFile& file,
                std::span<std::uint8_t> buffer,
                std::size_t& got) {
  got = 0;
  while (got < buffer.size()) {
    std::size_t n = 0;
    if (const DWORD error = fs.read(file, buffer.subspan(got), n))
      return error;
    if (n == 0)
      break;
    got += n;
  }
  return ERROR_SUCCESS;
}

// How an installed file compares with its package entry.
struct Comparison {
  bool same = false;
  // A file (or something else) is at the row's place: replacing it makes a backup.
  bool installed = false;
  // Why the installed file could not be compared. The row is then staged like a changed one,
  // and this failure ends the replace step when the row's turn comes, as a failure to read the
  // file there would.
  std::optional<std::string> failure;
};

// Compares the file at `path` with the entry's content without writing anything: the size
// first, then the bytes, read side by side from the inflater and from the file, up to the first
// difference; after the last byte the file must end too. A missing file differs. Fails only with
// the ZIP reader's own failures, which staging the entry would meet too.
Result<Comparison> compare(const InstallFileSystem& fs,
                           const ZipArchive& archive,
                           const ZipEntry& entry,
                           const std::wstring& path,
                           const std::string& written) {
  bool exists = false;
  if (const DWORD error = fs.exists(path, exists))
    return Comparison{.failure = win::os_error_text(error)};
  if (!exists)
    return Comparison{};
  const Comparison differs{.installed = true};
  FileInfo info;
  if (fs.info(path, info) != ERROR_SUCCESS || (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return Comparison{.installed = true, .failure = written + " — не файл"};
  if (info.size != entry.size)
    return differs;
  OpenFile file;
  if (const DWORD error = fs.open_read(path, file))
    return Comparison{.installed = true, .failure = win::os_error_text(error)};
  std::vector<std::uint8_t> block(kZipStreamBufferSize);
  Comparison result{.same = true, .installed = true};
  bool stopped = false;  // by the file: a difference or a read failure
  auto read = read_zip_entry(archive, entry, [&](ByteView piece) -> Result<> {
    std::size_t got = 0;
    const DWORD error = read_full(fs, file, std::span(block.data(), piece.size()), got);
    if (error != ERROR_SUCCESS || got != piece.size() ||
        std::memcmp(piece.data(), block.data(), piece.size()) != 0) {
      result = error != ERROR_SUCCESS
                   ? Comparison{.installed = true, .failure = win::os_error_text(error)}
                   : differs;  // shorter, or a byte differs
      stopped = true;
      return fail("");
    }
    return {};
  });
  if (!read && !stopped)
    return std::unexpected(std::move(read).error());
  if (stopped)
    return result;
  // Every byte matched: the file must end here too (it may have grown since its size was read).
  std::uint8_t more = 0;
  std::size_t got = 0;
  if (const DWORD error = fs.read(file, std::span(&more, 1), got))
    return Comparison{.installed = true, .failure = win::os_error_text(error)};
  return got == 0 ? result : differs;
}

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
                  const std::string& shown) {
  if (held.contains(path))
    return true;
  OpenFile folder;
  FileInfo info;
  if (const DWORD error = fs.hold_folder(path, folder, info))
    return is_not_found(error) ? Result<bool>(false) : win::os_fail(error);
  DWORD listed = 0;
  const std::wstring name(last_component(path));
  if (const std::optional<std::wstring> parent = parent_folder(path); parent && !name.empty()) {
    std::vector<FoundEntry> found;
    if (const DWORD error = fs.list(*parent, name, found))
      return win::os_fail(error);
    for (const FoundEntry& entry : found) {
      if (ascii_iequals(entry.name, name))
        listed |= entry.attributes;
    }
  }
  if (((info.attributes | listed) & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail(shown + kIsLink);
  if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return fail(shown + kNotAFolder);
  held.emplace(path, std::move(folder));
  return true;
}

// The folders of the package table (parents first): "resources", "resources/nebula".
std::vector<std::string_view> table_folders() {
  std::vector<std::string_view> folders;
  for (std::string_view file : kPackageFiles) {
    for (std::size_t slash = file.find('/'); slash != std::string_view::npos;
         slash = file.find('/', slash + 1)) {
      if (std::find(folders.begin(), folders.end(), file.substr(0, slash)) == folders.end())
        folders.push_back(file.substr(0, slash));
    }
  }
  return folders;
}

}  // namespace

// The installation folder of one run: its lock and the folders the run holds (see take_folder).
class HeldFolder {
 public:
  std::wstring target;  // as the caller wrote it, for messages
  std::wstring root;    // in the system's form
  bool taken = false;   // locked, held and repaired (false: the folder did not exist yet)
  win::unique_hfile lock;
  HeldFolders folders;  // the installation folder and those below it that paths go through
};

namespace {

// The staging folder of this run: made new with an access list that admits only the current
// user, its own folders made new inside it (never an entry found there) and held like the
// installation's. Removed when the installation ends (the holds released first), unless told to
// keep it.
class StagingFolder {
 public:
  StagingFolder(const InstallFileSystem& fs, std::wstring path) : fs_(fs), path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    held_.clear();
    if (!keep_)
      fs_.remove_tree(path_);
  }
  const std::wstring& path() const { return path_; }
  void keep() { keep_ = true; }

  // Holds the staging folder itself, just made.
  Result<> hold_self() { return hold_made(path_); }

  // Makes `folder` (inside the staging folder) and its missing parents, each new: a level this
  // run did not make here is never taken over.
  Result<> make(const std::wstring& folder) {
    if (held_.contains(folder))
      return {};
    const std::wstring parent = parent_of(folder);
    if (!held_.contains(parent)) {
      if (parent.size() <= path_.size())
        return win::os_fail(ERROR_PATH_NOT_FOUND);  // not inside the staging folder
      LUMENO_RETURN_IF_ERROR(make(parent));
    }
    if (const DWORD error = fs_.create_directory(folder))
      return win::os_fail(error);
    return hold_made(folder);
  }

 private:
  Result<> hold_made(const std::wstring& folder) {
    if (!LUMENO_TRY(hold(fs_, held_, folder, utf16_to_utf8_lossy(folder))))
      return win::os_fail(ERROR_PATH_NOT_FOUND);
    return {};
  }

  const InstallFileSystem& fs_;
  std::wstring path_;
  HeldFolders held_;
  bool keep_ = false;
};

ByteView text_bytes(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The journal of one staging folder: the records in memory (for the rollback of this run) and
// in the file `<staging>\journal` (for the next run, should this one end abruptly).
class Journal {
 public:
  Journal(const InstallFileSystem& fs, const std::wstring& staging)
      : fs_(fs), path_(join_path(staging, kJournalName)) {}

  // Records a step before the caller takes it: in memory, then in the file (made new), flushed
  // (the first record comes after the line that names the format). A failure leaves the record
  // in memory, so the rollback still looks at the step.
  Result<> append(JournalRecord record) {
    records_.push_back(std::move(record));
    if (!file_.handle) {
      if (const DWORD error = fs_.create_file(path_, file_))
        return win::os_fail(error);
    }
    std::string text = journal_line(records_.back());
    if (!started_)
      text.insert(0, kJournalFormatLine);
    if (const DWORD error = fs_.write(file_, text_bytes(text)))
      return win::os_fail(error);
    started_ = true;
    written_ += text.size();
    if (const DWORD error = fs_.flush(file_))
      return win::os_fail(error);
    return {};
  }

  // The commit record.
  Result<> commit() {
    commit_started_ = true;
    committed_at_ = written_;
    return append({JournalRecord::Kind::Done, {}});
  }

  // After a failed commit: the file cut back to what it held before `done` and flushed, so that
  // a staging folder kept after a failed rollback is never taken for committed by the next run
  // (the `done` may have reached the disk although its flush failed). Nothing to do when the
  // commit record was never begun.
  Result<> cut_back() {
    if (!commit_started_)
      return {};
    if (!records_.empty() && records_.back().kind == JournalRecord::Kind::Done)
      records_.pop_back();
    if (const DWORD error = fs_.truncate(file_, committed_at_))
      return win::os_fail(error);
    written_ = committed_at_;
    if (const DWORD error = fs_.flush(file_))
      return win::os_fail(error);
    return {};
  }

  // Deletes the file: from here on the staging folder holds nothing to undo.
  Result<> discard() {
    file_.handle.reset();
    if (records_.empty())
      return {};
    if (const DWORD error = fs_.remove_file(path_); error != ERROR_SUCCESS && !is_not_found(error))
      return win::os_fail(error);
    return {};
  }

  const std::vector<JournalRecord>& records() const { return records_; }

 private:
  const InstallFileSystem& fs_;
  std::wstring path_;
  OpenFile file_;
  bool started_ = false;
  std::uint64_t written_ = 0;
  bool commit_started_ = false;
  std::uint64_t committed_at_ = 0;
  std::vector<JournalRecord> records_;
};

// The record of a step on `relative` concerning the file `info` describes.
JournalRecord file_record(JournalRecord::Kind kind,
                          std::string_view relative,
                          const FileInfo& info) {
  return JournalRecord{kind, std::string(relative), info.size, info.id};
}

// Whether `info` is the file `record` names: the same size and, where the record knows the id,
// the same 128-bit id.
bool is_recorded_file(const FileInfo& info, const JournalRecord& record) {
  if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || info.size != record.size)
    return false;
  FileInfo recorded;
  recorded.id = record.id;
  return !known_id(recorded) || same_id(info.id, record.id);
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
  if (!is_recorded_file(info, record))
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
// backup is the file its record names (size and id) and has no name beyond those this program
// gave it; a backup that is missing is missing because the installed file is still (or again)
// the recorded one; a `new` names a file that has no backup and, if it is there, the file that
// was placed. The failure names the entry that disagrees.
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
          !is_recorded_file(installed, record))
        return fail(written_path(folder.target, record.path) + kDisagrees);
      continue;
    }
    if (!backup) {
      if (!has_installed || !is_recorded_file(installed, record))
        return fail(shown_bak + kMissing);
      continue;
    }
    if (!is_recorded_file(*backup, record))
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
// Anything else refuses the leftover: nothing is moved, it is kept, and the failure names the
// entry and the leftover. A journal without records, or ending with the commit, needs no undo.
// Otherwise the steps are undone and the journal deleted. The failure is the whole message for
// the user; the support log gets the leftover found, each step undone, and a refusal.
Result<> repair_leftover(const InstallFileSystem& fs,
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
    return fail(std::move(message));
  }
  if (checked->empty())
    return {};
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
  return {};
}

// Repairs and removes the staging folders that earlier runs left in the installation: one whose
// run ended abruptly, or whose rollback failed (see repair_leftover). Each then goes (best
// effort: a file still in use keeps it, without a journal). A staging folder that is a link (a
// junction or symbolic link someone put there) was never made by this program: it is removed as
// a link, and nothing it leads to is read or touched. The first failed repair ends the run and
// leaves that folder and everything else as they are.
Result<> repair_leftovers(const InstallFileSystem& fs, HeldFolder& folder) {
  std::vector<FoundEntry> found;
  if (const DWORD error = fs.list(folder.root, std::wstring(kStagingPrefix), found))
    return win::os_fail(error);
  for (const FoundEntry& entry : found) {
    if (!is_staging_name(entry.name) || (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      continue;
    const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link)
      LUMENO_RETURN_IF_ERROR(repair_leftover(fs, folder, entry.name));
    fs.remove_tree(join_path(folder.root, entry.name));
    support_log::write(std::string("repair: leftover removed") + (link ? " (a link)" : "") + ": " +
                       written_path(folder.target, utf16_to_utf8_lossy(entry.name)));
  }
  return {};
}

// Takes the installation folder for the run: creates it with its missing parents, holds it,
// takes the lock in it, holds the table's folders that exist, and repairs what earlier runs
// left unfinished (the lock makes them no one's now).
Result<> take_now(const InstallFileSystem& fs, HeldFolder& folder) {
  LUMENO_RETURN_IF_ERROR(create_folders(fs, folder.root));
  const std::string shown_target = utf16_to_utf8_lossy(folder.target);
  auto held = hold(fs, folder.folders, folder.root, shown_target);
  if (!held)
    return fail(kTakeFailed + held.error().message);
  if (!*held)
    return fail(kTakeFailed + win::os_error_text(ERROR_PATH_NOT_FOUND));

  // The lock, made new; an entry already there is used as it is and never deleted, unless it
  // is something this program would not make.
  bool created = false;
  FileInfo lock_info;
  if (const DWORD error =
          fs.take_lock(join_path(folder.root, kLockName), folder.lock, created, lock_info))
    return fail(kTakeFailed + win::os_error_text(error));
  if (!created) {
    const std::string shown_lock = written_path(folder.target, utf16_to_utf8_lossy(kLockName));
    std::string wrong;
    if ((lock_info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      wrong = kIsLink;
    else if ((lock_info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      wrong = kNotAFile;
    else if (lock_info.links > 1)
      wrong = kHardLink;
    if (!wrong.empty()) {
      folder.lock.reset();
      return fail(kTakeFailed + shown_lock + wrong);
    }
  }

  for (std::string_view level : table_folders()) {
    auto level_held = hold(fs, folder.folders, system_path(folder.root, level),
                           written_path(folder.target, level));
    if (!level_held)
      return fail(kTakeFailed + level_held.error().message);
    if (!*level_held)
      break;
  }
  LUMENO_RETURN_IF_ERROR(repair_leftovers(fs, folder));
  folder.taken = true;
  return {};
}

bool in_use(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// Replaces the installed file `dst` (at `relative`, described by `installed`) by the staged
// `src`, keeping the previous version at `bak` (its parent folder exists), each way journaled
// before it is taken. Normally `bak` becomes a second link of the installed file ("link") and
// `src` then takes the name `dst` in one replacing rename, so `dst` names a whole file at every
// instant. Where that is not possible, the previous file is moved away and `src` moved in, two
// renames ("move"): on volumes without hard links and for a file that another process holds
// open without delete sharing (the moves then fail as they would have). A file in use that
// refuses to be replaced but not to be renamed (a running program) is moved aside, next to its
// backup link, unless it is the staged file that is held (a scanner reading the new file): then
// nothing is moved.
Result<> replace_file(const InstallFileSystem& fs,
                      Journal& journal,
                      std::string_view relative,
                      const FileInfo& installed,
                      const std::wstring& src,
                      const std::wstring& dst,
                      const std::wstring& bak) {
  if (fs.open_for_delete(dst) == ERROR_SUCCESS) {
    LUMENO_RETURN_IF_ERROR(
        journal.append(file_record(JournalRecord::Kind::Linked, relative, installed)));
    if (fs.hard_link(dst, bak) == ERROR_SUCCESS) {
      const DWORD error = fs.move(src, dst);
      if (error == ERROR_SUCCESS)
        return {};
      if (!in_use(error) || fs.open_for_delete(src) != ERROR_SUCCESS)
        return win::os_fail(error);
      if (const DWORD aside = fs.move(dst, bak + L".in-use"))
        return win::os_fail(aside);
      if (const DWORD placed = fs.move(src, dst))
        return win::os_fail(placed);
      return {};
    }
  }
  LUMENO_RETURN_IF_ERROR(
      journal.append(file_record(JournalRecord::Kind::Moved, relative, installed)));
  if (const DWORD error = fs.move(dst, bak))
    return win::os_fail(error);
  if (const DWORD error = fs.move(src, dst))
    return win::os_fail(error);
  return {};
}

// Holds the folders of the installation that `relative` (a table path) lies in, parents first,
// making those that are missing, each journaled before it is made; the folders whose entries
// changed are added to `changed`.
Result<> make_folders(const InstallFileSystem& fs,
                      HeldFolder& folder,
                      Journal& journal,
                      std::string_view relative,
                      std::vector<std::wstring>& changed) {
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string_view level = relative.substr(0, slash);
    const std::wstring path = system_path(folder.root, level);
    const std::string shown = written_path(folder.target, level);
    if (LUMENO_TRY(hold(fs, folder.folders, path, shown)))
      continue;  // there already, held now
    LUMENO_RETURN_IF_ERROR(journal.append({JournalRecord::Kind::Folder, std::string(level)}));
    if (const DWORD error = fs.create_directory(path))
      return win::os_fail(error);
    if (!LUMENO_TRY(hold(fs, folder.folders, path, shown)))
      return win::os_fail(ERROR_PATH_NOT_FOUND);
    changed.push_back(parent_of(path));
  }
  return {};
}

// How many levels of the folder `path` are missing: it and its parents up to the first that
// exists (0 when it exists).
Result<std::size_t> missing_levels(const InstallFileSystem& fs, const std::wstring& path) {
  std::size_t missing = 0;
  for (std::optional<std::wstring> level = path; level && !level->empty();
       level = parent_folder(*level)) {
    bool exists = false;
    if (const DWORD error = fs.exists(*level, exists))
      return win::os_fail(error);
    if (exists)
      break;
    ++missing;
  }
  return missing;
}

// Refuses the run, before it writes anything, when the volume of the installation folder has
// less space available to this user than `plan` needs (space_needed.h). A volume that cannot be
// asked is not refused on a guess: the run goes on, and should the disk fill up, the failed
// write is rolled back like any other.
Result<> check_space(const InstallFileSystem& fs, const HeldFolder& folder, const SpacePlan& plan) {
  if (space_needed(plan, 1) == 0)
    return {};  // nothing to write
  VolumeSpace space;
  if (const DWORD error = fs.volume_space(folder.root, space)) {
    support_log::write("space: not known, going on: " + win::os_error_text(error));
    return {};
  }
  const std::uint64_t needed = space_needed(plan, space.unit);
  if (needed > space.available)
    return fail(not_enough_space(volume_name(space.root, folder.target), needed, space.available));
  return {};
}

}  // namespace

Result<std::shared_ptr<HeldFolder>> take_folder_with(const InstallFileSystem& fs,
                                                     const std::wstring& target) {
  // Made here, where the type is complete: the shared pointer's deleter is fixed now.
  auto folder = std::make_shared<HeldFolder>();
  folder->target = target;
  folder->root = system_form(target);
  bool exists = false;
  if (const DWORD error = fs.exists(folder->root, exists))
    return win::os_fail(error);
  if (exists)
    LUMENO_RETURN_IF_ERROR(take_now(fs, *folder));
  return folder;
}

Result<> install_portable_with(const InstallFileSystem& fs, HeldFolder& folder, Bytes package_in) {
  // Ours now; released as soon as every changed entry is staged.
  Bytes package = std::move(package_in);
  // A folder that is there is taken (and repaired) first; one that is not is made only once the
  // package is known to fit on its volume.
  const std::size_t missing = folder.taken ? 0 : LUMENO_TRY(missing_levels(fs, folder.root));
  if (!folder.taken && missing == 0)
    LUMENO_RETURN_IF_ERROR(take_now(fs, folder));
  const std::wstring& root = folder.root;
  const std::wstring& target = folder.target;

  // The staging folder inside the target (moves are renames on one volume), made when the
  // first entry that differs from the installed file is met.
  std::optional<StagingFolder> staging;
  std::wstring new_dir;

  // The archive, read in place.
  std::array<bool, kRows> staged{};
  std::array<std::optional<std::string>, kRows> compare_failure;
  {
    const ZipArchive archive = LUMENO_TRY(open_zip(package));
    // Every name is judged before anything is written; then each entry is compared with
    // the installed file and, when it differs, streamed into its staged file, in archive order.
    const auto plan = LUMENO_TRY(plan_package(archive));
    std::vector<std::size_t> rows(archive.entries.size(), kRows);
    for (std::size_t row = 0; row < kRows; ++row)
      rows[plan[row]] = row;
    const std::vector<std::string_view> folders = table_folders();
    std::array<RowSpace, kRows> space{};
    for (std::size_t row = 0; row < kRows; ++row)
      space[row] = {kPackageFiles[row], archive.entries[plan[row]].size, true, false};
    if (!folder.taken) {
      // Nothing is there yet: every file is new, every folder made.
      LUMENO_RETURN_IF_ERROR(check_space(fs, folder, {space, folders, missing}));
      LUMENO_RETURN_IF_ERROR(take_now(fs, folder));
    }
    // Each entry compared with the installed file first, so that the space for what differs
    // is known before anything is written.
    std::array<Comparison, kRows> comparisons;
    for (std::size_t index = 0; index < archive.entries.size(); ++index) {
      const std::size_t row = rows[index];
      if (row == kRows)
        continue;  // a folder entry
      comparisons[row] = LUMENO_TRY(compare(fs, archive, archive.entries[index],
                                            system_path(root, kPackageFiles[row]),
                                            written_path(target, kPackageFiles[row])));
      space[row].staged = !comparisons[row].same;
      space[row].installed = comparisons[row].installed;
    }
    std::vector<std::string_view> missing_folders;
    for (std::string_view level : folders) {
      if (!folder.folders.contains(system_path(root, level)))
        missing_folders.push_back(level);
    }
    LUMENO_RETURN_IF_ERROR(check_space(fs, folder, {space, missing_folders, 0}));
    for (std::size_t index = 0; index < archive.entries.size(); ++index) {
      const std::size_t row = rows[index];
      if (row == kRows || comparisons[row].same)
        continue;  // a folder entry, or a file neither staged nor touched
      const ZipEntry& entry = archive.entries[index];
      compare_failure[row] = std::move(comparisons[row].failure);
      if (!staging) {
        staging.emplace(fs, LUMENO_TRY(win::create_unique_folder(root, kStagingPrefix,
                                                                 fs.create_new_directory)));
        LUMENO_RETURN_IF_ERROR(staging->hold_self());
        new_dir = join_path(staging->path(), L"new");
      }
      const std::wstring destination = system_path(new_dir, kPackageFiles[row]);
      LUMENO_RETURN_IF_ERROR(staging->make(parent_of(destination)));
      LUMENO_RETURN_IF_ERROR(extract(fs, archive, entry, destination));
      staged[row] = true;
    }
  }
  Bytes().swap(package);
  if (!staging)
    return {};  // the installation already holds this package

  // Replace, in table order, journaling each step before it is taken.
  const std::wstring old_dir = join_path(staging->path(), L"old");
  Journal journal(fs, staging->path());
  std::vector<std::wstring> changed;  // the installation's folders whose entries changed
  std::optional<std::string> failure;
  for (std::size_t row = 0; row < kRows && !failure; ++row) {
    if (!staged[row])
      continue;
    const std::string_view relative = kPackageFiles[row];
    const std::wstring dst = system_path(root, relative);
    const std::wstring src = system_path(new_dir, relative);
    const std::wstring bak = system_path(old_dir, relative);
    auto step = [&]() -> Result<> {
      bool exists = false;
      if (const DWORD error = fs.exists(dst, exists))
        return win::os_fail(error);
      if (compare_failure[row])
        return fail(*compare_failure[row]);
      LUMENO_RETURN_IF_ERROR(make_folders(fs, folder, journal, relative, changed));
      if (exists) {
        FileInfo installed;
        if (const DWORD error = fs.entry_info(dst, installed))
          return win::os_fail(error);
        if ((installed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
          return fail(written_path(target, relative) + kNotAFile);
        LUMENO_RETURN_IF_ERROR(staging->make(parent_of(bak)));
        LUMENO_RETURN_IF_ERROR(replace_file(fs, journal, relative, installed, src, dst, bak));
      } else {
        FileInfo placed;
        if (const DWORD error = fs.entry_info(src, placed))
          return win::os_fail(error);
        LUMENO_RETURN_IF_ERROR(
            journal.append(file_record(JournalRecord::Kind::New, relative, placed)));
        if (const DWORD error = fs.move(src, dst))
          return win::os_fail(error);
      }
      changed.push_back(parent_of(dst));
      return {};
    };
    if (auto done = step(); !done)
      failure = std::move(done).error().message;
  }
  const std::string shown_staging = written_path(
      target, utf16_to_utf8_lossy(staging->path().substr(staging->path().find_last_of(L'\\') + 1)));
  if (!failure) {
    // The commit. First the folders whose entries changed are flushed, so that after a power cut
    // the new files are still there; then the commit record, from which on the staging folder
    // is only to be removed (also by the next run, should its removal not finish now).
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    auto committed = [&]() -> Result<> {
      for (const std::wstring& changed_folder : changed) {
        if (const DWORD error = fs.flush_folder(changed_folder))
          return win::os_fail(error);
      }
      return journal.commit();
    }();
    if (committed)
      return {};  // the staging folder goes, then the lock
    failure = std::move(committed).error().message;
    if (!journal.cut_back()) {
      // The journal may still end with `done`, or not; every file is placed, so the next run
      // finds a whole installation either way: the new one (committed) or, undone, the old one.
      // Undoing now could leave a half-undone folder behind a journal that says committed.
      staging->keep();
      return fail(*failure + kBackupFiles + shown_staging);
    }
  }

  // Rollback, newest first; a failure marks it incomplete but does not stop the walk.
  if (undo(fs, folder, staging->path(), journal.records(), false)) {
    (void)journal.discard();
    return fail(replace_failure(*failure));
  }
  staging->keep();
  return fail(*failure + kBackupFiles + shown_staging);
}

Result<> install_portable_with(const InstallFileSystem& fs,
                               const std::wstring& target,
                               Bytes package) {
  HeldFolder folder;
  folder.target = target;
  folder.root = system_form(target);
  return install_portable_with(fs, folder, std::move(package));
}

Result<std::shared_ptr<HeldFolder>> take_folder(const std::wstring& target) {
  return take_folder_with(system_install_file_system(), target);
}

Result<> install_portable(HeldFolder& folder, Bytes package) {
  return install_portable_with(system_install_file_system(), folder, std::move(package));
}

Result<> install_portable(const std::wstring& target, Bytes package) {
  return install_portable_with(system_install_file_system(), target, std::move(package));
}

}  // namespace lumeno::portable

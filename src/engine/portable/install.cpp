#include "engine/portable/install.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "core/path.h"
#include "core/utf.h"
#include "core/zip.h"
#include "engine/portable/install_with.h"
#include "engine/portable/package_plan.h"
#include "engine/portable/replace_journal.h"
#include "platform/win/error.h"
#include "platform/win/files.h"
#include "platform/win/temp_folder.h"

namespace lumeno::portable {
namespace {

constexpr std::size_t kRows = kPackageFiles.size();
constexpr std::wstring_view kStagingPrefix = L".lumeno-update-";
constexpr std::wstring_view kJournalName = L"journal";
constexpr std::size_t kMaxJournalBytes = 65536;
constexpr std::size_t kReadBlock = 65536;
const std::string kCloseAndRetry = ". Закройте Lumeno и его LAN и повторите.";
const std::string kRepairFailed = "Не удалось восстановить файлы после прерванного обновления: ";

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

// A regular file: its attributes (links followed) are readable and do not mark a folder.
bool is_regular_file(const InstallFileSystem& fs, const std::wstring& path) {
  FileInfo info;
  return fs.info(path, info) == ERROR_SUCCESS && (info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Streams one entry into a new staged file, flushed to disk before it is closed.
Result<> extract(const InstallFileSystem& fs,
                 const ZipArchive& archive,
                 const ZipEntry& entry,
                 const std::wstring& path) {
  LUMENO_RETURN_IF_ERROR(create_folders(fs, parent_of(path)));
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
  FileInfo info;
  if (fs.info(path, info) != ERROR_SUCCESS || (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return Comparison{.failure = written + " — не файл"};
  if (info.size != entry.size)
    return Comparison{};
  OpenFile file;
  if (const DWORD error = fs.open_read(path, file))
    return Comparison{.failure = win::os_error_text(error)};
  std::vector<std::uint8_t> block(kZipStreamBufferSize);
  Comparison result{.same = true};
  bool stopped = false;  // by the file: a difference or a read failure
  auto read = read_zip_entry(archive, entry, [&](ByteView piece) -> Result<> {
    std::size_t got = 0;
    const DWORD error = read_full(fs, file, std::span(block.data(), piece.size()), got);
    if (error != ERROR_SUCCESS || got != piece.size() ||
        std::memcmp(piece.data(), block.data(), piece.size()) != 0) {
      result = error != ERROR_SUCCESS ? Comparison{.failure = win::os_error_text(error)}
                                      : Comparison{};  // shorter, or a byte differs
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
    return Comparison{.failure = win::os_error_text(error)};
  return got == 0 ? result : Comparison{};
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

// Removes the staging folder when the installation ends, unless told to keep it.
class StagingFolder {
 public:
  StagingFolder(const InstallFileSystem& fs, std::wstring path) : fs_(fs), path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    if (!keep_)
      fs_.remove_tree(path_);
  }
  const std::wstring& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  const InstallFileSystem& fs_;
  std::wstring path_;
  bool keep_ = false;
};

// The journal of one staging folder: the records in memory (for the rollback of this run) and
// in the file `<staging>\journal` (for the next run, should this one end abruptly).
class Journal {
 public:
  Journal(const InstallFileSystem& fs, const std::wstring& staging)
      : fs_(fs), path_(join_path(staging, kJournalName)) {}

  // Records a step before the caller takes it: in memory, then in the file, flushed (the first
  // record comes after the line that names the format). A failure leaves the record in memory,
  // so the rollback still looks at the step.
  Result<> append(JournalRecord record) {
    records_.push_back(std::move(record));
    if (!file_.handle) {
      if (const DWORD error = fs_.create_file(path_, file_))
        return win::os_fail(error);
    }
    std::string text = journal_line(records_.back());
    if (!started_)
      text.insert(0, kJournalFormatLine);
    if (const DWORD error = fs_.write(file_, as_bytes(text)))
      return win::os_fail(error);
    started_ = true;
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
  static ByteView as_bytes(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  const InstallFileSystem& fs_;
  std::wstring path_;
  OpenFile file_;
  bool started_ = false;
  std::vector<JournalRecord> records_;
};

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

// Undoes the journaled steps of the staging folder `staging`, newest first, so that the
// installation in `root` is again wholly what it was before them. Every record is undone even
// after a failure; the result is the first failure. Folders made for new files are removed
// (when empty) only once every file is back.
Result<> undo(const InstallFileSystem& fs,
              const std::wstring& root,
              const std::wstring& staging,
              const std::vector<JournalRecord>& records) {
  using Kind = JournalRecord::Kind;
  const std::wstring old_dir = join_path(staging, L"old");
  std::optional<Error> first_failure;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const std::wstring dst = system_path(root, it->path);
    Result<> done;
    if (it->kind == Kind::Linked || it->kind == Kind::Moved) {
      done = restore_backup(fs, system_path(old_dir, it->path), dst, it->kind == Kind::Linked);
    } else if (it->kind == Kind::New && is_regular_file(fs, dst)) {
      if (const DWORD error = fs.remove_file(dst))
        done = win::os_fail(error);
    }
    if (!done && !first_failure)
      first_failure = std::move(done).error();
  }
  if (first_failure)
    return std::unexpected(std::move(*first_failure));
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->kind == Kind::Folder)
      fs.remove_directory(system_path(root, it->path));
  }
  return {};
}

// Whether `name` is one of our staging folders' names: the prefix and 6 letters or digits.
bool is_staging_name(std::wstring_view name) {
  if (name.size() != kStagingPrefix.size() + 6 || !name.starts_with(kStagingPrefix))
    return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(kStagingPrefix.size()), name.end(), [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
      });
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

// What a leftover's repair expects at `path`, looked at without following a link.
enum class Expect { Folder, File };

// Whether `path` exists, after checking that it is what `expect` says and not a link (a
// junction, a symbolic link or any other reparse point); the failure names it as `shown`.
Result<bool> check_entry(const InstallFileSystem& fs,
                         const std::wstring& path,
                         const std::string& shown,
                         Expect expect) {
  FileInfo info;
  if (const DWORD error = fs.entry_info(path, info))
    return is_not_found(error) ? Result<bool>(false) : win::os_fail(error);
  if ((info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail(shown + " — ссылка");
  const bool folder = (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (expect == Expect::Folder && !folder)
    return fail(shown + " — не папка");
  if (expect == Expect::File && folder)
    return fail(shown + " — не файл");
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

// Repairs one leftover staging folder `name` of `root` (a real folder by its listing). First
// everything the undo will use is checked, never following a link: the folder, its journal
// (readable entirely: see replace_journal.h), `old` and the table's folders below it are what
// this program makes, and each backup the journal names is a regular file; the paths come only
// from the package table. Anything else refuses the leftover: nothing is moved, it is kept, and
// the failure names it. A journal that ends with the commit needs no undo. Otherwise the steps
// are undone and the journal deleted. The failure is the whole message for the user.
Result<> repair_leftover(const InstallFileSystem& fs,
                         const std::wstring& root,
                         const std::wstring& target,
                         const std::wstring& name) {
  using Kind = JournalRecord::Kind;
  const std::wstring leftover = join_path(root, name);
  const std::wstring journal = join_path(leftover, kJournalName);
  const std::wstring old_dir = join_path(leftover, L"old");
  const std::string shown_leftover = written_path(target, utf16_to_utf8_lossy(name));
  auto shown = [&](std::string_view inside) {
    std::string out = shown_leftover + "\\" + std::string(inside);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
  };
  auto checked = [&]() -> Result<std::vector<JournalRecord>> {
    LUMENO_TRY(check_entry(fs, leftover, shown_leftover, Expect::Folder));
    if (!LUMENO_TRY(check_entry(fs, journal, shown("journal"), Expect::File)))
      return std::vector<JournalRecord>();  // no journal: nothing was changed yet
    const std::optional<std::string> text = LUMENO_TRY(read_journal(fs, journal));
    auto records = text ? parse_journal(*text) : std::nullopt;
    if (!records)
      return fail(shown("journal") + " — журнал не распознан");
    if (records->empty() || records->back().kind == Kind::Done)
      return std::vector<JournalRecord>();  // nothing done yet, or all of it committed
    bool level_exists = LUMENO_TRY(check_entry(fs, old_dir, shown("old"), Expect::Folder));
    for (std::string_view folder : table_folders()) {
      if (!level_exists)
        break;
      const std::string inside = "old/" + std::string(folder);
      level_exists =
          LUMENO_TRY(check_entry(fs, system_path(old_dir, folder), shown(inside), Expect::Folder));
    }
    for (const JournalRecord& record : *records) {
      if (record.kind == Kind::Linked || record.kind == Kind::Moved)
        LUMENO_TRY(check_entry(fs, system_path(old_dir, record.path), shown("old/" + record.path),
                               Expect::File));
    }
    return std::move(*records);
  }();
  if (!checked)
    return fail(kRepairFailed + checked.error().message + ". Резервные файлы: " + shown_leftover);
  if (checked->empty())
    return {};
  auto repaired = [&]() -> Result<> {
    LUMENO_RETURN_IF_ERROR(undo(fs, root, leftover, *checked));
    // Without its journal the folder holds nothing to undo, however much of it stays.
    if (const DWORD error = fs.remove_file(journal))
      return win::os_fail(error);
    return {};
  }();
  if (!repaired)
    return fail(kRepairFailed + repaired.error().message + kCloseAndRetry +
                " Резервные файлы: " + shown_leftover);
  return {};
}

// Repairs and removes the staging folders that earlier runs left in `root`: one whose run
// ended abruptly, or whose rollback failed (see repair_leftover). Each then goes (best effort: a
// file still in use keeps it, without a journal). A staging folder that is a link (a junction
// or symbolic link someone put there) was never made by this program: it is removed as a link,
// and nothing it leads to is read or touched. The first failed repair ends the run and leaves
// that folder and everything else as they are.
Result<> repair_leftovers(const InstallFileSystem& fs,
                          const std::wstring& root,
                          const std::wstring& target) {
  std::vector<FoundEntry> found;
  if (const DWORD error = fs.list(root, std::wstring(kStagingPrefix), found))
    return win::os_fail(error);
  for (const FoundEntry& entry : found) {
    if (!is_staging_name(entry.name) || (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      continue;
    if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      LUMENO_RETURN_IF_ERROR(repair_leftover(fs, root, target, entry.name));
    fs.remove_tree(join_path(root, entry.name));
  }
  return {};
}

bool in_use(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// Replaces the installed file `dst` (at `relative`) by the staged `src`, keeping the previous
// version at `bak` (its parent folder exists), each way journaled before it is taken. Normally
// `bak` becomes a second link of the installed file ("link") and `src` then takes the name
// `dst` in one replacing rename, so `dst` names a whole file at every instant. Where that is not
// possible, the previous file is moved away and `src` moved in, two renames ("move"): on
// volumes without hard links and for a file that another process holds open without delete
// sharing (the moves then fail as they would have). A file in use that refuses to be replaced
// but not to be renamed (a running program) is moved aside, next to its backup link, unless it
// is the staged file that is held (a scanner reading the new file): then nothing is moved.
Result<> replace_file(const InstallFileSystem& fs,
                      Journal& journal,
                      std::string_view relative,
                      const std::wstring& src,
                      const std::wstring& dst,
                      const std::wstring& bak) {
  if (fs.open_for_delete(dst) == ERROR_SUCCESS) {
    LUMENO_RETURN_IF_ERROR(journal.append({JournalRecord::Kind::Linked, std::string(relative)}));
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
  LUMENO_RETURN_IF_ERROR(journal.append({JournalRecord::Kind::Moved, std::string(relative)}));
  if (const DWORD error = fs.move(dst, bak))
    return win::os_fail(error);
  if (const DWORD error = fs.move(src, dst))
    return win::os_fail(error);
  return {};
}

// Makes the missing folders of the installation that `relative` (a table path) lies in,
// parents first, each journaled before it is made; the folders whose entries changed are added
// to `changed`.
Result<> make_folders(const InstallFileSystem& fs,
                      Journal& journal,
                      const std::wstring& root,
                      std::string_view relative,
                      std::vector<std::wstring>& changed) {
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string_view level = relative.substr(0, slash);
    const std::wstring path = system_path(root, level);
    bool exists = false;
    if (const DWORD error = fs.exists(path, exists))
      return win::os_fail(error);
    if (exists)
      continue;
    LUMENO_RETURN_IF_ERROR(journal.append({JournalRecord::Kind::Folder, std::string(level)}));
    if (const DWORD error = fs.create_directory(path))
      return win::os_fail(error);
    changed.push_back(parent_of(path));
  }
  return {};
}

}  // namespace

Result<> install_portable_with(const InstallFileSystem& fs,
                               const std::wstring& target,
                               Bytes package_in) {
  // Ours now; released as soon as every changed entry is staged.
  Bytes package = std::move(package_in);
  const std::wstring root = system_form(target);

  // The target folder.
  LUMENO_RETURN_IF_ERROR(create_folders(fs, root));

  // The folder lock, held until the end; closing it deletes the file.
  win::unique_hfile lock;
  if (const DWORD error = fs.take_lock(join_path(root, L".lumeno-install.lock"), lock))
    return fail("Не удалось занять папку установки: " + win::os_error_text(error));

  // What earlier runs left unfinished is put back first: the lock makes them no one's now.
  LUMENO_RETURN_IF_ERROR(repair_leftovers(fs, root, target));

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
    for (std::size_t index = 0; index < archive.entries.size(); ++index) {
      const std::size_t row = rows[index];
      if (row == kRows)
        continue;  // a folder entry
      const ZipEntry& entry = archive.entries[index];
      Comparison comparison =
          LUMENO_TRY(compare(fs, archive, entry, system_path(root, kPackageFiles[row]),
                             written_path(target, kPackageFiles[row])));
      if (comparison.same)
        continue;  // neither staged nor touched
      compare_failure[row] = std::move(comparison.failure);
      if (!staging) {
        staging.emplace(
            fs, LUMENO_TRY(win::create_unique_folder(root, kStagingPrefix, fs.create_directory)));
        new_dir = join_path(staging->path(), L"new");
      }
      LUMENO_RETURN_IF_ERROR(extract(fs, archive, entry, system_path(new_dir, kPackageFiles[row])));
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
      if (exists) {
        if (!is_regular_file(fs, dst))
          return fail(written_path(target, relative) + " — не файл");
        LUMENO_RETURN_IF_ERROR(create_folders(fs, parent_of(bak)));
        LUMENO_RETURN_IF_ERROR(replace_file(fs, journal, relative, src, dst, bak));
      } else {
        LUMENO_RETURN_IF_ERROR(make_folders(fs, journal, root, relative, changed));
        LUMENO_RETURN_IF_ERROR(journal.append({JournalRecord::Kind::New, std::string(relative)}));
        if (const DWORD error = fs.move(src, dst))
          return win::os_fail(error);
      }
      changed.push_back(parent_of(dst));
      return {};
    };
    if (auto done = step(); !done)
      failure = std::move(done).error().message;
  }
  if (!failure) {
    // The commit. First the folders whose entries changed are flushed, so that after a power cut
    // the new files are still there; then the commit record, from which on the staging folder
    // is only to be removed (also by the next run, should its removal not finish now).
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    auto committed = [&]() -> Result<> {
      for (const std::wstring& folder : changed) {
        if (const DWORD error = fs.flush_folder(folder))
          return win::os_fail(error);
      }
      return journal.append({JournalRecord::Kind::Done, {}});
    }();
    if (committed)
      return {};  // the staging folder goes, then the lock
    failure = std::move(committed).error().message;
  }

  // Rollback, newest first; a failure marks it incomplete but does not stop the walk.
  if (undo(fs, root, staging->path(), journal.records())) {
    (void)journal.discard();
    return fail("Не удалось заменить файлы: " + *failure + kCloseAndRetry);
  }
  staging->keep();
  return fail(*failure + ". Резервные файлы: " +
              written_path(target, utf16_to_utf8_lossy(staging->path().substr(
                                       staging->path().find_last_of(L'\\') + 1))));
}

Result<> install_portable(const std::wstring& target, Bytes package) {
  return install_portable_with(system_install_file_system(), target, std::move(package));
}

}  // namespace lumeno::portable

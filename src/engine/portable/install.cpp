#include "engine/portable/install.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/path.h"
#include "core/text.h"
#include "core/utf.h"
#include "core/zip.h"
#include "engine/portable/background_digest.h"
#include "engine/portable/held_folder.h"
#include "engine/portable/install_with.h"
#include "engine/portable/package_plan.h"
#include "engine/portable/repair.h"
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
// is closed; `after_piece` is called with the bytes written so far after each piece.
Result<> extract(const InstallFileSystem& fs,
                 const ZipArchive& archive,
                 const ZipEntry& entry,
                 const std::wstring& path,
                 const std::function<void(std::uint64_t written)>& after_piece) {
  OpenFile file;
  if (const DWORD error = fs.create_file(path, file))
    return win::os_fail(error);
  std::uint64_t written = 0;
  LUMENO_RETURN_IF_ERROR(read_zip_entry(archive, entry, [&](ByteView piece) -> Result<> {
    if (const DWORD error = fs.write(file, piece))
      return win::os_fail(error);
    written += piece.size();
    after_piece(written);
    return {};
  }));
  // The staged file is on disk before it is moved into place: a crash after the move then
  // cannot leave a renamed but empty file behind.
  if (const DWORD error = fs.flush(file))
    return win::os_fail(error);
  return {};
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

// The SHA-256s of the installed files that the run replaces (what the journal records of each
// backup), read while their new versions are staged: the installed file as far as the new one
// is written (a block ahead), the rest once it is staged. The reads are made here, on the
// installing thread, in that fixed order; the hashing runs on a second thread meanwhile
// (BackgroundDigests), so it overlaps the inflating and writing.
class PreviousDigests {
 public:
  explicit PreviousDigests(const InstallFileSystem& fs) : fs_(fs) {}

  // Opens the installed file of `row` at `path` to be read.
  void open(std::size_t row, const std::wstring& path) {
    File& file = files_[row];
    file.opened = true;
    if ((file.error = fs_.open_read(path, file.file)) != ERROR_SUCCESS)
      file.done = true;
  }

  // Reads the file of `row` on, a block at a time, until it has been read as far as `written`
  // bytes (or whole, or its reading failed: the failure is kept for the row's replace step),
  // handing each block over.
  void step(std::size_t row, std::uint64_t written) {
    File& file = files_[row];
    while (file.opened && !file.done && file.size <= written) {
      if (!hashes_)
        hashes_.emplace(kRows, kBlockSize, kBlocks);
      const BackgroundDigests::Block block = hashes_->take();
      std::size_t got = 0;
      file.error = read_full(fs_, file.file, block.bytes, got);
      hashes_->hand(row, block, file.error == ERROR_SUCCESS ? got : 0);
      file.size += got;
      if (file.error != ERROR_SUCCESS || got < block.bytes.size()) {
        file.done = true;
        file.file.handle.reset();
      }
    }
  }

  // Reads the rest of the file of `row`.
  void finish(std::size_t row) { step(row, UINT64_MAX); }

  // The digest of the installed file of `row`, when it was read here whole and as `size` bytes
  // long as it is now; else (not read, or its size changed since) read now, as the replace step
  // reads it. A read failure here is that row's failure.
  DWORD digest(std::size_t row, const std::wstring& path, std::uint64_t size, FileDigest& digest) {
    File& file = files_[row];
    if (file.opened && file.done) {
      if (file.error != ERROR_SUCCESS)
        return file.error;
      if (file.size == size) {
        digest = hashes_->digest(row);  // read whole here: the worker exists
        return ERROR_SUCCESS;
      }
    }
    return file_digest(fs_, path, digest);
  }

 private:
  // 4 MiB in flight at most, in blocks large enough that handing them over costs little.
  static constexpr std::size_t kBlockSize = 1024 * 1024;
  static constexpr std::size_t kBlocks = 4;
  struct File {
    bool opened = false;
    bool done = false;
    DWORD error = ERROR_SUCCESS;
    std::uint64_t size = 0;
    OpenFile file;
  };
  const InstallFileSystem& fs_;
  std::array<File, kRows> files_;
  std::optional<BackgroundDigests> hashes_;
};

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

// The record of a backup step on `relative` concerning a file of `size` bytes with that SHA-256.
JournalRecord file_record(JournalRecord::Kind kind,
                          std::string_view relative,
                          std::uint64_t size,
                          const FileDigest& digest) {
  return JournalRecord{kind, std::string(relative), size, digest};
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

  // The lock, made new; an entry already there is used as it is, refused when it is something
  // this program would not make (and then never deleted).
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
    // A plain file of one name: a lock whose run never closed it (a power cut, a stick pulled
    // out). It goes when this run releases the folder, as one made new does (~HeldFolder).
    folder.lock_left_behind = true;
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
                      const FileDigest& installed_digest,
                      const std::wstring& src,
                      const std::wstring& dst,
                      const std::wstring& bak) {
  if (fs.open_for_delete(dst) == ERROR_SUCCESS) {
    LUMENO_RETURN_IF_ERROR(journal.append(
        file_record(JournalRecord::Kind::Linked, relative, installed.size, installed_digest)));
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
  LUMENO_RETURN_IF_ERROR(journal.append(
      file_record(JournalRecord::Kind::Moved, relative, installed.size, installed_digest)));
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
// write is rolled back like any other. So is a volume that answers with a size of 0 (a driver
// that keeps no count of its space, as some for FAT sticks): its "0 bytes free" is no answer.
Result<> check_space(const InstallFileSystem& fs, const HeldFolder& folder, const SpacePlan& plan) {
  if (space_needed(plan, 1) == 0)
    return {};  // nothing to write
  VolumeSpace space;
  if (const DWORD error = fs.volume_space(folder.root, space)) {
    support_log::write("space: not known, going on: " + win::os_error_text(error));
    return {};
  }
  if (space.total == 0) {
    support_log::write("space: the volume reports no size, going on");
    return {};
  }
  const std::uint64_t needed = space_needed(plan, space.unit);
  if (needed > space.available)
    return fail(not_enough_space(volume_name(space.root, folder.target), needed, space.available));
  return {};
}

// A package that cannot be installed (not a readable archive, not this program's package) leaves
// a folder that the take found with a disagreeing leftover as it is, not whole: the run's
// message is then that leftover's refusal, which names it.
template <class T>
Result<T> or_leftover_refusal(const HeldFolder& folder, Result<T> result) {
  if (!result && !folder.disagreeing.empty())
    return fail(folder.refusal);
  return result;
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
  // first entry that differs from the installed file is met. A volume that fills up while it
  // makes the folder may keep its entry all the same (as a FAT driver does that runs out of
  // clusters): the name was drawn at random and was free (an entry there fails with
  // ERROR_ALREADY_EXISTS), so an empty folder left at it is the failed attempt's, and goes.
  const auto make_staging_folder = [&fs](const std::wstring& path) -> DWORD {
    const DWORD error = fs.create_new_directory(path);
    if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS)
      (void)fs.remove_directory(path);
    return error;
  };
  std::optional<StagingFolder> staging;
  std::wstring new_dir;

  // The archive, read in place.
  std::array<bool, kRows> staged{};
  std::array<std::uint64_t, kRows> staged_size{};
  std::array<std::uint32_t, kRows> staged_crc32{};  // as the package gives it, checked when read
  std::array<std::optional<std::string>, kRows> compare_failure;
  PreviousDigests previous(fs);
  {
    const ZipArchive archive = LUMENO_TRY(or_leftover_refusal(folder, open_zip(package)));
    // Every name is judged before anything is written; then each entry is compared with
    // the installed file and, when it differs, streamed into its staged file, in archive order.
    const auto plan = LUMENO_TRY(or_leftover_refusal(folder, plan_package(archive)));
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
        staging.emplace(
            fs, LUMENO_TRY(win::create_unique_folder(root, kStagingPrefix, make_staging_folder)));
        LUMENO_RETURN_IF_ERROR(staging->hold_self());
        new_dir = join_path(staging->path(), L"new");
      }
      const std::wstring destination = system_path(new_dir, kPackageFiles[row]);
      LUMENO_RETURN_IF_ERROR(staging->make(parent_of(destination)));
      if (comparisons[row].installed && !compare_failure[row])
        previous.open(row, system_path(root, kPackageFiles[row]));
      LUMENO_RETURN_IF_ERROR(
          extract(fs, archive, entry, destination,
                  [&, row](std::uint64_t written) { previous.step(row, written); }));
      previous.finish(row);
      staged_size[row] = entry.size;
      staged_crc32[row] = entry.crc32;
      staged[row] = true;
    }
  }
  Bytes().swap(package);
  if (!staging) {
    set_aside_leftovers(fs, folder);
    return {};  // the installation already holds this package
  }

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
        // The previous version's content, read once (while its new version was staged): what
        // the repair knows its backup by.
        FileDigest installed_digest{};
        if (const DWORD error = previous.digest(row, dst, installed.size, installed_digest))
          return win::os_fail(error);
        LUMENO_RETURN_IF_ERROR(staging->make(parent_of(bak)));
        LUMENO_RETURN_IF_ERROR(
            replace_file(fs, journal, relative, installed, installed_digest, src, dst, bak));
      } else {
        LUMENO_RETURN_IF_ERROR(journal.append(JournalRecord{JournalRecord::Kind::New,
                                                            std::string(relative),
                                                            staged_size[row],
                                                            {},
                                                            staged_crc32[row]}));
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
    if (committed) {
      set_aside_leftovers(fs, folder);
      return {};
    }  // the staging folder goes, then the lock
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

std::optional<std::string> leftover_refusal(const HeldFolder& folder) {
  if (folder.disagreeing.empty())
    return std::nullopt;
  return folder.refusal;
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

#include "engine/portable/install.h"

#include <array>
#include <optional>
#include <vector>

#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf.h"
#include "core/zip.h"
#include "engine/portable/install_with.h"
#include "engine/portable/package_plan.h"
#include "platform/win/error.h"
#include "platform/win/temp_folder.h"

namespace lumeno::portable {
namespace {

constexpr std::size_t kRows = kPackageFiles.size();
constexpr std::size_t kDigestBlock = 65536;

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

std::wstring widen_ascii(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// `<folder>\<relative>` for the system.
std::wstring system_path(const std::wstring& folder, std::string_view relative) {
  return win::join_path(folder, system_form(widen_ascii(relative)));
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

std::wstring parent_of(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::unexpected<Error> os_fail(DWORD code) { return fail(win::os_error_text(code)); }

// The folder and its missing parents, one CreateDirectoryW per missing level; a level that
// exists as a folder is accepted. The levels made are appended to `made` (parents first).
Result<> create_folders(const InstallFileSystem& fs, const std::wstring& path,
                        std::vector<std::wstring>* made = nullptr) {
  DWORD error = fs.create_directory(path);
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::wstring parent = parent_of(path);
    if (parent.empty() || parent.size() >= path.size())
      return os_fail(error);
    LUMENO_RETURN_IF_ERROR(create_folders(fs, parent, made));
    error = fs.create_directory(path);
  }
  if (error == ERROR_SUCCESS) {
    if (made != nullptr)
      made->push_back(path);
    return {};
  }
  // A level that exists as a folder was not missing, and is accepted. Windows reports a drive
  // root ("D:\\", where a portable copy may live) as ERROR_ACCESS_DENIED rather than as
  // existing.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
    DWORD attributes = 0;
    if (fs.attributes(path, attributes) == ERROR_SUCCESS &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return {};
  }
  return os_fail(error);
}

// A regular file: its attributes (links followed) are readable and do not mark a folder.
bool is_regular_file(const InstallFileSystem& fs, const std::wstring& path) {
  DWORD attributes = 0;
  return fs.attributes(path, attributes) == ERROR_SUCCESS &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<std::string> file_digest(const InstallFileSystem& fs, const std::wstring& path) {
  win::unique_hfile file;
  if (const DWORD error = fs.open_read(path, file))
    return os_fail(error);
  std::vector<std::uint8_t> block(kDigestBlock);
  Sha256 sha;
  for (;;) {
    std::size_t got = 0;
    if (const DWORD error = fs.read(file.get(), block, got))
      return os_fail(error);
    if (got == 0)
      break;
    sha.update(ByteView(block.data(), got));
  }
  return hex_lower(sha.finish());
}

// Streams one entry into a new staged file, flushed to disk before it is closed. Returns the
// digest text of the content written.
Result<std::string> extract(const InstallFileSystem& fs, const ZipArchive& archive,
                            const ZipEntry& entry, const std::wstring& path) {
  LUMENO_RETURN_IF_ERROR(create_folders(fs, parent_of(path)));
  win::unique_hfile file;
  if (const DWORD error = fs.create_file(path, file))
    return os_fail(error);
  Sha256 sha;
  LUMENO_RETURN_IF_ERROR(read_zip_entry(archive, entry, [&](ByteView piece) -> Result<> {
    sha.update(piece);
    if (const DWORD error = fs.write(file.get(), piece))
      return os_fail(error);
    return {};
  }));
  // The staged file is on disk before it is moved into place: a crash after the move then
  // cannot leave a renamed but empty file behind.
  if (const DWORD error = fs.flush(file.get()))
    return os_fail(error);
  file.reset();
  return hex_lower(sha.finish());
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

struct JournalEntry {
  std::size_t row;
  bool backed_up;
};

}  // namespace

Result<> install_portable_with(const InstallFileSystem& fs, const std::wstring& target,
                               Bytes package_in) {
  // Ours now; released as soon as every entry is staged.
  Bytes package = std::move(package_in);
  const std::wstring root = system_form(target);

  // 1. The target folder.
  LUMENO_RETURN_IF_ERROR(create_folders(fs, root));

  // 2. The folder lock, held until the end; closing it deletes the file.
  win::unique_hfile lock;
  if (const DWORD error = fs.take_lock(win::join_path(root, L".lumeno-install.lock"), lock))
    return fail("Не удалось занять папку установки: " + win::os_error_text(error));

  // 3. The staging folder inside the target (moves are renames on one volume).
  auto created = win::create_unique_folder(root, L".lumeno-update-", fs.create_directory);
  if (!created)
    return std::unexpected(std::move(created).error());
  StagingFolder staging(fs, *created);
  const std::wstring staging_name = created->substr(created->find_last_of(L'\\') + 1);
  const std::string staging_written = written_path(target, utf16_to_utf8_lossy(staging_name));
  // 4.
  const std::wstring new_dir = win::join_path(staging.path(), L"new");
  const std::wstring old_dir = win::join_path(staging.path(), L"old");

  // 5. The archive, read in place.
  std::array<std::string, kRows> new_digests;
  {
    auto archive = open_zip(package);
    if (!archive)
      return std::unexpected(std::move(archive).error());
    // 6, 7. Every name is judged before anything is written; then each entry is streamed into
    // its staged file, in archive order.
    auto plan = plan_package(*archive);
    if (!plan)
      return std::unexpected(std::move(plan).error());
    std::vector<std::size_t> rows(archive->entries.size(), kRows);
    for (std::size_t row = 0; row < kRows; ++row)
      rows[(*plan)[row]] = row;
    for (std::size_t index = 0; index < archive->entries.size(); ++index) {
      const std::size_t row = rows[index];
      if (row == kRows)
        continue;  // a folder entry
      auto digest = extract(fs, *archive, archive->entries[index],
                            system_path(new_dir, kPackageFiles[row]));
      if (!digest)
        return std::unexpected(std::move(digest).error());
      new_digests[row] = std::move(*digest);
    }
  }
  Bytes().swap(package);

  // 8. Replace, in table order, journaling each placement so it can be undone.
  std::vector<JournalEntry> journal;
  std::vector<std::wstring> made_folders;  // folders of the installation this run created
  std::optional<std::string> failure;
  for (std::size_t row = 0; row < kRows && !failure; ++row) {
    const std::string_view relative = kPackageFiles[row];
    const std::wstring dst = system_path(root, relative);
    const std::wstring src = system_path(new_dir, relative);
    const std::wstring bak = system_path(old_dir, relative);
    auto step = [&]() -> Result<> {
      bool exists = false;
      if (const DWORD error = fs.exists(dst, exists))
        return os_fail(error);
      if (exists) {
        if (!is_regular_file(fs, dst))
          return fail(written_path(target, relative) + " — не файл");
        auto current = file_digest(fs, dst);
        if (!current)
          return std::unexpected(std::move(current).error());
        if (*current == new_digests[row])
          return {};  // unchanged: neither moved nor backed up
        LUMENO_RETURN_IF_ERROR(create_folders(fs, parent_of(bak)));
        if (const DWORD error = fs.move(dst, bak))
          return os_fail(error);
        journal.push_back({row, true});
      } else {
        LUMENO_RETURN_IF_ERROR(create_folders(fs, parent_of(dst), &made_folders));
        journal.push_back({row, false});
      }
      if (const DWORD error = fs.move(src, dst))
        return os_fail(error);
      return {};
    };
    if (auto done = step(); !done)
      failure = std::move(done).error().message;
  }
  if (!failure)
    return {};  // the staging folder goes, then the lock

  // Rollback, newest first; a failure marks it incomplete but does not stop the walk.
  bool complete = true;
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    const std::string_view relative = kPackageFiles[it->row];
    const std::wstring dst = system_path(root, relative);
    if (it->backed_up) {
      if (fs.move(system_path(old_dir, relative), dst) != ERROR_SUCCESS)
        complete = false;
    } else if (is_regular_file(fs, dst)) {
      if (fs.remove_file(dst) != ERROR_SUCCESS)
        complete = false;
    }
  }
  if (complete) {
    // Folders this run made for new files go too (when empty), so the folder is as it was.
    for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it)
      fs.remove_directory(*it);
    return fail("Не удалось заменить файлы: " + *failure +
                ". Закройте Lumeno и его LAN и повторите.");
  }
  staging.keep();
  return fail(*failure + ". Резервные файлы: " + staging_written);
}

Result<> install_portable(const std::wstring& target, Bytes package) {
  return install_portable_with(system_install_file_system(), target, std::move(package));
}

}  // namespace lumeno::portable

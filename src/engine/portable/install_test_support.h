// What the portable installation's test programs share: packages and installations made by
// hand, snapshots of folders, the recording file-system table, the test child, links played
// through the table.
#pragma once

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "core/sha256.h"
#include "engine/portable/install.h"
#include "engine/portable/install_with.h"
#include "engine/portable/package_plan.h"
#include "engine/portable/replace_journal.h"
#include "platform/win/support_log.h"
#include "platform/win/temp_folder.h"
#include "platform/win/unique_handle.h"
#include "support/install_fs_hook.h"
#include "support/test_files.h"
#include "support/test_paths.h"
#include "support/zip_test_builder.h"

namespace lumeno::portable {

using ziptest::Item;
using Contents = std::array<std::string, kPackageFiles.size()>;

// ASCII text to a path part, with the table's forward slashes as backslashes.
inline std::wstring widen(std::string_view s) {
  std::wstring out(s.begin(), s.end());
  for (wchar_t& c : out)
    if (c == L'/')
      c = L'\\';
  return out;
}
inline std::string narrow(std::wstring_view s) {
  return std::string(s.begin(), s.end());
}  // ASCII paths

// A fresh folder for one test (not created), removed at the end.
class TestFolder {
 public:
  explicit TestFolder(const wchar_t* name) {
    const std::wstring root = lumeno::testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-portable";
    CreateDirectoryW(root.c_str(), nullptr);
    path_ = root + L"\\" + name + L"-" + std::to_wstring(GetCurrentProcessId());
    win::remove_tree(path_);
  }
  ~TestFolder() { win::remove_tree(path_); }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

inline Contents release(const std::string& tag) {
  Contents c;
  for (std::size_t row = 0; row < c.size(); ++row)
    c[row] = std::string(kPackageFiles[row]) + " of " + tag + std::string(row * 1000, 'x');
  return c;
}

inline Bytes package_of(const Contents& contents, std::vector<Item> extra = {}) {
  std::vector<Item> items = {Item{.name = "resources/", .data = {}, .method = 0},
                             Item{.name = "resources/nebula/", .data = {}, .method = 0}};
  for (std::size_t row = 0; row < contents.size(); ++row)
    items.push_back(Item{.name = std::string(kPackageFiles[row]),
                         .data = ziptest::text(contents[row]),
                         .method = static_cast<std::uint16_t>(row % 2 == 0 ? 8 : 0)});
  items.insert(items.end(), extra.begin(), extra.end());
  return ziptest::build(items).bytes;
}

inline void write_file(const std::wstring& path, const std::string& text) {
  const std::size_t slash = path.find_last_of(L'\\');
  for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos && at <= slash;
       at = path.find(L'\\', at + 1))
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  win::unique_hfile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file) << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

// Lays out an installation: the six files with `contents`, plus a file of the user's own.
inline void install_by_hand(const std::wstring& target, const Contents& contents) {
  for (std::size_t row = 0; row < contents.size(); ++row)
    write_file(target + L"\\" + widen(kPackageFiles[row]), contents[row]);
  write_file(target + L"\\settings.json", "{\"user\": true}");
}

// Everything below `folder`: relative path -> content ("<dir>" for folders).
using Snapshot = std::map<std::string, std::string>;
inline void snapshot_into(const std::wstring& folder, const std::string& prefix, Snapshot& out) {
  WIN32_FIND_DATAW data{};
  win::unique_find find(FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (!find)
    return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..")
      continue;
    const std::string relative = prefix + narrow(name);
    const std::wstring path = folder + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out[relative + "/"] = "<dir>";
      snapshot_into(path, relative + "/", out);
    } else {
      win::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
      std::string content(data.nFileSizeLow, '\0');
      DWORD got = 0;
      if (file)
        ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
      out[relative] = file ? content.substr(0, got) : "<unreadable>";
    }
  } while (FindNextFileW(find.get(), &data));
}
inline Snapshot snapshot(const std::wstring& folder) {
  Snapshot out;
  snapshot_into(folder, "", out);
  return out;
}

inline Snapshot installed(const Contents& contents, bool with_settings = true) {
  Snapshot s{{"resources/", "<dir>"}, {"resources/nebula/", "<dir>"}};
  for (std::size_t row = 0; row < contents.size(); ++row)
    s[std::string(kPackageFiles[row])] = contents[row];
  if (with_settings)
    s["settings.json"] = "{\"user\": true}";
  return s;
}

inline FILETIME last_write(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return data.ftLastWriteTime;
}
inline bool same_time(FILETIME a, FILETIME b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Wraps the real operations: counts them, records their kind and paths, and makes the
// `fail_at`-th one (1-based; 0 = none) fail with `code` without doing it.
struct Recorder {
  int calls = 0;
  int fail_at = 0;
  DWORD code = ERROR_WRITE_FAULT;
  std::vector<std::string> log;  // "op path"
  bool fault(const char* op, const std::wstring& path = L"") {
    ++calls;
    log.push_back(std::string(op) + " " + narrow(path));
    return calls == fail_at;
  }
  int count(const std::string& op) const {
    int n = 0;
    for (const auto& line : log)
      n += line.rfind(op + " ", 0) == 0;
    return n;
  }
};

inline InstallFileSystem recording(Recorder& r,
                                   const InstallFileSystem& real = system_install_file_system()) {
  return lumeno::testing::hooked_file_system(
      real, [&r](const char* op, const std::wstring& path) -> DWORD {
        return r.fault(op, path) ? r.code : ERROR_SUCCESS;
      });
}

// The journal record of a step on `relative` about a file holding `content`: its CRC-32 for a
// `new`, its SHA-256 for a backup.
inline JournalRecord file_record_of(JournalRecord::Kind kind,
                                    std::string_view relative,
                                    const std::string& content) {
  const auto bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  JournalRecord record{kind, std::string(relative), content.size()};
  if (kind == JournalRecord::Kind::New)
    record.crc32 = static_cast<std::uint32_t>(crc32_z(0, bytes, content.size()));
  else
    record.digest = sha256(ByteView(bytes, content.size()));
  return record;
}

inline const std::string kReplaceTail = ". Закройте Lumeno и его LAN и повторите.";

// Starts `command` and returns its process handle (empty, with the failure added, when it could
// not be started). Wine on a loaded machine has refused a start now and then
// (ERROR_INTERNAL_ERROR) in the kill tests' hundreds of starts; a start is tried up to three
// times before the test fails.
inline win::unique_handle start_process(std::wstring command) {
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION info{};
  DWORD error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info)) {
      const win::unique_handle thread(info.hThread);
      return win::unique_handle(info.hProcess);
    }
    error = GetLastError();
    Sleep(200);
  }
  ADD_FAILURE() << "CreateProcessW: " << error;
  return {};
}

inline InstallFileSystem unflushed() {
  return lumeno::testing::without_flush(system_install_file_system());
}

// Runs the test child with `args` and returns its exit code.
inline DWORD run_child(const std::wstring& args) {
  std::wstring command = L"\"" + lumeno::testing::env_dir("LUMENO_PORTABLE_CHILD") + L"\" " + args;
  const win::unique_handle process = start_process(command);
  if (!process)
    return 0xFFFF;
  EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

inline std::wstring quoted(const std::wstring& s) {
  return L"\"" + s + L"\" ";
}

inline const std::string kNotAZip =
    "Повреждённый архив: не найдена запись конца центрального каталога";
inline constexpr DWORD kKilled = 75;  // the child's exit code when it ended itself

inline Snapshot without_row(Snapshot s, std::size_t row) {
  s.erase(std::string(kPackageFiles[row]));
  return s;
}

// The snapshot without the staging folders in it.
inline Snapshot without_staging(Snapshot s) {
  std::erase_if(s, [](const auto& entry) { return entry.first.starts_with(".lumeno-update-"); });
  return s;
}

// The repair's view of links, played through the table: Wine 8 makes neither junctions nor
// symbolic links (CreateSymbolicLinkW reports success and makes nothing; FSCTL_SET_REPARSE_POINT
// fails with ERROR_NOT_SUPPORTED), so the folders and files named in `links` are reported as
// reparse points, by the listing and by entry_info and hold_folder, the calls that do not follow
// links (with `LinkView::ListingOnly` by the listing alone, as Wine shows a Unix symbolic link to
// a folder). Their removal is recorded in `removed` and not done: on Windows win::remove_tree
// removes the link itself, here it would empty the folder that stands for its target.
enum class LinkView { Everywhere, ListingOnly };
inline InstallFileSystem with_links(InstallFileSystem fs,
                                    std::vector<std::wstring> links,
                                    std::vector<std::wstring>& removed,
                                    LinkView view = LinkView::Everywhere) {
  auto is_link = [links](const std::wstring& path) {
    return std::find(links.begin(), links.end(), path) != links.end();
  };
  const auto list = fs.list;
  fs.list = [=](const std::wstring& folder, const std::wstring& prefix,
                std::vector<FoundEntry>& found) {
    const DWORD error = list(folder, prefix, found);
    for (FoundEntry& entry : found) {
      if (is_link(folder + L"\\" + entry.name))
        entry.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return error;
  };
  const bool by_handle = view == LinkView::Everywhere;
  const auto entry_info = fs.entry_info;
  fs.entry_info = [=](const std::wstring& path, FileInfo& info) {
    const DWORD error = entry_info(path, info);
    if (error == ERROR_SUCCESS && is_link(path) && by_handle)
      info.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return error;
  };
  const auto hold_folder = fs.hold_folder;
  fs.hold_folder = [=](const std::wstring& path, OpenFile& folder, FileInfo& info) {
    const DWORD error = hold_folder(path, folder, info);
    if (error == ERROR_SUCCESS && is_link(path) && by_handle)
      info.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return error;
  };
  const auto remove_tree = fs.remove_tree;
  fs.remove_tree = [=, &removed](const std::wstring& path) {
    if (is_link(path))
      removed.push_back(path);
    else
      remove_tree(path);
  };
  return fs;
}

inline const std::string kRepairFailed =
    "Не удалось восстановить файлы после прерванного обновления: ";

inline Contents kill_a() {
  return release("A");
}
inline Contents kill_b() {
  Contents b = release("B");
  b[2] += " longer";  // sizes differ here, only bytes elsewhere
  return b;
}

// The operations a run of `package` makes on `target` as laid out by `lay_out`, with flushes
// counted but not done and links refused or not, as the test child makes them.
inline std::vector<std::string> operations_of(const std::wstring& target,
                                              const std::function<void()>& lay_out,
                                              const Bytes& package,
                                              bool links) {
  lay_out();
  InstallFileSystem real = unflushed();
  if (!links)
    real.hard_link = [](const std::wstring&, const std::wstring&) -> DWORD {
      return ERROR_NOT_SUPPORTED;
    };
  Recorder r;
  EXPECT_TRUE(install_portable_with(recording(r, real), target, package));
  return r.log;
}

// The 1-based number of the last write to the journal in `log`: the commit record.
inline int commit_write(const std::vector<std::string>& log) {
  int last = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind("write ", 0) == 0 && log[i].ends_with("\\journal"))
      last = static_cast<int>(i) + 1;
  }
  return last;
}

// Copies the folder `from` with everything in it to `to` (made new), as a copy or a restore of a
// folder does: the same names and contents, new files (new ids, no second names).
inline void copy_tree(const std::wstring& from, const std::wstring& to) {
  ASSERT_TRUE(CreateDirectoryW(to.c_str(), nullptr)) << narrow(to);
  WIN32_FIND_DATAW data{};
  win::unique_find find(FindFirstFileW((from + L"\\*").c_str(), &data));
  if (!find)
    return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..")
      continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      copy_tree(from + L"\\" + name, to + L"\\" + name);
    else
      ASSERT_TRUE(CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), TRUE));
  } while (FindNextFileW(find.get(), &data));
}

}  // namespace lumeno::portable

// The portable installation under Wine: first installation, updates, every single failure
// point with its rollback, the folder lock (held, and left by a killed process), files held
// open, and the package edge cases.
#include "engine/portable/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/portable/install_with.h"
#include "engine/portable/package_plan.h"
#include "platform/win/temp_folder.h"
#include "platform/win/unique_handle.h"
#include "support/install_fs_hook.h"
#include "support/test_files.h"
#include "support/test_paths.h"
#include "support/zip_test_builder.h"

namespace lumeno::portable {
namespace {

using ziptest::Item;
using Contents = std::array<std::string, kPackageFiles.size()>;

// ASCII text to a path part, with the table's forward slashes as backslashes.
std::wstring widen(std::string_view s) {
  std::wstring out(s.begin(), s.end());
  for (wchar_t& c : out)
    if (c == L'/')
      c = L'\\';
  return out;
}
std::string narrow(std::wstring_view s) {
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

Contents release(const std::string& tag) {
  Contents c;
  for (std::size_t row = 0; row < c.size(); ++row)
    c[row] = std::string(kPackageFiles[row]) + " of " + tag + std::string(row * 1000, 'x');
  return c;
}

Bytes package_of(const Contents& contents, std::vector<Item> extra = {}) {
  std::vector<Item> items = {Item{.name = "resources/", .data = {}, .method = 0},
                             Item{.name = "resources/nebula/", .data = {}, .method = 0}};
  for (std::size_t row = 0; row < contents.size(); ++row)
    items.push_back(Item{.name = std::string(kPackageFiles[row]),
                         .data = ziptest::text(contents[row]),
                         .method = static_cast<std::uint16_t>(row % 2 == 0 ? 8 : 0)});
  items.insert(items.end(), extra.begin(), extra.end());
  return ziptest::build(items).bytes;
}

void write_file(const std::wstring& path, const std::string& text) {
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
void install_by_hand(const std::wstring& target, const Contents& contents) {
  for (std::size_t row = 0; row < contents.size(); ++row)
    write_file(target + L"\\" + widen(kPackageFiles[row]), contents[row]);
  write_file(target + L"\\settings.json", "{\"user\": true}");
}

// Everything below `folder`: relative path -> content ("<dir>" for folders).
using Snapshot = std::map<std::string, std::string>;
void snapshot_into(const std::wstring& folder, const std::string& prefix, Snapshot& out) {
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
Snapshot snapshot(const std::wstring& folder) {
  Snapshot out;
  snapshot_into(folder, "", out);
  return out;
}

Snapshot installed(const Contents& contents, bool with_settings = true) {
  Snapshot s{{"resources/", "<dir>"}, {"resources/nebula/", "<dir>"}};
  for (std::size_t row = 0; row < contents.size(); ++row)
    s[std::string(kPackageFiles[row])] = contents[row];
  if (with_settings)
    s["settings.json"] = "{\"user\": true}";
  return s;
}

FILETIME last_write(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return data.ftLastWriteTime;
}
bool same_time(FILETIME a, FILETIME b) {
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

InstallFileSystem recording(Recorder& r) {
  return lumeno::testing::hooked_file_system(
      system_install_file_system(), [&r](const char* op, const std::wstring& path) -> DWORD {
        return r.fault(op, path) ? r.code : ERROR_SUCCESS;
      });
}

const std::string kReplaceTail = ". Закройте Lumeno и его LAN и повторите.";

TEST(PortableInstall, FirstInstallationIntoNewFolder) {
  TestFolder folder(L"first");
  const std::wstring target = folder.path() + L"\\deep\\Lumeno";
  const Contents v2 = release("v2");
  Recorder r;
  auto done = install_portable_with(recording(r), target, package_of(v2));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(target), installed(v2, false));
  EXPECT_EQ(r.count("move"), 6);
  for (const auto& line : r.log)
    EXPECT_EQ(line.find("\\old"), std::string::npos) << line;  // nothing backed up, no `old`
}

TEST(PortableInstall, UpdateReplacesOnlyChangedFilesAndKeepsTheRest) {
  TestFolder folder(L"update");
  const std::wstring target = folder.path();
  const Contents v1 = release("v1");
  Contents v2 = v1;
  v2[1] = "nebula.exe of v2";  // another size
  v2[5] = v1[5];
  v2[5].back() = 'y';  // the same size, one byte differs
  install_by_hand(target, v1);
  std::map<std::size_t, FILETIME> before;
  for (std::size_t row : {0, 2, 3, 4})
    before[row] = last_write(target + L"\\" + widen(kPackageFiles[row]));
  Sleep(20);  // a rewrite would show in the timestamps

  Recorder r;
  auto done = install_portable_with(recording(r), target, package_of(v2));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(target), installed(v2));
  // Each changed file: its backup is a second link, then one replacing rename puts the new
  // version in place.
  EXPECT_EQ(r.count("hard_link"), 2);
  EXPECT_EQ(r.count("move"), 2);
  EXPECT_EQ(r.count("create_file"), 3);  // two staged files and the journal
  for (const auto& [row, time] : before) {
    SCOPED_TRACE(kPackageFiles[row]);
    EXPECT_TRUE(same_time(time, last_write(target + L"\\" + widen(kPackageFiles[row]))));
  }
}

// The operations that leave the target folder as it is.
bool reads_only(const std::string& line) {
  for (const char* op : {"take_lock ", "list ", "exists ", "info ", "open_read ", "read "}) {
    if (line.rfind(op, 0) == 0)
      return true;
  }
  return false;
}

TEST(PortableInstall, UnchangedInstallationWritesNothing) {
  TestFolder folder(L"unchanged");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  const Snapshot before = snapshot(folder.path());
  std::map<std::size_t, FILETIME> times;
  for (std::size_t row = 0; row < v1.size(); ++row)
    times[row] = last_write(folder.path() + L"\\" + widen(kPackageFiles[row]));
  Sleep(20);

  Recorder r;
  auto done = install_portable_with(recording(r), folder.path(), package_of(v1));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(folder.path()), before);
  // Nothing but the lock is created: no staging folder, no file, no write. (The target folder's
  // own CreateDirectoryW finds it there.)
  EXPECT_EQ(r.count("take_lock"), 1);
  ASSERT_EQ(r.log.front(), "create_directory " + narrow(folder.path()));
  for (std::size_t i = 1; i < r.log.size(); ++i)
    EXPECT_TRUE(reads_only(r.log[i])) << r.log[i];
  EXPECT_EQ(r.count("open_read"), 6);  // every file compared
  for (const auto& [row, time] : times) {
    SCOPED_TRACE(kPackageFiles[row]);
    EXPECT_TRUE(same_time(time, last_write(folder.path() + L"\\" + widen(kPackageFiles[row]))));
  }
}

TEST(PortableInstall, ExistingFolderThatTheSystemRefusesToCreateIsAccepted) {
  // Windows answers a CreateDirectoryW of a drive root with ERROR_ACCESS_DENIED, not with
  // ERROR_ALREADY_EXISTS; Wine cannot show that, so the answer is played for the target.
  TestFolder folder(L"root-like");
  ASSERT_TRUE(CreateDirectoryW(folder.path().c_str(), nullptr));
  const Contents v1 = release("v1");
  struct Case {
    const char* name;
    std::wstring target;
    bool exists;
  };
  const Case cases[] = {
      {"existing target", folder.path() + L"\\existing", true},
      {"missing target", folder.path() + L"\\missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exists) {
      ASSERT_TRUE(CreateDirectoryW(c.target.c_str(), nullptr));
    }
    InstallFileSystem fs = system_install_file_system();
    const auto real_create = fs.create_directory;
    fs.create_directory = [&](const std::wstring& path) -> DWORD {
      return path == c.target ? ERROR_ACCESS_DENIED : real_create(path);
    };
    auto done = install_portable_with(fs, c.target, package_of(v1));
    if (c.exists) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(snapshot(c.target), installed(v1, false));
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().message.ends_with(" (os error 5)")) << done.error().message;
      EXPECT_EQ(GetFileAttributesW(c.target.c_str()), INVALID_FILE_ATTRIBUTES);
    }
  }
}

// Runs the installation once per operation of a successful run, failing that operation:
// every run must fail and leave the folder exactly as it was (no staging folder, no lock).
void every_failure_point(const wchar_t* name, bool previous_installation) {
  TestFolder folder(name);
  const std::wstring target = folder.path() + L"\\Lumeno";
  const Contents v1 = release("v1");
  Contents v2 = release("v2");
  v2[3] = v1[3];  // one unchanged file
  auto reset = [&] {
    win::remove_tree(folder.path());
    CreateDirectoryW(folder.path().c_str(), nullptr);
    if (previous_installation)
      install_by_hand(target, v1);
  };

  reset();
  Recorder clean;
  ASSERT_TRUE(install_portable_with(recording(clean), target, package_of(v2)));
  const int total = clean.calls;
  ASSERT_GT(total, 40);

  for (int n = 1; n <= total; ++n) {
    reset();
    const Snapshot before = snapshot(folder.path());
    Recorder r;
    r.fail_at = n;
    auto done = install_portable_with(recording(r), target, package_of(v2));
    SCOPED_TRACE(::testing::Message() << "failing operation " << n << " of " << total << ": "
                                      << clean.log[static_cast<std::size_t>(n - 1)]);
    const std::string& op = clean.log[static_cast<std::size_t>(n - 1)];
    if (op.rfind("open_for_delete ", 0) == 0 || op.rfind("hard_link ", 0) == 0) {
      // Where the backup cannot be a link, the file is moved away and the new one moved in:
      // another way to the same result.
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(snapshot(target), installed(v2));
      continue;
    }
    ASSERT_FALSE(done);
    const std::string& message = done.error().message;
    // The injected error, or what it turns into: a failed attributes read makes a file "не
    // файл", and makes an existing folder level report CreateDirectoryW's own 183.
    const bool attributes_failed =
        clean.log[static_cast<std::size_t>(n - 1)].rfind("info ", 0) == 0;
    EXPECT_TRUE(message.find("(os error 29)") != std::string::npos ||
                message.find(" — не файл") != std::string::npos ||
                (attributes_failed && message.find("(os error 183)") != std::string::npos))
        << message;
    if (message.rfind("Не удалось заменить файлы: ", 0) == 0) {
      EXPECT_TRUE(message.ends_with(kReplaceTail)) << message;
    }
    Snapshot after = snapshot(folder.path());
    if (!previous_installation && before.empty())
      after.erase("Lumeno/");  // the target folder itself may have been created
    EXPECT_EQ(after, before);
  }
  std::printf("%ls: %d failure points checked\n", name, total);
}

TEST(PortableInstall, EveryFailurePointRollsBackAnUpdate) {
  every_failure_point(L"faults-update", true);
}

TEST(PortableInstall, EveryFailurePointLeavesANewFolderEmpty) {
  every_failure_point(L"faults-first", false);
}

TEST(PortableInstall, SecondHolderOfTheLock) {
  TestFolder folder(L"lock");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  win::unique_hfile lock(CreateFileW((folder.path() + L"\\.lumeno-install.lock").c_str(),
                                     GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                     FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  ASSERT_TRUE(lock);
  auto done = install_portable(folder.path(), package_of(release("v2")));
  ASSERT_FALSE(done);
  const std::string& message = done.error().message;
  EXPECT_EQ(message.rfind("Не удалось занять папку установки: ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" (os error 32)")) << message;
  lock.reset();
  EXPECT_EQ(snapshot(folder.path()), installed(v1));
}

TEST(PortableInstall, FileHeldOpenByTheApplicationRollsBack) {
  struct Hold {
    const char* what;
    DWORD share;
  };
  for (const Hold& hold :
       {Hold{"running program (read sharing)", FILE_SHARE_READ}, Hold{"no sharing", 0}}) {
    SCOPED_TRACE(hold.what);
    TestFolder folder(L"held");
    const Contents v1 = release("v1");
    install_by_hand(folder.path(), v1);
    win::unique_hfile held(CreateFileW((folder.path() + L"\\lumeno.exe").c_str(), GENERIC_READ,
                                       hold.share, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    auto done = install_portable(folder.path(), package_of(release("v2")));
    ASSERT_FALSE(done);
    const std::string& message = done.error().message;
    EXPECT_EQ(message.rfind("Не удалось заменить файлы: ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(" (os error 32)" + kReplaceTail)) << message;
    held.reset();
    EXPECT_EQ(snapshot(folder.path()), installed(v1));
  }
}

TEST(PortableInstall, FolderNamedLumenoExe) {
  TestFolder folder(L"folder-exe");
  ASSERT_TRUE(CreateDirectoryW(folder.path().c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((folder.path() + L"\\lumeno.exe").c_str(), nullptr));
  auto done = install_portable(folder.path(), package_of(release("v2")));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Не удалось заменить файлы: " + narrow(folder.path()) +
                                      "\\lumeno.exe — не файл" + kReplaceTail);
  // The five files placed before are gone again, and so are the folders made for them.
  EXPECT_EQ(snapshot(folder.path()), (Snapshot{{"lumeno.exe/", "<dir>"}}));
}

TEST(PortableInstall, PackageEdgeCasesChangeNothing) {
  const Contents v2 = release("v2");
  auto without_wintun = [&] {
    std::vector<Item> items;
    for (std::size_t row = 0; row < v2.size(); ++row)
      if (row != 3)
        items.push_back(
            Item{.name = std::string(kPackageFiles[row]), .data = ziptest::text(v2[row])});
    return ziptest::build(items).bytes;
  };
  struct Case {
    const char* what;
    Bytes package;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"capital L", package_of(v2, {Item{.name = "Lumeno.exe", .data = ziptest::text("x")}}),
       "Неизвестный файл в архиве: Lumeno.exe"},
      {"dot slash", package_of(v2, {Item{.name = "./lumeno.exe", .data = ziptest::text("x")}}),
       "Неизвестный файл в архиве: ./lumeno.exe"},
      {"dot dot",
       package_of(v2,
                  {Item{.name = "resources/nebula/../../lumeno.exe", .data = ziptest::text("x")}}),
       "Неизвестный файл в архиве: resources/nebula/../../lumeno.exe"},
      {"duplicate", package_of(v2, {Item{.name = "uninstall.exe", .data = ziptest::text("x")}}),
       "Повтор файла: uninstall.exe"},
      {"duplicate, backslashes",
       package_of(v2, {Item{.name = "resources\\nebula\\nebula.exe", .data = ziptest::text("x")}}),
       "Повтор файла: resources/nebula/nebula.exe"},
      {"empty archive", ziptest::build({}).bytes, "Архив Lumeno неполный"},
      {"no wintun.dll", without_wintun(), "Архив Lumeno неполный"},
      {"not a zip", ziptest::text("garbage"),
       "Повреждённый архив: не найдена запись конца центрального каталога"},
  };
  TestFolder folder(L"edge");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    auto done = install_portable_with(recording(r), folder.path(), c.package);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.failure);
    EXPECT_EQ(r.count("create_file"), 0);  // judged before anything is written
    EXPECT_EQ(snapshot(folder.path()), installed(v1));
  }
}

TEST(PortableInstall, BackslashNamesAndVerbatimOrTrailingSeparatorTargets) {
  TestFolder folder(L"forms");
  const Contents v2 = release("v2");
  std::vector<Item> items;
  for (std::size_t row = 0; row < v2.size(); ++row) {
    std::string name(kPackageFiles[row]);
    for (char& c : name)
      if (c == '/')
        c = '\\';
    items.push_back(Item{.name = name, .data = ziptest::text(v2[row])});
  }
  const Bytes package = ziptest::build(items).bytes;
  const std::wstring verbatim = L"\\\\?\\" + folder.path() + L"\\verbatim";
  auto done = install_portable(verbatim, package);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(folder.path() + L"\\verbatim"), installed(v2, false));

  ASSERT_TRUE(install_portable(folder.path() + L"\\trailing\\", package));
  EXPECT_EQ(snapshot(folder.path() + L"\\trailing"), installed(v2, false));

  // Messages show the path in its written form.
  ASSERT_TRUE(CreateDirectoryW((folder.path() + L"\\verbatim2").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((folder.path() + L"\\verbatim2\\lumeno.exe").c_str(), nullptr));
  auto refused = install_portable(verbatim + L"2", package);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Не удалось заменить файлы: " + narrow(verbatim) +
                                         "2\\lumeno.exe — не файл" + kReplaceTail);

  // A target written with a trailing separator gets no second one in front of the file.
  struct TrailingCase {
    std::wstring folder;
    std::wstring written;  // the target as the caller passes it
  };
  const TrailingCase trailing_cases[] = {
      {folder.path() + L"\\trailing2", folder.path() + L"\\trailing2\\"},
      {folder.path() + L"\\trailing3", folder.path() + L"\\trailing3/"},
  };
  for (const TrailingCase& c : trailing_cases) {
    SCOPED_TRACE(narrow(c.written));
    ASSERT_TRUE(CreateDirectoryW(c.folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((c.folder + L"\\lumeno.exe").c_str(), nullptr));
    auto trailing_refused = install_portable(c.written, package);
    ASSERT_FALSE(trailing_refused);
    EXPECT_EQ(trailing_refused.error().message, "Не удалось заменить файлы: " + narrow(c.written) +
                                                    "lumeno.exe — не файл" + kReplaceTail);
  }
}

TEST(PortableInstall, IncompleteRollbackKeepsTheStagingFolder) {
  // The target as the caller writes it: plain, or with a trailing separator (which the
  // message does not double).
  for (const wchar_t* written_tail : {L"", L"\\"}) {
    SCOPED_TRACE(written_tail[0] == 0 ? "plain target" : "target with a trailing separator");
    TestFolder folder(written_tail[0] == 0 ? L"incomplete" : L"incomplete-trailing");
    const Contents v1 = release("v1");
    install_by_hand(folder.path(), v1);
    // The placement of lumeno.exe fails, and so does putting back the backup of uninstall.exe.
    Recorder r;
    InstallFileSystem fs = recording(r);
    const auto real_move = fs.move;
    fs.move = [&](const std::wstring& from, const std::wstring& to) -> DWORD {
      if (from.find(L"\\new\\lumeno.exe") != std::wstring::npos)
        return ERROR_WRITE_FAULT;
      if (from.find(L"\\old\\uninstall.exe") != std::wstring::npos)
        return ERROR_WRITE_FAULT;
      return real_move(from, to);
    };
    auto done = install_portable_with(fs, folder.path() + written_tail, package_of(release("v2")));
    ASSERT_FALSE(done);
    const std::string& message = done.error().message;
    const std::string marker =
        " (os error 29). Резервные файлы: " + narrow(folder.path()) + "\\.lumeno-update-";
    const std::size_t at = message.find(marker);
    ASSERT_NE(at, std::string::npos) << message;
    const std::string staging =
        message.substr(at + marker.size() - narrow(folder.path()).size() - 16);
    ASSERT_EQ(staging.size(), narrow(folder.path()).size() + 16 + 6) << staging;
    // The kept staging folder still holds the previous uninstall.exe; the lock is gone.
    Snapshot after = snapshot(folder.path());
    const std::string staging_name = staging.substr(narrow(folder.path()).size() + 1);
    EXPECT_EQ(after[staging_name + "/old/uninstall.exe"], v1[4]);
    EXPECT_EQ(after.count(".lumeno-install.lock"), 0u);
    EXPECT_EQ(after["resources/nebula/nebula.exe"], v1[1]);  // the rest was put back
  }
}

// Starts `command` and returns its process handle (empty, with the failure added, when it could
// not be started). Wine on a loaded machine has refused a start now and then
// (ERROR_INTERNAL_ERROR) in the kill tests' hundreds of starts; a start is tried up to three
// times before the test fails.
win::unique_handle start_process(std::wstring command) {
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

TEST(PortableInstall, KilledInstallationReleasesTheLock) {
  TestFolder folder(L"killed");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  const std::wstring package_file = folder.path() + L"-package.zip";
  const Bytes package = package_of(release("v2"));
  write_file(package_file, std::string(package.begin(), package.end()));
  const std::wstring marker = folder.path() + L"-marker";
  DeleteFileW(marker.c_str());

  std::wstring command = L"\"" + lumeno::testing::env_dir("LUMENO_PORTABLE_CHILD") + L"\" \"" +
                         folder.path() + L"\" \"" + package_file + L"\" --wait-at-move \"" +
                         marker + L"\"";
  const win::unique_handle process = start_process(command);
  ASSERT_TRUE(process);
  bool reached = false;
  for (int i = 0; i < 300 && !reached; ++i) {  // at most 30 s
    reached = GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!reached)
      Sleep(100);
  }
  ASSERT_TRUE(reached) << "the child did not reach its first move";
  EXPECT_NE(GetFileAttributesW((folder.path() + L"\\.lumeno-install.lock").c_str()),
            INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(TerminateProcess(process.get(), 9));
  ASSERT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);

  // The next run takes the lock, puts back what the killed run had begun, removes its staging
  // folder and installs.
  const Contents v3 = release("v3");
  auto done = install_portable(folder.path(), package_of(v3));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(folder.path()), installed(v3));
  DeleteFileW(marker.c_str());
  DeleteFileW(package_file.c_str());
}

// The real operations without FlushFileBuffers, which only a power cut needs (and costs one
// fsync of the host each under Wine).
InstallFileSystem unflushed() {
  InstallFileSystem fs = system_install_file_system();
  fs.flush = [](HANDLE) -> DWORD { return ERROR_SUCCESS; };
  return fs;
}

// Runs the test child with `args` and returns its exit code.
DWORD run_child(const std::wstring& args) {
  std::wstring command = L"\"" + lumeno::testing::env_dir("LUMENO_PORTABLE_CHILD") + L"\" " + args;
  const win::unique_handle process = start_process(command);
  if (!process)
    return 0xFFFF;
  EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

std::wstring quoted(const std::wstring& s) {
  return L"\"" + s + L"\" ";
}

const std::string kNotAZip = "Повреждённый архив: не найдена запись конца центрального каталога";
constexpr DWORD kKilled = 75;  // the child's exit code when it ended itself

Contents kill_a() {
  return release("A");
}
Contents kill_b() {
  Contents b = release("B");
  b[2] += " longer";  // sizes differ here, only bytes elsewhere
  return b;
}

// An update A -> B in a child process that ends itself abruptly before its N-th file-system
// operation, for every N from `first`. After each kill every file is whole (A or B; with links
// refused, the pair of moves may leave a file missing until the next run). The next run repairs
// the folder before anything else: a run that then fails on its package leaves wholly A or
// wholly B, and a run with B installs B, with no staging folder left anywhere.
void kill_at_every_operation(const wchar_t* name, bool links, int first) {
  TestFolder folder(name);
  const std::wstring target = folder.path() + L"\\Lumeno";
  const Contents a = kill_a();
  const Contents b = kill_b();
  const std::wstring package_file = folder.path() + L"-B.zip";
  const Bytes package = package_of(b);
  write_file(package_file, std::string(package.begin(), package.end()));
  int n = first;
  for (;; ++n) {
    ASSERT_LT(n, 1000);
    win::remove_tree(folder.path());
    install_by_hand(target, a);
    const DWORD code = run_child(quoted(target) + quoted(package_file) + L"--kill-at " +
                                 std::to_wstring(n) + (links ? L"" : L" --no-links"));

    if (code == 0)
      break;  // fewer operations than n: every point was covered
    SCOPED_TRACE(::testing::Message() << "killed before operation " << n);
    ASSERT_EQ(code, kKilled);
    for (std::size_t row = 0; row < a.size(); ++row) {
      SCOPED_TRACE(kPackageFiles[row]);
      const std::wstring path = target + L"\\" + widen(kPackageFiles[row]);
      const std::string content = lumeno::testing::read_file(path);
      if (!links && !lumeno::testing::exists(path))
        continue;
      EXPECT_TRUE(content == a[row] || content == b[row]) << content.substr(0, 40);
    }
    auto refused = install_portable_with(unflushed(), target, ziptest::text("not a package"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kNotAZip);
    const Snapshot repaired = snapshot(target);
    EXPECT_TRUE(repaired == installed(a) || repaired == installed(b));
    auto done = install_portable_with(unflushed(), target, package_of(b));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(snapshot(target), installed(b));
  }
  EXPECT_GT(n, first + 20);
  std::printf("%ls: killed before each of operations %d to %d\n", name, first, n - 1);
  DeleteFileW(package_file.c_str());
}

TEST(PortableInstall, KilledAtEveryOperationOfAnUpdate) {
  kill_at_every_operation(L"kill", true, 1);
}

TEST(PortableInstall, KilledAtEveryOperationWithoutHardLinks) {
  // Up to the first refused link both runs do the same operations, which the test above ends
  // at already: this one starts there.
  TestFolder folder(L"kill-paths");
  std::vector<std::string> logs[2];
  for (const bool links : {true, false}) {
    win::remove_tree(folder.path());
    install_by_hand(folder.path(), kill_a());
    Recorder r;
    InstallFileSystem fs = recording(r);
    if (!links)
      fs.hard_link = [](const std::wstring&, const std::wstring&) -> DWORD {
        return ERROR_NOT_SUPPORTED;
      };
    ASSERT_TRUE(install_portable_with(fs, folder.path(), package_of(kill_b())));
    for (const std::string& line : r.log)
      logs[links].push_back(line.substr(0, line.find(' ')));  // the staging folder's name varies
  }
  const auto differ = std::mismatch(logs[0].begin(), logs[0].end(), logs[1].begin(), logs[1].end());
  const int first = static_cast<int>(differ.first - logs[0].begin()) + 1;
  ASSERT_GT(first, 20);
  kill_at_every_operation(L"kill-nolinks", false, first);
}

// A leftover of an interrupted update, made by hand: lumeno.exe and nebula.exe were replaced
// (their previous versions in old/), wintun.dll was new and placed.
struct Leftover {
  std::wstring path;
  Contents before;  // the installation before the interrupted update
};
Leftover interrupted_update(const std::wstring& target) {
  Contents v1 = release("v1");
  const Contents v2 = release("v2");
  install_by_hand(target, v1);
  const std::wstring leftover = target + L"\\.lumeno-update-Ab3dE9";
  write_file(leftover + L"\\journal",
             "old resources/nebula/nebula.exe\nnew resources/nebula/wintun.dll\nold lumeno.exe\n");
  for (std::size_t row : {1, 5}) {
    write_file(leftover + L"\\old\\" + widen(kPackageFiles[row]), v1[row]);
    write_file(target + L"\\" + widen(kPackageFiles[row]), v2[row]);
  }
  write_file(leftover + L"\\new\\uninstall.exe", v2[4]);  // staged, not yet placed
  DeleteFileW((target + L"\\resources\\nebula\\wintun.dll").c_str());
  write_file(target + L"\\resources\\nebula\\wintun.dll", v2[3]);
  v1[3] = "";  // wintun.dll was not there before
  return {leftover, v1};
}

Snapshot without_row(Snapshot s, std::size_t row) {
  s.erase(std::string(kPackageFiles[row]));
  return s;
}

TEST(PortableInstall, NextRunPutsBackAnInterruptedUpdate) {
  TestFolder folder(L"leftover");
  const Leftover left = interrupted_update(folder.path());
  Recorder r;
  auto refused = install_portable_with(recording(r), folder.path(), ziptest::text("garbage"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNotAZip);
  // Wholly the previous installation, without the file the update added, and no leftover.
  EXPECT_EQ(snapshot(folder.path()), without_row(installed(left.before), 3));
  // Newest first: lumeno.exe, then wintun.dll, then nebula.exe.
  std::vector<std::string> undone;
  for (const auto& line : r.log) {
    if (line.rfind("move ", 0) == 0 || line.rfind("remove_file ", 0) == 0)
      undone.push_back(line.substr(0, line.find(' ')) + " " +
                       line.substr(line.find_last_of('\\') + 1));
  }
  EXPECT_EQ(undone, (std::vector<std::string>{"move lumeno.exe", "remove_file wintun.dll",
                                              "move nebula.exe", "remove_file journal"}));
}

TEST(PortableInstall, RepairKilledAtEveryOperationIsFinishedByTheNextRun) {
  TestFolder folder(L"kill-repair");
  const std::wstring garbage = folder.path() + L"-garbage.zip";
  write_file(garbage, "not a package");
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200);
    win::remove_tree(folder.path());
    const Leftover left = interrupted_update(folder.path());
    const DWORD code =
        run_child(quoted(folder.path()) + quoted(garbage) + L"--kill-at " + std::to_wstring(n));
    if (code == 1)
      break;  // the repair ended, then the package was refused: every point was covered
    SCOPED_TRACE(::testing::Message() << "killed before operation " << n);
    ASSERT_EQ(code, kKilled);
    auto refused = install_portable_with(unflushed(), folder.path(), ziptest::text("garbage"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kNotAZip);
    EXPECT_EQ(snapshot(folder.path()), without_row(installed(left.before), 3));
  }
  EXPECT_GT(n, 10);
  std::printf("kill-repair: killed before each of %d operations\n", n - 1);
  DeleteFileW(garbage.c_str());
}

TEST(PortableInstall, FailedRepairNamesTheLeftoverAndTouchesNothingElse) {
  TestFolder folder(L"repair-fails");
  const Leftover left = interrupted_update(folder.path());
  const Snapshot before = snapshot(folder.path());
  InstallFileSystem fs = lumeno::testing::hooked_file_system(
      system_install_file_system(), [](const char* op, const std::wstring& path) -> DWORD {
        return std::string_view(op) == "move" &&
                       path.find(L"\\old\\resources") != std::wstring::npos
                   ? ERROR_ACCESS_DENIED
                   : ERROR_SUCCESS;
      });
  auto done = install_portable_with(fs, folder.path(), package_of(release("v3")));
  ASSERT_FALSE(done);
  const std::string& message = done.error().message;
  EXPECT_EQ(message.rfind("Не удалось восстановить файлы после прерванного обновления: ", 0), 0u)
      << message;
  EXPECT_TRUE(
      message.ends_with(" (os error 5). Закройте Lumeno и его LAN и повторите. Резервные "
                        "файлы: " +
                        narrow(folder.path()) + "\\.lumeno-update-Ab3dE9"))
      << message;
  // The other steps of the repair were done; the leftover keeps its journal and the backup it
  // could not put back, and nothing of the new package arrived.
  Snapshot expected = before;
  expected["lumeno.exe"] = left.before[5];
  expected.erase(".lumeno-update-Ab3dE9/old/lumeno.exe");
  expected.erase("resources/nebula/wintun.dll");
  EXPECT_EQ(snapshot(folder.path()), expected);

  // Once the file can be put back, the next run repairs and installs.
  const Contents v3 = release("v3");
  auto again = install_portable(folder.path(), package_of(v3));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(snapshot(folder.path()), installed(v3));
}

TEST(PortableInstall, LeftoverOfAFailedRollbackIsRepairedByTheNextRun) {
  TestFolder folder(L"failed-rollback");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  // The placement of lumeno.exe fails, and so does putting back the backup of uninstall.exe.
  InstallFileSystem fs = lumeno::testing::hooked_file_system(
      system_install_file_system(), [](const char* op, const std::wstring& path) -> DWORD {
        const bool failing = path.find(L"\\new\\lumeno.exe ->") != std::wstring::npos ||
                             path.find(L"\\old\\uninstall.exe ->") != std::wstring::npos;
        return std::string_view(op) == "move" && failing ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
      });
  auto failed = install_portable_with(fs, folder.path(), package_of(release("v2")));
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().message.find(". Резервные файлы: "), std::string::npos);
  ASSERT_NE(snapshot(folder.path()), installed(v1));

  auto refused = install_portable(folder.path(), ziptest::text("garbage"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNotAZip);
  EXPECT_EQ(snapshot(folder.path()), installed(v1));
}

TEST(PortableInstall, LeftoversWithoutJournalEntriesAreRemoved) {
  TestFolder folder(L"no-journal");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  const std::wstring t = folder.path() + L"\\";
  // Runs that died while extracting: no journal, an empty one, a torn first record.
  write_file(t + L".lumeno-update-aaaaaa\\new\\lumeno.exe", "partly extracted");
  write_file(t + L".lumeno-update-bbbbbb\\journal", "");
  write_file(t + L".lumeno-update-bbbbbb\\new\\uninstall.exe", "x");
  write_file(t + L".lumeno-update-cccccc\\journal", "old lumeno.e");
  write_file(t + L".lumeno-update-cccccc\\old\\lumeno.exe", "never moved there");
  ASSERT_TRUE(CreateDirectoryW((t + L".lumeno-update-dddddd").c_str(), nullptr));
  // Not ours: other names, and a file.
  write_file(t + L".lumeno-update-toolong7\\keep", "1");
  write_file(t + L".lumeno-update-\\keep", "2");
  write_file(t + L".lumeno-update-eeeeee", "a file");
  const Contents v2 = release("v2");
  auto done = install_portable(folder.path(), package_of(v2));
  ASSERT_TRUE(done) << done.error().message;
  Snapshot expected = installed(v2);
  expected[".lumeno-update-toolong7/"] = "<dir>";
  expected[".lumeno-update-toolong7/keep"] = "1";
  expected[".lumeno-update-/"] = "<dir>";
  expected[".lumeno-update-/keep"] = "2";
  expected[".lumeno-update-eeeeee"] = "a file";
  EXPECT_EQ(snapshot(folder.path()), expected);
}

TEST(PortableInstall, WithoutLinksOrWhenTheFileRefusesReplacementTheFileIsMovedAway) {
  const Contents v1 = release("v1");
  Contents v2 = v1;
  v2[5] = "lumeno.exe of v2";
  struct Case {
    const char* what;
    std::function<DWORD(const std::string& op, const std::wstring& path)> refuse;
    std::vector<std::string> steps;  // the renames and links of lumeno.exe
  };
  const Case cases[] = {
      {"no hard links on the volume",
       [](const std::string& op, const std::wstring&) -> DWORD {
         return op == "hard_link" ? ERROR_INVALID_FUNCTION : ERROR_SUCCESS;
       },
       {"hard_link", "move lumeno.exe -> old\\lumeno.exe", "move new\\lumeno.exe -> lumeno.exe"}},
      {"held open without delete sharing",
       [](const std::string& op, const std::wstring&) -> DWORD {
         return op == "open_for_delete" ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
       },
       {"move lumeno.exe -> old\\lumeno.exe", "move new\\lumeno.exe -> lumeno.exe"}},
      {"a running program: renamed, never replaced",
       [refused = std::make_shared<bool>(false)](const std::string& op,
                                                 const std::wstring& path) -> DWORD {
         if (op != "move" || path.find(L"\\new\\lumeno.exe") == std::wstring::npos || *refused)
           return ERROR_SUCCESS;
         *refused = true;
         return ERROR_ACCESS_DENIED;
       },
       {"hard_link", "move new\\lumeno.exe -> lumeno.exe",
        "move lumeno.exe -> old\\lumeno.exe.in-use", "move new\\lumeno.exe -> lumeno.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder(L"fallback");
    install_by_hand(folder.path(), v1);
    const std::string root = narrow(folder.path()) + "\\";
    std::vector<std::string> steps;
    InstallFileSystem fs = lumeno::testing::hooked_file_system(
        system_install_file_system(), [&](const char* op, const std::wstring& path) -> DWORD {
          const std::string name = op;
          if (name == "move" || name == "hard_link") {
            std::string line = narrow(path);
            for (std::size_t at; (at = line.find(root)) != std::string::npos;)
              line.erase(at, root.size());
            for (std::size_t at; (at = line.find(".lumeno-update-")) != std::string::npos;)
              line.erase(at, line.find('\\', at) + 1 - at);
            const DWORD refused = c.refuse(name, path);
            steps.push_back(name == "hard_link" ? name : name + " " + line);
            return refused;
          }
          return c.refuse(name, path);
        });
    auto done = install_portable_with(fs, folder.path(), package_of(v2));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(snapshot(folder.path()), installed(v2));
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(PortableInstall, UpdateWhileLumenoExeRuns) {
  TestFolder folder(L"running");
  Contents v1 = release("v1");
  v1[5] = lumeno::testing::read_file(lumeno::testing::env_dir("LUMENO_PORTABLE_CHILD"));
  ASSERT_FALSE(v1[5].empty());
  install_by_hand(folder.path(), v1);
  const std::wstring exe = folder.path() + L"\\lumeno.exe";
  std::wstring command = quoted(exe) + L"--sleep";
  const win::unique_handle process = start_process(command);
  ASSERT_TRUE(process);
  Sleep(300);

  const Contents v2 = release("v2");
  auto done = install_portable(folder.path(), package_of(v2));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(lumeno::testing::read_file(exe), v2[5]);
  TerminateProcess(process.get(), 9);
  WaitForSingleObject(process.get(), 10000);
  // What the running program kept (if anything) goes with the next run.
  ASSERT_TRUE(install_portable(folder.path(), package_of(v2)));
  EXPECT_EQ(snapshot(folder.path()), installed(v2));
}

}  // namespace
}  // namespace lumeno::portable

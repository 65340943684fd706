// The portable installation under Wine: first installation, updates, every single failure
// point with its rollback, the folder lock (held, and left by a killed process), files held
// open, and the package edge cases.
#include "engine/portable/install.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "support/zip_test_builder.h"
#include "engine/portable/install_with.h"
#include "engine/portable/package_plan.h"
#include "platform/win/temp_folder.h"
#include "platform/win/unique_handle.h"
#include "support/test_paths.h"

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
std::string narrow(std::wstring_view s) { return std::string(s.begin(), s.end()); }  // ASCII paths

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
    items.push_back(Item{.name = std::string(kPackageFiles[row]), .data = ziptest::text(contents[row]),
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
  ASSERT_TRUE(WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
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
      win::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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
  const InstallFileSystem& real = system_install_file_system();
  InstallFileSystem fs = real;
  fs.create_directory = [&r, &real](const std::wstring& p) {
    return r.fault("create_directory", p) ? r.code : real.create_directory(p);
  };
  fs.attributes = [&r, &real](const std::wstring& p, DWORD& a) {
    return r.fault("attributes", p) ? r.code : real.attributes(p, a);
  };
  fs.take_lock = [&r, &real](const std::wstring& p, win::unique_hfile& h) {
    return r.fault("take_lock", p) ? r.code : real.take_lock(p, h);
  };
  fs.create_file = [&r, &real](const std::wstring& p, win::unique_hfile& h) {
    return r.fault("create_file", p) ? r.code : real.create_file(p, h);
  };
  fs.write = [&r, &real](HANDLE h, ByteView d) { return r.fault("write") ? r.code : real.write(h, d); };
  fs.flush = [&r, &real](HANDLE h) { return r.fault("flush") ? r.code : real.flush(h); };
  fs.open_read = [&r, &real](const std::wstring& p, win::unique_hfile& h) {
    return r.fault("open_read", p) ? r.code : real.open_read(p, h);
  };
  fs.read = [&r, &real](HANDLE h, std::span<std::uint8_t> b, std::size_t& got) {
    return r.fault("read") ? r.code : real.read(h, b, got);
  };
  fs.exists = [&r, &real](const std::wstring& p, bool& e) {
    return r.fault("exists", p) ? r.code : real.exists(p, e);
  };
  fs.move = [&r, &real](const std::wstring& from, const std::wstring& to) {
    return r.fault("move", from + L" -> " + to) ? r.code : real.move(from, to);
  };
  fs.remove_file = [&r, &real](const std::wstring& p) {
    return r.fault("remove_file", p) ? r.code : real.remove_file(p);
  };
  fs.remove_directory = [&r, &real](const std::wstring& p) {
    return r.fault("remove_directory", p) ? r.code : real.remove_directory(p);
  };
  return fs;  // remove_tree: the real one, never failed (cleanup is best effort by contract)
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
  v2[1] = "nebula.exe of v2";
  v2[5] = "lumeno.exe of v2";
  install_by_hand(target, v1);
  std::map<std::size_t, FILETIME> before;
  for (std::size_t row : {0, 2, 3, 4})
    before[row] = last_write(target + L"\\" + widen(kPackageFiles[row]));
  Sleep(20);  // a rewrite would show in the timestamps

  Recorder r;
  auto done = install_portable_with(recording(r), target, package_of(v2));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(target), installed(v2));
  EXPECT_EQ(r.count("move"), 4);  // two backups, two placements
  for (const auto& [row, time] : before) {
    SCOPED_TRACE(kPackageFiles[row]);
    EXPECT_TRUE(same_time(time, last_write(target + L"\\" + widen(kPackageFiles[row]))));
  }

  // The same package again: nothing moves.
  Recorder again;
  ASSERT_TRUE(install_portable_with(recording(again), target, package_of(v2)));
  EXPECT_EQ(again.count("move"), 0);
  EXPECT_EQ(snapshot(target), installed(v2));
}

TEST(PortableInstall, OnlyLumenoExeChanged) {
  TestFolder folder(L"one");
  const Contents v1 = release("v1");
  Contents v2 = v1;
  v2[5] = "new lumeno.exe";
  install_by_hand(folder.path(), v1);
  Recorder r;
  ASSERT_TRUE(install_portable_with(recording(r), folder.path(), package_of(v2)));
  ASSERT_EQ(r.count("move"), 2);
  for (const auto& line : r.log) {
    if (line.rfind("move ", 0) == 0) {
      EXPECT_NE(line.find("lumeno.exe"), std::string::npos) << line;
      EXPECT_EQ(line.find("uninstall.exe"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(snapshot(folder.path()), installed(v2));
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
    ASSERT_FALSE(done);
    const std::string& message = done.error().message;
    // The injected error, or what it turns into: a failed attributes read makes a file "не
    // файл", and makes an existing folder level report CreateDirectoryW's own 183.
    const bool attributes_failed = clean.log[static_cast<std::size_t>(n - 1)].rfind("attributes ", 0) == 0;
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

TEST(PortableInstall, EveryFailurePointRollsBackAnUpdate) { every_failure_point(L"faults-update", true); }

TEST(PortableInstall, EveryFailurePointLeavesANewFolderEmpty) {
  every_failure_point(L"faults-first", false);
}

TEST(PortableInstall, SecondHolderOfTheLock) {
  TestFolder folder(L"lock");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  win::unique_hfile lock(CreateFileW((folder.path() + L"\\.lumeno-install.lock").c_str(), GENERIC_WRITE,
                                     0, nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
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
  for (const Hold& hold : {Hold{"running program (read sharing)", FILE_SHARE_READ}, Hold{"no sharing", 0}}) {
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
        items.push_back(Item{.name = std::string(kPackageFiles[row]), .data = ziptest::text(v2[row])});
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
      {"dot dot", package_of(v2, {Item{.name = "resources/nebula/../../lumeno.exe", .data = ziptest::text("x")}}),
       "Неизвестный файл в архиве: resources/nebula/../../lumeno.exe"},
      {"duplicate", package_of(v2, {Item{.name = "uninstall.exe", .data = ziptest::text("x")}}),
       "Повтор файла: uninstall.exe"},
      {"duplicate, backslashes", package_of(v2, {Item{.name = "resources\\nebula\\nebula.exe", .data = ziptest::text("x")}}),
       "Повтор файла: resources/nebula/nebula.exe"},
      {"empty archive", ziptest::build({}).bytes, "Архив Lumeno неполный"},
      {"no wintun.dll", without_wintun(), "Архив Lumeno неполный"},
      {"not a zip", ziptest::text("garbage"), "Повреждённый архив: не найдена запись конца центрального каталога"},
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
    EXPECT_EQ(trailing_refused.error().message,
              "Не удалось заменить файлы: " + narrow(c.written) + "lumeno.exe — не файл" +
                  kReplaceTail);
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
    auto done =
        install_portable_with(fs, folder.path() + written_tail, package_of(release("v2")));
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

TEST(PortableInstall, KilledInstallationReleasesTheLock) {
  TestFolder folder(L"killed");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  const std::wstring package_file = folder.path() + L"-package.zip";
  const Bytes package = package_of(release("v2"));
  write_file(package_file, std::string(package.begin(), package.end()));
  const std::wstring marker = folder.path() + L"-marker";
  DeleteFileW(marker.c_str());

  std::wstring command = L"\"" + lumeno::testing::windows_path(LUMENO_PORTABLE_CHILD) + L"\" \"" +
                         folder.path() + L"\" \"" + package_file + L"\" \"" + marker + L"\"";
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info))
      << GetLastError();
  win::unique_handle process(info.hProcess), thread(info.hThread);
  bool reached = false;
  for (int i = 0; i < 300 && !reached; ++i) {  // at most 30 s
    reached = GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!reached)
      Sleep(100);
  }
  ASSERT_TRUE(reached) << "the child did not reach its first move";
  EXPECT_NE(GetFileAttributesW((folder.path() + L"\\.lumeno-install.lock").c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(TerminateProcess(process.get(), 9));
  ASSERT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);

  const Contents v3 = release("v3");
  auto done = install_portable(folder.path(), package_of(v3));
  ASSERT_TRUE(done) << done.error().message;
  Snapshot after = snapshot(folder.path());
  // The killed run's staging folder stays (earlier runs' leftovers are not touched).
  for (auto it = after.begin(); it != after.end();)
    it = it->first.rfind(".lumeno-update-", 0) == 0 ? after.erase(it) : std::next(it);
  EXPECT_EQ(after, installed(v3));
  DeleteFileW(marker.c_str());
  DeleteFileW(package_file.c_str());
}

}  // namespace
}  // namespace lumeno::portable

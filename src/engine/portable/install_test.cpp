// The portable installation under Wine: first installation, updates, every single failure
// point with its rollback, the folder lock (held, and left by a killed process), files held
// open, and the package edge cases.
#include "engine/portable/install.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/portable/install_test_support.h"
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
namespace {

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
  Contents v1 = release("v1");
  // A few hundred KiB, so that the compare reads it in several blocks.
  v1[4] = std::string(300 * 1024 + 17, 'u');
  for (std::size_t at = 0; at < v1[4].size(); at += 4099)
    v1[4][at] = static_cast<char>('a' + at % 26);
  Contents v2 = v1;
  v2[1] = "nebula.exe of v2";  // another size
  v2[4].back() = 'v';          // the same size, only the last byte differs
  v2[5].back() = 'y';          // the same size, one byte differs
  install_by_hand(target, v1);
  std::map<std::size_t, FILETIME> before;
  for (std::size_t row : {0, 2, 3})
    before[row] = last_write(target + L"\\" + widen(kPackageFiles[row]));
  Sleep(20);  // a rewrite would show in the timestamps

  Recorder r;
  auto done = install_portable_with(recording(r), target, package_of(v2));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(target), installed(v2));
  // Each changed file: its backup is a second link, then one replacing rename puts the new
  // version in place.
  EXPECT_EQ(r.count("hard_link"), 3);
  EXPECT_EQ(r.count("move"), 3);
  EXPECT_EQ(r.count("create_file"), 4);  // three staged files and the journal
  for (const auto& [row, time] : before) {
    SCOPED_TRACE(kPackageFiles[row]);
    EXPECT_TRUE(same_time(time, last_write(target + L"\\" + widen(kPackageFiles[row]))));
  }
}

// The operations that leave the target folder as it is.
bool reads_only(const std::string& line) {
  for (const char* op : {"take_lock ", "hold_folder ", "list ", "exists ", "info ", "entry_info ",
                         "open_read ", "read "}) {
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
  // own CreateDirectoryW finds it there: the one operation that is not a read.)
  EXPECT_EQ(r.count("take_lock"), 1);
  const std::string own_create = "create_directory " + narrow(folder.path());
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), own_create), 1);
  for (const std::string& line : r.log)
    EXPECT_TRUE(reads_only(line) || line == own_create) << line;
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
    if (op.rfind("remove_tree ", 0) == 0) {
      ASSERT_TRUE(done) << done.error().message;  // reported, cannot fail: the run is done
      continue;
    }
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

// An installation of B in a child process that ends itself abruptly before its N-th file-system
// operation, for every N from `first`, over A (`previous`) or into an empty folder. After each
// kill every file is whole (A or B, or absent where there was none; with links refused, the
// pair of moves may leave a file missing until the next run). The next run repairs the folder
// before anything else: a run that then fails on its package leaves wholly what was there
// before, or wholly B once the killed run had written its commit record; and a run with B
// installs B, with no staging folder or empty folder left anywhere.
void kill_at_every_operation(const wchar_t* name, bool links, int first, bool previous = true) {
  TestFolder folder(name);
  const std::wstring target = folder.path() + L"\\Lumeno";
  const Contents a = kill_a();
  const Contents b = kill_b();
  const std::wstring package_file = folder.path() + L"-B.zip";
  const Bytes package = package_of(b);
  write_file(package_file, std::string(package.begin(), package.end()));
  auto lay_out = [&] {
    win::remove_tree(folder.path());
    if (previous) {
      install_by_hand(target, a);
    } else {
      CreateDirectoryW(folder.path().c_str(), nullptr);
      CreateDirectoryW(target.c_str(), nullptr);
    }
  };
  const Snapshot before = previous ? installed(a) : Snapshot{};
  const Snapshot after = installed(b, previous);
  const int committed = commit_write(operations_of(target, lay_out, package, links));
  ASSERT_GT(committed, first);
  int n = first;
  for (;; ++n) {
    ASSERT_LT(n, 1000);
    lay_out();
    const DWORD code = run_child(quoted(target) + quoted(package_file) + L"--kill-at " +
                                 std::to_wstring(n) + (links ? L"" : L" --no-links"));

    if (code == 0)
      break;  // fewer operations than n: every point was covered
    SCOPED_TRACE(::testing::Message()
                 << "killed before operation " << n << " (commit record " << committed << ")");
    ASSERT_EQ(code, kKilled);
    for (std::size_t row = 0; row < a.size(); ++row) {
      SCOPED_TRACE(kPackageFiles[row]);
      const std::wstring path = target + L"\\" + widen(kPackageFiles[row]);
      if ((!links || !previous) && !lumeno::testing::exists(path))
        continue;
      const std::string content = lumeno::testing::read_file(path);
      EXPECT_TRUE((previous && content == a[row]) || content == b[row]) << content.substr(0, 40);
    }
    auto refused = install_portable_with(unflushed(), target, ziptest::text("not a package"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kNotAZip);
    EXPECT_EQ(snapshot(target), n > committed ? after : before);
    auto done = install_portable_with(unflushed(), target, package_of(b));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(snapshot(target), after);
  }
  EXPECT_GT(n, committed + 1);  // killed after the commit record too
  std::printf("%ls: killed before each of operations %d to %d (commit record: %d)\n", name, first,
              n - 1, committed);
  DeleteFileW(package_file.c_str());
}

TEST(PortableInstall, KilledAtEveryOperationOfAnUpdate) {
  kill_at_every_operation(L"kill", true, 1);
}

TEST(PortableInstall, KilledAtEveryOperationOfAFirstInstallationIntoAnEmptyFolder) {
  kill_at_every_operation(L"kill-first", true, 1, false);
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

// Every step that changes the installation comes after the flush of its journal line: each link
// or move into the installation or its backups, and each folder made in it.
TEST(PortableInstall, EveryStepFollowsTheFlushOfItsJournalLine) {
  struct Case {
    const char* what;
    bool previous;
    bool links;
  };
  const Case cases[] = {
      {"first installation", false, true},
      {"update", true, true},
      {"update without hard links", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder(L"journaled");
    const std::wstring target = folder.path() + L"\\Lumeno";
    if (c.previous)
      install_by_hand(target, release("v1"));
    Recorder r;
    InstallFileSystem fs = recording(r);
    const auto write = fs.write;
    fs.write = [&r, write](const OpenFile& file, ByteView data) {
      if (file.path.ends_with(L"\\journal"))
        r.log.push_back("journal-text " + std::string(data.begin(), data.end()));
      return write(file, data);
    };
    if (!c.links)
      fs.hard_link = [](const std::wstring&, const std::wstring&) -> DWORD {
        return ERROR_NOT_SUPPORTED;
      };
    ASSERT_TRUE(install_portable_with(fs, target, package_of(release("v2"))));
    EXPECT_EQ(snapshot(target), installed(release("v2"), c.previous));

    // The table path an operation's path stands for: below the target or its staging folder.
    const std::string root = narrow(target) + "\\";
    auto relative = [&](std::string path) {
      if (!path.starts_with(root))
        return std::string();
      path.erase(0, root.size());
      if (path.starts_with(".lumeno-update-")) {
        path.erase(0, path.find('\\') + 1);
        if (!path.starts_with("old\\"))
          return std::string();  // staged files and folders change nothing of the installation
        path.erase(0, 4);
      }
      if (path.ends_with(".in-use"))
        path.resize(path.size() - 7);
      std::replace(path.begin(), path.end(), '\\', '/');
      return path;
    };
    std::vector<std::string> pending;
    std::vector<std::string> flushed;
    int checked = 0;
    for (const std::string& line : r.log) {
      SCOPED_TRACE(line);
      if (line.rfind("journal-text ", 0) == 0) {
        std::string text = line.substr(13);
        for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
          pending.push_back(text.substr(text.rfind(' ', end) + 1, end - text.rfind(' ', end) - 1));
      } else if (line.rfind("flush ", 0) == 0 && line.ends_with("\\journal")) {
        flushed.insert(flushed.end(), pending.begin(), pending.end());
        pending.clear();
      } else if (line.rfind("move ", 0) == 0 || line.rfind("hard_link ", 0) == 0 ||
                 line.rfind("create_directory ", 0) == 0) {
        const bool folder = line.rfind("create_directory ", 0) == 0;
        const std::string path =
            folder ? line.substr(line.find(' ') + 1) : line.substr(line.find(" -> ") + 4);
        if (folder && path.find("\\.lumeno-update-") != std::string::npos)
          continue;  // the staging folder and its own folders
        const std::string p = relative(path);
        if (p.empty())
          continue;  // the target itself, or a staged file
        EXPECT_NE(std::find(flushed.begin(), flushed.end(), p), flushed.end()) << p;
        ++checked;
      }
    }
    EXPECT_GE(checked, 6);
    EXPECT_EQ(flushed.back(), "done");

    // The commit comes after the flush of every installation folder whose entries changed.
    std::vector<std::string> expected_flushes = {narrow(target),
                                                 narrow(target) + "\\resources\\nebula"};
    if (!c.previous)
      expected_flushes.push_back(narrow(target) + "\\resources");
    const auto done_write = std::find_if(r.log.begin(), r.log.end(), [](const std::string& line) {
      return line == "journal-text done\n";
    });
    ASSERT_NE(done_write, r.log.end());
    for (const std::string& folder : expected_flushes) {
      SCOPED_TRACE(folder);
      const auto flush = std::find(r.log.begin(), done_write, "flush_folder " + folder);
      ASSERT_NE(flush, done_write) << "not flushed before the commit";
      // ... and after the last change in it.
      for (auto later = flush + 1; later != done_write; ++later) {
        const bool change =
            later->rfind("move ", 0) == 0 || later->rfind("create_directory ", 0) == 0;
        EXPECT_FALSE(change && later->find(" -> " + folder + "\\") != std::string::npos &&
                     later->substr(later->find(" -> ") + 4 + folder.size() + 1).find('\\') ==
                         std::string::npos)
            << *later;
      }
    }
  }
}

// A read-only installed file is replaced too. On Windows 10 1809+ that is the one replacing
// rename (FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE); Wine has no FileRenameInfoEx and may take
// the rename-aside way instead: either way the new version is in place.
TEST(PortableInstall, ReadOnlyInstalledFileIsReplaced) {
  TestFolder folder(L"read-only");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  const std::wstring exe = folder.path() + L"\\lumeno.exe";
  ASSERT_TRUE(SetFileAttributesW(exe.c_str(), FILE_ATTRIBUTE_READONLY));
  Contents v2 = v1;
  v2[5] = "lumeno.exe of v2";
  auto done = install_portable(folder.path(), package_of(v2));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(folder.path()), installed(v2));
}

// A scanner holding the new, staged file without delete sharing makes the replacing rename fail
// with a sharing violation; that is not the installed program running, so nothing is renamed
// aside: the run fails and the installation is as it was.
TEST(PortableInstall, StagedFileHeldIsNotTakenForARunningProgram) {
  TestFolder folder(L"scanned");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  win::unique_hfile held;
  std::vector<std::string> moves;
  InstallFileSystem fs = lumeno::testing::hooked_file_system(
      system_install_file_system(), [&](const char* op, const std::wstring& path) -> DWORD {
        if (std::string_view(op) != "move")
          return ERROR_SUCCESS;
        moves.push_back(narrow(path.substr(path.find_last_of(L'\\') + 1)));
        const std::size_t staged = path.find(L"\\new\\lumeno.exe -> ");
        if (staged != std::wstring::npos && !held)
          held.reset(CreateFileW(path.substr(0, staged + 15).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
        return ERROR_SUCCESS;
      });
  auto done = install_portable_with(fs, folder.path(), package_of(release("v2")));
  ASSERT_TRUE(held);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message.rfind("Не удалось заменить файлы: ", 0), 0u)
      << done.error().message;
  EXPECT_TRUE(done.error().message.ends_with(" (os error 32)" + kReplaceTail))
      << done.error().message;
  for (const std::string& move : moves)
    EXPECT_FALSE(move.ends_with(".in-use")) << move;
  // The held file kept the staging folder (without its journal); the next run removes it.
  held.reset();
  ASSERT_FALSE(install_portable(folder.path(), ziptest::text("garbage")));
  EXPECT_EQ(snapshot(folder.path()), installed(v1));
}

// The lock is made new. An entry already there is used as it is: a lock a power cut left does
// not block the run and goes at its end, as one made new does; a second name of another file, or a
// link (as Windows reports it through the handle; under Wine a Unix link to a file cannot be told
// from the file, and this rule alone guards it), or a folder, is refused, named, and left where it
// is.
TEST(PortableInstall, TheLockIsMadeNewAndNeverFollowed) {
  const Contents v1 = release("v1");
  const Contents v2 = release("v2");
  enum class Planted { Nothing, PlainFile, HardLink, Link, Folder };
  struct Case {
    const char* what;
    Planted planted;
    std::string refusal;  // after the lock's path; empty: the run succeeds
  };
  const Case cases[] = {
      {"nothing there", Planted::Nothing, ""},
      {"a lock left by a power cut", Planted::PlainFile, ""},
      {"a hard link of an outside file", Planted::HardLink, " — жёсткая ссылка"},
      {"a link", Planted::Link, " — ссылка"},
      {"a folder", Planted::Folder, " — не файл"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder(L"lock-planted");
    install_by_hand(folder.path(), v1);
    const std::wstring lock = folder.path() + L"\\.lumeno-install.lock";
    const std::wstring outside = folder.path() + L"-outside.txt";
    DeleteFileW(outside.c_str());
    write_file(outside, "outside");
    if (c.planted == Planted::PlainFile)
      write_file(lock, "");
    if (c.planted == Planted::HardLink) {
      ASSERT_TRUE(CreateHardLinkW(lock.c_str(), outside.c_str(), nullptr));
    }
    if (c.planted == Planted::Link)
      write_file(lock, "");  // reported as a link below
    if (c.planted == Planted::Folder) {
      ASSERT_TRUE(CreateDirectoryW(lock.c_str(), nullptr));
    }
    InstallFileSystem fs = system_install_file_system();
    if (c.planted == Planted::Link) {
      fs.take_lock = [real = fs.take_lock](const std::wstring& path, win::unique_hfile& handle,
                                           bool& created, FileInfo& info) {
        const DWORD error = real(path, handle, created, info);
        info.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        return error;
      };
    }
    auto done = install_portable_with(fs, folder.path(), package_of(v2));
    if (c.refusal.empty()) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_FALSE(lumeno::testing::exists(lock));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message,
                "Не удалось занять папку установки: " + narrow(lock) + c.refusal);
      Snapshot expected = installed(v1);
      if (c.planted == Planted::Folder)
        expected[".lumeno-install.lock/"] = "<dir>";
      else
        expected[".lumeno-install.lock"] = c.planted == Planted::HardLink ? "outside" : "";
      EXPECT_EQ(snapshot(folder.path()), expected);
    }
    EXPECT_EQ(lumeno::testing::read_file(outside), "outside");
    DeleteFileW(outside.c_str());
  }
}

// A rename on one volume keeps a file's security descriptor, so the files an update places carry
// the permissions that the installation folder gives what is made in it (a portable folder
// shared by several users stays theirs), never a narrower list of the staging folder's own.
TEST(PortableInstall, PlacedFilesCarryTheInstallationFolderPermissions) {
  constexpr wchar_t kMarker[] = L"S-1-5-21-1-2-3-4242";  // a SID only this test grants
  TestFolder folder(L"permissions");
  const std::wstring target = folder.path();
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  win::unique_local_memory<void> wanted;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      (std::wstring(L"D:(A;OICI;FA;;;WD)(A;OICI;FR;;;") + kMarker + L")").c_str(), SDDL_REVISION_1,
      wanted.put(), nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(wanted.get(), &present, &dacl, &defaulted));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(target.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  auto dacl_text = [](const std::wstring& path) {
    win::unique_local_memory<void> descriptor;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, descriptor.put()) != ERROR_SUCCESS)
      return std::wstring(L"(unreadable)");
    win::unique_local_memory<wchar_t> text;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, text.put(), nullptr))
      return std::wstring(L"(unreadable)");
    return std::wstring(text.get());
  };
  // Where the system keeps no access lists on this disk, there is nothing to compare.
  if (dacl_text(target).find(kMarker) == std::wstring::npos)
    GTEST_SKIP() << "this file system keeps no access list: " << narrow(dacl_text(target));
  const Contents v1 = release("v1");
  install_by_hand(target, v1);
  Contents v2 = release("v2");
  auto done = install_portable(target, package_of(v2));
  ASSERT_TRUE(done) << done.error().message;
  for (std::string_view file : kPackageFiles) {
    SCOPED_TRACE(std::string(file));
    const std::wstring text = dacl_text(target + L"\\" + widen(file));
    EXPECT_NE(text.find(kMarker), std::wstring::npos) << narrow(text);
  }
}

// The staging folder and every file in it are made new: an entry planted there the moment the
// folder appears (a hard link of an outside file as the journal or as a staged file) makes the
// run fail, and the outside file is neither written nor truncated.
TEST(PortableInstall, NothingPlantedInANewStagingFolderIsWrittenThrough) {
  const Contents v1 = release("v1");
  for (const wchar_t* planted : {L"\\journal", L"\\new\\lumeno.exe"}) {
    SCOPED_TRACE(narrow(planted));
    TestFolder folder(L"staging-planted");
    install_by_hand(folder.path(), v1);
    const std::wstring outside = folder.path() + L"-outside.txt";
    DeleteFileW(outside.c_str());
    write_file(outside, "outside");
    InstallFileSystem fs = system_install_file_system();
    auto plant = [&, planted](const std::wstring& path) {
      if (std::wstring_view(planted).find(L"\\new\\") != std::wstring_view::npos)
        CreateDirectoryW((path + L"\\new").c_str(), nullptr);
      CreateHardLinkW((path + planted).c_str(), outside.c_str(), nullptr);
    };
    fs.create_new_directory = [real = fs.create_new_directory, plant](const std::wstring& path) {
      const DWORD error = real(path);
      if (error == ERROR_SUCCESS)
        plant(path);
      return error;
    };
    auto done = install_portable_with(fs, folder.path(), package_of(release("v2")));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("(os error "), std::string::npos) << done.error().message;
    EXPECT_EQ(lumeno::testing::read_file(outside), "outside");
    Snapshot after = snapshot(folder.path());
    EXPECT_EQ(without_staging(after), installed(v1));
    DeleteFileW(outside.c_str());
  }
}

// The folders of the installation (the folder itself, resources, resources\nebula) are never
// followed: one that is a link (a junction needs no privilege on Windows) is refused before
// anything is read or changed through it, whether the handle shows the link (Windows) or only
// the parent's listing (Wine's view of a Unix link to a folder).
TEST(PortableInstall, FoldersOfTheInstallationThatAreLinksAreRefused) {
  const Contents v1 = release("v1");
  for (const LinkView view : {LinkView::Everywhere, LinkView::ListingOnly}) {
    for (const char* inside : {"", "resources", "resources/nebula"}) {
      SCOPED_TRACE(::testing::Message()
                   << (view == LinkView::Everywhere ? "handle and listing" : "listing only") << ": "
                   << inside);
      TestFolder folder(L"folder-links");
      install_by_hand(folder.path(), v1);
      const std::wstring link =
          *inside == 0 ? folder.path() : folder.path() + L"\\" + widen(inside);
      const std::string shown =
          *inside == 0 ? narrow(folder.path()) : narrow(folder.path()) + "\\" + inside;
      std::vector<std::wstring> removed;
      Recorder r;
      auto done = install_portable_with(with_links(recording(r), {link}, removed, view),
                                        folder.path(), package_of(release("v2")));
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, "Не удалось занять папку установки: " + shown + " — ссылка");
      EXPECT_EQ(snapshot(folder.path()), installed(v1));
      EXPECT_EQ(r.count("move"), 0);
      EXPECT_EQ(r.count("open_read"), 0);
      EXPECT_TRUE(removed.empty());
    }
  }
}

// A commit whose `done` was written but whose flush failed, followed by a rollback that fails
// half-way: the journal is cut back before `done` before the staging folder is kept, so the next
// run undoes the rest instead of taking the update for committed and dropping the backups.
TEST(PortableInstall, AFailedCommitIsCutBackBeforeTheLeftoverIsKept) {
  TestFolder folder(L"failed-commit");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  InstallFileSystem fs = system_install_file_system();
  auto done_written = std::make_shared<bool>(false);
  fs.write = [real = fs.write, done_written](const OpenFile& file, ByteView data) {
    if (file.path.ends_with(L"\\journal") && std::string(data.begin(), data.end()) == "done\n")
      *done_written = true;
    return real(file, data);
  };
  fs.flush = [real = fs.flush, done_written](const OpenFile& file) -> DWORD {
    if (*done_written && file.path.ends_with(L"\\journal")) {
      *done_written = false;
      return ERROR_WRITE_FAULT;  // once: the flush of `done`
    }
    return real(file);
  };
  fs.move = [real = fs.move](const std::wstring& from, const std::wstring& to) -> DWORD {
    if (from.find(L"\\old\\uninstall.exe") != std::wstring::npos)
      return ERROR_WRITE_FAULT;  // the rollback cannot put this one back
    return real(from, to);
  };
  auto failed = install_portable_with(fs, folder.path(), package_of(release("v2")));
  ASSERT_FALSE(failed);
  const std::string& message = failed.error().message;
  ASSERT_NE(message.find(" (os error 29). Резервные файлы: "), std::string::npos) << message;
  const std::string leftover = message.substr(message.rfind(' ') + 1);
  const std::string journal = lumeno::testing::read_file(widen(leftover) + L"\\journal");
  EXPECT_EQ(journal.find("done"), std::string::npos) << journal;

  auto refused = install_portable(folder.path(), ziptest::text("garbage"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNotAZip);
  EXPECT_EQ(snapshot(folder.path()), installed(v1));
}

// Real links to folders, made by the host before the test (Unix symbolic links under Wine, which
// reports them only in the parent's listing, 0x410 there and 0x10 through a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT; NTFS symbolic links on Windows, reported by both): `resources` of
// an installation, and an installation folder itself. Both are refused before anything is
// written, and nothing reaches the folder they lead to.
TEST(PortableInstall, RealLinksToFoldersAreRefused) {
  const std::wstring links = lumeno::testing::env_dir("LUMENO_PORTABLE_LINKS");
  struct Case {
    std::wstring target;
    std::wstring link;
  };
  const Case cases[] = {
      {links + L"\\install", links + L"\\install\\resources"},
      {links + L"\\linked-install", links + L"\\linked-install"},
  };
  const Snapshot outside = snapshot(links + L"\\outside");
  ASSERT_EQ(outside, (Snapshot{{"keep.txt", "keep\n"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.link));
    auto done = install_portable(c.target, package_of(release("v2")));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "Не удалось занять папку установки: " + narrow(c.link) + " — ссылка");
    EXPECT_EQ(snapshot(links + L"\\outside"), outside);
  }
  EXPECT_EQ(snapshot(links + L"\\install"),
            (Snapshot{{"resources/", "<dir>"}, {"resources/keep.txt", "keep\n"}}));
}

// Dangling links to files, made by the host before the test (a Unix symbolic link under Wine, an
// NTFS one on Windows), whose targets are missing: one at the lock's name refuses the run, and
// one at a file's name is an entry already there for the call that makes staged files and the
// journal. Neither makes anything where the link leads.
TEST(PortableInstall, DanglingLinksAreEntriesAlreadyThere) {
  const std::wstring links = lumeno::testing::env_dir("LUMENO_PORTABLE_LINKS");
  const std::wstring targets = links + L"\\dangling-target";
  ASSERT_EQ(snapshot(targets), Snapshot{});

  auto done = install_portable(links + L"\\dangling", package_of(release("v1")));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message.rfind("Не удалось занять папку установки: ", 0), 0u)
      << done.error().message;
  EXPECT_FALSE(lumeno::testing::exists(links + L"\\dangling\\lumeno.exe"));

  OpenFile file;
  EXPECT_EQ(system_install_file_system().create_file(links + L"\\dangling\\staged", file),
            static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_FALSE(file.handle);
  EXPECT_EQ(snapshot(targets), Snapshot{});

  // Wine makes a file new with O_CREAT | O_EXCL, which never follows a dangling link whatever the
  // flags; only Windows shows the difference above. Here the flags of both calls are checked.
  EXPECT_NE(kLockFlags & FILE_FLAG_OPEN_REPARSE_POINT, 0u);
  EXPECT_NE(kMadeNewFileFlags & FILE_FLAG_OPEN_REPARSE_POINT, 0u);
}

// The folders the run works in are held without delete sharing: while it runs, nobody can
// rename or remove them (to put a link in their place), and they are released at its end.
TEST(PortableInstall, FoldersAreHeldForTheWholeRun) {
  TestFolder folder(L"held-folders");
  install_by_hand(folder.path(), release("v1"));
  const std::wstring resources = folder.path() + L"\\resources";
  std::vector<DWORD> refusals;
  InstallFileSystem fs = lumeno::testing::hooked_file_system(
      system_install_file_system(), [&](const char* op, const std::wstring&) -> DWORD {
        if (std::string_view(op) == "move" && refusals.empty()) {
          // At the first move: try to take the installation's folders away.
          for (const std::wstring& path : {resources + L"\\nebula", resources}) {
            refusals.push_back(MoveFileW(path.c_str(), (path + L"-moved").c_str())
                                   ? ERROR_SUCCESS
                                   : GetLastError());
          }
        }
        return ERROR_SUCCESS;
      });
  auto done = install_portable_with(fs, folder.path(), package_of(release("v2")));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(refusals, (std::vector<DWORD>{ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION}));
  EXPECT_EQ(snapshot(folder.path()), installed(release("v2")));
  // Released at the end.
  ASSERT_TRUE(MoveFileW(resources.c_str(), (resources + L"-moved").c_str()));
}

// The journal records of each backup the size and SHA-256 of the installed file it keeps, as it
// is when it is replaced: read in several blocks while its new version is staged, and read again
// at its replace step when its size has changed since.
TEST(PortableInstall, JournalRecordsThePreviousContentOfEachReplacedFile) {
  struct Case {
    const char* what;
    std::string grown;  // appended to lumeno.exe just before its replace step
  };
  const Case cases[] = {{"as staged", ""}, {"grown before its replace step", "more"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder(L"journal-digests");
    const std::wstring target = folder.path();
    Contents v1 = release("v1");
    // Larger than the blocks the installed files are read in, with no repeating pattern.
    v1[5].resize(3 * 1024 * 1024 + 5);
    for (std::size_t at = 0; at < v1[5].size(); ++at)
      v1[5][at] = static_cast<char>((at * 131 + at / 4093) & 0xff);
    v1[3].resize(1024 * 1024, 'w');
    install_by_hand(target, v1);
    Contents v2 = release("v2");
    Contents expected = v1;
    expected[5] += c.grown;

    Recorder r;
    InstallFileSystem fs = recording(r);
    std::string journal;
    const auto write = fs.write;
    fs.write = [&journal, write](const OpenFile& file, ByteView data) {
      if (file.path.ends_with(L"\\journal"))
        journal.append(data.begin(), data.end());
      return write(file, data);
    };
    const std::wstring exe = target + L"\\lumeno.exe";
    int exe_exists = 0;
    const auto exists = fs.exists;
    fs.exists = [&, exists](const std::wstring& path, bool& found) {
      if (path == exe && ++exe_exists == 2 && !c.grown.empty())
        write_file(exe, expected[5]);  // the second look is its replace step's
      return exists(path, found);
    };
    auto done = install_portable_with(fs, target, package_of(v2));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(snapshot(target), installed(v2));
    EXPECT_EQ(exe_exists, 2);

    const auto records = parse_journal(journal);
    ASSERT_TRUE(records) << journal;
    std::size_t backups = 0;
    for (const JournalRecord& record : *records) {
      if (record.kind != JournalRecord::Kind::Linked && record.kind != JournalRecord::Kind::Moved)
        continue;
      const std::size_t row = static_cast<std::size_t>(
          std::find(kPackageFiles.begin(), kPackageFiles.end(), record.path) -
          kPackageFiles.begin());
      ASSERT_LT(row, kPackageFiles.size()) << record.path;
      SCOPED_TRACE(record.path);
      EXPECT_EQ(journal_line(record),
                journal_line(file_record_of(record.kind, record.path, expected[row])));
      ++backups;
    }
    EXPECT_EQ(backups, kPackageFiles.size());
  }
}

}  // namespace
}  // namespace lumeno::portable

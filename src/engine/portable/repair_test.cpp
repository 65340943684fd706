// The repair of what an interrupted run left in an installation folder, under Wine: leftovers
// put back, killed repairs finished, damaged or hostile leftovers refused, the support log.
#include "engine/portable/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/portable/install_test_support.h"
#include "platform/win/support_log.h"

namespace lumeno::portable {
namespace {

// A leftover of an interrupted update, made by hand: lumeno.exe and nebula.exe were replaced
// (their previous versions in old/), wintun.dll was new and placed.
struct Leftover {
  std::wstring path;
  Contents before;  // the installation before the interrupted update
};
// The journal line of a file record for the file at `path` as it is now (its size and the
// digest of its content).
std::string record_line(JournalRecord::Kind kind,
                        std::string_view relative,
                        const std::wstring& path) {
  EXPECT_TRUE(lumeno::testing::exists(path)) << narrow(path);
  return journal_line(file_record_of(kind, relative, lumeno::testing::read_file(path)));
}

void write_leftover_journal(const std::wstring& target);

Leftover interrupted_update(const std::wstring& target) {
  Contents v1 = release("v1");
  const Contents v2 = release("v2");
  install_by_hand(target, v1);
  const std::wstring leftover = target + L"\\.lumeno-update-Ab3dE9";
  // nebula.exe was moved away, lumeno.exe kept as a link (here a copy: the new version is in
  // place, so the two are different files either way).
  for (std::size_t row : {1, 5}) {
    write_file(leftover + L"\\old\\" + widen(kPackageFiles[row]), v1[row]);
    write_file(target + L"\\" + widen(kPackageFiles[row]), v2[row]);
  }
  write_file(leftover + L"\\new\\uninstall.exe", v2[4]);  // staged, not yet placed
  DeleteFileW((target + L"\\resources\\nebula\\wintun.dll").c_str());
  write_file(target + L"\\resources\\nebula\\wintun.dll", v2[3]);
  write_leftover_journal(target);
  v1[3] = "";  // wintun.dll was not there before
  return {leftover, v1};
}

// (Re)writes the journal of interrupted_update's leftover for the files as they are now.
void write_leftover_journal(const std::wstring& target) {
  const std::wstring leftover = target + L"\\.lumeno-update-Ab3dE9";
  write_file(leftover + L"\\journal",
             std::string(kJournalFormatLine) +
                 record_line(JournalRecord::Kind::Moved, kPackageFiles[1],
                             leftover + L"\\old\\" + widen(kPackageFiles[1])) +
                 record_line(JournalRecord::Kind::New, kPackageFiles[3],
                             target + L"\\" + widen(kPackageFiles[3])) +
                 record_line(JournalRecord::Kind::Linked, kPackageFiles[5],
                             leftover + L"\\old\\lumeno.exe"));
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
  write_file(t + L".lumeno-update-cccccc\\journal", "lumeno-update-journal 4\nlink 4");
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

// A leftover damaged, or made by someone else (any user who can create a folder in a shared
// portable folder), never moves a file from outside into the installation, never puts a folder
// where a file was, and never deletes backups while the installation is half-updated: the
// repair refuses it, names it and touches nothing; only what is sound is undone or removed.
TEST(PortableInstall, DamagedOrHostileLeftovers) {
  const Contents v1 = release("v1");
  const std::wstring staging_name = L".lumeno-update-Ab3dE9";
  auto journal_of = [](const std::wstring& leftover) {
    return lumeno::testing::read_file(leftover + L"\\journal");
  };
  // The journal with its line about `relative` changed by `edit`.
  auto edit_line = [&](const std::wstring& leftover, std::string_view relative,
                       const std::function<void(std::string&)>& edit) {
    std::string text = journal_of(leftover);
    const std::size_t end = text.find(" " + std::string(relative) + "\n");
    ASSERT_NE(end, std::string::npos);
    const std::size_t start = text.rfind('\n', end) + 1;
    std::string line = text.substr(start, end - start);
    edit(line);
    write_file(leftover + L"\\journal", text.replace(start, end - start, line));
  };
  // An outside read-only file that a hostile leftover links as a backup.
  const std::wstring outside = TestFolder(L"outside").path() + L".txt";
  auto plant_outside_link = [&](const std::wstring& leftover, const wchar_t* backup) {
    SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(outside.c_str());
    write_file(outside, v1[5]);
    ASSERT_TRUE(SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(DeleteFileW((leftover + backup).c_str()));
    ASSERT_TRUE(CreateHardLinkW((leftover + backup).c_str(), outside.c_str(), nullptr));
  };
  enum class Outcome { Refused, Undone, LeftAsItIs };
  struct Case {
    const char* what;
    std::function<void(const std::wstring& leftover)> damage;
    std::vector<std::wstring> links;  // below the leftover ("" = the leftover itself)
    Outcome outcome;
    std::string reason;      // of a refusal, after the leftover's path
    bool in_folder = false;  // the reason follows the installation folder's path instead
  };
  const Case cases[] = {
      {"the staging folder itself a link", {}, {L""}, Outcome::LeftAsItIs, ""},
      {"old a link", {}, {L"\\old"}, Outcome::Refused, "\\old — ссылка"},
      {"a folder below old a link",
       {},
       {L"\\old\\resources\\nebula"},
       Outcome::Refused,
       "\\old\\resources\\nebula — ссылка"},
      {"a backup a link",
       {},
       {L"\\old\\lumeno.exe"},
       Outcome::Refused,
       "\\old\\lumeno.exe — ссылка"},
      {"the journal a link", {}, {L"\\journal"}, Outcome::Refused, "\\journal — ссылка"},
      {"a folder for a backup",
       [](const std::wstring& leftover) {
         DeleteFileW((leftover + L"\\old\\lumeno.exe").c_str());
         CreateDirectoryW((leftover + L"\\old\\lumeno.exe").c_str(), nullptr);
       },
       {},
       Outcome::Refused,
       "\\old\\lumeno.exe — не файл"},
      {"a file for old\\resources",
       [](const std::wstring& leftover) {
         win::remove_tree(leftover + L"\\old\\resources");
         write_file(leftover + L"\\old\\resources", "x");
       },
       {},
       Outcome::Refused,
       "\\old\\resources — не папка"},
      {"an unknown complete line",
       [&](const std::wstring& leftover) {
         std::string text = journal_of(leftover);
         text.insert(text.find("new "), "put lumeno.exe\n");
         write_file(leftover + L"\\journal", text);
       },
       {},
       Outcome::Refused,
       "\\journal — журнал не распознан"},
      {"CRLF line ends",
       [&](const std::wstring& leftover) {
         std::string crlf;
         for (char c : journal_of(leftover))
           crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         write_file(leftover + L"\\journal", crlf);
       },
       {},
       Outcome::Refused,
       "\\journal — журнал не распознан"},
      {"no format line",
       [&](const std::wstring& leftover) {
         const std::string text = journal_of(leftover);
         write_file(leftover + L"\\journal", text.substr(text.find('\n') + 1));
       },
       {},
       Outcome::Refused,
       "\\journal — журнал не распознан"},
      {"zeroed",
       [&](const std::wstring& leftover) {
         write_file(leftover + L"\\journal", std::string(journal_of(leftover).size(), '\0'));
       },
       {},
       Outcome::Refused,
       "\\journal — журнал не распознан"},
      {"the format line kept, the rest zeroed",
       [&](const std::wstring& leftover) {
         write_file(leftover + L"\\journal",
                    std::string(kJournalFormatLine) +
                        std::string(journal_of(leftover).size() - kJournalFormatLine.size(), '\0'));
       },
       {},
       Outcome::Refused,
       "\\journal — журнал не распознан"},
      {"emptied while backups are there",
       [&](const std::wstring& leftover) { write_file(leftover + L"\\journal", ""); },
       {},
       Outcome::Refused,
       "\\journal — журнал не распознан"},
      {"cut inside the format line while backups are there",
       [&](const std::wstring& leftover) {
         write_file(leftover + L"\\journal", std::string(kJournalFormatLine.substr(0, 3)));
       },
       {},
       Outcome::Refused,
       "\\journal — журнал не распознан"},
      {"an impossible pair: new, then link of the same file",
       [&](const std::wstring& leftover) {
         std::string text = journal_of(leftover);
         const std::size_t link = text.find("link ");
         write_file(leftover + L"\\journal", text.substr(0, link) + "new" +
                                                 text.substr(link + 4, text.size() - link - 4) +
                                                 text.substr(link));
       },
       {},
       Outcome::Refused,
       "\\journal — журнал не распознан"},
      {"new lines for files that were there",
       [&](const std::wstring& leftover) {
         const std::wstring target = leftover.substr(0, leftover.rfind(L'\\'));
         std::string text(kJournalFormatLine);
         for (std::size_t row : {0, 2, 4}) {
           JournalRecord record = file_record_of(
               JournalRecord::Kind::New, kPackageFiles[row],
               lumeno::testing::read_file(target + L"\\" + widen(kPackageFiles[row])));
           record.crc32 ^= 1;  // the size is right, the file is not the one placed
           text += journal_line(record);
         }
         write_file(leftover + L"\\journal", text);
       },
       {},
       Outcome::Refused,
       "\\resources/nebula/nebula-cert.exe — не совпадает с журналом",
       true},
      {"a backup missing while the installed file is the new one",
       [](const std::wstring& leftover) {
         ASSERT_TRUE(DeleteFileW((leftover + L"\\old\\resources\\nebula\\nebula.exe").c_str()));
       },
       {},
       Outcome::Refused,
       "\\old\\resources\\nebula\\nebula.exe — нет файла"},
      {"a backup cut to half",
       [&](const std::wstring& leftover) {
         write_file(leftover + L"\\old\\lumeno.exe", v1[5].substr(0, v1[5].size() / 2));
       },
       {},
       Outcome::Refused,
       "\\old\\lumeno.exe — не совпадает с журналом"},
      {"a backup of the same size whose bytes changed",
       [&](const std::wstring& leftover) {
         std::string changed = v1[5];
         changed[changed.size() / 2] ^= 1;
         write_file(leftover + L"\\old\\lumeno.exe", changed);
       },
       {},
       Outcome::Refused,
       "\\old\\lumeno.exe — не совпадает с журналом"},
      {"a recorded digest that differs in its last byte",
       [&](const std::wstring& leftover) {
         edit_line(leftover, "lumeno.exe", [](std::string& line) {
           char& last = line[line.size() - 1];  // the digest's last hex digit: byte 31
           last = last == '0' ? '1' : '0';
         });
       },
       {},
       Outcome::Refused,
       "\\old\\lumeno.exe — не совпадает с журналом"},
      {"an outside read-only file linked as a backup",
       [&](const std::wstring& leftover) { plant_outside_link(leftover, L"\\old\\lumeno.exe"); },
       {},
       Outcome::Refused,
       "\\old\\lumeno.exe — жёсткая ссылка"},
      {"an outside read-only file linked as a backup, the journal made to agree",
       [&](const std::wstring& leftover) {
         plant_outside_link(leftover, L"\\old\\lumeno.exe");
         write_leftover_journal(leftover.substr(0, leftover.rfind(L'\\')));
       },
       {},
       Outcome::Refused,
       "\\old\\lumeno.exe — жёсткая ссылка"},
      {"an outside file linked as a moved backup, the journal made to agree",
       [&](const std::wstring& leftover) {
         plant_outside_link(leftover, L"\\old\\resources\\nebula\\nebula.exe");
         write_leftover_journal(leftover.substr(0, leftover.rfind(L'\\')));
       },
       {},
       Outcome::Refused,
       "\\old\\resources\\nebula\\nebula.exe — жёсткая ссылка"},
      {"a read-only journal",
       [](const std::wstring& leftover) {
         ASSERT_TRUE(
             SetFileAttributesW((leftover + L"\\journal").c_str(), FILE_ATTRIBUTE_READONLY));
       },
       {},
       Outcome::Undone,
       ""},
      {"committed: the journal ends with done",
       [&](const std::wstring& leftover) {
         write_file(leftover + L"\\journal", journal_of(leftover) + "done\n");
       },
       {},
       Outcome::LeftAsItIs,
       ""},
      {"torn last line: its step was never taken",
       [&](const std::wstring& leftover) {
         const std::string text = journal_of(leftover);
         write_file(leftover + L"\\journal", text.substr(0, text.size() - 7));
         DeleteFileW((leftover + L"\\old\\lumeno.exe").c_str());
         write_file(leftover + L"\\..\\lumeno.exe", release("v1")[5]);
       },
       {},
       Outcome::Undone,
       ""},
      {"sound", {}, {}, Outcome::Undone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder(L"hostile");
    const Leftover left = interrupted_update(folder.path());
    ASSERT_EQ(left.path, folder.path() + L"\\" + staging_name);
    if (c.damage)
      c.damage(left.path);
    const Snapshot before = snapshot(folder.path());
    std::vector<std::wstring> links;
    for (const std::wstring& link : c.links)
      links.push_back(left.path + link);
    std::vector<std::wstring> removed;
    Recorder r;
    auto done = install_portable_with(with_links(recording(r), links, removed), folder.path(),
                                      ziptest::text("garbage"));
    ASSERT_FALSE(done);
    const std::string shown = narrow(left.path);
    switch (c.outcome) {
      case Outcome::Refused:
        EXPECT_EQ(done.error().message, kRepairFailed +
                                            (c.in_folder ? narrow(folder.path()) : shown) +
                                            c.reason + ". Резервные файлы: " + shown);
        EXPECT_EQ(snapshot(folder.path()), before);  // nothing moved, the leftover kept
        break;
      case Outcome::Undone:
        EXPECT_EQ(done.error().message, kNotAZip);
        EXPECT_EQ(snapshot(folder.path()), without_row(installed(left.before), 3));
        break;
      case Outcome::LeftAsItIs: {
        EXPECT_EQ(done.error().message, kNotAZip);
        Snapshot expected;
        for (const auto& [path, content] : before) {
          if (!path.starts_with(narrow(staging_name)) || !links.empty())
            expected[path] = content;  // a link's target stays as it was
        }
        EXPECT_EQ(snapshot(folder.path()), expected);
        break;
      }
    }
    if (lumeno::testing::exists(outside)) {
      // The outside file keeps its content and its read-only attribute.
      EXPECT_EQ(lumeno::testing::read_file(outside), v1[5]);
      EXPECT_NE(GetFileAttributesW(outside.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
      SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(outside.c_str());
    }
    if (c.links == std::vector<std::wstring>{L""}) {
      // Removed as a link; nothing it leads to was read or touched.
      EXPECT_EQ(removed, std::vector<std::wstring>{left.path});
      for (const std::string& line : r.log)
        EXPECT_EQ(line.find(shown + "\\"), std::string::npos) << line;
    }
  }
}

// An update of A to B killed at each operation from its first journal line to just after its
// commit record, then the folder copied elsewhere, as a copy, a restore or another drive gives
// it: every file new (new ids), links undone, the contents kept. The copy's leftover is repaired
// like the original: offline it ends wholly A (wholly B once the commit record was written), and
// a run with B ends wholly B, with nothing of the leftover left in either.
void copied_leftover_at_every_step(const wchar_t* name, bool links) {
  TestFolder folder(name);
  const std::wstring killed = folder.path() + L"\\killed";
  const Contents a = kill_a();
  const Contents b = kill_b();
  const std::wstring package_file = folder.path() + L"-B.zip";
  const Bytes package = package_of(b);
  write_file(package_file, std::string(package.begin(), package.end()));
  auto lay_out = [&] {
    win::remove_tree(folder.path());
    install_by_hand(killed, a);
  };
  const std::vector<std::string> log = operations_of(killed, lay_out, package, links);
  const int committed = commit_write(log);
  int first = 0;  // the journal made
  while (first < static_cast<int>(log.size()) && !log[first].ends_with("\\journal"))
    ++first;
  ASSERT_LT(first, committed);
  int copies = 0;
  for (int n = first + 2; n <= committed + 1; ++n) {
    SCOPED_TRACE(::testing::Message()
                 << "killed before operation " << n << " (commit record " << committed << ")");
    lay_out();
    const DWORD code = run_child(quoted(killed) + quoted(package_file) + L"--kill-at " +
                                 std::to_wstring(n) + (links ? L"" : L" --no-links"));
    ASSERT_EQ(code, kKilled);
    const std::wstring offline = folder.path() + L"\\offline";
    const std::wstring online = folder.path() + L"\\online";
    copy_tree(killed, offline);
    copy_tree(killed, online);
    ++copies;

    auto refused = install_portable_with(unflushed(), offline, ziptest::text("not a package"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kNotAZip);
    EXPECT_EQ(snapshot(offline), installed(n > committed ? b : a));

    auto done = install_portable_with(unflushed(), online, package_of(b));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(snapshot(online), installed(b));
  }
  std::printf("%ls: copied after a kill before each of operations %d to %d\n", name, first + 2,
              committed + 1);
  EXPECT_GT(copies, 20);
  DeleteFileW(package_file.c_str());
}

TEST(PortableRepair, CopiedLeftoverOfAKilledUpdateAtEveryStep) {
  copied_leftover_at_every_step(L"copied", true);
}

// Without hard links (FAT, exFAT) every backup is a move, the case where a stick pulled out
// leaves lumeno.exe missing.
TEST(PortableRepair, CopiedLeftoverOfAKilledUpdateWithoutHardLinksAtEveryStep) {
  copied_leftover_at_every_step(L"copied-nolinks", false);
}

// A leftover that truly disagrees with its journal is refused while there is no package to
// install (its refusal names it, nothing is moved); a run with the verified package leaves it
// as it is, makes the folder wholly the package's and then sets the leftover aside whole, under
// `.lumeno-kept-` and its 6 characters, named in the support log. Later runs leave it there.
TEST(PortableRepair, DisagreeingLeftoverIsSetAsideOnceThePackageIsInstalled) {
  const std::string staging = ".lumeno-update-Ab3dE9";
  const std::string kept = ".lumeno-kept-Ab3dE9";
  struct Case {
    const char* what;
    std::function<void(const std::wstring& target, const std::wstring& leftover)> damage;
    std::vector<std::wstring> links;  // below the leftover, played through the table
    std::string reason;               // after the path of the leftover or the folder
    bool in_folder = false;
  };
  const Case cases[] = {
      {"a backup whose bytes changed",
       [](const std::wstring&, const std::wstring& leftover) {
         std::string changed = release("v1")[5];
         changed[3] ^= 1;
         write_file(leftover + L"\\old\\lumeno.exe", changed);
       },
       {},
       "\\old\\lumeno.exe — не совпадает с журналом"},
      {"a file planted where the update placed one",
       [](const std::wstring& target, const std::wstring&) {
         write_file(target + L"\\resources\\nebula\\wintun.dll", "planted");
       },
       {},
       "\\resources/nebula/wintun.dll — не совпадает с журналом",
       true},
      {"a backup that is a link", {}, {L"\\old\\lumeno.exe"}, "\\old\\lumeno.exe — ссылка"},
      {"a journal of another format",
       [](const std::wstring&, const std::wstring& leftover) {
         write_file(leftover + L"\\journal",
                    "lumeno-update-journal 3\nmove 1033 000102030405060708090a0b0c0d0e0f "
                    "resources/nebula/nebula.exe\n");
       },
       {},
       "\\journal — журнал не распознан"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder(L"disagreeing");
    const Leftover left = interrupted_update(folder.path());
    if (c.damage)
      c.damage(folder.path(), left.path);
    std::vector<std::wstring> links;
    for (const std::wstring& link : c.links)
      links.push_back(left.path + link);
    std::vector<std::wstring> removed;
    const InstallFileSystem fs = with_links(system_install_file_system(), links, removed);
    const Snapshot before = snapshot(folder.path());

    auto refused = install_portable_with(fs, folder.path(), ziptest::text("garbage"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              kRepairFailed + (c.in_folder ? narrow(folder.path()) : narrow(left.path)) + c.reason +
                  ". Резервные файлы: " + narrow(left.path));
    EXPECT_EQ(snapshot(folder.path()), before);

    const std::wstring log = folder.path() + L"-support.log";
    DeleteFileW(log.c_str());
    support_log::open(log);
    const Contents v3 = release("v3");
    auto done = install_portable_with(fs, folder.path(), package_of(v3));
    support_log::close();
    ASSERT_TRUE(done) << done.error().message;
    Snapshot expected = installed(v3);
    for (const auto& [path, content] : before) {
      if (path.starts_with(staging))
        expected[kept + path.substr(staging.size())] = content;
    }
    EXPECT_EQ(snapshot(folder.path()), expected);
    EXPECT_NE(
        lumeno::testing::read_file(log).find("repair: leftover set aside: " + narrow(left.path) +
                                             " -> " + narrow(folder.path()) + "\\" + kept),
        std::string::npos);
    EXPECT_TRUE(removed.empty());

    auto later = install_portable_with(fs, folder.path(), ziptest::text("garbage"));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, kNotAZip);
    EXPECT_EQ(snapshot(folder.path()), expected);
    DeleteFileW(log.c_str());
  }
}

// Where the file system gives no file id (zero, as FileIdInfo reports where there is none), a
// backup made as a link counts as the installed file only when its bytes are the same: a
// different file with an equal (zero) id is put back, never skipped.
TEST(PortableInstall, RepairWithoutFileIdsComparesTheBytes) {
  struct Case {
    const char* what;
    bool zero_ids;
    bool backup_is_link;  // of the installed file: the new version never got there
  };
  const Case cases[] = {
      {"ids, new version in place", false, false},
      {"ids, backup still the installed file", false, true},
      {"zero ids, new version in place", true, false},
      {"zero ids, backup still the installed file", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder(L"no-ids");
    const Leftover left = interrupted_update(folder.path());
    const std::wstring installed_exe = folder.path() + L"\\lumeno.exe";
    const std::wstring backup = left.path + L"\\old\\lumeno.exe";
    if (c.backup_is_link) {
      write_file(installed_exe, left.before[5]);
      ASSERT_TRUE(DeleteFileW(backup.c_str()));
      ASSERT_TRUE(CreateHardLinkW(backup.c_str(), installed_exe.c_str(), nullptr));
      write_leftover_journal(folder.path());  // the journal names that file
    }
    Recorder r;
    InstallFileSystem fs = recording(r);
    if (c.zero_ids) {
      for (auto* query : {&fs.info, &fs.entry_info}) {
        *query = [real = *query](const std::wstring& path, FileInfo& info) {
          const DWORD error = real(path, info);
          info.id = {};
          info.volume = 0;
          return error;
        };
      }
    }
    auto done = install_portable_with(fs, folder.path(), ziptest::text("garbage"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, kNotAZip);
    EXPECT_EQ(snapshot(folder.path()), without_row(installed(left.before), 3));
    EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
                            [](const std::string& line) {
                              return line.rfind("move ", 0) == 0 &&
                                     line.find("\\old\\lumeno.exe -> ") != std::string::npos;
                            }),
              c.backup_is_link ? 0 : 1);
  }
}

TEST(PortableInstall, FileIdsTellLinksOfOneFileFromCopies) {
  TestFolder folder(L"ids");
  ASSERT_TRUE(CreateDirectoryW(folder.path().c_str(), nullptr));
  const std::wstring a = folder.path() + L"\\a";
  const std::wstring link = folder.path() + L"\\link";
  const std::wstring copy = folder.path() + L"\\copy";
  write_file(a, "same");
  write_file(copy, "same");
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), a.c_str(), nullptr));
  const InstallFileSystem& fs = system_install_file_system();
  FileInfo info_a;
  FileInfo info_link;
  FileInfo info_copy;
  ASSERT_EQ(fs.info(a, info_a), 0u);
  ASSERT_EQ(fs.entry_info(link, info_link), 0u);
  ASSERT_EQ(fs.info(copy, info_copy), 0u);
  // Wine 8 gives FileIdInfo (the inode as the id); a file system without ids gives zeros, which
  // known_same_file never takes for one file.
  ASSERT_TRUE(known_id(info_a));
  EXPECT_TRUE(known_same_file(info_a, info_link));
  EXPECT_FALSE(known_same_file(info_a, info_copy));
  FileInfo unknown = info_a;
  unknown.id = {};
  EXPECT_FALSE(known_same_file(unknown, unknown));
}

// The support log gets a line for a leftover found, each step undone, a refusal with its reason,
// and a leftover removed.
TEST(PortableInstall, TheRepairWritesItsLinesToTheSupportLog) {
  TestFolder folder(L"repair-log");
  TestFolder refused_folder(L"repair-log-refused");
  const std::wstring log = folder.path() + L"-support.log";
  DeleteFileW(log.c_str());
  const Leftover left = interrupted_update(folder.path());
  const Leftover damaged = interrupted_update(refused_folder.path());
  write_file(damaged.path + L"\\journal", std::string(16, '\0'));
  support_log::open(log);
  auto repaired = install_portable(folder.path(), ziptest::text("garbage"));
  auto refused = install_portable(refused_folder.path(), ziptest::text("garbage"));
  support_log::close();
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().message, kNotAZip);
  ASSERT_FALSE(refused);
  std::vector<std::string> texts;
  std::stringstream lines(lumeno::testing::read_file(log));
  for (std::string line; std::getline(lines, line);)
    texts.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
  const std::vector<std::string> expected = {
      "repair: leftover found: " + narrow(left.path),
      "repair: undone link lumeno.exe",
      "repair: undone new resources/nebula/wintun.dll",
      "repair: undone move resources/nebula/nebula.exe",
      "repair: leftover removed: " + narrow(left.path),
      "repair: leftover found: " + narrow(damaged.path),
      "repair: refused: " + refused.error().message,
  };
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(refused.error().message,
            kRepairFailed + narrow(damaged.path) +
                "\\journal — журнал не распознан. Резервные файлы: " + narrow(damaged.path));
  DeleteFileW(log.c_str());
}

// File identity is the whole 128-bit id: two files whose ids differ only in the high 64 bits
// (ReFS gives such ids) are different files.
TEST(PortableInstall, FileIdentityIsAllOf128Bits) {
  FileInfo a;
  a.volume = 7;
  for (std::size_t i = 0; i < a.id.size(); ++i)
    a.id[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t byte = 0; byte < a.id.size(); ++byte) {
    SCOPED_TRACE(byte);
    FileInfo b = a;
    b.id[byte] ^= 0x40;
    EXPECT_FALSE(known_same_file(a, b));
    EXPECT_FALSE(same_id(a.id, b.id));
  }
  EXPECT_TRUE(known_same_file(a, a));
  FileInfo other_volume = a;
  other_volume.volume = 8;
  EXPECT_FALSE(known_same_file(a, other_volume));
}

// Removing a leftover changes no attribute of a file the run did not make: a read-only file of
// one name is deleted (by handle, as it is, where Windows offers that; else its attribute
// cleared first), but a hard link of an outside read-only file is left where it is, since
// clearing the attribute would change the outside file too.
TEST(PortableInstall, RemovingALeftoverChangesNoAttributeOfAnOutsideFile) {
  TestFolder folder(L"leftover-read-only");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  const std::wstring leftover = folder.path() + L"\\.lumeno-update-Rd0nly";
  const std::wstring outside = folder.path() + L"-outside.txt";
  SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(outside.c_str());
  write_file(outside, "outside");
  ASSERT_TRUE(SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY));
  write_file(leftover + L"\\new\\uninstall.exe", "partly extracted");
  ASSERT_TRUE(
      SetFileAttributesW((leftover + L"\\new\\uninstall.exe").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateHardLinkW((leftover + L"\\new\\lumeno.exe").c_str(), outside.c_str(), nullptr));

  auto done = install_portable(folder.path(), package_of(v1));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_NE(GetFileAttributesW(outside.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(lumeno::testing::read_file(outside), "outside");
  // Our own read-only file went. The outside file's second name goes where the system deletes a
  // read-only name as it is (FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE, Windows 10 1809 and
  // later), and stays (with its folders) where it would have to be changed first (Wine).
  Snapshot expected = installed(v1);
  if (GetFileAttributesW((leftover + L"\\new\\lumeno.exe").c_str()) != INVALID_FILE_ATTRIBUTES) {
    expected[".lumeno-update-Rd0nly/"] = "<dir>";
    expected[".lumeno-update-Rd0nly/new/"] = "<dir>";
    expected[".lumeno-update-Rd0nly/new/lumeno.exe"] = "outside";
  }
  EXPECT_EQ(snapshot(folder.path()), expected);
  SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
  SetFileAttributesW((leftover + L"\\new\\lumeno.exe").c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(outside.c_str());
}

}  // namespace
}  // namespace lumeno::portable

#include "engine/portable/space_needed.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/portable/package_plan.h"
#include "engine/portable/replace_journal.h"

namespace lumeno::portable {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// The table's rows with sizes 1000, 2000, ... 6000 bytes, none staged, all installed.
std::array<RowSpace, kPackageFiles.size()> rows_installed() {
  std::array<RowSpace, kPackageFiles.size()> rows{};
  for (std::size_t row = 0; row < rows.size(); ++row)
    rows[row] = RowSpace{kPackageFiles[row], 1000 * (row + 1), false, true};
  return rows;
}

constexpr std::array<std::string_view, 2> kBothFolders = {"resources", "resources/nebula"};
constexpr std::array<std::string_view, 1> kNebulaMissing = {"resources/nebula"};

TEST(SpaceNeeded, CountsWhatTheRunWritesRoundedToTheAllocationUnit) {
  const std::uint64_t journal_units = (largest_journal() + 4095) / 4096;
  ASSERT_EQ(journal_units, 1u);  // the journal fits one 4 KiB unit; the cases below rely on it

  auto all_new = rows_installed();
  for (RowSpace& row : all_new)
    row = RowSpace{row.path, row.size, true, false};
  auto unchanged = rows_installed();
  auto lumeno_changed = rows_installed();
  lumeno_changed[5].staged = true;  // lumeno.exe, 6000 bytes: two units
  auto every_changed = rows_installed();
  for (RowSpace& row : every_changed)
    row.staged = true;
  auto wintun_missing = rows_installed();
  wintun_missing[3] = RowSpace{kPackageFiles[3], 4000, true, false};
  auto empty_file = rows_installed();
  empty_file[4] = RowSpace{kPackageFiles[4], 0, true, true};

  struct Case {
    const char* name;
    SpacePlan plan;
    std::uint64_t unit;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"unchanged: nothing written", {unchanged, {}, 0}, 4096, 0},
      // Six files (1, 1, 1, 1, 2, 2 units), the journal, and eight folders: Lumeno and its
      // missing parent, resources and resources\nebula, the staging folder, new, new\resources,
      // new\resources\nebula. No `old`: nothing is backed up.
      {"first installation into a missing folder",
       {all_new, kBothFolders, 2},
       4096,
       (8 + 1 + 8) * 4096},
      {"first installation into an empty folder",
       {all_new, kBothFolders, 0},
       4096,
       (8 + 1 + 6) * 4096},
      // lumeno.exe (2 units), the journal, the staging folder, new and old.
      {"only lumeno.exe changed", {lumeno_changed, {}, 0}, 4096, (2 + 1 + 3) * 4096},
      // Six files, the journal, the staging folder, new and old with two folders each.
      {"every file changed", {every_changed, {}, 0}, 4096, (8 + 1 + 7) * 4096},
      // wintun.dll is new where resources\nebula is missing: that folder is made in the
      // installation; nothing is backed up.
      {"a new file in a missing folder",
       {wintun_missing, kNebulaMissing, 0},
       4096,
       (1 + 1 + 5) * 4096},
      // A missing folder that no staged file needs is not made.
      {"a missing folder no staged file needs",
       {lumeno_changed, kNebulaMissing, 0},
       4096,
       (2 + 1 + 3) * 4096},
      // An empty staged file takes no unit; its backup still needs `old`.
      {"an empty changed file", {empty_file, {}, 0}, 4096, (0 + 1 + 3) * 4096},
      // Smaller units: 6000 bytes take 12 units of 512, 1000 take 2.
      {"512-byte units",
       {lumeno_changed, {}, 0},
       512,
       12 * 512 + (largest_journal() + 511) / 512 * 512 + 3 * 512},
      // Large units (exFAT on a big stick): every file and folder one whole unit.
      {"128 KiB units", {every_changed, {}, 0}, 128 * kKiB, (6 + 1 + 7) * 128 * kKiB},
      {"a unit of 0 counts as 1", {lumeno_changed, {}, 0}, 0, 6000 + largest_journal() + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(space_needed(c.plan, c.unit), c.expected);
  }
}

TEST(SpaceNeeded, TheJournalBudgetIsALongestJournalThatReadsBack) {
  // Every folder, then every file linked and, the link refused, moved, with the longest size
  // and digest, then the commit: the longest journal a run writes (a file placed where none was
  // has one shorter `new` line instead).
  FileDigest widest;
  widest.fill(0xff);
  std::string text(kJournalFormatLine);
  text += journal_line({JournalRecord::Kind::Folder, "resources"});
  text += journal_line({JournalRecord::Kind::Folder, "resources/nebula"});
  for (std::string_view file : kPackageFiles) {
    text += journal_line({JournalRecord::Kind::Linked, std::string(file), ~0ull, widest});
    text += journal_line({JournalRecord::Kind::Moved, std::string(file), ~0ull, widest});
  }
  text += journal_line({JournalRecord::Kind::Done, {}});
  const auto records = parse_journal(text);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2 + 2 * kPackageFiles.size() + 1);
  EXPECT_EQ(largest_journal(), text.size());
}

TEST(SpaceNeeded, VolumeNames) {
  struct Case {
    const wchar_t* root;
    const wchar_t* target;
    const char* expected;
  };
  const Case cases[] = {
      {L"E:\\", L"E:\\Lumeno", "E:"},
      {L"e:\\", L"e:\\Lumeno", "E:"},
      {L"E:", L"E:\\Lumeno", "E:"},
      {L"\\\\?\\E:\\", L"\\\\?\\E:\\Lumeno", "E:"},
      {L"\\\\server\\share\\", L"\\\\server\\share\\apps\\Lumeno", "\\\\server\\share"},
      {L"\\\\?\\UNC\\server\\share\\", L"\\\\?\\UNC\\server\\share\\Lumeno", "\\\\server\\share"},
      // A volume mounted at a folder: the folder names it.
      {L"C:\\mnt\\stick\\", L"C:\\mnt\\stick\\Lumeno", "C:\\mnt\\stick"},
      {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\",
       L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\Lumeno",
       "\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}"},
      // No root from the system: the installation folder's own drive or share.
      {L"", L"d:\\Games\\Lumeno", "D:"},
      {L"", L"\\\\?\\D:\\Games\\Lumeno", "D:"},
      {L"", L"\\\\server\\share\\Lumeno", "\\\\server\\share"},
      {L"", L"\\\\?\\UNC\\server\\share\\Lumeno", "\\\\server\\share"},
      {L"", L"\\\\server\\share", "\\\\server\\share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "root " << testing::PrintToString(std::wstring(c.root)) << " target "
                 << testing::PrintToString(std::wstring(c.target)));
    EXPECT_EQ(volume_name(c.root, c.target), c.expected);
  }
}

TEST(SpaceNeeded, SizeTexts) {
  struct Case {
    std::uint64_t bytes;
    Rounding rounding;
    const char* expected;
  };
  const Case cases[] = {
      {0, Rounding::Up, "0.0 КБ"},
      {0, Rounding::Down, "0.0 КБ"},
      {1, Rounding::Up, "0.1 КБ"},
      {1, Rounding::Down, "0.0 КБ"},
      {512, Rounding::Up, "0.5 КБ"},
      {kKiB, Rounding::Up, "1.0 КБ"},
      {kKiB + 1, Rounding::Up, "1.1 КБ"},
      {kKiB + 1, Rounding::Down, "1.0 КБ"},
      {kMiB - 1, Rounding::Down, "1023.9 КБ"},
      {kMiB - 1, Rounding::Up, "1.0 МБ"},  // 1024.0 КБ reads as the next unit
      {kMiB, Rounding::Down, "1.0 МБ"},
      {13002342, Rounding::Up, "12.4 МБ"},  // 12.3999... MiB
      {3250585, Rounding::Down, "3.0 МБ"},  // 3.0999... MiB
      {3250586, Rounding::Down, "3.1 МБ"},
      {kGiB - 1, Rounding::Up, "1.0 ГБ"},
      {5 * kGiB / 2, Rounding::Down, "2.5 ГБ"},
      {4096 * kGiB, Rounding::Down, "4096.0 ГБ"},  // no larger unit
      {~0ull, Rounding::Down, "17179869183.9 ГБ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << (c.rounding == Rounding::Up ? " up" : " down"));
    EXPECT_EQ(size_text(c.bytes, c.rounding), c.expected);
  }
}

TEST(SpaceNeeded, NotEnoughSpaceTexts) {
  EXPECT_EQ(not_enough_space("E:", 13002342, 3250586),
            "Недостаточно места на диске E: нужно 12.4 МБ, свободно 3.1 МБ");
  EXPECT_EQ(not_enough_space("\\\\server\\share", 2 * kMiB, 0),
            "Недостаточно места на диске \\\\server\\share: нужно 2.0 МБ, свободно 0.0 КБ");
  // One byte short still reads as short: the need rounds up, the free space down.
  EXPECT_EQ(not_enough_space("E:", 10 * kMiB + 1, 10 * kMiB),
            "Недостаточно места на диске E: нужно 10.1 МБ, свободно 10.0 МБ");
}

TEST(SpaceNeeded, AFullDiskGetsNoAdviceToCloseTheProgram) {
  struct Case {
    const char* error;
    bool full;
  };
  const Case cases[] = {
      {"There is not enough space on the disk. (os error 112)", true},
      {"The disk is full. (os error 39)", true},
      {"Access is denied. (os error 5)", false},  // a full FAT volume through some drivers
      {"The process cannot access the file. (os error 32)", false},
      {"The media is write protected. (os error 19)", false},
      {"Disk full (os error 1120)", false},
      {"Disk full (os error 1112)", false},
      {"(os error 112) then more", false},
      {"E:\\Lumeno\\lumeno.exe — не файл", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(is_disk_full(c.error), c.full);
    const std::string message = replace_failure(c.error);
    EXPECT_EQ(message, "Не удалось заменить файлы: " + std::string(c.error) +
                           (c.full ? "" : ". Закройте Lumeno и его LAN и повторите."));
  }
}

}  // namespace
}  // namespace lumeno::portable

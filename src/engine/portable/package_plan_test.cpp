/*
 * Checks the plan against real ZIP bytes rather than hand-made entry lists: names are built into
 * an archive in memory, opened with open_zip and passed to plan_package. Success is judged by
 * following each planned index back to its entry's name, failure by the exact message text, so
 * rewording a message in plan_package breaks these tests.
 */
#include "engine/portable/package_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zip_test_builder.h"

namespace lumeno::portable {
namespace {

using ziptest::Item;

// An archive whose entries carry these names (a name ending in "/" or "\" is a folder).
ZipArchive archive_of(const std::vector<std::string>& names, Bytes& storage) {
  std::vector<Item> items;
  for (const std::string& name : names) {
    // The empty check must come first, because back() on an empty string is undefined; the "empty
    // name" case gets here and is built as a file.
    const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    // In the ZIP format method 0 is stored and 8 is deflate; a folder has no data to compress.
    items.push_back(Item{.name = name,
                         .data = folder ? Bytes{} : ziptest::text(name),
                         .method = static_cast<std::uint16_t>(folder ? 0 : 8)});
  }
  storage = ziptest::build(items).bytes;
  auto archive = open_zip(storage);
  EXPECT_TRUE(archive) << archive.error().message;
  return *archive;
}

std::vector<std::string> six() {
  return {kPackageFiles.begin(), kPackageFiles.end()};
}

TEST(PackagePlan, NormaliseOnlyTurnsBackslashes) {
  EXPECT_EQ(normalise_entry_name("resources\\nebula\\wintun.dll"), "resources/nebula/wintun.dll");
  EXPECT_EQ(normalise_entry_name("./Lumeno.exe"), "./Lumeno.exe");
  EXPECT_EQ(normalise_entry_name("a/../b\\c"), "a/../b/c");
}

// The entries are deliberately out of table order, so a plan that merely counted up would fail:
// the expected plan is {6, 5, 7, 3, 4, 2}, with lumeno.exe, the last row, at index 2. Folder
// entries take up indexes too, and "anything\" shows that a folder outside the table is no error.
TEST(PackagePlan, MapsEveryRowToItsEntry) {
  std::vector<std::string> names = {"resources/",
                                    "resources/nebula/",
                                    "lumeno.exe",
                                    "resources\\nebula\\wintun.dll",
                                    "uninstall.exe",
                                    "resources/nebula/nebula.exe",
                                    "resources/nebula/nebula-cert.exe",
                                    "resources/nebula/lumeno-lan-svc.exe",
                                    "anything\\"};
  Bytes storage;
  const ZipArchive archive = archive_of(names, storage);
  auto plan = plan_package(archive);
  // Has to be an ASSERT: the loop below dereferences the plan, which a failure does not hold.
  ASSERT_TRUE(plan) << plan.error().message;
  for (std::size_t row = 0; row < kPackageFiles.size(); ++row) {
    SCOPED_TRACE(kPackageFiles[row]);
    EXPECT_EQ(normalise_entry_name(archive.entries[(*plan)[row]].name), kPackageFiles[row]);
  }
}

struct Case {
  const char* what;
  std::vector<std::string> names;
  std::string failure;
};

TEST(PackagePlan, RefusesWithTheExactText) {
  // Puts the extra names after a complete set, so that the six rows are already filled and the
  // extra entry is the only thing that can be refused.
  auto with = [](std::vector<std::string> extra) {
    std::vector<std::string> names = six();
    names.insert(names.end(), extra.begin(), extra.end());
    return names;
  };
  // Leaves out one name and keeps the other five, so that each entry passes and only the final
  // search for empty rows can fail.
  auto without = [](std::string_view name) {
    std::vector<std::string> names;
    for (auto n : kPackageFiles)
      if (n != name)
        names.emplace_back(n);
    return names;
  };
  // The last two cases fix which fault is reported when there are several. With {"lumeno.exe",
  // "x"} five rows are also empty, yet "x" is named; with "uninstall.exe" twice and then "y", the
  // repeat at index 1 is met before the unknown name at index 2.
  const std::vector<Case> cases = {
      {"capital L", with({"Lumeno.exe"}), "Неизвестный файл в архиве: Lumeno.exe"},
      {"dot slash", with({"./lumeno.exe"}), "Неизвестный файл в архиве: ./lumeno.exe"},
      {"dot dot", with({"resources/nebula/../../lumeno.exe"}),
       "Неизвестный файл в архиве: resources/nebula/../../lumeno.exe"},
      {"backslash dot dot", with({"resources\\nebula\\..\\..\\lumeno.exe"}),
       "Неизвестный файл в архиве: resources/nebula/../../lumeno.exe"},
      {"empty name", with({""}), "Неизвестный файл в архиве: "},
      {"extra file", with({"readme.txt"}), "Неизвестный файл в архиве: readme.txt"},
      {"duplicate", with({"uninstall.exe"}), "Повтор файла: uninstall.exe"},
      {"duplicate in backslash form", with({"resources\\nebula\\nebula.exe"}),
       "Повтор файла: resources/nebula/nebula.exe"},
      {"empty archive", {}, "Архив Lumeno неполный"},
      {"only folders", {"resources/", "resources/nebula/"}, "Архив Lumeno неполный"},
      {"no wintun.dll", without("resources/nebula/wintun.dll"), "Архив Lumeno неполный"},
      {"unknown before incomplete", {"lumeno.exe", "x"}, "Неизвестный файл в архиве: x"},
      {"first fault met wins",
       {"uninstall.exe", "uninstall.exe", "y"},
       "Повтор файла: uninstall.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes storage;
    const ZipArchive archive = archive_of(c.names, storage);
    auto plan = plan_package(archive);
    // Stops here on an unexpected success, as there would be no error to read on the next line.
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, c.failure);
  }
}

}  // namespace
}  // namespace lumeno::portable

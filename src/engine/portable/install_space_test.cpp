// The portable installation and the space of its volume, under Wine: the refusal before
// anything is written when the volume has too little available, the run that goes on when the
// volume cannot be asked, the real volume's answer, and a disk that fills up part-way (failed
// writes with ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL at every kind of write), which leaves
// the installation as it was and gives no advice to close the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/portable/install_with.h"
#include "engine/portable/package_plan.h"
#include "engine/portable/space_needed.h"
#include "platform/win/temp_folder.h"
#include "support/install_fs_hook.h"
#include "support/test_files.h"
#include "support/test_paths.h"
#include "support/zip_test_builder.h"

namespace lumeno::portable {
namespace {

using Contents = std::array<std::string, kPackageFiles.size()>;
namespace fs = std::filesystem;

std::string narrow(std::wstring_view s) {
  return std::string(s.begin(), s.end());
}  // ASCII paths

std::wstring system_path(const std::wstring& folder, std::string_view relative) {
  std::wstring out = folder + L"\\" + std::wstring(relative.begin(), relative.end());
  std::replace(out.begin(), out.end(), L'/', L'\\');
  return out;
}

// A fresh folder for one test, made empty, removed at the end.
class TestFolder {
 public:
  explicit TestFolder(const wchar_t* name) {
    const std::wstring root = lumeno::testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-portable";
    CreateDirectoryW(root.c_str(), nullptr);
    path_ = root + L"\\" + name + L"-" + std::to_wstring(GetCurrentProcessId());
    win::remove_tree(path_);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TestFolder() { win::remove_tree(path_); }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// Six files of distinct sizes (a few KiB each), tagged with the release.
Contents release(const std::string& tag) {
  Contents c;
  for (std::size_t row = 0; row < c.size(); ++row)
    c[row] = std::string(kPackageFiles[row]) + " of " + tag + std::string(row * 3000, 'x');
  return c;
}

Bytes package_of(const Contents& contents) {
  std::vector<ziptest::Item> items;
  for (std::size_t row = 0; row < contents.size(); ++row)
    items.push_back(ziptest::Item{.name = std::string(kPackageFiles[row]),
                                  .data = ziptest::text(contents[row]),
                                  .method = static_cast<std::uint16_t>(row % 2 == 0 ? 8 : 0)});
  return ziptest::build(items).bytes;
}

void install_by_hand(const std::wstring& target, const Contents& contents) {
  fs::create_directories(fs::path(target) / "resources" / "nebula");
  for (std::size_t row = 0; row < contents.size(); ++row)
    lumeno::testing::write_file(system_path(target, kPackageFiles[row]), contents[row]);
  lumeno::testing::write_file(target + L"\\settings.json", "{\"user\": true}");
}

// Everything below `folder`: relative path -> content ("<dir>" for folders).
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::wstring& folder) {
  Snapshot out;
  if (!fs::exists(folder))
    return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = fs::relative(entry.path(), folder).generic_string();
    out[relative] = entry.is_directory() ? "<dir>" : lumeno::testing::read_file(entry.path());
  }
  return out;
}

Snapshot installed(const Contents& contents) {
  Snapshot s{{"resources", "<dir>"}, {"resources/nebula", "<dir>"}};
  for (std::size_t row = 0; row < contents.size(); ++row)
    s[std::string(kPackageFiles[row])] = contents[row];
  s["settings.json"] = "{\"user\": true}";
  return s;
}

// The operations of one run: "op path", in order.
using Log = std::vector<std::string>;

// The real operations, recorded into `log`; the volume reports `available` bytes in units of
// `unit` at the root E:\ (or fails with `error`), and the path it was asked about is kept.
struct FakeVolume {
  std::uint64_t available = 0;
  std::uint64_t unit = 4096;
  std::uint64_t total = 1ull << 40;
  DWORD error = ERROR_SUCCESS;
  std::vector<std::wstring> asked;
};
InstallFileSystem recorded(Log& log, FakeVolume& volume) {
  InstallFileSystem table = lumeno::testing::hooked_file_system(
      system_install_file_system(), [&log](const char* op, const std::wstring& path) -> DWORD {
        log.push_back(std::string(op) + " " + narrow(path));
        return ERROR_SUCCESS;
      });
  table.volume_space = [&volume](const std::wstring& path, VolumeSpace& space) -> DWORD {
    volume.asked.push_back(path);
    if (volume.error != ERROR_SUCCESS)
      return volume.error;
    space = VolumeSpace{L"E:\\", volume.available, volume.unit, volume.total};
    return ERROR_SUCCESS;
  };
  return table;
}

bool writes(const std::string& line) {
  for (const char* op :
       {"create_directory ", "create_new_directory ", "create_file ", "write ", "truncate ",
        "move ", "hard_link ", "remove_file ", "remove_directory ", "take_lock "}) {
    if (line.rfind(op, 0) == 0)
      return true;
  }
  return false;
}

constexpr std::array<std::string_view, 2> kTableFolders = {"resources", "resources/nebula"};

// The space the installation must ask for, from what the test knows of the run: the package's
// sizes, which rows differ from what is installed, what is missing.
std::uint64_t expected_need(const Contents& package,
                            const std::array<bool, kPackageFiles.size()>& staged,
                            bool installation_there,
                            std::size_t missing_levels) {
  std::array<RowSpace, kPackageFiles.size()> rows{};
  for (std::size_t row = 0; row < rows.size(); ++row)
    rows[row] = {kPackageFiles[row], package[row].size(), staged[row], installation_there};
  std::span<const std::string_view> missing;
  if (!installation_there)
    missing = kTableFolders;
  return space_needed({rows, missing, missing_levels}, 4096);
}

TEST(PortableSpace, TooLittleSpaceIsRefusedBeforeAnythingIsWrittenAndJustEnoughFits) {
  const Contents v1 = release("v1");
  Contents v2 = release("v2");
  v2[3] = v1[3];  // wintun.dll unchanged: neither staged nor counted
  Contents only_lumeno = v1;
  only_lumeno[5] = "lumeno.exe of v3" + std::string(9000, 'y');

  struct Case {
    const char* name;
    bool installation_there;
    const wchar_t* below;  // the installation folder below the test folder
    std::size_t missing_levels;
    Contents package;
    std::array<bool, kPackageFiles.size()> staged;
  };
  const Case cases[] = {
      {"first installation, two folder levels missing",
       false,
       L"deep\\Lumeno",
       2,
       v2,
       {true, true, true, true, true, true}},
      {"update with one file unchanged",
       true,
       L"Lumeno",
       0,
       v2,
       {true, true, true, false, true, true}},
      {"update of lumeno.exe alone",
       true,
       L"Lumeno",
       0,
       only_lumeno,
       {false, false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t need =
        expected_need(c.package, c.staged, c.installation_there, c.missing_levels);
    for (const std::uint64_t available : {need - 1, need}) {
      SCOPED_TRACE(::testing::Message() << "available " << available << " of " << need);
      TestFolder folder(L"space");
      const std::wstring target = folder.path() + L"\\" + c.below;
      if (c.installation_there)
        install_by_hand(target, v1);
      const Snapshot before = snapshot(folder.path());
      Log log;
      FakeVolume volume{.available = available};
      auto done = install_portable_with(recorded(log, volume), target, package_of(c.package));
      ASSERT_FALSE(volume.asked.empty());
      EXPECT_EQ(volume.asked.back(), target);
      if (available < need) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, not_enough_space("E:", need, available));
        EXPECT_EQ(snapshot(folder.path()), before);
        // Nothing made, written or moved; for an existing folder only the lock was taken (a
        // file without data, deleted on close).
        for (const std::string& line : log) {
          const bool own_lock = c.installation_there && line.rfind("take_lock ", 0) == 0;
          const bool own_folder = line == "create_directory " + narrow(target);
          EXPECT_TRUE(!writes(line) || own_lock || (c.installation_there && own_folder)) << line;
        }
      } else {
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(
            snapshot(target), c.installation_there ? installed(c.package) : [&] {
              Snapshot s = installed(c.package);
              s.erase("settings.json");
              return s;
            }());
      }
    }
  }
}

TEST(PortableSpace, AnUnchangedInstallationNeedsNoSpace) {
  TestFolder folder(L"space-unchanged");
  const Contents v1 = release("v1");
  install_by_hand(folder.path(), v1);
  Log log;
  FakeVolume volume{.available = 0};
  auto done = install_portable_with(recorded(log, volume), folder.path(), package_of(v1));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(snapshot(folder.path()), installed(v1));
}

// A volume that cannot be asked, or answers with no size at all (a FAT driver that keeps no
// count reports 0 bytes of 0: no answer, not a full disk), is not refused on a guess.
TEST(PortableSpace, AVolumeThatCannotBeAskedIsNotRefused) {
  const FakeVolume volumes[] = {
      {.error = ERROR_NOT_SUPPORTED}, {.error = ERROR_ACCESS_DENIED}, {.available = 0, .total = 0}};
  for (FakeVolume volume : volumes) {
    SCOPED_TRACE(::testing::Message() << "error " << volume.error << ", size " << volume.total);
    TestFolder folder(L"space-unknown");
    const std::wstring target = folder.path() + L"\\Lumeno";
    install_by_hand(target, release("v1"));
    Log log;
    auto done = install_portable_with(recorded(log, volume), target, package_of(release("v2")));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(volume.asked.empty());
    EXPECT_EQ(snapshot(target), installed(release("v2")));
  }
}

// The real question to the volume, for a folder that exists and for one whose levels are
// missing (a first installation asks before it makes its folder): one volume, its root, a unit
// and free space. Wine answers from the host's statfs.
TEST(PortableSpace, TheRealVolumeAnswersForFoldersThereAndNotYetThere) {
  TestFolder folder(L"space-real");
  VolumeSpace there;
  ASSERT_EQ(system_install_file_system().volume_space(folder.path(), there), ERROR_SUCCESS);
  EXPECT_FALSE(there.root.empty());
  EXPECT_TRUE(folder.path().starts_with(there.root.substr(0, 2))) << narrow(there.root);
  EXPECT_GT(there.unit, 0u);
  EXPECT_GT(there.available, 0u);
  EXPECT_GE(there.total, there.available);
  for (const std::wstring& path :
       {folder.path() + L"\\a\\b\\Lumeno", folder.path() + L"\\", L"\\\\?\\" + folder.path(),
        L"\\\\?\\" + folder.path() + L"\\Lumeno"}) {
    SCOPED_TRACE(narrow(path));
    VolumeSpace other;
    ASSERT_EQ(system_install_file_system().volume_space(path, other), ERROR_SUCCESS);
    EXPECT_EQ(volume_name(other.root, path), volume_name(there.root, folder.path()));
    EXPECT_EQ(other.unit, there.unit);
    EXPECT_GT(other.available, 0u);
  }
}

// A disk that fills up during the run: the chosen write fails with `code`. The installation is
// left as it was, nothing of the run is left, and no advice to close the program is given.
TEST(PortableSpace, ADiskThatFillsUpPartWayLeavesTheInstallationAsItWas) {
  struct Point {
    const char* name;
    const char* op;
    const wchar_t* in_path;  // a part of the operation's path
    bool last;               // the last such operation rather than the first
  };
  const Point points[] = {
      {"the staging folder", "create_new_directory ", L".lumeno-update-", false},
      {"a folder of the staged files", "create_directory ", L"\\new\\resources", false},
      {"a staged file made", "create_file ", L"\\new\\", false},
      {"a staged file written", "write ", L"\\new\\", false},
      {"the last staged file written", "write ", L"\\new\\", true},
      {"the journal made", "create_file ", L"\\journal", false},
      {"the journal's first line", "write ", L"\\journal", false},
      {"the journal flushed", "flush ", L"\\journal", false},
      {"the backup folder", "create_directory ", L"\\old\\resources", false},
      {"the commit record", "write ", L"\\journal", true},
      {"a changed folder flushed at the commit", "flush_folder ", L"\\resources\\nebula", false},
  };
  const Contents v1 = release("v1");
  const Contents v2 = release("v2");

  // The operations of a clean run, for the points' positions.
  Log clean;
  {
    TestFolder folder(L"space-full");
    const std::wstring target = folder.path() + L"\\Lumeno";
    install_by_hand(target, v1);
    FakeVolume volume{.available = ~0ull};
    ASSERT_TRUE(install_portable_with(recorded(clean, volume), target, package_of(v2)));
  }
  for (const DWORD code : {DWORD{ERROR_DISK_FULL}, DWORD{ERROR_HANDLE_DISK_FULL}}) {
    for (const Point& point : points) {
      SCOPED_TRACE(::testing::Message() << point.name << ", os error " << code);
      const std::string want = point.op;
      const std::string part = narrow(point.in_path);
      std::size_t at = clean.size();
      for (std::size_t i = 0; i < clean.size(); ++i) {
        if (clean[i].rfind(want, 0) == 0 && clean[i].find(part) != std::string::npos) {
          at = i;
          if (!point.last)
            break;
        }
      }
      ASSERT_LT(at, clean.size()) << "no such operation in a clean run";

      TestFolder folder(L"space-full");
      const std::wstring target = folder.path() + L"\\Lumeno";
      install_by_hand(target, v1);
      const Snapshot before = snapshot(folder.path());
      std::size_t calls = 0;
      InstallFileSystem table = lumeno::testing::hooked_file_system(
          system_install_file_system(), [&](const char*, const std::wstring&) -> DWORD {
            return calls++ == at ? code : ERROR_SUCCESS;
          });
      auto done = install_portable_with(table, target, package_of(v2));
      ASSERT_FALSE(done);
      const std::string& message = done.error().message;
      const std::string tail = " (os error " + std::to_string(code) + ")";
      EXPECT_NE(message.find(tail), std::string::npos) << message;
      EXPECT_EQ(message.find("Закройте"), std::string::npos) << message;
      if (message.rfind("Не удалось заменить файлы: ", 0) == 0) {
        EXPECT_TRUE(message.ends_with(tail)) << message;
      }
      EXPECT_EQ(snapshot(folder.path()), before);  // no staging folder, no lock, v1 whole

      // Space freed, the next run installs.
      ASSERT_TRUE(install_portable_with(system_install_file_system(), target, package_of(v2)));
      EXPECT_EQ(snapshot(target), installed(v2));
    }
  }
}

// A volume that runs out of space while it makes the staging folder may report the failure and
// keep the folder's entry all the same (a FAT driver under Wine does): the run fails with the
// volume's error, and nothing of it is left.
TEST(PortableSpace, AStagingFolderKeptByAFailedCreateIsRemoved) {
  TestFolder folder(L"space-staging");
  const std::wstring target = folder.path() + L"\\Lumeno";
  install_by_hand(target, release("v1"));
  const Snapshot before = snapshot(folder.path());
  InstallFileSystem table = system_install_file_system();
  std::vector<std::wstring> made;
  table.create_new_directory =
      [&made, real = table.create_new_directory](const std::wstring& path) -> DWORD {
    if (const DWORD error = real(path))
      return error;
    made.push_back(path);
    return made.size() == 1 ? DWORD{ERROR_DISK_FULL} : DWORD{ERROR_SUCCESS};
  };
  auto done = install_portable_with(table, target, package_of(release("v2")));
  ASSERT_FALSE(done);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].find(L"\\.lumeno-update-"), std::wstring::npos);
  EXPECT_NE(done.error().message.find(" (os error 112) at path "), std::string::npos)
      << done.error().message;
  EXPECT_EQ(snapshot(folder.path()), before);
  ASSERT_TRUE(
      install_portable_with(system_install_file_system(), target, package_of(release("v2"))));
  EXPECT_EQ(snapshot(target), installed(release("v2")));
}

}  // namespace
}  // namespace lumeno::portable

/*
 * Runs the path tests and folder creation against a real temporary tree, plus a folder of links
 * that links() takes from the environment. The path tests walk tables of cases, with a trace that
 * names the failing row. Folder creation is tested with the real system calls and again with a
 * type that refuses every creation.
 */
#include "platform/win/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/utf.h"
#include "platform/win/prelude.h"
#include "support/temp_tree.h"
#include "support/test_paths.h"

namespace lumeno::win {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// The Unix symlinks the build made (Wine cannot make NTFS links): dirlink -> real,
// filelink -> real/lumeno.exe, brokenlink -> missing.
std::wstring links() {
  return lumeno::testing::env_dir("LUMENO_DISCOVERY_LINKS");
}

TEST(IsRegularFile, FilesFoldersAndLinks) {
  TempTree t;
  const std::wstring exe = t.file(L"lumeno.exe");
  t.dir(L"sub\\lumeno.exe");  // a folder with a file's name
  // An empty folder name would turn the link rows into paths such as "\filelink" at the drive
  // root.
  ASSERT_FALSE(links().empty());
  // Creates the target that filelink and dirlink\lumeno.exe lead to; those rows need it to exist.
  std::ofstream(fs::path(links() + L"\\real\\lumeno.exe")) << "stub";

  struct Case {
    std::wstring path;
    bool file;
  };
  const Case cases[] = {
      {exe, true},
      {t.root + L"\\LUMENO.EXE", true},  // letter case is the file system's business
      {t.root + L"\\sub\\..\\lumeno.exe", true},
      {t.root, false},
      {t.root + L"\\sub\\lumeno.exe", false},
      {t.root + L"\\missing.exe", false},
      {t.root + L"\\missing\\lumeno.exe", false},
      {L"", false},
      {links() + L"\\filelink", true},
      {links() + L"\\dirlink", false},
      {links() + L"\\dirlink\\lumeno.exe", true},
      {links() + L"\\brokenlink", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.path));
    EXPECT_EQ(is_regular_file(c.path), c.file);
  }
}

TEST(SameFolder, SeesThroughWrittenForms) {
  TempTree t;
  const std::wstring a = t.dir(L"Install A");
  const std::wstring b = t.dir(L"Install B");
  t.dir(L"Install A\\inner");
  std::wstring upper = a;
  // Changes a-z only, the same range same_folder folds: 'a' (97) becomes 'A' (65).
  for (wchar_t& c : upper)
    c = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;

  // The relative rows below resolve against this folder.
  ASSERT_TRUE(SetCurrentDirectoryW(t.root.c_str()));
  wchar_t short_name[MAX_PATH + 1] = {};
  const DWORD short_len = GetShortPathNameW(a.c_str(), short_name, MAX_PATH + 1);

  struct Case {
    std::wstring x, y;
    bool same;
  };
  std::vector<Case> cases = {
      {a, a, true},
      {a, upper, true},
      {a, a + L"\\", true},
      {a, a + L"\\.", true},
      {a, a + L"\\inner\\..", true},
      {a, t.root + L"\\Install B\\..\\install a", true},
      {a, L"Install A", true},  // relative to the current directory
      {a, L".\\Install A\\inner\\..", true},
      {a, L"install a/", true},
      {a, b, false},
      {a, t.root, false},
      {a, t.root + L"\\missing", false},
      {t.root + L"\\missing", t.root + L"\\missing", false},  // never the same, not even itself
      {L"", L"", false},
      {a, L"", false},
      {links() + L"\\real", links() + L"\\dirlink", true},
      {links() + L"\\DIRLINK\\", links() + L"\\real", true},
      {links() + L"\\brokenlink", links() + L"\\brokenlink", false},
  };
  // The short form can be unavailable or equal to the long path; the row would then fail or merely
  // repeat the first one.
  if (short_len != 0 && std::wstring(short_name) != a)
    cases.push_back({a, short_name, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.x) + " | " + utf16_to_utf8_lossy(c.y));
    EXPECT_EQ(same_folder(c.x, c.y), c.same);
    // same_folder returns early when its first path does not resolve, so the swapped call also
    // covers a failure of the second.
    EXPECT_EQ(same_folder(c.y, c.x), c.same);
  }
}

TEST(CreateFolders, MakesTheMissingLevelsParentsFirst) {
  TempTree t;
  std::vector<std::wstring> made;
  const std::wstring deep = t.path(L"a\\b\\c");
  // Creating c and then b answers ERROR_PATH_NOT_FOUND, so the recursion reaches a, whose parent
  // exists. The levels are then made and recorded on the way back, which gives the order a, a\b,
  // a\b\c.
  ASSERT_EQ(create_folders(deep, SystemFolderCalls{}, &made), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(made, (std::vector<std::wstring>{t.path(L"a"), t.path(L"a\\b"), deep}));
  EXPECT_TRUE(fs::is_directory(fs::path(deep)));

  made.clear();  // every level exists: accepted, nothing made
  EXPECT_EQ(create_folders(deep, SystemFolderCalls{}, &made), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(made.empty());

  const std::wstring file = t.file(L"plain");  // a file where a folder should be
  // The name exists but lacks the directory attribute, so the original error is returned.
  EXPECT_EQ(create_folders(file), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(create_folders(file + L"\\x"), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(CreateFolders, AFolderTheSystemRefusesButThatExistsIsAccepted) {
  // A drive root answers ERROR_ACCESS_DENIED to CreateDirectoryW; it exists, so it is accepted.
  struct Refusing : SystemFolderCalls {
    // Hides the base member without being virtual; create_folders is a template on the type, so it
    // calls this one. The attributes query stays the real one.
    DWORD create_directory(const std::wstring&) const { return ERROR_ACCESS_DENIED; }
  };
  const Refusing calls;
  TempTree t;
  EXPECT_EQ(create_folders(t.root, calls), static_cast<DWORD>(ERROR_SUCCESS));
  // Here the attributes query fails too, and the caller gets the error of the creation, not of the
  // query.
  EXPECT_EQ(create_folders(t.path(L"missing"), calls), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace lumeno::win

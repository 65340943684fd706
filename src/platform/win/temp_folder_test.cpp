/*
 * Tests unique folder creation, path quoting and tree removal, mostly on real folders below the
 * build directory. fresh_folder supplies an empty parent, and tests then build a small tree in it
 * and check what remove_tree or ScopedFolder leaves behind. Retry behaviour is tested without the
 * disk, by passing create_unique_folder a callback that returns chosen error codes. The link test
 * relies on a fixture prepared before the run and checks that removal stays on the near side of a
 * link.
 */
#include "platform/win/temp_folder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/path.h"
#include "platform/win/error.h"
#include "platform/win/unique_handle.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace lumeno::win {
namespace {

using lumeno::testing::exists;
using lumeno::testing::write_file;

// A fresh folder under the build tree for one test; removed at the end.
std::wstring fresh_folder(const wchar_t* name) {
  std::wstring root = lumeno::testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-temp";
  CreateDirectoryW(root.c_str(), nullptr);
  std::wstring path = root + L"\\" + name + L"-" + std::to_wstring(GetCurrentProcessId());
  // Process ids are reused, so an earlier run may have left a folder of this name, and
  // CreateDirectoryW would fail on it.
  remove_tree(path);
  EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
  return path;
}

bool is_name_char(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
}

TEST(TempFolder, QuotedPathDoublesBackslashes) {
  EXPECT_EQ(quoted_path(L"C:\\a b\\x"), "\"C:\\\\a b\\\\x\"");
  // U+041F becomes the UTF-8 bytes D0 9F, which pass through unchanged; the two backslashes become
  // four.
  EXPECT_EQ(quoted_path(L"\u041f\\\\"), "\"\xD0\x9F\\\\\\\\\"");
}

TEST(TempFolder, JoinPathDoesNotDoubleSeparators) {
  EXPECT_EQ(join_path(L"C:\\a", L"b"), L"C:\\a\\b");
  EXPECT_EQ(join_path(L"C:\\", L"b"), L"C:\\b");
  EXPECT_EQ(join_path(L"\\\\?\\C:\\a\\", L"b"), L"\\\\?\\C:\\a\\b");
}

TEST(TempFolder, SuffixIsSixAlphanumericCharacters) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 200; ++i) {
    const std::wstring suffix = random_folder_suffix();
    ASSERT_EQ(suffix.size(), 6u);
    for (wchar_t c : suffix)
      ASSERT_TRUE(is_name_char(c)) << static_cast<int>(c);
    seen.insert(suffix);
  }
  // Allows up to 4 repeats, so chance cannot fail the test while a constant or short-cycled suffix
  // does.
  EXPECT_GT(seen.size(), 195u);  // 62^6 names: repeats among 200 draws are practically absent
}

TEST(TempFolder, CreatesUniqueNamedFolderInParent) {
  const std::wstring parent = fresh_folder(L"unique");
  auto made = create_unique_folder(parent, L".lumeno-update-");
  ASSERT_TRUE(made) << made.error().message;
  const std::wstring prefix = parent + L"\\.lumeno-update-";
  // The suffix is random, so only its length of 6 and the fixed part before it can be checked.
  ASSERT_EQ(made->size(), prefix.size() + 6);
  EXPECT_EQ(made->substr(0, prefix.size()), prefix);
  EXPECT_TRUE(GetFileAttributesW(made->c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  auto second = create_unique_folder(parent, L".lumeno-update-");
  ASSERT_TRUE(second);
  EXPECT_NE(*made, *second);
  EXPECT_TRUE(remove_tree(parent));
}

TEST(TempFolder, DrawsAgainWhileTheNameIsTaken) {
  std::vector<std::wstring> attempts;
  auto made = create_unique_folder(L"C:\\parent", L"p-", [&](const std::wstring& path) -> DWORD {
    attempts.push_back(path);
    // The path is recorded before the test, so the size is 1, 2 and 3 for the refused calls and 4
    // for the one that succeeds.
    return attempts.size() < 4 ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  });
  ASSERT_TRUE(made);
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(*made, attempts.back());
  // Four different paths show that a new suffix is drawn for each attempt instead of the taken
  // name being tried again.
  EXPECT_EQ(std::set<std::wstring>(attempts.begin(), attempts.end()).size(), 4u);
}

TEST(TempFolder, GivesUpAfterAllAttemptsAreTaken) {
  int calls = 0;
  auto made = create_unique_folder(L"C:\\full\\", L"p-", [&](const std::wstring&) -> DWORD {
    ++calls;
    return ERROR_ALREADY_EXISTS;
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(calls, kMaxUniqueFolderAttempts);
  // The message quotes the parent as it was given, with its trailing backslash, and doubles each
  // backslash.
  EXPECT_EQ(made.error().message, "too many temporary files exist at path \"C:\\\\full\\\\\"");
}

TEST(TempFolder, OtherFailureNamesTheAttemptedPath) {
  // The last part is never created, so CreateDirectoryW answers 3 (path not found). That is not
  // the "name taken" error, so the first attempt ends the loop.
  const std::wstring parent = fresh_folder(L"missing") + L"\\not-there";
  auto made = create_unique_folder(parent, L"x-");
  ASSERT_FALSE(made);
  const std::string& text = made.error().message;
  // "<system text> (os error 3) at path \"<parent>\\x-XXXXXX\""
  std::string quoted_prefix = quoted_path(parent + L"\\x-");
  quoted_prefix.pop_back();  // the closing quote
  const std::string tail = " (os error 3) at path " + quoted_prefix;
  ASSERT_GT(text.size(), tail.size() + 7);
  // The 7 characters after the tail are the six random ones and the closing quote, so the
  // comparison starts tail.size() + 7 from the end.
  EXPECT_EQ(text.substr(text.size() - tail.size() - 7, tail.size()), tail) << text;
  EXPECT_EQ(text.back(), '"');
}

TEST(TempFolder, RemovesNestedTreeWithReadOnlyFiles) {
  const std::wstring root = fresh_folder(L"tree");
  const std::wstring tree = root + L"\\t";
  ASSERT_TRUE(CreateDirectoryW(tree.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((tree + L"\\a").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((tree + L"\\a\\b").c_str(), nullptr));
  write_file(tree + L"\\top.txt", "1");
  write_file(tree + L"\\a\\b\\deep.txt", "2");
  write_file(tree + L"\\a\\ro.txt", "3");
  // DeleteFileW refuses a read-only file with access denied, which sends remove_tree through
  // delete_ignoring_read_only.
  ASSERT_TRUE(SetFileAttributesW((tree + L"\\a\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(remove_tree(tree));
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(exists(root));
  EXPECT_TRUE(remove_tree(root));
}

TEST(TempFolder, RemoveOfMissingPathSucceeds) {
  // The parent exists but the entry does not; remove_tree counts "not found" as already removed.
  EXPECT_TRUE(remove_tree(fresh_folder(L"gone") + L"\\nothing"));
}

TEST(TempFolder, ScopedFolderRemovesItsTreeUnlessReleased) {
  const std::wstring root = fresh_folder(L"scoped");
  {
    ScopedFolder folder(*create_unique_folder(root, L"s-"));
    // With a file inside, removing the folder alone would fail, so the whole tree has to go.
    write_file(folder.path() + L"\\f.txt", "x");
    ASSERT_TRUE(exists(folder.path()));
  }
  std::wstring kept;
  {
    ScopedFolder folder(*create_unique_folder(root, L"k-"));
    // Releasing empties the stored path, so the destructor finds nothing to remove.
    kept = folder.release();
  }
  EXPECT_TRUE(exists(kept));
  WIN32_FIND_DATAW data{};
  // Searches by prefix because the first folder's random name was not kept; no match means its
  // scope removed it.
  unique_find find(FindFirstFileW((root + L"\\s-*").c_str(), &data));
  EXPECT_FALSE(find);
  EXPECT_TRUE(remove_tree(root));
}

TEST(TempFolder, UserTempFolderExistsWithoutTrailingSeparator) {
  auto temp = user_temp_folder();
  ASSERT_TRUE(temp) << temp.error().message;
  ASSERT_FALSE(temp->empty());
  EXPECT_NE(temp->back(), L'\\');
  EXPECT_TRUE(GetFileAttributesW(temp->c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

// The host made (see CMakeLists.txt): test-links/outside/{keep.txt,inner/keep.txt},
// test-links/tree/dirlink -> ../outside, test-links/toplink -> outside. Wine shows these links
// as reparse points, as Windows shows junctions and folder links.
TEST(TempFolder, RemoveTreeNeverFollowsLinks) {
  const std::wstring links = lumeno::testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-links";
  const std::wstring outside = links + L"\\outside";
  ASSERT_TRUE(exists(outside + L"\\keep.txt")) << "the platform_test_links fixture did not run";
  const DWORD link_attributes = GetFileAttributesW((links + L"\\tree\\dirlink").c_str());
  // remove_tree recognises links by this attribute; without it the entry would be walked as an
  // ordinary folder.
  ASSERT_NE(link_attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << link_attributes;

  // Wine cannot remove a host link to a folder (RemoveDirectoryW answers 145 as if it were the
  // folder it names), so whether the link itself went is not asserted; Windows removes a
  // junction or folder link with RemoveDirectoryW. What matters: nothing behind it is touched,
  // and everything else in the tree is removed.
  remove_tree(links + L"\\tree");
  EXPECT_FALSE(exists(links + L"\\tree\\sub"));
  EXPECT_TRUE(exists(outside + L"\\keep.txt"));
  EXPECT_TRUE(exists(outside + L"\\inner\\keep.txt"));

  // A link given as the tree itself: its target stays.
  remove_tree(links + L"\\toplink");
  EXPECT_TRUE(exists(outside + L"\\keep.txt"));
  EXPECT_TRUE(exists(outside + L"\\inner\\keep.txt"));
}

}  // namespace
}  // namespace lumeno::win

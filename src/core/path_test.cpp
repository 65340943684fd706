/*
 * Checks the path text helpers with literal inputs and exact expected outputs, without touching a
 * file system. Table cases are traced by their path, so a failure names the input that broke. The
 * tables concentrate on the edges: bare drives, UNC and verbatim prefixes, mixed or doubled
 * separators, and empty text.
 */
#include "core/path.h"

#include <gtest/gtest.h>

#include "core/utf.h"

namespace lumeno {
namespace {

// Makes a wide path printable in failure traces; the lossy conversion still gives text when a path
// holds an unpaired surrogate.
std::string show(std::wstring_view text) {
  return utf16_to_utf8_lossy(text);
}

TEST(WindowsPaths, AbsolutePaths) {
  struct Case {
    std::wstring path;
    bool absolute;
  };
  // A drive letter alone is not enough: "C:" and "C:Lumeno" depend on the current folder of that
  // drive. Two leading separators need a server name after them, so "\\" and "\\\x" fail, and a
  // quoted path fails because its first character is the quote.
  const Case cases[] = {
      {L"C:\\Lumeno", true},
      {L"c:/Lumeno", true},
      {L"Z:\\", true},
      {L"C:", false},
      {L"C:Lumeno", false},
      {L"\\Lumeno", false},
      {L"/Lumeno", false},
      {L"Lumeno", false},
      {L".\\Lumeno", false},
      {L"..\\Lumeno", false},
      {L"", false},
      {L"\\\\server\\share\\Lumeno", true},
      {L"//server/share", true},
      {L"\\\\", false},
      {L"\\\\\\x", false},
      {L"\\\\?\\C:\\Lumeno", true},
      {L"\\\\?\\UNC\\server\\share", true},
      {L"\\\\.\\C:\\Lumeno", true},
      {L"1:\\Lumeno", false},
      {L"\"C:\\Lumeno\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.path));
    EXPECT_EQ(is_absolute_path(c.path), c.absolute);
  }
}

TEST(WindowsPaths, JoinPutsOneBackslashUnlessThereIsOne) {
  EXPECT_EQ(join_path(L"C:\\Users\\u\\AppData\\Local", L"Lumeno"),
            L"C:\\Users\\u\\AppData\\Local\\Lumeno");
  EXPECT_EQ(join_path(L"C:\\Local\\", L"Lumeno"), L"C:\\Local\\Lumeno");
  EXPECT_EQ(join_path(L"C:/Local/", L"Lumeno"), L"C:/Local/Lumeno");
  EXPECT_EQ(join_path(L"", L"Lumeno"), L"Lumeno");
  EXPECT_EQ(join_path(L"C:", L"lumeno.exe"), L"C:\\lumeno.exe");
  EXPECT_EQ(join_path(L"rel", L"lumeno.exe"), L"rel\\lumeno.exe");
}

TEST(WindowsPaths, LastComponentAndParent) {
  struct Case {
    std::wstring path;
    std::wstring last;
    std::optional<std::wstring> parent;
  };
  // A parent that is a root keeps its trailing separator, as in "C:\" and "\\server\share\", while
  // a deeper one loses it. After "\\?\" a slash is an ordinary character, so "a/b" is one
  // component. "." is also kept as a component, since nothing is resolved.
  const Case cases[] = {
      {L"C:\\Program Files\\Lumeno\\lumeno.exe", L"lumeno.exe", L"C:\\Program Files\\Lumeno"},
      {L"C:\\lumeno.exe", L"lumeno.exe", L"C:\\"},
      {L"C:/a/b/lumeno.exe", L"lumeno.exe", L"C:/a/b"},
      {L"C:\\a\\\\lumeno.exe", L"lumeno.exe", L"C:\\a"},
      {L"C:\\a\\lumeno.exe\\", L"lumeno.exe", L"C:\\a"},
      {L"C:\\a\\.", L".", L"C:\\a"},
      {L"C:\\", L"", std::nullopt},
      {L"\\\\server\\share\\lumeno.exe", L"lumeno.exe", L"\\\\server\\share\\"},
      {L"\\\\server\\share\\x\\lumeno.exe", L"lumeno.exe", L"\\\\server\\share\\x"},
      {L"\\\\server\\share", L"", std::nullopt},
      {L"\\\\?\\C:\\lumeno.exe", L"lumeno.exe", L"\\\\?\\C:\\"},
      {L"\\\\?\\C:\\a/b", L"a/b", L"\\\\?\\C:\\"},
      {L"\\\\?\\UNC\\srv\\share\\a\\lumeno.exe", L"lumeno.exe", L"\\\\?\\UNC\\srv\\share\\a"},
      {L"\\\\.\\C:\\x\\lumeno.exe", L"lumeno.exe", L"\\\\.\\C:\\x"},
      {L"lumeno.exe", L"lumeno.exe", std::nullopt},
      {L"a\\lumeno.exe", L"lumeno.exe", L"a"},
      {L"", L"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.path));
    EXPECT_EQ(last_component(c.path), c.last);
    EXPECT_EQ(parent_folder(c.path), c.parent);
  }
}

TEST(WindowsPaths, TrimQuotesOnlyAtTheEnds) {
  EXPECT_EQ(trim_quotes(L"\"C:\\Program Files\\Lumeno\""), L"C:\\Program Files\\Lumeno");
  EXPECT_EQ(trim_quotes(L"\"\"\"C:\\x\"\""), L"C:\\x");
  EXPECT_EQ(trim_quotes(L"C:\\a\"b\\c"), L"C:\\a\"b\\c");
  EXPECT_EQ(trim_quotes(L"\"C:\\x"), L"C:\\x");
  EXPECT_EQ(trim_quotes(L"\"\""), L"");
  // The outer characters here are spaces, so the quotes are not at the ends and stay.
  EXPECT_EQ(trim_quotes(L" \"C:\\x\" "), L" \"C:\\x\" ");
}

}  // namespace
}  // namespace lumeno

// The link writer against byte layouts checked by hand against the published example of the
// format (a link to "C:\test\a.txt"), and the relative path a link keeps to its target.
#include "engine/shell_link.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

namespace lumeno {
namespace {

// The item-ID list of the format's example link to C:\test\a.txt (offsets 0x4C to 0x108 of
// the example file), verbatim.
const Bytes kExampleIdList = {
    0xBD, 0x00,
    // computer folder
    0x14, 0x00, 0x1F, 0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10, 0xA2, 0xD8, 0x08, 0x00,
    0x2B, 0x30, 0x30, 0x9D,
    // drive "C:\"
    0x19, 0x00, 0x2F, 0x43, 0x3A, 0x5C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // folder "test"
    0x46, 0x00, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x39, 0x69, 0xA3, 0x10, 0x00, 0x74, 0x65,
    0x73, 0x74, 0x00, 0x00, 0x32, 0x00, 0x07, 0x00, 0x04, 0x00, 0xEF, 0xBE, 0x2C, 0x39, 0x65, 0xA3,
    0x2C, 0x39, 0x69, 0xA3, 0x26, 0x00, 0x00, 0x00, 0x03, 0x1E, 0x00, 0x00, 0x00, 0x00, 0xF5, 0x1E,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x74, 0x00, 0x65, 0x00, 0x73, 0x00,
    0x74, 0x00, 0x00, 0x00, 0x14, 0x00,
    // file "a.txt"
    0x48, 0x00, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x39, 0x69, 0xA3, 0x20, 0x00, 0x61, 0x2E,
    0x74, 0x78, 0x74, 0x00, 0x34, 0x00, 0x07, 0x00, 0x04, 0x00, 0xEF, 0xBE, 0x2C, 0x39, 0x69, 0xA3,
    0x2C, 0x39, 0x69, 0xA3, 0x26, 0x00, 0x00, 0x00, 0x2D, 0x6E, 0x00, 0x00, 0x00, 0x00, 0x96, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x00, 0x2E, 0x00, 0x74, 0x00,
    0x78, 0x00, 0x74, 0x00, 0x00, 0x00, 0x14, 0x00,
    // terminal item
    0x00, 0x00};

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void append_string_data(Bytes& out, std::u16string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

// The extension block our writer gives a file-system item: size, version 3, signature
// 0xBEEF0004, creation and access times (zero: unknown to the writer), 0x14, the size of a
// localized name (0: none), the UTF-16 long name with its NUL, and the offset of the block in
// its item (`at`).
Bytes version3_extension(std::u16string_view name, std::uint8_t at) {
  Bytes out;
  const std::size_t size = 20 + (name.size() + 1) * 2 + 2;
  append(out, {static_cast<std::uint8_t>(size),
               0x00,
               0x03,
               0x00,
               0x04,
               0x00,
               0xEF,
               0xBE,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0x14,
               0x00,
               0x00,
               0x00});
  append_string_data(out, name);
  out.erase(out.begin() + 20, out.begin() + 22);  // no count: the name ends with its NUL
  append(out, {0x00, 0x00, at, 0x00});
  return out;
}

// One item of the example (its header and 8-bit name, `header_size` bytes from `at`), the
// modification time zeroed, followed by our extension block.
Bytes example_item(std::size_t at, std::size_t header_size, std::u16string_view name) {
  Bytes item(kExampleIdList.begin() + static_cast<std::ptrdiff_t>(at),
             kExampleIdList.begin() + static_cast<std::ptrdiff_t>(at + header_size));
  std::fill_n(item.begin() + 8, 4, 0);
  const Bytes extension = version3_extension(name, static_cast<std::uint8_t>(header_size));
  item.insert(item.end(), extension.begin(), extension.end());
  item[0] = static_cast<std::uint8_t>(item.size());
  return item;
}

// The example's list as our writer forms it: the root and drive items verbatim, then the
// example's two file-system items with our extension blocks.
Bytes example_id_list_as_written() {
  Bytes items(kExampleIdList.begin() + 2, kExampleIdList.begin() + 47);
  const Bytes folder = example_item(47, 20, u"test");
  const Bytes file = example_item(47 + 0x46, 20, u"a.txt");
  items.insert(items.end(), folder.begin(), folder.end());
  items.insert(items.end(), file.begin(), file.end());
  append(items, {0x00, 0x00});
  Bytes out = {static_cast<std::uint8_t>(items.size()), 0x00};
  out.insert(out.end(), items.begin(), items.end());
  return out;
}

TEST(ShellLink, IdListMatchesTheFormatsExample) {
  auto list = link_target_id_list(L"C:\\test\\a.txt", 0);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, example_id_list_as_written());
}

TEST(ShellLink, IdListIgnoresPathSpellings) {
  const Bytes expected = example_id_list_as_written();
  for (const wchar_t* path : {L"c:\\test\\a.txt", L"C:/test/a.txt", L"\\\\?\\C:\\test\\a.txt",
                              L"C:\\\\test\\a.txt", L"C:\\test/a.txt"}) {
    SCOPED_TRACE(std::string(path, path + std::wcslen(path)));
    auto list = link_target_id_list(path, 0);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(*list, expected);
  }
}

TEST(ShellLink, IdListCarriesFileSizeAndUtf16LongNames) {
  // "C:\Пётр\lumeno.exe" with a size of 0x01020304: the folder's 8-bit name has "_" for each
  // non-ASCII unit, its long name keeps the UTF-16 text.
  auto list = link_target_id_list(L"C:\\\x041F\x0451\x0442\x0440\\lumeno.exe", 0x01020304);
  ASSERT_TRUE(list) << list.error().message;
  Bytes folder;
  append(
      folder,
      {0x00, 0x00, 0x31, 0x00, 0,   0,   0,   0,    0,   0, 0,
       0,    0x10, 0x00, '_',  '_', '_', '_', 0x00, 0x00});  // 8-bit name, padded to an even size
  const Bytes folder_extension = version3_extension(u"\u041F\u0451\u0442\u0440", 20);
  folder.insert(folder.end(), folder_extension.begin(), folder_extension.end());
  folder[0] = static_cast<std::uint8_t>(folder.size());
  Bytes file;
  append(file, {0x00, 0x00, 0x32, 0x00, 0x04, 0x03, 0x02, 0x01, 0,   0,   0,   0,    0x20,
                0x00, 'l',  'u',  'm',  'e',  'n',  'o',  '.',  'e', 'x', 'e', 0x00, 0x00});
  const Bytes file_extension = version3_extension(u"lumeno.exe", 26);
  file.insert(file.end(), file_extension.begin(), file_extension.end());
  file[0] = static_cast<std::uint8_t>(file.size());
  ASSERT_EQ(folder.size(), 20u + 32);
  ASSERT_EQ(file.size(), 26u + 44);
  Bytes expected(kExampleIdList.begin() + 2, kExampleIdList.begin() + 47);  // root and drive
  expected.insert(expected.end(), folder.begin(), folder.end());
  expected.insert(expected.end(), file.begin(), file.end());
  append(expected, {0x00, 0x00});
  const std::size_t size = expected.size();
  expected.insert(expected.begin(),
                  {static_cast<std::uint8_t>(size & 0xFF), static_cast<std::uint8_t>(size >> 8)});
  EXPECT_EQ(*list, expected);
}

TEST(ShellLink, WholeLinkInOurForm) {
  ShellLink link;
  link.target = L"C:\\test\\a.txt";
  link.relative_path = L".\\a.txt";
  link.working_dir = L"C:\\test";
  link.icon_location = L"C:\\test\\a.ico";
  link.file_size = 0x1234;
  auto bytes = write_shell_link(link);
  ASSERT_TRUE(bytes) << bytes.error().message;

  Bytes expected;
  append(expected,
         {0x4C, 0x00, 0x00, 0x00,                                                  // HeaderSize
          0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,                          // LinkCLSID
          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46, 0xD9, 0x00, 0x00, 0x00,  // IDList,
                                                                                   // RelativePath,
                                                                                   // WorkingDir,
                                                                                   // Icon, Unicode
          0x80, 0x00, 0x00, 0x00,  // FILE_ATTRIBUTE_NORMAL
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0x00,
          0x00,                    // FileSize
          0x00, 0x00, 0x00, 0x00,  // IconIndex
          0x01, 0x00, 0x00, 0x00,  // SW_SHOWNORMAL
          0x00, 0x00,              // HotKey
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(expected.size(), 76u);
  Bytes id_list = example_id_list_as_written();
  const std::size_t file_item = 47 + id_list[47];  // after root, drive and folder items
  id_list[file_item + 4] = 0x34;                   // the file item carries the file size too
  id_list[file_item + 5] = 0x12;
  expected.insert(expected.end(), id_list.begin(), id_list.end());
  // RelativePath and WorkingDir exactly as the example writes them (offsets 0x147 to 0x166).
  append(expected, {0x07, 0x00, 0x2E, 0x00, 0x5C, 0x00, 0x61, 0x00, 0x2E, 0x00, 0x74,
                    0x00, 0x78, 0x00, 0x74, 0x00, 0x07, 0x00, 0x43, 0x00, 0x3A, 0x00,
                    0x5C, 0x00, 0x74, 0x00, 0x65, 0x00, 0x73, 0x00, 0x74, 0x00});
  append_string_data(expected, u"C:\\test\\a.ico");
  append(expected, {0x00, 0x00, 0x00, 0x00});  // terminal block
  EXPECT_EQ(*bytes, expected);
}

TEST(ShellLink, FlagsFollowThePartsPresent) {
  struct Case {
    const char* name;
    ShellLink link;
    std::uint32_t flags;
  };
  ShellLink only_relative;
  only_relative.relative_path = L".\\x.exe";
  ShellLink only_target;
  only_target.target = L"D:\\x.exe";
  ShellLink target_and_icon = only_target;
  target_and_icon.icon_location = L"D:\\x.ico";
  const std::vector<Case> cases = {
      {"nothing", ShellLink{}, 0x80},
      {"relative path", only_relative, 0x88},
      {"target", only_target, 0x81},
      {"target and icon", target_and_icon, 0xC1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = write_shell_link(c.link);
    ASSERT_TRUE(bytes) << bytes.error().message;
    ASSERT_GE(bytes->size(), 80u);
    EXPECT_EQ((*bytes)[20] | ((*bytes)[21] << 8), static_cast<int>(c.flags));
    EXPECT_EQ(Bytes(bytes->end() - 4, bytes->end()), Bytes(4, 0));
  }
}

TEST(ShellLink, RefusesPathsItCannotHold) {
  struct Case {
    const char* name;
    std::wstring target;
    std::wstring icon;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"unpaired high surrogate", std::wstring(L"C:\\a") + wchar_t(0xD800) + L"\\x.exe",
       L"C:\\x.ico", kLinkPathInvalidMessage},
      {"unpaired low surrogate", std::wstring(L"C:\\") + wchar_t(0xDC00) + L".exe", L"C:\\x.ico",
       kLinkPathInvalidMessage},
      {"surrogate in the icon path", L"C:\\x.exe", std::wstring(L"C:\\") + wchar_t(0xDBFF),
       kLinkPathInvalidMessage},
      {"network path", L"\\\\server\\share\\x.exe", L"C:\\x.ico", kLinkPathUnsupportedMessage},
      {"verbatim network path", L"\\\\?\\UNC\\server\\share\\x.exe", L"C:\\x.ico",
       kLinkPathUnsupportedMessage},
      {"relative path", L"x.exe", L"C:\\x.ico", kLinkPathUnsupportedMessage},
      {"drive-relative path", L"C:x.exe", L"C:\\x.ico", kLinkPathUnsupportedMessage},
      {"a drive alone", L"C:\\", L"C:\\x.ico", kLinkPathUnsupportedMessage},
      {"dot-dot component", L"C:\\a\\..\\x.exe", L"C:\\x.ico", kLinkPathUnsupportedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellLink link;
    link.target = c.target;
    link.icon_location = c.icon;
    auto bytes = write_shell_link(link);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message, c.message);
  }
  // A surrogate pair (a character outside the basic plane) is ordinary text.
  ShellLink link;
  link.target = std::wstring(L"C:\\") + wchar_t(0xD83D) + wchar_t(0xDE00) + L"\\x.exe";
  EXPECT_TRUE(write_shell_link(link));
}

TEST(ShellLink, RelativePathFromTheLinksFolder) {
  struct Case {
    const wchar_t* folder;
    const wchar_t* target;
    std::optional<std::wstring> expected;
  };
  const std::vector<Case> cases = {
      {L"C:\\test", L"C:\\test\\a.txt", L".\\a.txt"},
      {L"C:\\Users\\u\\Desktop", L"C:\\Users\\u\\AppData\\Local\\Lumeno\\lumeno.exe",
       L"..\\AppData\\Local\\Lumeno\\lumeno.exe"},
      {L"C:\\Users\\u\\AppData\\Roaming/Microsoft/Windows/Start Menu/Programs/Lumeno",
       L"C:\\Users\\u\\AppData\\Local\\Lumeno\\lumeno.exe",
       L"..\\..\\..\\..\\..\\..\\Local\\Lumeno\\lumeno.exe"},
      {L"c:\\USERS\\u\\desktop\\", L"C:\\Users\\u\\Desktop\\Lumeno\\lumeno.exe",
       L".\\Lumeno\\lumeno.exe"},
      {L"C:\\", L"C:\\lumeno.exe", L".\\lumeno.exe"},
      {L"C:\\a\\b", L"C:\\lumeno.exe", L"..\\..\\lumeno.exe"},
      // A folder named like the target file is not a common prefix with the file itself.
      {L"C:\\a\\lumeno.exe", L"C:\\a\\lumeno.exe", L"..\\lumeno.exe"},
      {L"\\\\?\\C:\\a", L"C:\\a\\x.exe", L".\\x.exe"},
      {L"D:\\a", L"C:\\a\\x.exe", std::nullopt},
      {L"\\\\server\\share", L"\\\\server\\share\\x.exe", std::nullopt},
      {L"C:\\a\\..\\b", L"C:\\b\\x.exe", std::nullopt},
      {L"C:\\a", L"C:\\", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder, c.folder + std::wcslen(c.folder)));
    EXPECT_EQ(relative_link_path(c.folder, c.target), c.expected);
  }
}

}  // namespace
}  // namespace lumeno

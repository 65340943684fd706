/*
 * Exercises registry text decoding on byte vectors built in memory, then reads and opens real
 * keys. TestKey gives each test a path of its own and deletes it in both views on destruction,
 * while set_raw writes bytes with an exact size, so values without a terminator can be made. A
 * test creates the key, asserts the handle, writes the values and reads them back as text. The
 * view test writes under HKEY_LOCAL_MACHINE, so it needs the right to create keys there.
 */
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/utf.h"

namespace lumeno::win {
namespace {

// Two bytes per unit, the size of wchar_t on Windows. A NUL is in the result only when the view
// counts it: bytes_of(L"abc") gives 6 bytes, because the literal's own terminator is not part of
// the view.
std::vector<std::byte> bytes_of(std::wstring_view units) {
  std::vector<std::byte> out(units.size() * 2);
  std::memcpy(out.data(), units.data(), out.size());
  return out;
}

// Separates two results that look alike: a text type without data decodes to an empty string,
// while a non-text type gives nothing even when its bytes would read as "abc".
TEST(RegistryText, DecodesTextTypesOnly) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<std::byte> data;
    std::optional<std::wstring> text;
  };
  // 9 bytes. The stray byte has to be dropped before the trailing NUL is looked for; otherwise the
  // NUL would no longer be last and would stay in the text.
  std::vector<std::byte> odd = bytes_of(std::wstring(L"abc\0", 4));
  odd.push_back(std::byte{0x41});
  // 5 bytes, the last one zero: half a unit, so it must not be taken for a NUL.
  std::vector<std::byte> odd_no_nul = bytes_of(L"ab");
  odd_no_nul.push_back(std::byte{0x00});
  // The explicit lengths are needed because a std::wstring built from a bare pointer stops at the
  // first NUL. In "multi", 6 units lose the two NULs at the end and the inner one becomes a line
  // feed, giving "a\nbc".
  const Case cases[] = {
      {"sz with nul", REG_SZ, bytes_of(std::wstring(L"C:\\x\0", 5)), L"C:\\x"},
      {"sz without nul", REG_SZ, bytes_of(L"C:\\x"), L"C:\\x"},
      {"sz many nuls", REG_SZ, bytes_of(std::wstring(L"v\0\0\0", 4)), L"v"},
      {"sz nul inside stays", REG_SZ, bytes_of(std::wstring(L"a\0b\0", 4)),
       std::wstring(L"a\0b", 3)},
      {"sz empty data", REG_SZ, {}, L""},
      {"sz only nuls", REG_SZ, bytes_of(std::wstring(L"\0\0", 2)), L""},
      {"odd trailing byte", REG_SZ, odd, L"abc"},
      {"odd byte, no nul", REG_SZ, odd_no_nul, L"ab"},
      {"single byte", REG_SZ, {std::byte{0x41}}, L""},
      {"expand stays literal", REG_EXPAND_SZ, bytes_of(std::wstring(L"%SystemRoot%\\x\0", 15)),
       L"%SystemRoot%\\x"},
      {"multi", REG_MULTI_SZ, bytes_of(std::wstring(L"a\0bc\0\0", 6)), L"a\nbc"},
      {"multi with empty entry", REG_MULTI_SZ, bytes_of(std::wstring(L"a\0\0b\0\0", 6)), L"a\n\nb"},
      {"multi single", REG_MULTI_SZ, bytes_of(std::wstring(L"C:\\Lumeno\0\0", 11)), L"C:\\Lumeno"},
      {"lone high surrogate", REG_SZ, bytes_of(std::wstring(L"a\xD800z", 3)), L"a\xFFFDz"},
      {"lone low surrogate at end", REG_SZ, bytes_of(std::wstring(L"a\xDC00\0", 3)), L"a\xFFFD"},
      {"pair kept", REG_SZ, bytes_of(std::wstring(L"\xD83D\xDE00", 2)), L"\xD83D\xDE00"},
      {"reversed pair", REG_SZ, bytes_of(std::wstring(L"\xDE00\xD83D", 2)), L"\xFFFD\xFFFD"},
      {"dword", REG_DWORD, {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}}, std::nullopt},
      {"binary", REG_BINARY, bytes_of(L"abc"), std::nullopt},
      {"none", REG_NONE, bytes_of(L"abc"), std::nullopt},
      {"qword", REG_QWORD, std::vector<std::byte>(8), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so nothing and an empty text count as different.
    EXPECT_EQ(registry_text(c.type, c.data), c.text);
  }
}

// A unique key below HKCU\Software\LumenoTests (or HKLM\SOFTWARE\LumenoTests), removed with
// everything under it when the test ends.
struct TestKey {
  HKEY root;
  std::wstring path;
  explicit TestKey(HKEY r, const wchar_t* what) : root(r) {
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    // The process id keeps parallel runs apart and the tick count keeps keys of one run apart.
    // Only this last key is deleted later; the LumenoTests key above it stays.
    path = std::wstring(L"SOFTWARE\\LumenoTests\\") + what + L"-" +
           std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(ticks.QuadPart);
  }
  // A test may have created the key in either view. Where the first call already removed it, the
  // second cannot open it and does nothing.
  ~TestKey() {
    delete_key(KEY_WOW64_64KEY);
    delete_key(KEY_WOW64_32KEY);
  }
  void delete_key(REGSAM view) {
    unique_hkey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | view, key.put()) == ERROR_SUCCESS) {
      // With a null subkey this deletes the values and subkeys but not the key itself. It comes
      // first because RegDeleteKeyExW refuses a key that still has subkeys.
      RegDeleteTreeW(key.get(), nullptr);
      // A deleted key lives on until its last handle is closed, so this one is closed before the
      // delete.
      key.reset();
      RegDeleteKeyExW(root, path.c_str(), view, 0);
    }
  }
  unique_hkey create(REGSAM view = KEY_WOW64_64KEY) {
    unique_hkey key;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // failure the handle is empty, so callers assert it before use.
    EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    return key;
  }
};

// A failed ASSERT here leaves only this helper; the calling test runs on and fails at its own
// comparison.
void set_raw(HKEY key, const wchar_t* name, DWORD type, const std::vector<std::byte>& data) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
}

TEST(ReadTextValue, RealValuesOfEveryKind) {
  // Declared before the key handle, so the handle is closed first and the destructor can then
  // remove the key.
  TestKey test(HKEY_CURRENT_USER, L"values");
  unique_hkey key = test.create();
  ASSERT_TRUE(key);
  std::vector<std::byte> odd = bytes_of(std::wstring(L"odd\0", 4));
  odd.push_back(std::byte{0x7A});
  set_raw(key.get(), L"sz", REG_SZ, bytes_of(std::wstring(L"C:\\Lumeno\0", 10)));
  set_raw(key.get(), L"no_nul", REG_SZ, bytes_of(L"abc"));
  set_raw(key.get(), L"odd", REG_SZ, odd);
  set_raw(key.get(), L"expand", REG_EXPAND_SZ, bytes_of(std::wstring(L"%TEMP%\\Lumeno\0", 14)));
  set_raw(key.get(), L"multi", REG_MULTI_SZ, bytes_of(std::wstring(L"one\0two\0\0", 9)));
  set_raw(key.get(), L"surrogate", REG_SZ, bytes_of(std::wstring(L"x\xD800y\0", 4)));
  set_raw(key.get(), L"dword", REG_DWORD, std::vector<std::byte>(4));
  set_raw(key.get(), L"empty", REG_SZ, {});
  set_raw(key.get(), L"", REG_SZ, bytes_of(std::wstring(L"default\0", 8)));

  struct Case {
    const wchar_t* name;
    std::optional<std::wstring> text;
  };
  // "dword" exists with a non-text type and "missing" was never written; both must read as
  // nothing, not as an error. The empty name reads the default value.
  const Case cases[] = {
      {L"sz", L"C:\\Lumeno"},     {L"no_nul", L"abc"},
      {L"odd", L"odd"},           {L"expand", L"%TEMP%\\Lumeno"},
      {L"multi", L"one\ntwo"},    {L"surrogate", L"x\xFFFDy"},
      {L"dword", std::nullopt},   {L"empty", L""},
      {L"missing", std::nullopt}, {L"", L"default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.name));
    Result<std::optional<std::wstring>> value = read_text_value(key.get(), c.name);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(*value, c.text);
  }
}

TEST(ReadTextValue, ValuesLargerThanTheFirstBuffer) {
  TestKey test(HKEY_CURRENT_USER, L"large");
  unique_hkey key = test.create();
  ASSERT_TRUE(key);
  // 1023 units + NUL = 2048 bytes fits the first buffer exactly; the others need a second query.
  for (std::size_t units :
       {std::size_t{1023}, std::size_t{1024}, std::size_t{1025}, std::size_t{40000}}) {
    SCOPED_TRACE(units);
    std::wstring text;
    // Cycling through the alphabet makes a lost or shifted piece visible, which one repeated
    // letter would hide.
    for (std::size_t i = 0; i < units; ++i)
      text += static_cast<wchar_t>(L'a' + i % 26);
    set_raw(key.get(), L"big", REG_SZ, bytes_of(std::wstring(text) + L'\0'));
    Result<std::optional<std::wstring>> value = read_text_value(key.get(), L"big");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, text);
    // Even the shortest round exceeds the first buffer here: 1023 + 1 + 1023 + 2 = 2049 units, or
    // 4098 bytes.
    std::wstring multi = text + L'\0' + text + L'\0' + L'\0';
    set_raw(key.get(), L"bigmulti", REG_MULTI_SZ, bytes_of(multi));
    value = read_text_value(key.get(), L"bigmulti");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, text + L'\n' + text);
  }
}

TEST(OpenKey, EachViewSeesItsOwnKey) {
  TestKey test(HKEY_LOCAL_MACHINE, L"views");
  {
    unique_hkey k64 = test.create(KEY_WOW64_64KEY);
    unique_hkey k32 = test.create(KEY_WOW64_32KEY);
    ASSERT_TRUE(k64 && k32);
    set_raw(k64.get(), L"which", REG_SZ, bytes_of(std::wstring(L"64\0", 3)));
    set_raw(k32.get(), L"which", REG_SZ, bytes_of(std::wstring(L"32\0", 3)));
  }
  // Both keys have the same path and value name, so an open_key that ignored the view would fail
  // one of the two rounds.
  for (auto [view, expected] :
       {std::pair{RegistryView::Bits64, L"64"}, std::pair{RegistryView::Bits32, L"32"}}) {
    Result<unique_hkey> key = open_key(HKEY_LOCAL_MACHINE, test.path, KEY_READ, view);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    Result<std::optional<std::wstring>> value = read_text_value(key->get(), L"which");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, std::wstring(expected));
  }
}

TEST(OpenKey, MissingKeyFailsWithOsError) {
  Result<unique_hkey> key = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumenoTests\\no-such-key",
                                     KEY_READ, RegistryView::Bits64);
  ASSERT_FALSE(key.has_value());
  // Only the ending is compared, since the system's message before it depends on the Windows
  // language.
  EXPECT_TRUE(key.error().message.ends_with(" (os error 2)")) << key.error().message;
}

}  // namespace
}  // namespace lumeno::win

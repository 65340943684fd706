// The per-user uninstall entry, read back from the registry with its types and exact data.
// HKEY_CURRENT_USER is redirected to a private key of this test process, so tests running in
// parallel in the same prefix never meet.
#include "engine/registration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/win/unique_handle.h"

namespace lumeno {
namespace {

// One registry value as stored: its type and raw bytes. Equality compares both, so the right text
// under a wrong type does not match.
struct Value {
  DWORD type = 0;
  std::vector<BYTE> data;
  bool operator==(const Value&) const = default;
};

// The bytes include the terminating NUL: "0.2.10" has 6 units and gives 14 bytes.
Value text_value(const std::wstring& text) {
  const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
  return Value{REG_SZ, std::vector<BYTE>(p, p + (text.size() + 1) * sizeof(wchar_t))};
}
Value dword_value(std::uint32_t v) {
  return Value{REG_DWORD,
               {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                static_cast<BYTE>(v >> 24)}};
}

// Gives each test an empty HKEY_CURRENT_USER. The code under test and the helpers below open that
// predefined key as usual and land in the private one.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the tick count makes it
    // unlikely that a later process with the same id meets a leftover key.
    root_ = L"Software\\LumenoTests\\registration-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(GetTickCount64());
    // This must come before the redirection, while HKEY_CURRENT_USER still means the real user
    // key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, root_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, private_.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, private_.get()), ERROR_SUCCESS);
  }
  void TearDown() override {
    // Null restores the normal mapping. It has to happen before the delete, because root_ is a
    // path below the real key and would otherwise be looked up inside the private one.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    private_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
  }

  // Every value of the uninstall key, by name.
  std::map<std::wstring, Value> read_key() {
    std::map<std::wstring, Value> out;
    win::unique_hkey key;
    const std::wstring subkey(kUserUninstallKey);
    // A key that cannot be opened gives an empty map, which the failure test relies on.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
      return out;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      // Both lengths are in-out: capacity going in, actual length coming out. They are set again
      // on every round, or a short value would shrink the room for the next one.
      DWORD name_len = 256;
      BYTE data[4096];
      DWORD size = sizeof data;
      DWORD type = 0;
      if (RegEnumValueW(key.get(), i, name, &name_len, nullptr, &type, data, &size) !=
          ERROR_SUCCESS)
        break;
      // The returned name length leaves out the NUL, while the data keeps the NUL that was stored
      // with it, so texts compare equal to text_value.
      out[std::wstring(name, name_len)] = Value{type, std::vector<BYTE>(data, data + size)};
    }
    return out;
  }

  // Puts a text value in place before the code under test runs, creating the uninstall key if
  // needed.
  void write_text(const wchar_t* name, const std::wstring& text) {
    win::unique_hkey key;
    const std::wstring subkey(kUserUninstallKey);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
  }

  std::wstring root_;
  win::unique_hkey private_;
};

// The cases run against the same key, so each one after the first also overwrites the values of
// the case before it.
TEST_F(Registration, WritesTheNineValues) {
  struct Case {
    const char* name;
    std::wstring folder;
    std::wstring exe;
    std::wstring uninstall;  // the quoted uninstall string
  };
  // 0xD800 is a high surrogate, and the "y" after it is no low surrogate, so it stands unpaired.
  // It is expected unchanged in InstallLocation and DisplayIcon, and as U+FFFD in the two
  // uninstall commands.
  const std::wstring lone = std::wstring(L"C:\\Users\\x") + wchar_t(0xD800) + L"y";
  const std::wstring lone_shown = std::wstring(L"C:\\Users\\x") + wchar_t(0xFFFD) + L"y";
  const std::vector<Case> cases = {
      {"plain folder", L"D:\\Apps\\Lumeno", L"D:\\Apps\\Lumeno\\lumeno.exe",
       L"\"D:\\Apps\\Lumeno\\uninstall.exe\""},
      {"trailing backslash", L"D:\\Apps\\Lumeno\\", L"D:\\Apps\\Lumeno\\lumeno.exe",
       L"\"D:\\Apps\\Lumeno\\uninstall.exe\""},
      {"trailing slash", L"D:/Apps/Lumeno/", L"D:/Apps/Lumeno/lumeno.exe",
       L"\"D:/Apps/Lumeno/uninstall.exe\""},
      {"spaces and Cyrillic", L"C:\\Users\\Пётр\\App Data\\Lumeno",
       L"C:\\Users\\Пётр\\App Data\\Lumeno\\lumeno.exe",
       L"\"C:\\Users\\Пётр\\App Data\\Lumeno\\uninstall.exe\""},
      {"unpaired surrogate", lone, lone + L"\\lumeno.exe",
       L"\"" + lone_shown + L"\\uninstall.exe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(register_user_install(c.folder, "0.2.10"));
    const std::map<std::wstring, Value> expected = {
        {L"DisplayName", text_value(L"Lumeno (для текущего пользователя)")},
        {L"DisplayVersion", text_value(L"0.2.10")},
        {L"Publisher", text_value(L"Lumeno")},
        {L"InstallLocation", text_value(c.folder)},
        {L"DisplayIcon", text_value(c.exe)},
        {L"UninstallString", text_value(c.uninstall)},
        {L"QuietUninstallString", text_value(c.uninstall + L" /S")},
        {L"NoModify", dword_value(1)},
        {L"NoRepair", dword_value(1)},
    };
    const auto actual = read_key();
    // The loop below looks up expected names only; this count is what catches an extra value.
    EXPECT_EQ(actual.size(), 9u);
    for (const auto& [name, value] : expected) {
      SCOPED_TRACE(std::string(name.begin(), name.end()));
      auto it = actual.find(name);
      // Stops the test before a missing entry is dereferenced.
      ASSERT_NE(it, actual.end());
      EXPECT_EQ(it->second.type, value.type);
      EXPECT_EQ(it->second.data, value.data);
    }
  }
}

TEST_F(Registration, UpdateRewritesEveryValueAndKeepsOthers) {
  write_text(L"DisplayVersion", L"0.2.9");
  write_text(L"DisplayName", L"Old name");
  write_text(L"Comments", L"kept");
  ASSERT_TRUE(register_user_install(L"C:\\Lumeno", "0.2.10"));
  const auto actual = read_key();
  // Nine written values plus the untouched "Comments"; the two old texts are replaced, not added
  // to.
  EXPECT_EQ(actual.size(), 10u);
  EXPECT_EQ(actual.at(L"DisplayVersion"), text_value(L"0.2.10"));
  EXPECT_EQ(actual.at(L"DisplayName"), text_value(L"Lumeno (для текущего пользователя)"));
  EXPECT_EQ(actual.at(L"Comments"), text_value(L"kept"));
}

TEST_F(Registration, KeyThatCannotBeCreatedFailsWithTheSystemError) {
  // "Software" as a volatile key: the lasting uninstall key cannot be created below it.
  win::unique_hkey software;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, software.put(), nullptr),
            ERROR_SUCCESS);
  auto result = register_user_install(L"C:\\Lumeno", "0.2.10");
  ASSERT_FALSE(result);
  // 1021 is ERROR_CHILD_MUST_BE_VOLATILE, the system's refusal of a lasting key below a volatile
  // one.
  EXPECT_TRUE(result.error().message.ends_with(" (os error 1021)")) << result.error().message;
  // The failure comes at key creation, before the first value, so there is no key to read.
  EXPECT_TRUE(read_key().empty());
}

}  // namespace
}  // namespace lumeno

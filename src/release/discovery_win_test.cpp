/*
 * Runs discovery against real folders, registry keys and process state. The first test calls the
 * registry lookup directly, with records placed in either view. The DiscoverInstallations tests go
 * through a fixture that takes the Windows answers, swaps in a private machine record and a chosen
 * LOCALAPPDATA, resolves the per-user folder and hands it to the search. The last two tests check
 * user_folder and the interrupted-update test on their own. The current directory and the
 * environment belong to the whole process, so a test that changes them has to have them put back
 * before the next one runs.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/utf.h"
#include "platform/win/environment.h"
#include "release/discovery.h"
#include "support/discovery_win_test_support.h"

namespace lumeno {
namespace {

using lumeno::testing::MachineKey;
using lumeno::testing::set_value;
using lumeno::testing::sz;
using lumeno::testing::TempTree;

std::string show(std::wstring_view text) {
  return utf16_to_utf8_lossy(text);
}

// One registry value as the test writes it: type and UTF-16 data (NULs included as given).
struct Value {
  DWORD type;
  // Written byte for byte, so a terminating NUL is stored only when the text went through sz().
  // Two units make the 4 bytes of a REG_DWORD.
  std::wstring data;
};

// What one view holds before the lookup. An absent ViewRecord creates no key, while ViewRecord{}
// creates a key with no values; the lookup must skip the view in both cases.
struct ViewRecord {
  bool key = true;  // create the key at all
  std::optional<Value> location;
  std::optional<Value> version;
};

TEST(FindMachineInstall, RecordsInBothViews) {
  TempTree t;
  const std::wstring full = t.install(L"Program Files\\Lumeno", true);
  const std::wstring other = t.install(L"Program Files (x86)\\Lumeno", true);
  const std::wstring half = t.install(L"Half");  // no uninstall.exe
  // 1100 quotes at each end are 2200 units, or 4400 bytes, before the path itself is counted.
  const std::wstring many_quotes(1100, L'"');    // with them the value is over 2048 bytes

  struct Case {
    const char* name;
    std::optional<ViewRecord> v64, v32;
    std::optional<MachineInstall> expected;
  };
  // A view counts only when its InstallLocation is text and, without its quotes, names an absolute
  // folder that passes the installation check; otherwise the 32-bit view gets its turn.
  // DisplayVersion never disqualifies a record: missing or not text, it leaves the version empty.
  // In the multi-string case the data is a, NUL, b, NUL, and the inner NUL comes back as a
  // newline. The unpaired surrogate D800 comes back as U+FFFD, which is EF BF BD in UTF-8.
  const std::vector<Case> cases = {
      {"no key in either view", std::nullopt, std::nullopt, std::nullopt},
      {"key without values", ViewRecord{}, ViewRecord{}, std::nullopt},
      {"64-bit record",
       ViewRecord{.location = Value{REG_SZ, sz(full)}, .version = Value{REG_SZ, sz(L"0.2.9")}},
       std::nullopt, MachineInstall{full, "0.2.9"}},
      {"32-bit record only", std::nullopt,
       ViewRecord{.location = Value{REG_SZ, sz(other)}, .version = Value{REG_SZ, sz(L"0.2.8")}},
       MachineInstall{other, "0.2.8"}},
      {"64-bit view wins",
       ViewRecord{.location = Value{REG_SZ, sz(full)}, .version = Value{REG_SZ, sz(L"1")}},
       ViewRecord{.location = Value{REG_SZ, sz(other)}, .version = Value{REG_SZ, sz(L"2")}},
       MachineInstall{full, "1"}},
      {"quotes at both ends", ViewRecord{.location = Value{REG_SZ, sz(L"\"" + full + L"\"")}},
       std::nullopt, MachineInstall{full, ""}},
      {"repeated quotes, over 2048 bytes",
       ViewRecord{.location = Value{REG_SZ, sz(many_quotes + full + many_quotes)},
                  .version = Value{REG_SZ, sz(L"0.2.10")}},
       std::nullopt, MachineInstall{full, "0.2.10"}},
      {"64-bit folder lacks uninstall.exe", ViewRecord{.location = Value{REG_SZ, sz(half)}},
       ViewRecord{.location = Value{REG_SZ, sz(other)}, .version = Value{REG_SZ, sz(L"0.2.10")}},
       MachineInstall{other, "0.2.10"}},
      {"64-bit folder lacks uninstall.exe, nothing else",
       ViewRecord{.location = Value{REG_SZ, sz(half)}}, std::nullopt, std::nullopt},
      {"64-bit key without InstallLocation", ViewRecord{.version = Value{REG_SZ, sz(L"9")}},
       ViewRecord{.location = Value{REG_SZ, sz(other)}}, MachineInstall{other, ""}},
      {"InstallLocation not text", ViewRecord{.location = Value{REG_DWORD, std::wstring(2, L'\0')}},
       std::nullopt, std::nullopt},
      {"expand value with an environment reference is not absolute",
       ViewRecord{.location = Value{REG_EXPAND_SZ, sz(L"%ProgramFiles%\\Lumeno")}}, std::nullopt,
       std::nullopt},
      {"expand value with a literal path", ViewRecord{.location = Value{REG_EXPAND_SZ, sz(full)}},
       std::nullopt, MachineInstall{full, ""}},
      {"multi-string value", ViewRecord{.location = Value{REG_MULTI_SZ, sz(sz(full))}},
       std::nullopt, MachineInstall{full, ""}},
      {"trailing NULs", ViewRecord{.location = Value{REG_SZ, full + std::wstring(3, L'\0')}},
       std::nullopt, MachineInstall{full, ""}},
      {"relative folder", ViewRecord{.location = Value{REG_SZ, sz(L"Program Files\\Lumeno")}},
       std::nullopt, std::nullopt},
      {"missing folder", ViewRecord{.location = Value{REG_SZ, sz(t.path(L"Gone"))}}, std::nullopt,
       std::nullopt},
      {"DisplayVersion not text",
       ViewRecord{.location = Value{REG_SZ, sz(full)},
                  .version = Value{REG_DWORD, std::wstring(2, L'\0')}},
       std::nullopt, MachineInstall{full, ""}},
      {"DisplayVersion with an unpaired surrogate",
       ViewRecord{.location = Value{REG_SZ, sz(full)}, .version = Value{REG_SZ, sz(L"0.2.\xD800")}},
       std::nullopt, MachineInstall{full, "0.2.\xEF\xBF\xBD"}},
      {"DisplayVersion multi-string",
       ViewRecord{.location = Value{REG_SZ, sz(full)},
                  .version = Value{REG_MULTI_SZ, sz(sz(L"a") + L"b")}},
       std::nullopt, MachineInstall{full, "a\nb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key path for each case, deleted at the end of the iteration, so no case can see the
    // values of the one before.
    MachineKey key;
    // Both views are filled before the single lookup below. The same path under HKLM\SOFTWARE
    // names a different key in each view, which lets one case hold two conflicting records.
    for (auto [record, view] :
         {std::pair{&c.v64, KEY_WOW64_64KEY}, std::pair{&c.v32, KEY_WOW64_32KEY}}) {
      if (!*record || !(*record)->key)
        continue;
      win::unique_hkey k = key.create(view);
      ASSERT_TRUE(k);
      if ((*record)->location)
        set_value(k.get(), L"InstallLocation", (*record)->location->type,
                  (*record)->location->data);
      if ((*record)->version)
        set_value(k.get(), L"DisplayVersion", (*record)->version->type, (*record)->version->data);
    }
    EXPECT_EQ(find_machine_install_under(key.path), c.expected);
  }
}

// The real operating system, except the machine record (read from the test's own key) and
// LOCALAPPDATA (Wine resets it at process start, so the test gives it).
struct Discovery {
  // Only a path until machine() creates the key, so a test that never calls machine() has no
  // machine-wide installation.
  MachineKey key;
  // Absent means the variable is unset, which differs from an empty string: that one still yields
  // a folder, a relative one.
  std::optional<std::wstring> local;

  // The replaced functions capture `this`, so the result must not be used after this Discovery is
  // gone. They read `key` and `local` at the time of the call, so later changes to either are
  // seen.
  DiscoverySystem system() {
    DiscoverySystem s = windows_discovery_system();
    s.find_machine_install = [this] { return find_machine_install_under(key.path); };
    s.environment_variable = [this](std::wstring_view name) -> std::optional<std::wstring> {
      if (name == L"LOCALAPPDATA")
        return local;
      // Every other variable reads as unset, which keeps the results independent of the
      // environment the tests run in.
      return std::nullopt;
    };
    return s;
  }
  void machine(const std::wstring& location, REGSAM view = KEY_WOW64_64KEY) {
    win::unique_hkey k = key.create(view);
    set_value(k.get(), L"InstallLocation", REG_SZ, sz(location));
    set_value(k.get(), L"DisplayVersion", REG_SZ, sz(L"0.2.9"));
  }
  // Takes the per-user folder and the search from the same system, so both see the same
  // LOCALAPPDATA. A failed user_folder is recorded as a test failure and the search goes on with
  // an empty folder.
  Installations run(std::vector<std::wstring> args = {}) {
    DiscoverySystem s = system();
    Result<std::wstring> per_user = user_folder(s);
    EXPECT_TRUE(per_user.has_value());
    return discover_installations(args, per_user.value_or(L""), s);
  }
};

TEST(DiscoverInstallations, NothingInstalled) {
  TempTree t;
  Discovery d{.local = t.dir(L"Local")};
  // The current directory is itself a candidate, so it is moved to a folder without lumeno.exe.
  // ~TempTree moves it back before deleting the tree, because Windows does not remove a folder
  // that is a process's current directory.
  ASSERT_TRUE(SetCurrentDirectoryW(t.root.c_str()));
  EXPECT_EQ(d.run({L"/update"}), Installations{});
}

TEST(DiscoverInstallations, PerUserFolderAloneIsTheTarget) {
  TempTree t;
  Discovery d{.local = t.dir(L"Local")};
  const std::wstring user = t.install(L"Local\\Lumeno");
  ASSERT_TRUE(SetCurrentDirectoryW(t.root.c_str()));
  // The first member lists the folders found, in order; the second is the target, set here because
  // there is just one folder to choose.
  EXPECT_EQ(d.run(), (Installations{{user}, user}));
}

TEST(DiscoverInstallations, PerUserThenMachineWithoutTarget) {
  TempTree t;
  Discovery d{.local = t.dir(L"Local")};
  const std::wstring user = t.install(L"Local\\Lumeno");
  const std::wstring machine = t.install(L"Program Files\\Lumeno", true);
  d.machine(L"\"" + machine + L"\"");
  ASSERT_TRUE(SetCurrentDirectoryW(t.root.c_str()));
  // Two folders and no argument naming one of them leave the target open. The machine folder is
  // listed without the quotes it was registered with.
  EXPECT_EQ(d.run(), (Installations{{user, machine}, std::nullopt}));
}

TEST(DiscoverInstallations, MachineNamingThePerUserFolderInOtherCase) {
  TempTree t;
  Discovery d{.local = t.dir(L"Local")};
  // uninstall.exe is needed here: without it the registry record would be rejected early, and the
  // comparison of the two spellings would never be reached.
  const std::wstring user = t.install(L"Local\\Lumeno", true);
  std::wstring upper = user;
  for (wchar_t& c : upper)
    c = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  d.machine(upper, KEY_WOW64_32KEY);
  ASSERT_TRUE(SetCurrentDirectoryW(t.root.c_str()));
  // One entry, in the per-user spelling. As the duplicate is dropped before the target is chosen,
  // the folder still counts as the only one.
  EXPECT_EQ(d.run(), (Installations{{user}, user}));
}

TEST(DiscoverInstallations, MachineThroughALinkToThePerUserFolder) {
  // Local lives in the build's links folder, so "dirlink\...\Lumeno" names the same folder.
  const std::wstring links = lumeno::testing::env_dir("LUMENO_DISCOVERY_LINKS");
  ASSERT_FALSE(links.empty());
  TempTree t(links + L"\\real");
  // The last component of the root, which is the same whether the tree is reached through `real`
  // or through `dirlink`.
  const std::wstring name = t.root.substr(t.root.rfind(L'\\') + 1);
  Discovery d{.local = t.dir(L"Local")};
  const std::wstring user = t.install(L"Local\\Lumeno", true);
  const std::wstring through_link = links + L"\\dirlink\\" + name + L"\\Local\\Lumeno";
  d.machine(through_link);
  // Shows that the record is accepted through the link. If it were not, the expectation below
  // would hold without any comparison of the two paths.
  ASSERT_TRUE(find_machine_install_under(d.key.path).has_value());
  EXPECT_EQ(d.run(), (Installations{{user}, user}));
}

TEST(DiscoverInstallations, CurrentDirectoryFoundLastUnlessAlreadyThere) {
  TempTree t;
  Discovery d{.local = t.dir(L"Local")};
  const std::wstring user = t.install(L"Local\\Lumeno");
  const std::wstring machine = t.install(L"Program Files\\Lumeno", true);
  const std::wstring portable = t.install(L"Portable\\Lumeno");
  d.machine(machine);

  ASSERT_TRUE(SetCurrentDirectoryW(portable.c_str()));
  // Read back from the system, since the search reports the directory in the form Windows returns,
  // which may differ from the path that was set.
  std::optional<std::wstring> cwd = win::current_directory();
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(d.run(), (Installations{{user, machine, *cwd}, std::nullopt}));

  // Started from inside the machine-wide folder, reached by another written form.
  ASSERT_TRUE(SetCurrentDirectoryW((t.root + L"\\PROGRAM FILES\\.\\Lumeno").c_str()));
  EXPECT_EQ(d.run(), (Installations{{user, machine}, std::nullopt}));

  // A current directory without lumeno.exe is no candidate.
  ASSERT_TRUE(SetCurrentDirectoryW(t.root.c_str()));
  EXPECT_EQ(d.run(), (Installations{{user, machine}, std::nullopt}));
}

TEST(DiscoverInstallations, ExplicitArgument) {
  TempTree t;
  Discovery d{.local = t.dir(L"Local")};
  const std::wstring user = t.install(L"Local\\Lumeno");
  const std::wstring machine = t.install(L"Program Files\\Lumeno", true);
  const std::wstring named = t.install(L"Named Place");
  const std::wstring second = t.install(L"Second");
  // Makes a folder, not a file, called lumeno.exe, for the case where the name fits but the
  // regular-file test fails.
  t.dir(L"Folder\\lumeno.exe");
  d.machine(machine);
  ASSERT_TRUE(SetCurrentDirectoryW(t.root.c_str()));

  struct Case {
    std::vector<std::wstring> args;
    Installations expected;
  };
  const std::wstring prefix = L"/LUMENO-EXE=";
  // The last usable argument wins: with `named` and then `second`, only `second` is added and
  // becomes the target, while a later argument for a missing file leaves the earlier choice in
  // place. The file name matches in any case, the prefix only in capitals. In the final case the
  // list keeps the per-user spelling and the target keeps the spelling of the argument.
  const Case cases[] = {
      {{prefix + named + L"\\lumeno.exe"}, {{user, machine, named}, named}},
      {{prefix + named + L"\\LUMENO.EXE"}, {{user, machine, named}, named}},
      {{L"/update", L"/args", prefix + named + L"\\lumeno.exe"}, {{user, machine, named}, named}},
      {{prefix + named + L"\\lumeno.exe", prefix + second + L"\\lumeno.exe"},
       {{user, machine, second}, second}},
      {{prefix + second + L"\\lumeno.exe", prefix + t.path(L"Missing\\lumeno.exe")},
       {{user, machine, second}, second}},
      // ignored: relative, other file, folder named lumeno.exe, prefix in lower case
      {{L"/LUMENO-EXE=Named Place\\lumeno.exe"}, {{user, machine}, std::nullopt}},
      {{prefix + machine + L"\\uninstall.exe"}, {{user, machine}, std::nullopt}},
      {{prefix + t.path(L"Folder\\lumeno.exe")}, {{user, machine}, std::nullopt}},
      {{L"/lumeno-exe=" + named + L"\\lumeno.exe"}, {{user, machine}, std::nullopt}},
      // naming the per-user folder in another written form: both forms are kept where they belong
      {{prefix + t.root + L"\\LOCAL\\..\\Local\\lumeno\\lumeno.exe"},
       {{user, machine}, t.root + L"\\LOCAL\\..\\Local\\lumeno"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.args.back()));
    EXPECT_EQ(d.run(c.args), c.expected);
  }
}

TEST(DiscoverInstallations, EmptyLocalAppDataMeansRelativeFolder) {
  TempTree t;
  Discovery d{.local = L""};
  t.install(L"Lumeno");
  ASSERT_TRUE(SetCurrentDirectoryW(t.root.c_str()));
  // With LOCALAPPDATA empty the per-user folder is just "Lumeno", resolved against the current
  // directory and reported in that relative form.
  EXPECT_EQ(d.run(), (Installations{{L"Lumeno"}, L"Lumeno"}));
  // Elsewhere the relative folder names nothing.
  ASSERT_TRUE(SetCurrentDirectoryW(t.dir(L"Elsewhere").c_str()));
  EXPECT_EQ(d.run(), Installations{});
}

TEST(UserFolder, ProcessEnvironment) {
  // Wine sets LOCALAPPDATA only when a process starts; inside the process it can be changed.
  std::optional<std::wstring> saved = win::environment_variable(L"LOCALAPPDATA");
  struct Case {
    const wchar_t* value;  // nullptr: unset
    Result<std::wstring> expected;
  };
  // A trailing backslash is not doubled. Empty gives a relative folder, and only an unset variable
  // is an error.
  const Case cases[] = {
      {L"C:\\Users\\u\\AppData\\Local", L"C:\\Users\\u\\AppData\\Local\\Lumeno"},
      {L"C:\\Local\\", L"C:\\Local\\Lumeno"},
      {L"", L"Lumeno"},
      {nullptr, fail("Windows не вернула LocalAppData")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? show(c.value) : "unset");
    // Passing null deletes the variable, which may report failure when it is not set, so success
    // is required only for real values.
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", c.value) || c.value == nullptr);
    EXPECT_EQ(user_folder(), c.expected);
  }
  SetEnvironmentVariableW(L"LOCALAPPDATA", saved ? saved->c_str() : nullptr);
}

// What counts as an interrupted update of ours in a folder: a staging folder by its name, a
// folder and no link by the listing, with a journal file in it.
TEST(HoldsInterruptedUpdate, AStagingFolderWithItsJournal) {
  struct Case {
    const char* what;
    std::vector<std::wstring> files;  // below the folder
    std::vector<std::wstring> folders;
    bool expected;
  };
  // The prefix has 15 characters, so a staging name has exactly 21. "Ab3dE9" fits; "Ab3dE9x" makes
  // 22 and the bare prefix 15, and both are turned down by is_staging_name although the search
  // pattern lists them.
  const Case cases[] = {
      {"nothing", {}, {}, false},
      {"a staging folder with its journal", {L".lumeno-update-Ab3dE9\\journal"}, {}, true},
      {"a staging folder without a journal",
       {L".lumeno-update-Ab3dE9\\new\\lumeno.exe"},
       {},
       false},
      {"a journal that is a folder", {}, {L".lumeno-update-Ab3dE9\\journal"}, false},
      {"another name",
       {L".lumeno-update-Ab3dE9x\\journal", L".lumeno-update-\\journal"},
       {},
       false},
      {"a file so named", {L".lumeno-update-Ab3dE9"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree t;
    // Created even when the case adds nothing, so "nothing" tests an empty folder and not a
    // missing one.
    const std::wstring folder = t.dir(L"Lumeno");
    for (const std::wstring& file : c.files)
      t.file(L"Lumeno\\" + file);
    for (const std::wstring& sub : c.folders)
      t.dir(L"Lumeno\\" + sub);
    EXPECT_EQ(holds_interrupted_update(folder), c.expected);
  }
}

}  // namespace
}  // namespace lumeno

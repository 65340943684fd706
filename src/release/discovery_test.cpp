/*
 * Tests the discovery rules against a machine held in memory, so no real file, registry key or
 * environment variable is involved. Each test fills a FakeMachine, passes the callbacks from its
 * system() to the function under test and compares the result. File existence and folder identity
 * are kept apart: `files` decides whether a candidate counts as an installation, and `folder_of`
 * decides whether two candidates are the same folder. A test that leaves one of them out gets a
 * path that exists but cannot be resolved, or the reverse.
 */
#include "release/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/text.h"
#include "core/utf.h"

namespace lumeno {
namespace {

// The lossy conversion lets a trace print the argument with an unpaired surrogate, which the
// strict utf16_to_utf8 turns down.
std::string show(std::wstring_view text) {
  return utf16_to_utf8_lossy(text);
}

// A small machine: files that exist, folders under their written forms (each form mapped to the
// one folder it names), the environment, the current directory and the registry record.
struct FakeMachine {
  // Looked up as exact text, case included, so every spelling a test uses has to be entered
  // separately.
  std::set<std::wstring> files;
  // A path without an entry cannot be resolved, and same_folder is then false even when it is
  // compared with itself.
  std::map<std::wstring, std::wstring> folder_of;  // written form -> identity
  std::map<std::wstring, std::wstring> env{{L"LOCALAPPDATA", L"C:\\Users\\u\\AppData\\Local"}};
  // Holds no lumeno.exe unless a test puts one there, so by default this fourth candidate is
  // dropped.
  std::optional<std::wstring> cwd = L"C:\\Users\\u";
  std::optional<MachineInstall> machine;
  int machine_queries = 0;
  std::set<std::wstring> interrupted;  // folders holding an interrupted update of ours

  // Makes `folder` an installation (lumeno.exe in it) known under each of `forms` as well.
  void install(const std::wstring& folder, std::initializer_list<std::wstring> forms = {}) {
    files.insert(folder + L"\\lumeno.exe");
    folder_of[folder] = folder;
    // Each extra form needs both entries: the file, so that the form passes is_installation, and
    // the identity, so that same_folder then recognises it as a repeat.
    for (const std::wstring& form : forms) {
      folder_of[form] = folder;
      files.insert(form + L"\\lumeno.exe");
    }
  }

  // The callbacks capture `this`, so they see changes made to the machine after the call, and the
  // machine has to outlive every copy of them.
  DiscoverySystem system() {
    return DiscoverySystem{
        .environment_variable = [this](std::wstring_view name) -> std::optional<std::wstring> {
          auto it = env.find(std::wstring(name));
          if (it == env.end())
            return std::nullopt;
          return it->second;
        },
        .current_directory = [this] { return cwd; },
        .find_machine_install =
            [this] {
              ++machine_queries;
              return machine;
            },
        .is_regular_file = [this](const std::wstring& p) { return files.contains(p); },
        .same_folder =
            [this](const std::wstring& a, const std::wstring& b) {
              auto fa = folder_of.find(a);
              auto fb = folder_of.find(b);
              // Both lookups must succeed before the iterators are read; two unknown paths are not
              // equal.
              return fa != folder_of.end() && fb != folder_of.end() && fa->second == fb->second;
            },
        .holds_interrupted_update =
            [this](const std::wstring& folder) { return interrupted.contains(folder); },
    };
  }
};

const std::wstring kUser = L"C:\\Users\\u\\AppData\\Local\\Lumeno";
const std::wstring kMachineDir = L"C:\\Program Files\\Lumeno";

TEST(UserFolder, FromLocalAppData) {
  struct Case {
    std::optional<std::wstring> local;
    std::wstring folder;
  };
  // A separator already at the end is not doubled, forward slashes stay as written, and an empty
  // value adds no separator, which leaves the relative "Lumeno".
  const Case cases[] = {
      {L"C:\\Users\\u\\AppData\\Local", L"C:\\Users\\u\\AppData\\Local\\Lumeno"},
      {L"C:\\Local\\", L"C:\\Local\\Lumeno"},
      {L"D:/Local/", L"D:/Local/Lumeno"},
      {L"", L"Lumeno"},
      {L"relative", L"relative\\Lumeno"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(*c.local));
    FakeMachine m;
    m.env[L"LOCALAPPDATA"] = *c.local;
    Result<std::wstring> folder = user_folder(m.system());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, c.folder);
  }
}

// Clearing the map removes the variable altogether, which is the error case; a variable that
// exists with an empty value succeeds.
TEST(UserFolder, MissingLocalAppDataFails) {
  FakeMachine m;
  m.env.clear();
  Result<std::wstring> folder = user_folder(m.system());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, "Windows не вернула LocalAppData");
}

// The per-user path and the default current directory are still candidates here, but neither has
// lumeno.exe in it, so both the list and the target stay empty.
TEST(Discovery, NothingInstalled) {
  FakeMachine m;
  EXPECT_EQ(discover_installations({}, kUser, m.system()), Installations{});
}

TEST(Discovery, OnlyPerUserFolderIsAlsoTheTarget) {
  FakeMachine m;
  m.install(kUser);
  EXPECT_EQ(discover_installations({}, kUser, m.system()), (Installations{{kUser}, kUser}));
}

// With two locations and no folder named in the arguments there is no rule to prefer one, so the
// target stays empty.
TEST(Discovery, PerUserThenMachineWithoutTarget) {
  FakeMachine m;
  m.install(kUser);
  m.install(kMachineDir);
  m.machine = MachineInstall{kMachineDir, "0.2.9"};
  EXPECT_EQ(discover_installations({}, kUser, m.system()),
            (Installations{{kUser, kMachineDir}, std::nullopt}));
}

// The record is a candidate like the others. It fails is_installation, which leaves one location,
// and that one becomes the target.
TEST(Discovery, MachineRecordWithoutLumenoExeIsDropped) {
  FakeMachine m;
  m.machine = MachineInstall{kMachineDir, ""};  // registry still names a folder that is gone
  m.install(kUser);
  EXPECT_EQ(discover_installations({}, kUser, m.system()), (Installations{{kUser}, kUser}));
}

TEST(Discovery, MachineNamingThePerUserFolderInOtherCaseCountsOnce) {
  FakeMachine m;
  const std::wstring other_case = L"c:\\users\\U\\appdata\\local\\LUMENO";
  // The second spelling is registered so that it gets past is_installation. Only the same_folder
  // check can then drop it, and the form found first, kUser, is the one kept.
  m.install(kUser, {other_case});
  m.machine = MachineInstall{other_case, "0.2.10"};
  EXPECT_EQ(discover_installations({}, kUser, m.system()), (Installations{{kUser}, kUser}));
}

TEST(Discovery, CurrentDirectoryComesLastUnlessItIsAnEarlierFolder) {
  {
    FakeMachine m;
    // Three different folders, each with lumeno.exe, show the full order; the arguments are empty,
    // so no explicit folder stands between the machine folder and the current directory.
    m.install(kUser);
    m.install(kMachineDir);
    m.install(L"D:\\Portable\\Lumeno");
    m.machine = MachineInstall{kMachineDir, ""};
    m.cwd = L"D:\\Portable\\Lumeno";
    EXPECT_EQ(discover_installations({}, kUser, m.system()).locations,
              (std::vector<std::wstring>{kUser, kMachineDir, L"D:\\Portable\\Lumeno"}));
  }
  {
    FakeMachine m;
    // The short name is a second form of the machine folder. The current directory is therefore a
    // repeat, one location remains, and the target takes the machine record's spelling.
    m.install(kMachineDir, {L"C:\\PROGRA~1\\Lumeno"});
    m.machine = MachineInstall{kMachineDir, ""};
    m.cwd = L"C:\\PROGRA~1\\Lumeno";
    EXPECT_EQ(discover_installations({}, kUser, m.system()),
              (Installations{{kMachineDir}, kMachineDir}));
  }
  {
    FakeMachine m;  // the current directory holds no lumeno.exe, or cannot be read
    m.install(kUser);
    m.cwd = L"D:\\Elsewhere";
    EXPECT_EQ(discover_installations({}, kUser, m.system()), (Installations{{kUser}, kUser}));
    m.cwd = std::nullopt;
    EXPECT_EQ(discover_installations({}, kUser, m.system()), (Installations{{kUser}, kUser}));
  }
}

TEST(Discovery, RelativePerUserFolderIsKeptAsWritten) {
  // LOCALAPPDATA empty: the per-user folder is the relative "Lumeno"; the OS answers decide.
  FakeMachine m;
  // Discovery does not ask for an absolute per-user path, unlike explicit_folder and
  // is_machine_install_folder, which both turn relative paths down.
  m.install(L"Lumeno");
  EXPECT_EQ(discover_installations({}, L"Lumeno", m.system()),
            (Installations{{L"Lumeno"}, L"Lumeno"}));
}

TEST(ExplicitFolder, ArgumentsThatArePassedOver) {
  FakeMachine m;
  m.install(L"D:\\Apps\\Lumeno");
  // Entered as a folder and not in `files`, so is_regular_file is false for it although its name
  // and path are right.
  m.folder_of[L"D:\\Apps\\Dir\\lumeno.exe"] = L"D:\\Apps\\Dir\\lumeno.exe";  // a folder so named
  // This file exists, so its argument can fail only on the name comparison.
  m.files.insert(L"D:\\Apps\\Lumeno\\other.exe");
  // An existing file whose name holds an unpaired surrogate: the argument is still not Unicode.
  const std::wstring odd_exe = std::wstring(L"D:\\Odd") + wchar_t(0xD800) + L"\\lumeno.exe";
  m.files.insert(odd_exe);
  const std::wstring lone_surrogate = L"/LUMENO-EXE=" + odd_exe;
  // The relative path exists too, so that is_absolute_path is what rejects it and not a missing
  // file.
  m.files.insert(L"Apps\\Lumeno\\lumeno.exe");

  const std::wstring ignored[] = {
      L"/LUMENO-EXE=Apps\\Lumeno\\lumeno.exe",       // relative
      L"/LUMENO-EXE=\\Apps\\Lumeno\\lumeno.exe",     // rooted, no drive
      L"/LUMENO-EXE=D:\\Apps\\Lumeno\\other.exe",    // not lumeno.exe
      L"/LUMENO-EXE=D:\\Apps\\Dir\\lumeno.exe",      // a folder named lumeno.exe
      L"/LUMENO-EXE=D:\\Apps\\Missing\\lumeno.exe",  // no such file
      L"/lumeno-exe=D:\\Apps\\Lumeno\\lumeno.exe",   // prefix in other case
      L"/Lumeno-Exe=D:\\Apps\\Lumeno\\lumeno.exe",
      L"/LUMENO-EXE D:\\Apps\\Lumeno\\lumeno.exe",
      L"LUMENO-EXE=D:\\Apps\\Lumeno\\lumeno.exe",
      L"/LUMENO-EXE=",
      L"/LUMENO-EXE=\"D:\\Apps\\Lumeno\\lumeno.exe\"",  // quotes are not removed here
      lone_surrogate,                                   // not valid Unicode
  };
  for (const std::wstring& arg : ignored) {
    SCOPED_TRACE(show(arg));
    const std::wstring args[] = {arg};
    // The third parameter keeps its default, an empty function, so a missing file cannot be
    // excused by an interrupted update.
    EXPECT_EQ(explicit_folder(args, m.system().is_regular_file), std::nullopt);
  }
}

TEST(ExplicitFolder, LastValidArgumentWins) {
  FakeMachine m;
  m.install(L"D:\\A");
  m.install(L"D:\\B");
  // A copy of the callback outlives the temporary DiscoverySystem, since it refers to `m` and not
  // to that object.
  const auto is_file = m.system().is_regular_file;
  struct Case {
    std::vector<std::wstring> args;
    std::optional<std::wstring> folder;
  };
  // The second and third cases hold the same two folders in opposite order, which shows that
  // position decides and not the name. In the fourth the search meets the missing file first,
  // passes over it and goes on to D:\A.
  const Case cases[] = {
      {{L"/LUMENO-EXE=D:\\A\\lumeno.exe"}, L"D:\\A"},
      {{L"/LUMENO-EXE=D:\\A\\lumeno.exe", L"/LUMENO-EXE=D:\\B\\lumeno.exe"}, L"D:\\B"},
      {{L"/LUMENO-EXE=D:\\B\\lumeno.exe", L"/LUMENO-EXE=D:\\A\\lumeno.exe"}, L"D:\\A"},
      // a later invalid argument does not hide an earlier valid one
      {{L"/LUMENO-EXE=D:\\A\\lumeno.exe", L"/LUMENO-EXE=D:\\Missing\\lumeno.exe"}, L"D:\\A"},
      {{L"/LUMENO-EXE=D:\\A\\lumeno.exe", L"/lumeno-exe=D:\\B\\lumeno.exe"}, L"D:\\A"},
      // after the end-of-options marker too
      {{L"/update", L"/args", L"/LUMENO-EXE=D:\\B\\lumeno.exe"}, L"D:\\B"},
      {{L"/LUMENO-EXE=D:\\A\\lumeno.exe", L"/args", L"x", L"/LUMENO-EXE=D:\\B\\lumeno.exe"},
       L"D:\\B"},
      {{L"/update", L"/r"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    EXPECT_EQ(explicit_folder(c.args, is_file), c.folder);
  }
}

TEST(ExplicitFolder, ExeNameComparedIgnoringAsciiCaseOnly) {
  FakeMachine m;
  // Files are stored in the same spelling as the arguments, so all three pass the existence test
  // and the name comparison alone decides. The third has one more letter after "exe" and so is
  // another name.
  m.files.insert(L"D:\\A\\LUMENO.EXE");
  m.files.insert(L"D:\\B\\Lumeno.Exe");
  m.files.insert(L"D:\\C\\lumeno.exe\x0130");  // a non-ASCII letter is never folded
  const auto is_file = m.system().is_regular_file;
  const std::wstring a[] = {L"/LUMENO-EXE=D:\\A\\LUMENO.EXE"};
  const std::wstring b[] = {L"/LUMENO-EXE=D:\\B\\Lumeno.Exe"};
  const std::wstring c[] = {L"/LUMENO-EXE=D:\\C\\lumeno.exe\x0130"};
  EXPECT_EQ(explicit_folder(a, is_file), L"D:\\A");
  EXPECT_EQ(explicit_folder(b, is_file), L"D:\\B");
  EXPECT_EQ(explicit_folder(c, is_file), std::nullopt);
}

// Three locations would leave the target empty by the counting rule; the usable argument sets it
// regardless of how many there are.
TEST(Discovery, ExplicitFolderIsTheTargetEvenAmongSeveral) {
  FakeMachine m;
  m.install(kUser);
  m.install(kMachineDir);
  m.install(L"E:\\Lumeno");
  m.machine = MachineInstall{kMachineDir, ""};
  const std::wstring args[] = {L"/update", L"/LUMENO-EXE=E:\\Lumeno\\lumeno.exe"};
  EXPECT_EQ(discover_installations(args, kUser, m.system()),
            (Installations{{kUser, kMachineDir, L"E:\\Lumeno"}, L"E:\\Lumeno"}));
}

TEST(Discovery, ExplicitFolderNamingThePerUserFolderKeepsBothForms) {
  FakeMachine m;
  // The list keeps kUser, which was found first, while the target keeps the argument's spelling.
  // The two strings differ although they name one folder, so a caller cannot expect to find the
  // target in the list by comparing text.
  const std::wstring other_form = L"C:\\USERS\\u\\AppData\\Local\\.\\Lumeno";
  m.install(kUser, {other_form});
  const std::wstring args[] = {L"/LUMENO-EXE=" + other_form + L"\\lumeno.exe"};
  EXPECT_EQ(discover_installations(args, kUser, m.system()), (Installations{{kUser}, other_form}));
}

// The current directory is a real installation as well, yet it is listed after the argument's
// folder and does not compete with it for the target.
TEST(Discovery, ExplicitFolderBeforeCurrentDirectory) {
  FakeMachine m;
  m.install(L"E:\\Lumeno");
  m.install(L"F:\\Lumeno");
  m.cwd = L"F:\\Lumeno";
  const std::wstring args[] = {L"/LUMENO-EXE=E:\\Lumeno\\lumeno.exe"};
  EXPECT_EQ(discover_installations(args, kUser, m.system()),
            (Installations{{L"E:\\Lumeno", L"F:\\Lumeno"}, L"E:\\Lumeno"}));
}

TEST(Discovery, CandidatesThatCannotBeResolvedAreNotDuplicates) {
  // same_folder is false when a path cannot be resolved; both forms then stay.
  FakeMachine m;
  // Added straight to `files` and not through install(), so folder_of has no entry and same_folder
  // answers false for the pair.
  m.files.insert(kUser + L"\\lumeno.exe");
  m.files.insert(L"D:\\Unresolvable\\lumeno.exe");
  m.cwd = L"D:\\Unresolvable";
  EXPECT_EQ(discover_installations({}, kUser, m.system()).locations,
            (std::vector<std::wstring>{kUser, L"D:\\Unresolvable"}));
}

TEST(MachineInstallFolder, NeedsAbsolutePathAndBothFiles) {
  FakeMachine m;
  // Rel has both files and fails only for being relative, while Half is absolute and fails only
  // for want of uninstall.exe.
  m.files = {L"C:\\Full\\lumeno.exe", L"C:\\Full\\uninstall.exe", L"C:\\Half\\lumeno.exe",
             L"Rel\\lumeno.exe", L"Rel\\uninstall.exe"};
  const auto is_file = m.system().is_regular_file;
  EXPECT_TRUE(is_machine_install_folder(L"C:\\Full", is_file));
  // The joined path must not gain a second backslash, as the lookup in `files` is by exact text.
  EXPECT_TRUE(is_machine_install_folder(L"C:\\Full\\", is_file));
  EXPECT_FALSE(is_machine_install_folder(L"C:\\Half", is_file));
  EXPECT_FALSE(is_machine_install_folder(L"Rel", is_file));
  // Variables are not expanded, so this text counts as a relative path.
  EXPECT_FALSE(is_machine_install_folder(L"%ProgramFiles%\\Lumeno", is_file));
  EXPECT_FALSE(is_machine_install_folder(L"", is_file));
  EXPECT_FALSE(is_machine_install_folder(L"C:\\Missing", is_file));
}

// A folder whose lumeno.exe went missing in an interrupted update of ours is still an
// installation (its repair puts lumeno.exe back): for discovery, for "/LUMENO-EXE=" (the file
// need not exist then) and as the only location. A folder named on the command line that is
// not usable is never replaced by another one.
TEST(Discovery, AFolderHoldingAnInterruptedUpdateIsAnInstallation) {
  struct Case {
    const char* what;
    std::vector<std::wstring> installed;
    std::vector<std::wstring> interrupted;  // without lumeno.exe
    std::vector<std::wstring> args;
    Installations expected;
  };
  // The cases with E:\Nothing differ from the lower-case one only in the argument. The exact
  // prefix blocks the fallback even if its path is unusable, whereas "/lumeno-exe=" is not seen as
  // naming a folder, so the single location becomes the target.
  const Case cases[] = {
      {"the per-user folder alone", {}, {kUser}, {L"/update"}, {{kUser}, kUser}},
      {"named by /LUMENO-EXE=",
       {kUser},
       {L"E:\\Lumeno"},
       {L"/update", L"/LUMENO-EXE=E:\\Lumeno\\lumeno.exe"},
       {{kUser, L"E:\\Lumeno"}, L"E:\\Lumeno"}},
      {"named by /LUMENO-EXE=, the per-user folder interrupted",
       {},
       {kUser},
       {L"/update", L"/LUMENO-EXE=" + kUser + L"\\lumeno.exe"},
       {{kUser}, kUser}},
      {"a named folder without installation: no target, however few installations",
       {kUser},
       {},
       {L"/update", L"/LUMENO-EXE=E:\\Nothing\\lumeno.exe"},
       {{kUser}, std::nullopt}},
      {"a named folder not ending in lumeno.exe: no target either",
       {kUser},
       {},
       {L"/update", L"/LUMENO-EXE=E:\\Nothing\\other.exe"},
       {{kUser}, std::nullopt}},
      {"a lower-case prefix names nothing",
       {kUser},
       {},
       {L"/update", L"/lumeno-exe=E:\\x"},
       {{kUser}, kUser}},
      {"neither lumeno.exe nor an interrupted update", {}, {}, {L"/update"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine m;
    for (const std::wstring& folder : c.installed)
      m.install(folder);
    for (const std::wstring& folder : c.interrupted) {
      m.interrupted.insert(folder);
      // Gives the folder an identity without lumeno.exe. In the case where the argument names the
      // interrupted per-user folder, kUser is a candidate twice, and without this entry
      // same_folder would be false and the list would hold it twice.
      m.folder_of[folder] = folder;
    }
    // Leaves the per-user path and the argument as the only sources, since no machine record is
    // set either.
    m.cwd = std::nullopt;
    EXPECT_EQ(discover_installations(c.args, kUser, m.system()), c.expected);
  }
}

}  // namespace
}  // namespace lumeno

// The shortcuts step under Wine: the links are read back with the system's own link reader
// (IShellLinkW + IPersistFile) as an independent check of our writer. The user's Desktop and
// roaming application-data folders are redirected, for this process only, to folders of the
// test (HKEY_CURRENT_USER is overridden with a private key holding "User Shell Folders").
#include "engine/shortcuts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "core/utf.h"
#include "engine/icon.h"
#include "engine/shell_link.h"
#include "platform/win/temp_folder.h"
#include "platform/win/unique_handle.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

using testing::exists;
using testing::write_file;

// Relative to HKEY_CURRENT_USER, so once SetUp has installed its override this path opens inside
// the private key and not in the user's own settings.
constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// What the system's link reader makes of a .lnk file.
struct LinkView {
  // Stays a failure if the link object or its IPersistFile cannot be had, so a check for S_OK
  // cannot pass without a real load.
  HRESULT load = E_FAIL;
  std::wstring path, arguments, working_dir, icon;
  std::wstring id_list_path;  // the item-ID list read back, as a path
  // Neither default is a value the tests expect (0 and SW_SHOWNORMAL, which is 1), so a getter
  // that left its output untouched shows up as a mismatch.
  int icon_index = -1;
  int show = -1;
};

// Loads the file into a shell link object and copies out what each getter reports. It asserts
// nothing itself: a part that cannot be read keeps its default, and the caller's comparison fails
// on it. The two COM pointers are raw, so every successful CoCreateInstance or QueryInterface
// needs its Release on the way out.
LinkView read_link(const std::wstring& file) {
  LinkView out;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return out;
  IPersistFile* persist = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
    out.load = persist->Load(file.c_str(), STGM_READ);
    persist->Release();
  }
  wchar_t buf[1024];
  // Compared with S_OK and not through SUCCEEDED, because GetPath answers S_FALSE, a success code,
  // when the link yields no path.
  if (link->GetPath(buf, 1024, nullptr, SLGP_RAWPATH) == S_OK)
    out.path = buf;
  if (SUCCEEDED(link->GetArguments(buf, 1024)))
    out.arguments = buf;
  if (SUCCEEDED(link->GetWorkingDirectory(buf, 1024)))
    out.working_dir = buf;
  if (SUCCEEDED(link->GetIconLocation(buf, 1024, &out.icon_index)))
    out.icon = buf;
  link->GetShowCmd(&out.show);
  // GetIDList also reports a missing list as S_FALSE, hence the exact comparison and the null
  // test. The list is the caller's to free, which the wrapper does. SHGetPathFromIDListW takes no
  // buffer size and expects room for MAX_PATH (260) characters; buf has 1024.
  win::unique_cotaskmem<ITEMIDLIST> ids;
  if (link->GetIDList(ids.put()) == S_OK && ids && SHGetPathFromIDListW(ids.get(), buf))
    out.id_list_path = buf;
  link->Release();
  return out;
}

// Gives each test its own folder tree and its own registry root. SetUp and TearDown are exact
// counterparts, so a test may also call them as a pair to start afresh.
class Shortcuts : public ::testing::Test {
 public:  // the failure table arranges through these
  void SetUp() override {
    // S_FALSE (COM already initialized on this thread) passes too; each successful call is
    // balanced by the CoUninitialize in TearDown.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // Keeps the names apart when SetUp runs twice within one tick of GetTickCount64, as it can in
    // the failure table.
    static int counter = 0;
    const std::wstring unique = std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(GetTickCount64()) + L"-" +
                                std::to_wstring(++counter);
    base_ = std::wstring(temp) + L"lumeno-shortcuts-" + unique;
    // The Cyrillic folder puts non-ASCII text into the target, the working folder, the icon path
    // and the relative path of every link made from here.
    install_ = base_ + L"\\Программы\\Lumeno";
    desktop_ = base_ + L"\\Desktop";
    roaming_ = base_ + L"\\Roaming";
    exe_ = install_ + L"\\lumeno.exe";
    // Parents come before children, since CreateDirectoryW makes one level only.
    for (const std::wstring& dir : {base_, base_ + L"\\Программы", install_, desktop_, roaming_})
      ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    // The size matters: 12345 is the file size CreatesBothLinksAndTheIcon expects in the link.
    write_file(exe_, std::string(12345, 'x'));

    root_ = L"Software\\LumenoTests\\shortcuts-" + unique;
    // Must be created before the override, while HKEY_CURRENT_USER still means the user's real
    // hive; TearDown looks for root_ there.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, root_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, private_.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, private_.get()), ERROR_SUCCESS);
    set_shell_folder(L"Desktop", desktop_);
    set_shell_folder(L"AppData", roaming_);
  }

  void TearDown() override {
    // A null key ends the redirection. This goes first: with the override still in force,
    // RegDeleteTreeW would look for root_ inside the private key and leave the real one behind.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    private_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
    win::remove_tree(base_);
    CoUninitialize();
  }

  // Call this only while the override is in force, otherwise it changes the real user's folders.
  // The value's size is in bytes and includes the terminating NUL: a 10-character path is stored
  // as 22 bytes.
  void set_shell_folder(const wchar_t* name, const std::wstring& folder) {
    win::unique_hkey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  void write_file_at(const std::wstring& path) {
    write_file(path, "a file where a folder should be");
  }

  // The backslash form of kProgramGroupPath below roaming_, as create_shortcuts has it after
  // GetFullPathNameW turned the "/" round.
  std::wstring group() const {
    return roaming_ + L"\\Microsoft\\Windows\\Start Menu\\Programs\\Lumeno";
  }
  std::wstring icon() const { return install_ + L"\\lumeno-orbita.ico"; }

  std::wstring base_, install_, desktop_, roaming_, exe_, root_;
  win::unique_hkey private_;
};

TEST_F(Shortcuts, KnownFoldersFollowTheRedirection) {
  // The premise of every other test here.
  win::unique_cotaskmem<wchar_t> desktop;
  // With flags 0 the call also checks that the folder exists, which is why SetUp creates both. The
  // failure case with a missing Desktop rests on the same check.
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, desktop.put()), S_OK);
  EXPECT_EQ(std::wstring(desktop.get()), desktop_);
  win::unique_cotaskmem<wchar_t> roaming;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, roaming.put()), S_OK);
  EXPECT_EQ(std::wstring(roaming.get()), roaming_);
}

TEST_F(Shortcuts, CreatesBothLinksAndTheIcon) {
  // The whole chain below Roaming is missing, so success also shows that the parents of the
  // program group get created.
  ASSERT_FALSE(exists(roaming_ + L"\\Microsoft"));
  auto result = create_shortcuts(exe_);
  ASSERT_TRUE(result) << result.error().message;

  const Bytes icon_bytes = testing::read_bytes(icon());
  const ByteView embedded = lumeno_icon();
  EXPECT_TRUE(std::equal(icon_bytes.begin(), icon_bytes.end(), embedded.begin(), embedded.end()));

  struct Case {
    std::wstring folder;
    std::wstring relative;
  };
  // The Desktop is one level below base_, hence one "..". The group is six levels below it
  // (Roaming, Microsoft, Windows, Start Menu, Programs, Lumeno), hence six.
  const std::vector<Case> cases = {
      {desktop_, L"..\\Программы\\Lumeno\\lumeno.exe"},
      {group(), L"..\\..\\..\\..\\..\\..\\Программы\\Lumeno\\lumeno.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.folder));
    const std::wstring file = c.folder + L"\\Lumeno.lnk";
    const LinkView view = read_link(file);
    EXPECT_EQ(view.load, S_OK);
    EXPECT_EQ(view.path, exe_);
    EXPECT_EQ(view.id_list_path, exe_);
    EXPECT_EQ(view.arguments, L"");
    EXPECT_EQ(view.working_dir, install_);
    EXPECT_EQ(view.icon, icon());
    EXPECT_EQ(view.icon_index, 0);
    EXPECT_EQ(view.show, SW_SHOWNORMAL);

    // Byte for byte what the writer makes of the link's parts.
    ShellLink expected;
    // exe_ and icon() can be used as they are because the fixture builds them absolute and with
    // backslashes, so the full-path step leaves them unchanged.
    expected.target = exe_;
    expected.relative_path = c.relative;
    expected.working_dir = install_;
    expected.icon_location = icon();
    expected.file_size = 12345;
    auto bytes = write_shell_link(expected);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(testing::read_bytes(file), *bytes);
  }

  // For the check by Debian's link and icon readers (shortcuts_readers_test).
  const std::wstring artifacts = testing::env_dir("LUMENO_ENGINE_ARTIFACTS");
  // The exported link is the Desktop one, so expected.txt takes its relative path from cases[0].
  // The folder may already exist, so that result is not checked, and the copies replace those of
  // an earlier run.
  if (!artifacts.empty()) {
    CreateDirectoryW(artifacts.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW((desktop_ + L"\\Lumeno.lnk").c_str(),
                          (artifacts + L"\\Lumeno.lnk").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(icon().c_str(), (artifacts + L"\\lumeno-orbita.ico").c_str(), FALSE));
    write_file(artifacts + L"\\expected.txt",
               "relative=" + utf16_to_utf8_lossy(cases[0].relative) + "\n" +
                   "working=" + utf16_to_utf8_lossy(install_) + "\n" +
                   "icon=" + utf16_to_utf8_lossy(icon()) + "\n");
  }
}

TEST_F(Shortcuts, SystemReaderResolvesEachPartOfTheLinkOnItsOwn) {
  // The item-ID list alone, and the relative path alone (seen from the link's folder), each
  // lead the system's reader to the target. (Wine's GetPath answers only from a relative path
  // or LinkInfo; the item-ID list is read back through GetIDList.)
  ShellLink only_ids;
  only_ids.target = exe_;
  ShellLink only_relative;
  only_relative.relative_path = L"..\\Программы\\Lumeno\\lumeno.exe";
  // The link has to lie in desktop_: the relative path starts from the folder of the loaded file,
  // and one ".." from there reaches base_.
  const std::wstring file = desktop_ + L"\\part.lnk";

  auto bytes = write_shell_link(only_ids);
  ASSERT_TRUE(bytes);
  write_file(file, std::string(bytes->begin(), bytes->end()));
  LinkView view = read_link(file);
  EXPECT_EQ(view.load, S_OK);
  EXPECT_EQ(view.id_list_path, exe_);

  bytes = write_shell_link(only_relative);
  ASSERT_TRUE(bytes);
  write_file(file, std::string(bytes->begin(), bytes->end()));
  view = read_link(file);
  EXPECT_EQ(view.load, S_OK);
  EXPECT_EQ(view.path, exe_);
}

TEST_F(Shortcuts, OverwritesExistingLinksAndIcon) {
  const std::wstring group_folder = group();
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, group_folder.c_str(), nullptr), ERROR_SUCCESS);
  for (const std::wstring& file :
       {desktop_ + L"\\Lumeno.lnk", group_folder + L"\\Lumeno.lnk", icon()})
    write_file(file, "old content that is longer than nothing");
  auto result = create_shortcuts(exe_);
  ASSERT_TRUE(result) << result.error().message;
  const Bytes icon_bytes = testing::read_bytes(icon());
  // An equal size shows that the old icon was replaced, with nothing of it left after the new
  // data.
  EXPECT_EQ(icon_bytes.size(), lumeno_icon().size());
  EXPECT_EQ(read_link(desktop_ + L"\\Lumeno.lnk").path, exe_);
  EXPECT_EQ(read_link(group_folder + L"\\Lumeno.lnk").path, exe_);
}

TEST_F(Shortcuts, FailuresAndTheirMessages) {
  // InMissingFolder names an executable in a folder that is never created, so the very first step,
  // writing the icon beside it, fails.
  enum class Exe { Installed, InMissingFolder };
  struct Case {
    const char* name;
    std::function<void(Shortcuts&)> arrange;
    Exe exe;
    std::string prefix;  // the message up to the system's text
    std::string tail;    // " (os error N)"
    bool icon_written;
  };
  // The codes tell which call failed: 3 (path not found) from creating the icon, 2 (file not
  // found) from reading the executable's attributes, 183 (already exists) from creating a folder
  // where a file stands, 5 (access denied) from opening a directory for writing. "unknown path"
  // has no system text, so the whole message serves as both prefix and tail.
  const std::vector<Case> cases = {
      {"icon cannot be written", [](Shortcuts&) {}, Exe::InMissingFolder, "", " (os error 3)",
       false},
      {"executable missing", [](Shortcuts& t) { DeleteFileW(t.exe_.c_str()); }, Exe::Installed,
       "io:", " (os error 2)", true},
      {"Desktop that does not exist",
       [](Shortcuts& t) { t.set_shell_folder(L"Desktop", t.base_ + L"\\gone\\Desktop"); },
       Exe::Installed, "unknown path", "unknown path", true},
      {"program group folder cannot be created",
       [](Shortcuts& t) { t.write_file_at(t.roaming_ + L"\\Microsoft"); }, Exe::Installed, "",
       " (os error 183)", true},
      {"Desktop link cannot be written",
       [](Shortcuts& t) { CreateDirectoryW((t.desktop_ + L"\\Lumeno.lnk").c_str(), nullptr); },
       Exe::Installed, "io:", " (os error 5)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each case first clears the previous state; the
    // last SetUp is matched by the framework's own TearDown.
    TearDown();
    SetUp();
    c.arrange(*this);
    auto result =
        create_shortcuts(c.exe == Exe::Installed ? exe_ : base_ + L"\\missing\\lumeno.exe");
    ASSERT_FALSE(result);
    const std::string& message = result.error().message;
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    // An empty prefix matches any message, so this separately checks that "io:" appears in just
    // the cases that expect it.
    EXPECT_EQ(message.starts_with("io:"), c.prefix == "io:") << message;
    EXPECT_TRUE(message.ends_with(c.tail)) << message;
    EXPECT_EQ(exists(icon()), c.icon_written);
    // The Desktop link is made before the program group's, and stays when that one fails.
    const bool group_failed = std::string(c.name) == "program group folder cannot be created";
    // The attribute test is for the case that puts a directory under the link's name: the name is
    // taken, but no link was written.
    EXPECT_EQ(
        exists(desktop_ + L"\\Lumeno.lnk") &&
            !(GetFileAttributesW((desktop_ + L"\\Lumeno.lnk").c_str()) & FILE_ATTRIBUTE_DIRECTORY),
        group_failed);
    // When the group fails, "Microsoft" is the file the case itself put there. The other cases
    // must stop before anything is created below Roaming.
    if (!group_failed) {
      EXPECT_FALSE(exists(roaming_ + L"\\Microsoft"));
    }
  }
}

}  // namespace
}  // namespace lumeno

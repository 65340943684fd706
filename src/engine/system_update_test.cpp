// The machine-wide update under Wine, with the stub system installer as the package: it is
// started through the shell ("runas" just starts it under Wine), and by its environment it
// updates the record, leaves it, fails or hangs. HKEY_LOCAL_MACHINE is redirected for this
// process to a private key; the stub writes to the same place through LUMENO_STUB_SYSTEM_KEY,
// so tests in the same prefix never meet.
#include "engine/system_update.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "core/utf.h"
#include "engine/system_update_folder.h"
#include "platform/win/temp_folder.h"
#include "platform/win/unique_handle.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

using testing::exists;
using testing::write_file;

constexpr wchar_t kRecordKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumeno";

// Works on text only: the part before the last backslash, so "C:\a\b" gives "C:\a" and a trailing
// backslash is all that "C:\a\" loses.
std::wstring parent_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\'));
}

// A SID that cannot be converted gives "?", which matches no expected trustee, so the comparison
// of the lists fails and shows it.
std::wstring sid_text(PSID sid) {
  win::unique_local_memory<wchar_t> text;
  if (!ConvertSidToStringSidW(sid, text.put()))
    return L"?";
  return std::wstring(text.get());
}

// Gives each test a folder tree, a registry root and a stub configuration of its own. Tests change
// the record, the hooks or the stub's environment, call update(), and then compare the message,
// the recorded version and what the stub wrote down. The hooks run inside the update, which lets a
// test act at moments that are otherwise out of reach.
class SystemUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    static int counter = 0;
    // The process id separates parallel runs, and the counter separates fixtures set up within the
    // same clock tick.
    const std::wstring unique = std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(GetTickCount64()) + L"-" +
                                std::to_wstring(++counter);
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    base_ = std::wstring(temp) + L"lumeno-system-test-" + unique;
    machine_ = base_ + L"\\Lumeno";
    ASSERT_TRUE(CreateDirectoryW(base_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(machine_.c_str(), nullptr));
    // Both files are put in place because a recorded folder without its uninstaller is not taken
    // as an installation.
    write_file(machine_ + L"\\lumeno.exe", "app");
    write_file(machine_ + L"\\uninstall.exe", "uninstaller");
    record_file_ = base_ + L"\\stub-record.txt";

    root_ = L"SOFTWARE\\LumenoTests\\system-" + unique;
    // Must come before the redirection: root_ is a path under the real HKEY_LOCAL_MACHINE, and
    // TearDown deletes it from there.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, root_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, private_.put(), nullptr),
              ERROR_SUCCESS);
    // From here on this process finds HKEY_LOCAL_MACHINE paths below root_, so set_record writes
    // to the private key and not to the machine's real record.
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, private_.get()), ERROR_SUCCESS);
    set_record(machine_, L"0.2.9");

    // The redirection holds for this process only. The stub is a separate process, so it is given
    // the full path of the same key, starting with root_.
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_KEY", (root_ + L"\\" + kRecordKey).c_str());
    SetEnvironmentVariableW(L"LUMENO_STUB_RECORD", record_file_.c_str());
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_MODE", L"update");
    // A null value removes the variable, so settings left by an earlier test in this process
    // cannot reach the stub.
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_EXIT", nullptr);
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_VERSION", nullptr);

    package_ = testing::read_bytes(testing::env_dir("LUMENO_BINARY_DIR") +
                                   L"\\fixtures\\stubs\\Lumeno-system-stub.exe");
    ASSERT_FALSE(package_.empty());
    release_.version = "0.2.10";
    // Computed from the bytes that will be written, so the digest check passes unless a test
    // changes one side.
    release_.system_sha256 = sha256_hex(package_);

    installer_.clear();
    // The maintenance folder's name is random, so the write hook is where the tests learn the
    // installer's path. A test that replaces this hook has to store the path itself if it checks
    // the folder afterwards.
    after_installer_written = [this](const std::wstring& path) { installer_ = path; };
    before_installer_start = nullptr;
  }

  void TearDown() override {
    // The redirection is lifted first. With it still active, root_ would be looked up below the
    // private key itself, and the tree would stay behind in the real registry.
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    // Closed before the deletion, because a deleted key lingers until its last handle is closed.
    private_.reset();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, root_.c_str());
    win::remove_tree(base_);
  }

  void set_record(const std::wstring& folder, const std::wstring& version) {
    win::unique_hkey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRecordKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    // The stored size is in bytes and includes the terminator: "0.2.9" takes (5 + 1) * 2 = 12
    // bytes.
    for (auto [name, text] : {std::pair{L"InstallLocation", folder}, {L"DisplayVersion", version}})
      ASSERT_EQ(
          RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
          ERROR_SUCCESS);
  }

  // A missing key, a missing value and a value that isn't REG_SZ all give nullopt, which stands
  // for "version removed" in the outcome table.
  std::optional<std::wstring> record_version() {
    wchar_t buf[256];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kRecordKey, L"DisplayVersion", RRF_RT_REG_SZ, nullptr, buf,
                     &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(buf);
  }

  // What the stub recorded about its start; empty when it never ran.
  std::string stub_record() {
    const Bytes bytes = testing::read_bytes(record_file_);
    return std::string(bytes.begin(), bytes.end());
  }

  // The maintenance folder of the last call (known from the hook) is gone, and it was a
  // "Lumeno-maintenance-XXXXXX" folder in the user's temporary folder.
  void expect_maintenance_folder_gone() {
    // An empty path means the write hook never ran; without this stop the checks below would
    // examine an empty name.
    ASSERT_FALSE(installer_.empty()) << "the installer file was never written";
    const std::wstring folder = parent_of(installer_);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns a path that ends in a backslash, while parent_of drops it, so one is
    // added back.
    EXPECT_EQ(parent_of(folder) + L"\\", std::wstring(temp));
    const std::wstring name = folder.substr(folder.find_last_of(L'\\') + 1);
    // 19 is the length of "Lumeno-maintenance-", 6 that of the random part.
    EXPECT_EQ(name.size(), 19u + 6);
    EXPECT_TRUE(name.starts_with(L"Lumeno-maintenance-"));
    EXPECT_EQ(installer_.substr(installer_.find_last_of(L'\\') + 1), L"Lumeno-system.exe");
    EXPECT_FALSE(exists(folder)) << utf16_to_utf8_lossy(folder);
  }

  // The real operations, with these called after the installer file is written and right before
  // it is started (the read handle is held then).
  Result<> update(const std::wstring& target) {
    const SystemUpdateOperations& real = system_update_operations();
    // The lambdas capture by reference, which is sound because the update calls them before
    // update() returns.
    SystemUpdateOperations operations{
        .write_installer =
            [&](const std::wstring& path, ByteView data) {
              const DWORD error = real.write_installer(path, data);
              // The hook runs only after a successful write, when the writer's handle is closed
              // and the update hasn't yet opened the file for reading. A test can therefore still
              // alter the file here.
              if (error == ERROR_SUCCESS && after_installer_written)
                after_installer_written(path);
              return error;
            },
        .run_installer =
            [&](const std::wstring& installer) {
              // By now the digest and the first registry check have passed and the read handle is
              // held, so changes made here can only affect the run itself and the final
              // confirmation.
              if (before_installer_start)
                before_installer_start(installer);
              return real.run_installer(installer);
            },
    };
    return update_system_installation_with(operations, package_, release_, target);
  }

  // An empty hook is skipped. SetUp assigns both again, so a hook that captured a test's locals
  // isn't carried into a new setup.
  std::function<void(const std::wstring& installer)> after_installer_written;
  std::function<void(const std::wstring& installer)> before_installer_start;
  std::wstring base_, machine_, record_file_, root_, installer_;
  win::unique_hkey private_;
  Bytes package_;
  ReleaseDescriptor release_;
};

// The second target is spelled differently but leads to the same directory, so the update has to
// compare folders and not path text.
TEST_F(SystemUpdate, InstallerUpdatesTheRecord) {
  struct Case {
    const char* name;
    std::wstring target;
  };
  const std::vector<Case> cases = {
      {"target as recorded", machine_},
      {"other letter case and a trailing backslash", base_ + L"\\LUMENO\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round leaves 0.2.10 in the record and a start log on disk. Both are reset, or the
    // second round could pass without an installer run.
    set_record(machine_, L"0.2.9");
    DeleteFileW(record_file_.c_str());
    auto result = update(c.target);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(record_version(), L"0.2.10");
    const std::string record = stub_record();
    // The leading space and the newline pin down the end of the command line: nothing may follow
    // /UPDATE.
    EXPECT_NE(record.find(" /S /UPDATE\n"), std::string::npos) << record;
    // Shows that the process started from the very file written to the maintenance folder.
    EXPECT_NE(record.find("exe=" + utf16_to_utf8_lossy(installer_) + "\n"), std::string::npos)
        << record;
    expect_maintenance_folder_gone();
  }
}

TEST_F(SystemUpdate, InstallerFileCannotBeChangedWhileItRuns) {
  DWORD write_error = 0, delete_error = 0;
  before_installer_start = [&](const std::wstring& path) {
    // This open offers every kind of sharing, so a refusal can only come from the handle the
    // update holds, which shares reading alone.
    win::unique_hfile writer(CreateFileW(path.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    // The codes are only stored here and compared after the update, which also shows that the
    // failed attempts don't disturb the run.
    write_error = writer ? 0 : GetLastError();
    delete_error = DeleteFileW(path.c_str()) ? 0 : GetLastError();
  };
  auto result = update(machine_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(write_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(delete_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  expect_maintenance_folder_gone();
}

TEST(SystemUpdateFolder, AccessListLetsInOnlyUserSystemAndAdministrators) {
  // Wine does not keep the access list given to CreateDirectoryW (it reports its own), so the
  // descriptor we pass is checked here as the system parses it.
  DWORD error = 0;
  const std::wstring user = system_update_detail::current_user_sid(&error);
  ASSERT_FALSE(user.empty()) << error;
  EXPECT_TRUE(user.starts_with(L"S-1-5-"));
  win::unique_local_memory<void> owned_descriptor;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      system_update_detail::private_folder_sddl(user).c_str(), SDDL_REVISION_1,
      owned_descriptor.put(), nullptr));
  PSECURITY_DESCRIPTOR descriptor = owned_descriptor.get();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  // The protected flag keeps entries of the temporary folder from being inherited.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  std::vector<std::wstring> trustees;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    // The type can be checked after the cast, since each kind of entry begins with the same
    // header.
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Both flags are needed for the access to pass on to files and to subfolders created inside.
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    // SidStart is the first DWORD of a SID stored within the entry, so its address serves as the
    // SID pointer.
    trustees.push_back(sid_text(&ace->SidStart));
  }
  // The order follows the SDDL string: the user, then SYSTEM (S-1-5-18), then Administrators
  // (S-1-5-32-544). A fourth entry would fail the comparison too.
  EXPECT_EQ(trustees, (std::vector<std::wstring>{user, L"S-1-5-18", L"S-1-5-32-544"}));

  // And a folder is created with it.
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring folder = std::wstring(temp) + L"lumeno-private-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64());
  EXPECT_EQ(system_update_detail::create_private_folder(folder), 0u);
  // The second call must report the existing folder as an error and not accept it as its own.
  EXPECT_EQ(system_update_detail::create_private_folder(folder),
            static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
}

// Each run gets past the checks and starts the stub; the cases differ in how it exits and what it
// leaves in the record. Exit code 0 is not enough for success: the recorded version must equal
// "0.2.10" exactly, so "0.2.8", "0.2.10-RC" and a removed value are all refused.
TEST_F(SystemUpdate, OutcomesOfTheInstallerRun) {
  struct Case {
    const char* name;
    const wchar_t* mode;
    const wchar_t* exit_code;
    const wchar_t* version;
    std::string message;
    std::optional<std::wstring> record_after;
  };
  // 3221225477 is above the signed 32-bit range: printed as a signed number it would read
  // -1073741819, so this case holds the message to unsigned decimal.
  const std::vector<Case> cases = {
      {"exit code 1", L"fail", L"1", nullptr, "Обновление не завершено (код 1)", L"0.2.9"},
      {"exit code with the high bit", L"fail", L"3221225477", nullptr,
       "Обновление не завершено (код 3221225477)", L"0.2.9"},
      {"exit 0, record unchanged", L"unchanged", nullptr, nullptr,
       std::string(kSystemNotConfirmedMessage), L"0.2.9"},
      {"exit 0, older version written", L"update", nullptr, L"0.2.8",
       std::string(kSystemNotConfirmedMessage), L"0.2.8"},
      {"exit 0, version in other letter case", L"update", nullptr, L"0.2.10-RC",
       std::string(kSystemNotConfirmedMessage), L"0.2.10-RC"},
      {"exit 0, version removed", L"remove-version", nullptr, nullptr,
       std::string(kSystemNotConfirmedMessage), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_record(machine_, L"0.2.9");
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_MODE", c.mode);
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_EXIT", c.exit_code);
    // A null entry in the table removes the variable, so a version set for one case doesn't carry
    // over to the next.
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_VERSION", c.version);
    DeleteFileW(record_file_.c_str());
    auto result = update(machine_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(record_version(), c.record_after);
    // The stub did start, so the message comes from the run or the confirmation and not from an
    // earlier check.
    EXPECT_NE(stub_record().find(" /S /UPDATE\n"), std::string::npos);
    expect_maintenance_folder_gone();
  }
}

TEST_F(SystemUpdate, RecordMovedAfterTheInstallerRan) {
  // The installer "succeeds" but the record now names another folder.
  const std::wstring elsewhere = base_ + L"\\Elsewhere";
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  // The new folder gets both program files, so it counts as a valid installation and is refused
  // only because it isn't the target.
  write_file(elsewhere + L"\\lumeno.exe", "app");
  write_file(elsewhere + L"\\uninstall.exe", "uninstaller");
  // Changed after the first registry check, which still saw machine_; only the confirmation after
  // the run meets the other folder.
  before_installer_start = [&](const std::wstring&) { set_record(elsewhere, L"0.2.9"); };
  auto result = update(machine_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kSystemNotConfirmedMessage);
  expect_maintenance_folder_gone();
}

TEST_F(SystemUpdate, NothingStartsWhenTheChecksBeforeItFail) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument and runs after the case's own SetUp, so it changes fresh
    // state.
    std::function<void(SystemUpdate&)> arrange;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"release digest differs",
       [](SystemUpdate& t) { t.release_.system_sha256 = std::string(64, '0'); },
       kSystemDigestMismatchMessage},
      {"release digest in capital letters",
       [](SystemUpdate& t) {
         // The digests are compared as exact text, so the right value in capital letters is
         // refused as well.
         for (char& ch : t.release_.system_sha256)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       kSystemDigestMismatchMessage},
      {"written file changed before it is opened again",
       [](SystemUpdate& t) {
         t.after_installer_written = [&t](const std::wstring& path) {
           // This hook replaces the one from SetUp, so it has to store the path for the folder
           // check at the end.
           t.installer_ = path;
           win::unique_hfile file(
               CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
           ASSERT_TRUE(file);
           DWORD n = 0;
           // Overwrites the start of the file in place and keeps its length, so a comparison of
           // sizes alone would not notice.
           ASSERT_TRUE(WriteFile(file.get(), "MZ!", 3, &n, nullptr));
         };
       },
       kSystemDigestMismatchMessage},
      {"no machine-wide installation",
       [](SystemUpdate&) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kRecordKey); },
       kSystemFolderChangedMessage},
      {"installation moved to another folder",
       [](SystemUpdate& t) {
         const std::wstring elsewhere = t.base_ + L"\\Elsewhere";
         CreateDirectoryW(elsewhere.c_str(), nullptr);
         write_file(elsewhere + L"\\lumeno.exe", "app");
         write_file(elsewhere + L"\\uninstall.exe", "uninstaller");
         t.set_record(elsewhere, L"0.2.9");
       },
       kSystemFolderChangedMessage},
      {"recorded folder lost its uninstaller",
       [](SystemUpdate& t) { DeleteFileW((t.machine_ + L"\\uninstall.exe").c_str()); },
       kSystemFolderChangedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages the fixture in its own way, so it is rebuilt by hand. The calls stay
    // paired: the first TearDown undoes the framework's SetUp, and the framework's TearDown undoes
    // the last SetUp here.
    TearDown();
    SetUp();
    c.arrange(*this);
    auto result = update(machine_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(stub_record(), "");  // never started
    expect_maintenance_folder_gone();
  }
}

TEST_F(SystemUpdate, MaintenanceFolderThatCannotBeCreated) {
  // The user's temporary folder (TMP) names a folder that does not exist.
  wchar_t saved[MAX_PATH] = L"";
  // Zero means TMP wasn't set, and the variable is then removed again afterwards instead of being
  // set to an empty text.
  const DWORD had_tmp = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH);
  const std::wstring missing = base_ + L"\\missing";
  SetEnvironmentVariableW(L"TMP", missing.c_str());
  auto result = update(machine_);
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the broken TMP to later tests.
  SetEnvironmentVariableW(L"TMP", had_tmp ? saved : nullptr);
  ASSERT_FALSE(result);
  std::string quoted;
  // The message shows the path in quoted form with each backslash doubled, so C:\a appears as
  // C:\\a.
  for (char c : utf16_to_utf8_lossy(missing + L"\\Lumeno-maintenance-"))
    quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string& message = result.error().message;
  // Only the part from the error number on is compared, since the system text before it depends on
  // the Windows language. Error 3 is ERROR_PATH_NOT_FOUND.
  const std::string tail = " (os error 3) at path \"" + quoted;
  const std::size_t at = message.find(tail);
  ASSERT_NE(at, std::string::npos) << message;
  EXPECT_EQ(message.size(), at + tail.size() + 6 + 1) << message;  // 6 random characters, quote
  EXPECT_TRUE(message.ends_with("\"")) << message;
  // The update stopped before writing the installer, so there is no path to hand to the usual
  // folder check.
  EXPECT_TRUE(installer_.empty());
  EXPECT_EQ(stub_record(), "");
}

TEST_F(SystemUpdate, HangingInstallerIsWaitedForUntilItEnds) {
  // The update waits without a limit; the test ends the installer itself (bounded: it waits
  // at most 30 s for the installer to appear).
  SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_MODE", L"hang");
  std::optional<Result<>> result;
  // The update blocks until the installer ends, so it runs on a second thread while this one finds
  // and ends the process. `result` must not be read before the join.
  std::thread run([&] { result = update(machine_); });
  DWORD pid = 0;
  // 600 rounds of 50 ms make up the 30 s.
  for (int i = 0; i < 600 && pid == 0; ++i) {
    const std::string record = stub_record();
    const std::size_t at = record.find("pid=");
    // The line may be only partly written when it is read: without waiting for the newline,
    // "pid=12" could be taken from what becomes "pid=1234".
    if (at != std::string::npos && record.find('\n', at) != std::string::npos)
      pid = static_cast<DWORD>(std::stoul(record.substr(at + 4)));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Not an ASSERT: returning early would destroy a thread that is still joinable, which terminates
  // the whole test program.
  EXPECT_NE(pid, 0u) << "the installer did not start";
  if (pid != 0) {
    win::unique_handle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    EXPECT_TRUE(process);
    // The 7 given here becomes the process's exit code, and the update reports it like any other
    // non-zero code.
    EXPECT_TRUE(TerminateProcess(process.get(), 7));
  }
  run.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "Обновление не завершено (код 7)");
  expect_maintenance_folder_gone();
}

}  // namespace
}  // namespace lumeno

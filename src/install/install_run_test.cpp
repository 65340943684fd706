// The install run end to end under Wine: the real download from the release server
// (tests/fixtures/servers), the real verification, file installation, registration, shortcuts
// and machine-wide update with the stub system installer. Each test gets its own LOCALAPPDATA,
// and private keys standing in for HKEY_CURRENT_USER (with its own Desktop and AppData) and
// HKEY_LOCAL_MACHINE, so nothing of the prefix is touched and tests can run side by side.
#include "install/install_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/sha256.h"
#include "core/utf.h"
#include "engine/portable/install_file_system.h"
#include "engine/portable/replace_journal.h"
#include "fixtures/servers/release_server.h"
#include "platform/win/prelude.h"
#include "platform/win/support_log.h"
#include "platform/win/unique_handle.h"
#include "release/discovery.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

using testing::read_file;
using testing::ReleaseServer;
using testing::write_file;
namespace fs = std::filesystem;

// No leading backslash, because the same path is used in two ways: set_reg_text and reg_text open
// it under a root handle, and SetUp appends it to hklm_root_ to build the full path it hands to
// the stub installer's process.
constexpr wchar_t kMachineRecordKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumeno";
constexpr wchar_t kUserRecordKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumeno.User";
// SetUp writes Desktop and AppData here, under the private key, so that the shortcuts of a run
// land in the test's own folders, where desktop_link and group_link look for them.
constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
// Relative to the installation folder, with forward slashes; expect_package_files turns them into
// backslashes. The names must stay plain ASCII, since it widens them one char at a time.
const char* const kPackageFiles[] = {"lumeno.exe",
                                     "uninstall.exe",
                                     "resources/nebula/nebula-cert.exe",
                                     "resources/nebula/nebula.exe",
                                     "resources/nebula/lumeno-lan-svc.exe",
                                     "resources/nebula/wintun.dll"};

std::wstring demo_file(const wchar_t* name) {
  return testing::env_dir("LUMENO_BINARY_DIR") + L"\\demo-release\\" + name;
}

// Gives the value's text, or nothing when the call fails: a missing key, a missing value, a type
// other than REG_SZ or a text too long for the buffer. Tests use the empty result as "there is no
// such record".
std::optional<std::wstring> reg_text(HKEY root, const std::wstring& key, const wchar_t* value) {
  wchar_t buffer[2048];
  // In bytes, not characters: 2048 wide characters of two bytes give 4096.
  DWORD size = sizeof(buffer);
  if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // RegGetValueW terminates the string it returns even if the stored one has no terminator, so
  // building the text from the bare pointer stops at the right place.
  return std::wstring(buffer);
}

// Creates the key with its missing parents, or opens the one already there. Being a void function
// lets it use ASSERT, but a failed ASSERT leaves just this helper: the calling test goes on,
// marked as failed.
void set_reg_text(HKEY root,
                  const std::wstring& key,
                  const wchar_t* value,
                  const std::wstring& text) {
  win::unique_hkey k;
  ASSERT_EQ(
      RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
      ERROR_SUCCESS);
  // The size is in bytes and counts the terminator, as REG_SZ requires: "0.2.9" has 5 characters,
  // so (5 + 1) * 2 = 12 bytes are written.
  ASSERT_EQ(RegSetValueExW(k.get(), value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// Progress events arrive from the thread of a run and from the thread run_blocking starts, and one
// test reads them while a run is active, hence the lock. Tests clear the list directly, between
// runs.
struct Events {
  std::mutex mutex;
  std::vector<ProgressEvent> list;
  // Returns a snapshot made under the lock, so the caller can walk through it while a run goes on
  // adding events.
  std::vector<ProgressEvent> copy() {
    std::lock_guard lock(mutex);
    return list;
  }
};

// The fixture replaces what a run reaches through its process: LOCALAPPDATA and the two predefined
// registry keys. Both are process-wide, so tests of one process must run one after another; tests
// side by side need separate processes, which is why the folder and key names contain the process
// id.
class InstallRun : public testing::ReleaseServerSuite<InstallRun> {
 public:
  static ReleaseServer::Options server_options() { return {.faults = false}; }

 protected:
  void SetUp() override {
    ReleaseServerSuite::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here or
    // the rest of the preparation would still run.
    if (IsSkipped())
      return;
    static int counter = 0;
    // The process id separates processes, the counter separates tests within one: the second test
    // of process 1234 gets "1234-2".
    const std::wstring unique =
        std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    base_ = testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-tmp\\install-run-" + unique;
    local_ = base_ + L"\\Local";
    desktop_ = base_ + L"\\Desktop";
    roaming_ = base_ + L"\\Roaming";
    for (const auto& dir : {local_, desktop_, roaming_})
      fs::create_directories(fs::path(dir));
    // Just the path: the folder is left uncreated, so that tests can check that a refused run, or
    // an update of another folder, does not make it.
    per_user_ = local_ + L"\\Lumeno";
    SetEnvironmentVariableW(L"LOCALAPPDATA", local_.c_str());

    // HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE of this process become private keys.
    hkcu_root_ = L"Software\\LumenoTests\\install-run-hkcu-" + unique;
    hklm_root_ = L"SOFTWARE\\LumenoTests\\install-run-hklm-" + unique;
    // Both private keys are created under the real roots, before the overrides. The handles are
    // kept open in the fixture because the overrides and the download wrapper of env() use them.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, hkcu_root_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, hkcu_.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, hklm_root_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, hklm_.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, hkcu_.get()), ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, hklm_.get()), ERROR_SUCCESS);
    // Has to come after the override: the same call before it would change the real user's Desktop
    // and AppData settings.
    set_reg_text(HKEY_CURRENT_USER, kShellFolders, L"Desktop", desktop_);
    set_reg_text(HKEY_CURRENT_USER, kShellFolders, L"AppData", roaming_);
    // The stub system installer is another process: it writes its record under our private key.
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_KEY",
                            (hklm_root_ + L"\\" + kMachineRecordKey).c_str());
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_MODE", L"update");

    release_.version = "0.2.10";
    // The digests are computed from the demo files, so a rebuilt demo release needs no constants
    // changed here. A test that wants a mismatch overwrites portable_sha256 after SetUp.
    release_.portable_sha256 =
        sha256_hex(as_bytes(read_file(demo_file(L"Lumeno_0.2.10_portable.zip"))));
    release_.system_sha256 =
        sha256_hex(as_bytes(read_file(demo_file(L"Lumeno_0.2.10_x64-system.exe"))));
    release_.release_base_url = server_->origin() + "/releases";
    extra_roots_ = read_file(testing::env_dir("LUMENO_BINARY_DIR") + L"\\fixtures\\pki\\ca.pem");
    // The run passes these roots on in its DownloadRequest, next to the package URL built from
    // this descriptor.
    release_.extra_roots_pem = extra_roots_;
    busy_ = false;
    installed_.reset();
  }

  void TearDown() override {
    // Null gives the real key back. This must come before the deletions below: they name the
    // private roots by their paths under the real keys, and with the override still active those
    // paths would be looked up inside the private key itself.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    hkcu_.reset();
    hklm_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, hkcu_root_.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, hklm_root_.c_str());
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_KEY", nullptr);
    SetEnvironmentVariableW(L"LUMENO_STUB_SYSTEM_MODE", nullptr);
    // With an error code the removal does not throw, so a file that cannot be deleted leaves a
    // folder behind and does not fail the test.
    std::error_code ignored;
    fs::remove_all(fs::path(base_), ignored);
  }

  // The view does not own the bytes. A temporary string passed here lives until the end of the
  // full expression, which is long enough for the digest calls in SetUp but not for a view that is
  // stored.
  static ByteView as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  // The environment of a run with the given command-line arguments.
  InstallRunEnv env(std::vector<std::wstring> arguments = {}) {
    // The environment points into the fixture, so it must not outlive the test. Environments made
    // by several calls share busy_, events_ and installed_; the test of two simultaneous runs
    // depends on that. A test replaces single steps in the returned value and keeps the others
    // real.
    InstallRunEnv e{
        .busy = &busy_,
        .set_installed_dir = [this](const std::wstring& dir) { installed_ = dir; },
        .release = &release_,
        .emit =
            [this](std::uint32_t pct, const std::string& text) {
              std::lock_guard lock(events_.mutex);
              events_.list.push_back({pct, text});
            },
        .run_blocking =
            [](std::function<Result<>()> job) {
              // The job gets a thread of its own, as the run's contract says, and is joined before
              // the result is read. The wait also matters to the run: its folder-taking job
              // captures local variables by reference.
              Result<> result;
              std::thread([&] { result = job(); }).join();
              return result;
            },
        .download = {.connect_timeout = std::chrono::milliseconds(5000),
                     .read_timeout = std::chrono::milliseconds(5000)},
    };
    // The mode is worked out from the given arguments and not from the test program's own command
    // line. The lambda owns them by move, as the parameter is gone once env() returns.
    e.steps.setup_info = [arguments = std::move(arguments)](const ReleaseDescriptor& release) {
      return compute_setup_info(release, arguments, windows_discovery_system());
    };
    // The real step is copied out before it is replaced, so the wrapper below calls the original
    // and not itself.
    auto real_download = e.steps.download;
    e.steps.download = [this, real_download](const DownloadRequest& r, const EmitProgress& emit) {
      // Counted before the download is tried, so zero means that a run never got as far as this
      // step. The URL kept next to it shows which package kind the run chose.
      ++downloads_;
      last_url_ = r.url;
      // Wine's crypt32 finds its signature checks through registrations under
      // HKEY_LOCAL_MACHINE, which the private key would hide; the download touches no machine
      // state, so it runs with the real key.
      RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
      // The run has looked for a machine-wide installation before this point, still under the
      // private key. A failed download comes back as a value, so the override is restored then
      // too, before a later step can write to the registry.
      auto bytes = real_download(r, emit);
      RegOverridePredefKey(HKEY_LOCAL_MACHINE, hklm_.get());
      return bytes;
    };
    return e;
  }

  // A copy of an installation with the stub programs (as the machine-wide installer leaves it).
  void make_installation(const std::wstring& folder) {
    fs::create_directories(fs::path(folder));
    const std::wstring stubs = testing::env_dir("LUMENO_BINARY_DIR") + L"\\fixtures\\stubs\\";
    // copy_file without options fails if the destination exists, so the folder must not hold these
    // programs yet. Tests that reuse a folder delete it first.
    fs::copy_file(fs::path(stubs + L"lumeno.exe"), fs::path(folder + L"\\lumeno.exe"));
    fs::copy_file(fs::path(stubs + L"uninstall.exe"), fs::path(folder + L"\\uninstall.exe"));
  }

  // Checks presence, not contents. After make_installation just lumeno.exe and uninstall.exe
  // exist, so the files under resources show that a package was really placed.
  void expect_package_files(const std::wstring& folder) {
    for (const char* name : kPackageFiles) {
      SCOPED_TRACE(name);
      std::wstring path = folder + L"\\";
      for (const char* c = name; *c; ++c)
        path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
      EXPECT_TRUE(fs::is_regular_file(fs::path(path)));
    }
  }

  std::wstring desktop_link() const { return desktop_ + L"\\Lumeno.lnk"; }
  std::wstring group_link() const {
    return roaming_ + L"\\Microsoft\\Windows\\Start Menu\\Programs\\Lumeno\\Lumeno.lnk";
  }

  std::wstring base_, local_, desktop_, roaming_, per_user_;
  std::wstring hkcu_root_, hklm_root_;
  win::unique_hkey hkcu_, hklm_;
  ReleaseDescriptor release_;
  std::string extra_roots_;
  // Atomic because the run's thread sets it while a test polls it from another thread.
  std::atomic<bool> busy_{false};
  // Stays empty until a run reports a folder, so a test can tell "nothing recorded" from a
  // recorded path.
  std::optional<std::wstring> installed_;
  Events events_;
  int downloads_ = 0;
  std::string last_url_;
};

// The events of a successful run: 1, the download (2..80, ending at 80), 84, 90 with
// `step_text`, 100.
void expect_run_events(const std::vector<ProgressEvent>& events, const std::string& step_text) {
  // Five is the smallest complete run: 1, one download event, 84, 90 and 100. The ASSERT also
  // keeps the indexing below within the list.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front().pct, 1u);
  EXPECT_EQ(events.front().text, "Подготовка загрузки…");
  std::size_t i = 1;
  std::uint32_t last = 2;
  // Equal neighbours are allowed, a step back is not. For 1, 2, 40, 40, 80, 84, 90, 100 the loop
  // stops at i = 5: events[4] is 80, and 8 - 5 = 3 events remain for the checks below.
  for (; i < events.size() && events[i].pct <= 80; ++i) {
    EXPECT_GE(events[i].pct, last);
    // rfind with position 0 can match at the very start alone, so this is a prefix test; the rest
    // of the text changes with the progress.
    EXPECT_EQ(events[i].text.rfind("Загрузка v0.2.10 · ", 0), 0u);
    last = events[i].pct;
  }
  EXPECT_GT(i, 1u) << "no download event";
  EXPECT_EQ(events[i - 1].pct, 80u);
  ASSERT_EQ(events.size() - i, 3u);
  EXPECT_EQ(events[i].pct, 84u);
  EXPECT_EQ(events[i].text, "Проверка пакета…");
  EXPECT_EQ(events[i + 1].pct, 90u);
  EXPECT_EQ(events[i + 1].text, step_text);
  EXPECT_EQ(events[i + 2].pct, 100u);
  EXPECT_EQ(events[i + 2].text, "Готово · v0.2.10");
}

TEST_F(InstallRun, FirstInstallationPlacesRegistersAndLinks) {
  // The page's folder is passed on purpose: a first installation takes the per-user folder
  // whatever the argument says, which the file checks and installed_ below confirm.
  auto result = run_install(env(), std::wstring(L"C:\\ignored\\on\\a\\first\\installation"));
  ASSERT_TRUE(result) << result.error().message;
  expect_package_files(per_user_);
  EXPECT_EQ(read_file(per_user_ + L"\\lumeno.exe"),
            read_file(testing::env_dir("LUMENO_BINARY_DIR") + L"\\fixtures\\stubs\\lumeno.exe"));
  // An absent value gives an empty optional, which is unequal to the text, so a missing record
  // fails here as a plain comparison.
  EXPECT_EQ(reg_text(HKEY_CURRENT_USER, kUserRecordKey, L"DisplayVersion"), L"0.2.10");
  EXPECT_EQ(reg_text(HKEY_CURRENT_USER, kUserRecordKey, L"InstallLocation"), per_user_);
  EXPECT_TRUE(fs::is_regular_file(fs::path(desktop_link())));
  EXPECT_TRUE(fs::is_regular_file(fs::path(group_link())));
  EXPECT_TRUE(fs::is_regular_file(fs::path(per_user_ + L"\\lumeno-orbita.ico")));
  expect_run_events(events_.copy(), "Установка файлов Lumeno…");
  EXPECT_EQ(installed_, per_user_);
  EXPECT_FALSE(busy_);
  EXPECT_EQ(last_url_, server_->origin() + "/releases/Lumeno_0.2.10_portable.zip");
}

TEST_F(InstallRun, UpdateOfThePerUserFolderRewritesTheRegistrationOnly) {
  // A real first installation provides the registered folder. The lines after it then alter the
  // version, the links and one file, so that each later check shows what the update itself did.
  ASSERT_TRUE(run_install(env(), std::nullopt));
  set_reg_text(HKEY_CURRENT_USER, kUserRecordKey, L"DisplayVersion", L"0.2.9");
  // With both links gone beforehand, their absence at the end proves that an update creates none;
  // run_job makes shortcuts for a first installation only.
  fs::remove(fs::path(desktop_link()));
  fs::remove(fs::path(group_link()));
  write_file(per_user_ + L"\\resources\\nebula\\wintun.dll", "older");
  // expect_run_events accepts the events of exactly one run, so those of the preparation have to
  // go.
  events_.list.clear();
  installed_.reset();

  // The per-user folder is the only installation, so it is the update's own target.
  auto result = run_install(env({L"/update"}), std::wstring(L"C:\\argument\\is\\ignored"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_file(per_user_ + L"\\resources\\nebula\\wintun.dll"),
            read_file(testing::env_dir("LUMENO_SOURCE_DIR") +
                      L"\\tests\\fixtures\\package\\resources\\nebula\\wintun.dll"));
  EXPECT_EQ(reg_text(HKEY_CURRENT_USER, kUserRecordKey, L"DisplayVersion"), L"0.2.10");
  EXPECT_FALSE(fs::exists(fs::path(desktop_link())));
  EXPECT_FALSE(fs::exists(fs::path(group_link())));
  expect_run_events(events_.copy(), "Установка файлов Lumeno…");
  EXPECT_EQ(installed_, per_user_);
}

TEST_F(InstallRun, UpdateOfAPortableCopyElsewherePlacesFilesOnly) {
  const std::wstring copy = base_ + L"\\Portable Lumeno";
  make_installation(copy);
  // Nothing registers this copy, so the folder comes from the page's argument. It is not the
  // per-user folder, and run_job therefore returns after placing the files, without registration
  // or shortcuts.
  auto result = run_install(env({L"/update"}), copy);
  ASSERT_TRUE(result) << result.error().message;
  expect_package_files(copy);
  EXPECT_FALSE(reg_text(HKEY_CURRENT_USER, kUserRecordKey, L"DisplayVersion"));
  EXPECT_FALSE(fs::exists(fs::path(desktop_link())));
  EXPECT_FALSE(fs::exists(fs::path(per_user_)));
  EXPECT_EQ(installed_, copy);
}

TEST_F(InstallRun, UpdateOfTheMachineWideInstallationRunsTheSystemInstaller) {
  const std::wstring machine = base_ + L"\\Program Files\\Lumeno";
  make_installation(machine);
  // This record is what makes the run take the system path: the folder it names is the target, so
  // the system package is chosen. The old version lets the check for 0.2.10 prove that the
  // installer ran.
  set_reg_text(HKEY_LOCAL_MACHINE, kMachineRecordKey, L"InstallLocation", machine);
  set_reg_text(HKEY_LOCAL_MACHINE, kMachineRecordKey, L"DisplayVersion", L"0.2.9");
  make_installation(per_user_);  // two installations: the page names the folder
  // The page may spell the folder differently from the registry. The run has to recognise it
  // through same_folder and not by comparing text, yet it records the folder as the page spelled
  // it.
  std::wstring other_case = machine;
  for (wchar_t& c : other_case)
    c = static_cast<wchar_t>(std::towupper(c));

  auto result = run_install(env({L"/update"}), other_case);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, kMachineRecordKey, L"DisplayVersion"), L"0.2.10");
  EXPECT_EQ(last_url_, server_->origin() + "/releases/Lumeno_0.2.10_x64-system.exe");
  expect_run_events(events_.copy(), "Обновление системной установки и службы LAN…");
  // The system branch of run_job returns straight after the machine-wide update, so the user's
  // registration and links are never reached.
  EXPECT_FALSE(reg_text(HKEY_CURRENT_USER, kUserRecordKey, L"DisplayVersion"));
  EXPECT_FALSE(fs::exists(fs::path(desktop_link())));
  EXPECT_EQ(installed_, other_case);
}

TEST_F(InstallRun, ASecondRunWhileOneIsActiveIsRefused) {
  // The first run waits inside its download until the second call has been answered.
  std::promise<void> second_answered;
  // Shared because the lambda below goes into a std::function, which needs a copyable callable,
  // and a plain future can only be moved.
  auto gate = second_answered.get_future().share();
  InstallRunEnv first = env();
  auto download = first.steps.download;
  first.steps.download = [download, gate](const DownloadRequest& r, const EmitProgress& emit) {
    // The wait is bounded, so a second call that never gets its answer delays the download by 30
    // seconds at most instead of blocking it for good.
    gate.wait_for(std::chrono::seconds(30));
    return download(r, emit);
  };
  Result<> first_result;
  std::thread runner([&] { first_result = run_install(first, std::nullopt); });
  // Taking the flag is the first thing a run does, so once it is seen set, the second call is
  // certain to meet an active run.
  while (!busy_)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The first run may still be about to send its event 1 when this count is taken, and then it
  // waits inside the download. So at most one event can be added before the gate opens, which is
  // the + 1 below.
  const std::size_t events_before = events_.copy().size();
  auto second = run_install(env(), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Установка уже идёт");
  EXPECT_TRUE(busy_);                                   // still the first run's
  EXPECT_LE(events_.copy().size(), events_before + 1);  // the second sent nothing
  second_answered.set_value();
  // The join comes before first_result is read, as the other thread writes it.
  runner.join();
  ASSERT_TRUE(first_result) << first_result.error().message;
  EXPECT_FALSE(busy_);
  expect_run_events(events_.copy(), "Установка файлов Lumeno…");

  busy_ = true;  // a run of someone else
  events_.list.clear();
  // A refused run returns before it creates its BusyRelease, so a flag it did not set stays set.
  auto refused = run_install(env(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Установка уже идёт");
  EXPECT_TRUE(busy_);
  EXPECT_TRUE(events_.copy().empty());
}

TEST_F(InstallRun, DigestMismatchLeavesTheMachineUntouched) {
  // As long as a real digest but matching no demo package: the download succeeds and
  // verify_package refuses, inside the job, after event 84 and before a file is placed.
  release_.portable_sha256 = std::string(64, '0');
  auto result = run_install(env(), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Загруженный файл не соответствует подписанному релизу. Повторите загрузку.");
  // The run takes the target folder even before the download, so this also checks that taking a
  // folder that does not exist leaves no empty one behind.
  EXPECT_FALSE(fs::exists(fs::path(per_user_)));
  EXPECT_FALSE(reg_text(HKEY_CURRENT_USER, kUserRecordKey, L"DisplayVersion"));
  EXPECT_FALSE(fs::exists(fs::path(desktop_link())));
  EXPECT_FALSE(fs::exists(fs::path(group_link())));
  const auto events = events_.copy();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().pct, 84u);  // nothing after the verification event
  EXPECT_FALSE(installed_);
  EXPECT_FALSE(busy_);
}

// The run writes its own lines to the support log: its start, every event the page got (same
// order, same texts), and its outcome.
TEST_F(InstallRun, TheSupportLogHoldsTheRunsEventsAndOutcome) {
  const std::wstring log = base_ + L"\\support.log";
  support_log::open(log);
  const Result<> installed = run_install(env(), std::nullopt);
  // Both runs add to the same list; this count marks where the second one's events begin.
  const std::size_t first_run_events = events_.copy().size();
  release_.portable_sha256 = std::string(64, '0');
  // The folder has no effect on a first installation, but it changes the start line to "install:
  // started with a target".
  const Result<> refused = run_install(env(), std::wstring(L"C:\\ignored"));
  // The log is closed before it is read below, so that the file holds the lines of both runs.
  support_log::close();
  ASSERT_TRUE(installed) << installed.error().message;
  ASSERT_FALSE(refused);

  std::vector<std::string> expected = {"install: started"};
  const std::vector<ProgressEvent> events = events_.copy();
  // Rebuilds the log from the page's events. If the first run sent 6, the outcome of that run and
  // the start of the second are inserted at i = 6, before the second run's first event. This needs
  // the second run to send at least one, and it does: it fails only at the verification.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i == first_run_events) {
      expected.push_back("install: succeeded");
      expected.push_back("install: started with a target");
    }
    expected.push_back("install: " + std::to_string(events[i].pct) + "% " + events[i].text);
  }
  expected.push_back("install: failed: " + refused.error().message);
  // Each line is "<time> <process id> <text>".
  std::vector<std::string> texts;
  std::stringstream lines(read_file(log));
  // Cuts each line after its second space: in "T 42 install: started" the spaces are at 1 and 4,
  // so the text starts at 5. Spaces within the text itself are kept.
  for (std::string line; std::getline(lines, line);)
    texts.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
  EXPECT_EQ(texts, expected);
}

TEST_F(InstallRun, RefusalsBeforeAnyDownload) {
  const std::wstring copy = base_ + L"\\copy";
  make_installation(copy);
  // A directory with the program's name: the path exists, but the run asks for a regular file.
  fs::create_directories(fs::path(base_ + L"\\folder-named-exe\\lumeno.exe"));
  struct Case {
    const char* name;
    std::optional<std::wstring> local_app_data;  // nothing: unset
    std::vector<std::wstring> arguments;
    // Nothing and an empty text are different cases: without a folder the run asks for one, while
    // an empty text counts as a named folder, is not absolute and gets the message about a missing
    // lumeno.exe.
    std::optional<std::wstring> target;
    std::string message;
  } cases[] = {
      {"LOCALAPPDATA unset", std::nullopt, {}, std::nullopt, "Windows не вернула LocalAppData"},
      {"LOCALAPPDATA empty", L"", {}, std::nullopt, "Windows не вернула LocalAppData"},
      {"LOCALAPPDATA relative",
       L"AppData\\Local",
       {},
       std::nullopt,
       "Windows не вернула LocalAppData"},
      {"unset, even for an update of a named folder",
       std::nullopt,
       {L"/update"},
       copy,
       "Windows не вернула LocalAppData"},
      {"update without a folder",
       local_,
       {L"/update"},
       std::nullopt,
       "Выберите папку установленного Lumeno"},
      {"update of an empty text",
       local_,
       {L"/update"},
       L"",
       "В выбранной папке нет установленного lumeno.exe"},
      {"update of a relative path",
       local_,
       {L"/update"},
       L"copy",
       "В выбранной папке нет установленного lumeno.exe"},
      {"update of a folder without lumeno.exe",
       local_,
       {L"/update"},
       base_,
       "В выбранной папке нет установленного lumeno.exe"},
      {"lumeno.exe is a folder",
       local_,
       {L"/update"},
       base_ + L"\\folder-named-exe",
       "В выбранной папке нет установленного lumeno.exe"},
  };
  // LOCALAPPDATA is checked before the target, so an update of a perfectly good folder is refused
  // as well when the variable is unusable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer removes the variable, an empty text leaves it defined but empty; the run must
    // give the same refusal for both.
    SetEnvironmentVariableW(L"LOCALAPPDATA",
                            c.local_app_data ? c.local_app_data->c_str() : nullptr);
    events_.list.clear();
    downloads_ = 0;
    auto result = run_install(env(c.arguments), c.target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(downloads_, 0);
    // These refusals come before the folder is taken and before event 1, so the page sees the
    // answer alone, without progress.
    EXPECT_TRUE(events_.copy().empty());
    EXPECT_FALSE(busy_);
  }
  SetEnvironmentVariableW(L"LOCALAPPDATA", local_.c_str());
  EXPECT_FALSE(fs::exists(fs::path(L"Lumeno")));  // nothing relative to the current folder
}

TEST_F(InstallRun, FailuresAfterTheFilesKeepThemAndTheLastInstalledFolder) {
  ASSERT_TRUE(run_install(env(), std::nullopt));
  ASSERT_EQ(installed_, per_user_);

  // Registration fails on the update: the new files stay, the installed folder keeps its value.
  InstallRunEnv failing = env({L"/update"});
  // One step fails and the others stay real. run_job places the files before it registers them, so
  // the failure finds the new files already there.
  failing.steps.register_user_install = [](const std::wstring&, const std::string&) -> Result<> {
    return fail("Отказано в доступе. (os error 5)");
  };
  // A marker in place of the real content: if it is gone afterwards, the update has replaced the
  // file.
  write_file(per_user_ + L"\\uninstall.exe", "older");
  // A value no run here would produce. The run reports its folder after a successful job only, so
  // it must survive both failures below.
  installed_ = L"C:\\earlier";
  events_.list.clear();
  auto result = run_install(failing, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Отказано в доступе. (os error 5)");
  EXPECT_NE(read_file(per_user_ + L"\\uninstall.exe"), "older");
  EXPECT_EQ(installed_, L"C:\\earlier");
  EXPECT_EQ(events_.copy().back().pct, 90u);
  EXPECT_FALSE(busy_);

  // A job that ends without a result: the runtime's description, unchanged.
  InstallRunEnv abnormal = env();
  // A run uses run_blocking twice, for taking the folder and for the install job. This replacement
  // fails the first use already, so the download is not reached and the message comes back
  // unchanged.
  abnormal.run_blocking = [](std::function<Result<>()>) -> Result<> {
    return fail("task install job ended abnormally: boom");
  };
  result = run_install(abnormal, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "task install job ended abnormally: boom");
  EXPECT_EQ(installed_, L"C:\\earlier");
  EXPECT_FALSE(busy_);

  // The package reaches the file installation by move: the buffer the download made is the
  // one installed.
  InstallRunEnv moved = env();
  auto download = moved.steps.download;
  auto install = moved.steps.install_portable;
  const std::uint8_t* downloaded = nullptr;
  const std::uint8_t* installed = nullptr;
  moved.steps.download = [&, download](const DownloadRequest& r, const EmitProgress& emit) {
    auto bytes = download(r, emit);
    if (bytes)
      downloaded = bytes->data();
    return bytes;
  };
  moved.steps.install_portable = [&, install](portable::HeldFolder& folder, Bytes package) {
    // The address is compared and not the contents: a copy made on the way would hold equal bytes
    // at another address.
    installed = package.data();
    return install(folder, std::move(package));
  };
  ASSERT_TRUE(run_install(moved, std::nullopt));
  // Without this check two pointers that were never set would also compare equal.
  EXPECT_NE(downloaded, nullptr);
  EXPECT_EQ(installed, downloaded);
}

// An update of `folder` killed with lumeno.exe renamed aside: its backup is a second link of the
// previous lumeno.exe, which was then renamed to old\lumeno.exe.in-use for the new one, which
// never arrived. lumeno.exe is missing until a run repairs the folder.
void interrupt_with_lumeno_exe_aside(const std::wstring& folder) {
  const std::wstring old_dir = folder + L"\\.lumeno-update-Ab3dE9\\old";
  fs::create_directories(fs::path(old_dir));
  const std::wstring exe = folder + L"\\lumeno.exe";
  ASSERT_TRUE(CreateHardLinkW((old_dir + L"\\lumeno.exe").c_str(), exe.c_str(), nullptr));
  ASSERT_TRUE(MoveFileW(exe.c_str(), (old_dir + L"\\lumeno.exe.in-use").c_str()));
  // Read through the backup, since lumeno.exe itself has just been renamed; both names are links
  // to the same file. The size and digest in the journal therefore agree with what a repair finds.
  const std::string previous = read_file(old_dir + L"\\lumeno.exe");
  const auto bytes = reinterpret_cast<const std::uint8_t*>(previous.data());
  write_file(
      folder + L"\\.lumeno-update-Ab3dE9\\journal",
      std::string(portable::kJournalFormatLine) +
          portable::journal_line({portable::JournalRecord::Kind::Linked, "lumeno.exe",
                                  previous.size(), sha256(ByteView(bytes, previous.size()))}));
}

// Looks for the prefix, whatever the suffix. A leftover set aside under .lumeno-kept- does not
// count. The folder must exist, or the iterator throws.
bool has_leftover(const std::wstring& folder) {
  for (const auto& entry : fs::directory_iterator(fs::path(folder))) {
    if (entry.path().filename().wstring().starts_with(L".lumeno-update-"))
      return true;
  }
  return false;
}

// Wherever a run starts (first installation, /update with or without the folder named, a folder
// the user chose), the folder's interrupted update is undone before anything is downloaded, also
// when the download then fails, and an update goes only to the folder named.
TEST_F(InstallRun, RepairFirstWhereverTheRunStarts) {
  const std::string stub_exe =
      read_file(testing::env_dir("LUMENO_BINARY_DIR") + L"\\fixtures\\stubs\\lumeno.exe");
  const std::wstring copy = base_ + L"\\Portable Lumeno";
  struct Case {
    const char* what;
    bool per_user_installed;
    std::wstring interrupted;  // the folder left half-updated
    std::vector<std::wstring> arguments;
    std::optional<std::wstring> target;
    bool offline;
    std::optional<std::wstring> updated;  // nothing: the run fails
  };
  // The rows differ in where the folder comes from: the per-user installation itself, /LUMENO-EXE,
  // or the page. The last row has no per-user copy and no path in its arguments, so it has to pass
  // the folder as the target.
  const Case cases[] = {
      {"first installation over it", true, per_user_, {}, std::nullopt, false, per_user_},
      {"/update, offline", true, per_user_, {L"/update"}, std::nullopt, true, std::nullopt},
      {"/update", true, per_user_, {L"/update"}, std::nullopt, false, per_user_},
      {"/update with its path",
       true,
       per_user_,
       {L"/update", L"/LUMENO-EXE=" + per_user_ + L"\\lumeno.exe"},
       std::nullopt,
       false,
       per_user_},
      {"/update with the path of a copy elsewhere",
       true,
       copy,
       {L"/update", L"/LUMENO-EXE=" + copy + L"\\lumeno.exe"},
       std::nullopt,
       false,
       copy},
      {"/update with the path of a copy elsewhere, offline",
       true,
       copy,
       {L"/update", L"/LUMENO-EXE=" + copy + L"\\lumeno.exe"},
       std::nullopt,
       true,
       std::nullopt},
      {"/update of a copy the user chose", false, copy, {L"/update"}, copy, false, copy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // The rows reuse the same two folders, and make_installation cannot copy over existing
    // programs, so each row starts from nothing.
    fs::remove_all(fs::path(per_user_), ignored);
    fs::remove_all(fs::path(copy), ignored);
    if (c.per_user_installed) {
      make_installation(per_user_);
      write_file(per_user_ + L"\\settings.json", "{}");
    }
    // The other rows interrupt the per-user folder, which the block above has already filled.
    if (c.interrupted == copy)
      make_installation(copy);
    interrupt_with_lumeno_exe_aside(c.interrupted);
    // Confirms the starting state: lumeno.exe is really missing, so finding it after the run is
    // the run's doing.
    ASSERT_FALSE(fs::exists(fs::path(c.interrupted + L"\\lumeno.exe")));
    InstallRunEnv e = env(c.arguments);
    // Just the download is replaced. A folder found whole after this failure must have been
    // repaired before the download was tried.
    if (c.offline) {
      e.steps.download = [](const DownloadRequest&, const EmitProgress&) -> Result<Bytes> {
        return fail("Нет соединения с сервером");
      };
    }
    events_.list.clear();
    installed_.reset();
    auto result = run_install(e, c.target);
    // Repaired in every case: lumeno.exe back in place, no leftover.
    EXPECT_FALSE(has_leftover(c.interrupted));
    if (!c.updated) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "Нет соединения с сервером");
      // No package arrived, so the previous program can only have come back from the interrupted
      // update's own files.
      EXPECT_EQ(read_file(c.interrupted + L"\\lumeno.exe"), stub_exe);
      EXPECT_FALSE(installed_);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(installed_, c.updated);
    expect_package_files(*c.updated);
    // make_installation creates no resources folder, so its absence shows that the package did not
    // go into the per-user copy by mistake.
    if (c.per_user_installed && *c.updated != per_user_) {
      // The per-user copy was not touched.
      EXPECT_FALSE(fs::exists(fs::path(per_user_ + L"\\resources")));
      EXPECT_EQ(read_file(per_user_ + L"\\lumeno.exe"), stub_exe);
    }
  }
}

// A leftover that disagrees with its journal does not stop the run before the download: without
// a verified package (offline, a digest mismatch) the run ends with its refusal, which names it,
// and the folder is as it was; with one, the folder ends wholly the package's and the leftover
// is set aside whole.
TEST_F(InstallRun, DisagreeingLeftoverIsRefusedWithoutAVerifiedPackageOnly) {
  // The suffix must match the one interrupt_with_lumeno_exe_aside uses, and so must the
  // .lumeno-kept- path checked at the end.
  const std::wstring leftover = per_user_ + L"\\.lumeno-update-Ab3dE9";
  // The two flags reach the refusal by different ways: a failed download is turned into it in run
  // itself, a digest mismatch inside the job, after the verification.
  struct Case {
    const char* what;
    bool offline;
    bool mismatch;
  };
  const Case cases[] = {{"offline", true, false},
                        {"a digest mismatch", false, true},
                        {"the verified package", false, false}};
  // Kept because the mismatch row overwrites the descriptor's digest and the row after it needs
  // the right one again.
  const std::string portable_sha256 = release_.portable_sha256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(fs::path(per_user_), ignored);
    make_installation(per_user_);
    // Begins as a proper interrupted update; the journal is then replaced by one that keeps the
    // path but gives another digest, so the backup no longer agrees with it.
    interrupt_with_lumeno_exe_aside(per_user_);
    // The journal names another file than the backup there.
    write_file(leftover + L"\\journal", std::string(portable::kJournalFormatLine) + "link 1 " +
                                            std::string(64, '0') + " lumeno.exe\n");
    release_.portable_sha256 = c.mismatch ? std::string(64, '0') : portable_sha256;
    InstallRunEnv e = env({L"/update"});
    if (c.offline) {
      e.steps.download = [](const DownloadRequest&, const EmitProgress&) -> Result<Bytes> {
        return fail("Нет соединения с сервером");
      };
    }
    auto result = run_install(e, std::nullopt);
    if (c.offline || c.mismatch) {
      ASSERT_FALSE(result);
      // The download's or the digest's own message is not returned here: or_leftover_refusal
      // writes it to the support log and answers with the leftover's refusal, which tells the user
      // where the backup files are.
      EXPECT_EQ(result.error().message,
                "Не удалось восстановить файлы после прерванного обновления: " +
                    utf16_to_utf8_lossy(leftover) +
                    "\\old\\lumeno.exe — не совпадает с журналом. "
                    "Резервные файлы: " +
                    utf16_to_utf8_lossy(leftover));
      // Still missing: a backup that disagrees with its journal is not put back.
      EXPECT_FALSE(fs::exists(fs::path(per_user_ + L"\\lumeno.exe")));
      EXPECT_TRUE(has_leftover(per_user_));
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    expect_package_files(per_user_);
    // The leftover is not deleted but renamed with the same suffix, so the search for the update
    // prefix no longer finds it, while the next check finds its files under the new name.
    EXPECT_FALSE(has_leftover(per_user_));
    EXPECT_TRUE(fs::exists(fs::path(per_user_ + L"\\.lumeno-kept-Ab3dE9\\old\\lumeno.exe.in-use")));
  }
  release_.portable_sha256 = portable_sha256;
}

// A folder named on the command line that holds no installation is never replaced by another
// one: the user is asked for the folder instead.
TEST_F(InstallRun, ANamedFolderThatCannotBeUsedIsNotReplacedByAnother) {
  // A usable installation is there as the tempting alternative. Had the run fallen back to it, it
  // would have gone on to download and place files instead of asking.
  make_installation(per_user_);
  auto result = run_install(env({L"/update", L"/LUMENO-EXE=" + base_ + L"\\nothing\\lumeno.exe"}),
                            std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Выберите папку установленного Lumeno");
  // The refusal comes while the target is being worked out, so there is neither a download nor, as
  // checked next, a change to the per-user copy.
  EXPECT_EQ(downloads_, 0);
  EXPECT_FALSE(fs::exists(fs::path(per_user_ + L"\\resources")));
}

}  // namespace
}  // namespace lumeno

// launch_installed_app through the command surface: the stub lumeno.exe records how it was
// started (working folder, command line).
#include "app/launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/win/prelude.h"
#include "support/test_app.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

using namespace std::chrono_literals;

// The application with the real launch body.
struct Fixture : testing::Fixture {
  // Assigned after the base fixture is built, so a call by command name reaches the real function
  // and really starts a process.
  Fixture() { app.bodies.launch_installed_app = launch_installed_app; }
};

// No folder has been stored in the state, so the launch stops before any process is created and no
// exit is requested.
TEST(LaunchInstalledApp, BeforeAnySuccessfulRunFailsAndTheProgramStays) {
  Fixture f;
  EXPECT_EQ(f.call("launch_installed_app", "{}"), "err:Установка ещё не завершена");
  EXPECT_TRUE(f.exits.empty());
}

// A folder of its own under the build tree, with the stub lumeno.exe in it.
struct InstalledFolder {
  std::filesystem::path root;
  // Clears what an earlier run left before creating the folder: an old record.txt would satisfy
  // wait_for_record before the new stub had written anything.
  explicit InstalledFolder(const std::string& name, bool with_exe = true) {
    root = std::filesystem::path(testing::env_dir("LUMENO_BINARY_DIR")) / L"test-launch" /
           std::filesystem::path(name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    if (with_exe)
      std::filesystem::copy_file(std::filesystem::path(testing::env_dir("LUMENO_BINARY_DIR")) /
                                     L"fixtures\\stubs\\lumeno.exe",
                                 root / L"lumeno.exe");
  }
  // Uses the overload that reports through an error code, since a destructor must not throw.
  // Removal can fail while the stub is still running, as Windows does not delete a running
  // executable.
  ~InstalledFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// The launch does not wait for the stub, so the file may be missing or half written. A text counts
// as complete once it has the "cmdline=" line and ends in a newline; 400 tries of 50 ms give the
// 20 s. On time-out the returned placeholder makes the caller's comparison fail readably.
std::string wait_for_record(const std::filesystem::path& record) {
  for (int i = 0; i < 400; ++i) {  // bounded: 20 s
    std::ifstream in(record, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("cmdline=") != std::string::npos && text.ends_with("\n"))
      return text;
    std::this_thread::sleep_for(50ms);
  }
  return "<the stub did not start>";
}

std::string utf8(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w)
    out += static_cast<char>(c);  // test paths are ASCII
  return out;
}

TEST(LaunchInstalledApp, StartsLumenoExeInTheInstalledFolderThenEndsWithZero) {
  struct Case {
    std::string name;
    bool trailing_separator;
  };
  // The space in "launch one" tests the quoting of the command line; the trailing backslash of the
  // second tests that no second separator is added.
  for (const Case& c : {Case{"launch one", false}, Case{"launch-two", true}}) {
    SCOPED_TRACE(c.name);
    InstalledFolder folder(c.name);
    const std::filesystem::path record = folder.root / L"record.txt";
    // Set in this process because the stub inherits its environment: the launch passes no block of
    // its own.
    ASSERT_TRUE(SetEnvironmentVariableW(L"LUMENO_STUB_RECORD", record.c_str()));
    Fixture f;
    std::wstring dir = folder.root.wstring();
    set_installed_dir(f.app.state, c.trailing_separator ? dir + L"\\" : dir);
    EXPECT_EQ(f.call("launch_installed_app", "{}"), "ok:null");
    EXPECT_EQ(f.exits, std::vector<int>{0});
    const std::string text = wait_for_record(record);
    // Both cases expect the folder without a trailing backslash, even where the stored one has it.
    EXPECT_EQ(text, "role=lumeno.exe\ncwd=" + utf8(dir) + "\ncmdline=\"" + utf8(dir) +
                        "\\lumeno.exe\"\n");
    // Cleared so that stubs started by later tests do not inherit this record path.
    SetEnvironmentVariableW(L"LUMENO_STUB_RECORD", nullptr);
  }
}

// Both folders hold a stub and either would write to the same record, so the "cwd=" line is what
// tells which one was started.
TEST(LaunchInstalledApp, TheLastSuccessfulRunsFolderIsStarted) {
  InstalledFolder first("launch-first"), second("launch-second");
  const std::filesystem::path record = second.root / L"record.txt";
  ASSERT_TRUE(SetEnvironmentVariableW(L"LUMENO_STUB_RECORD", record.c_str()));
  Fixture f;
  set_installed_dir(f.app.state, first.root.wstring());
  set_installed_dir(f.app.state, second.root.wstring());
  EXPECT_EQ(f.call("launch_installed_app", "{}"), "ok:null");
  EXPECT_NE(wait_for_record(record).find("cwd=" + utf8(second.root.wstring()) + "\n"),
            std::string::npos);
  SetEnvironmentVariableW(L"LUMENO_STUB_RECORD", nullptr);
}

// The folder exists but the executable does not, hence code 2, "file not found". The exit request
// comes after a successful start, so none may be recorded here.
TEST(LaunchInstalledApp, AMissingExecutableFailsWithTheSystemTextAndTheProgramStays) {
  InstalledFolder folder("launch-missing", /*with_exe=*/false);
  Fixture f;
  set_installed_dir(f.app.state, folder.root.wstring());
  const std::string answer = f.call("launch_installed_app", "{}");
  EXPECT_TRUE(answer.starts_with("err:")) << answer;
  EXPECT_TRUE(answer.ends_with(" (os error 2)")) << answer;
  EXPECT_TRUE(f.exits.empty());
}

}  // namespace
}  // namespace lumeno

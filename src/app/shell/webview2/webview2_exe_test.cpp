// LumenoSetup.exe itself with the WebView2 window: the 101 path when no runtime is installed
// (exact line on standard error), and a close request ending the process with 0 when the fake
// runtime is installed. This test alone registers a runtime in the prefix's real registry (under
// a CTest resource lock), and removes it again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/shell/webview2/runtime_loader.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

struct Outcome {
  DWORD exit_code = 0;
  std::string standard_error;
};

// Runs LumenoSetup.exe with `extra` added to this environment; its standard error is captured.
Outcome run_setup(const std::wstring& folder) {
  const std::wstring exe = testing::env_dir("LUMENO_EXE_DIR") + L"\\LumenoSetup.exe";
  const std::wstring err_path = folder + L"\\stderr.txt";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::unique_hfile err(CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(err);
  std::wstring command_line = L"\"" + exe + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = err.get();
  PROCESS_INFORMATION info{};
  Outcome outcome;
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW " << GetLastError();
    return outcome;
  }
  win::unique_handle process(info.hProcess), thread(info.hThread);
  EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  GetExitCodeProcess(process.get(), &outcome.exit_code);
  err.reset();
  std::ifstream in(std::filesystem::path(err_path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  outcome.standard_error = text.str();
  return outcome;
}

TEST(LumenoSetupExe, NoRuntimeExits101WithTheLineAndARegisteredRuntimeShowsTheWindow) {
  const std::wstring folder = testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-output\\webview2_exe_test";
  std::filesystem::create_directories(std::filesystem::path(folder));

  // Nothing registered in this prefix: the program cannot start its window.
  Outcome none = run_setup(folder);
  EXPECT_EQ(none.exit_code, 101u);
  EXPECT_EQ(none.standard_error, "error running Lumeno Setup: the WebView2 Runtime is not installed\n");

  // The fake runtime registered per user, as the runtime's installer does; the page script
  // closes the window (Alt+F4) once the page is there: nothing runs, so the close is accepted.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, webview2::kRuntimeClientStateKey, 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  win::unique_hkey registration(key);
  const std::wstring runtime = testing::env_dir("LUMENO_FAKE_WEBVIEW2_RUNTIME");
  RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(runtime.c_str()),
                 static_cast<DWORD>((runtime.size() + 1) * sizeof(wchar_t)));
  struct Unregister {
    ~Unregister() { RegDeleteKeyExW(HKEY_CURRENT_USER, webview2::kRuntimeClientStateKey, KEY_WOW64_32KEY, 0); }
  } unregister;

  const std::wstring log = folder + L"\\record.txt";
  const std::wstring script = folder + L"\\script.txt";
  DeleteFileW(log.c_str());
  std::ofstream(std::filesystem::path(script), std::ios::binary | std::ios::trunc) << "log page shown\nclose\n";
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", log.c_str());
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SCRIPT", script.c_str());
  Outcome shown = run_setup(folder);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", nullptr);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SCRIPT", nullptr);
  EXPECT_EQ(shown.exit_code, 0u);
  EXPECT_EQ(shown.standard_error, "");

  std::ifstream in(std::filesystem::path(log), std::ios::binary);
  std::stringstream record;
  record << in.rdbuf();
  EXPECT_NE(record.str().find("navigation_allowed https://lumeno-setup.example/index.html\n"), std::string::npos);
  EXPECT_NE(record.str().find("page shown\n"), std::string::npos);
  EXPECT_NE(record.str().find("controller_close\n"), std::string::npos);
  // The program's own page, from memory.
  std::ifstream body(std::filesystem::path(log + L".body"), std::ios::binary);
  std::stringstream served;
  served << body.rdbuf();
  std::ifstream page(std::filesystem::path(testing::env_dir("LUMENO_SOURCE_DIR") + L"\\page\\index.html"), std::ios::binary);
  std::stringstream source;
  source << page.rdbuf();
  EXPECT_EQ(served.str(), source.str());
}

}  // namespace
}  // namespace lumeno

// LumenoSetup.exe itself with the WebView2 window: the 101 path when no runtime is installed
// (exact line on standard error), and, with the fake runtime installed, the window, closed from
// outside (WM_CLOSE, as the taskbar does), ending the process with 0. This test alone registers a
// runtime in the prefix's real registry (under a CTest resource lock), and removes it again.
// The program finds a runtime installed machine-wide before any per-user registration (the
// hosted Windows machines of the CI job have one): there the test build is pointed at the fake
// runtime by its test variable LUMENO_DEV_WEBVIEW2_RUNTIME instead. Where no runtime is installed
// machine-wide (Wine) each case runs both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/webview2/runtime_loader.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

using testing::read_file;

struct Outcome {
  DWORD exit_code = 0;
  std::string standard_error;
};

// What the test saw of the program's window while it ran.
struct SeenWindow {
  HWND window = nullptr;
  bool visible = false;
  LONG style = 0;
};

// The top-level window titled "Lumeno Setup" of process `pid`.
HWND window_of(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t title[64] = {};
        GetWindowTextW(window, title, 64);
        if (owner == s->pid && std::wstring(title) == L"Lumeno Setup") {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Runs LumenoSetup.exe; its standard error is captured. With `ready_marker`, waits (bounded)
// until the fake runtime's record holds it, looks at the window, and closes it from outside
// (WM_CLOSE, as the taskbar's close does).
Outcome run_setup(const std::wstring& folder,
                  const std::wstring& record = L"",
                  const std::string& ready_marker = "",
                  SeenWindow* seen = nullptr,
                  const wchar_t* exe_name = L"LumenoSetup.exe") {
  const std::wstring exe = testing::env_dir("LUMENO_EXE_DIR") + L"\\" + exe_name;
  const std::wstring err_path = folder + L"\\stderr.txt";

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::unique_hfile err(CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(err);
  std::wstring command_line = L"\"" + exe + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = err.get();
  PROCESS_INFORMATION info{};
  Outcome outcome;
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW " << GetLastError();
    return outcome;
  }
  win::unique_handle process(info.hProcess), thread(info.hThread);
  if (!ready_marker.empty()) {
    for (int i = 0; i < 600 && read_file(record).find(ready_marker) == std::string::npos; ++i) {
      if (WaitForSingleObject(process.get(), 50) == WAIT_OBJECT_0)
        break;
    }
    HWND window = window_of(info.dwProcessId);
    EXPECT_NE(window, nullptr);
    if (window != nullptr && seen != nullptr) {
      seen->window = window;
      seen->visible = IsWindowVisible(window) != FALSE;
      seen->style = GetWindowLongW(window, GWL_STYLE);
    }
    if (window != nullptr)
      PostMessageW(window, WM_CLOSE, 0, 0);
  }
  EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  GetExitCodeProcess(process.get(), &outcome.exit_code);
  err.reset();
  outcome.standard_error = read_file(err_path);
  return outcome;
}

// Whether a WebView2 Runtime is registered machine-wide, as on the hosted Windows machines of
// the CI job: the program finds it before any per-user registration, so a registered fake
// runtime cannot stand in there (the real runtime is driven by the smoke, tests/e2e/smoke.mjs).
bool machine_wide_runtime() {
  for (const wchar_t* key : {webview2::kRuntimeClientStateKey, webview2::kRuntimeClientKey}) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_32KEY, &opened) ==
        ERROR_SUCCESS) {
      win::unique_hkey close(opened);
      return true;
    }
  }
  return false;
}

// The fake runtime registered per user in the prefix's registry, as the runtime's installer
// does, for the life of this object.
class RuntimeRegistration {
 public:
  explicit RuntimeRegistration(const std::wstring& folder) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, webview2::kRuntimeClientStateKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    win::unique_hkey registration(key);
    RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
  }
  ~RuntimeRegistration() {
    RegDeleteKeyExW(HKEY_CURRENT_USER, webview2::kRuntimeClientStateKey, KEY_WOW64_32KEY, 0);
  }
  RuntimeRegistration(const RuntimeRegistration&) = delete;
  RuntimeRegistration& operator=(const RuntimeRegistration&) = delete;
};

// How the program is offered the fake runtime: registered per user, as the runtime's installer
// does (the product and the test build look it up), or named by the test variable (the test
// build only, which then reads no registry).
// Each route has folders of its own: a process that Wine starts with the first window (its
// desktop) inherits the standard error file of that run and holds it for the life of the world.
struct Route {
  const char* what;
  bool variable;
  const wchar_t* exe;
  const wchar_t* folder;  // below the case's output folder
};

// The routes this machine allows: the registration only where no runtime is installed
// machine-wide; the variable everywhere.
std::vector<Route> routes() {
  std::vector<Route> out;
  if (!machine_wide_runtime())
    out.push_back({"registered per user", false, L"LumenoSetup.exe", L"registered"});
  out.push_back({"named by LUMENO_DEV_WEBVIEW2_RUNTIME", true, L"LumenoSetup-dev.exe", L"named"});
  return out;
}

// The runtime in `folder` offered to the program the route's way, for the life of this object.
class OfferedRuntime {
 public:
  OfferedRuntime(const Route& route, const std::wstring& folder) : variable_(route.variable) {
    if (variable_)
      SetEnvironmentVariableW(L"LUMENO_DEV_WEBVIEW2_RUNTIME", folder.c_str());
    else
      registration_.emplace(folder);
  }
  ~OfferedRuntime() {
    if (variable_)
      SetEnvironmentVariableW(L"LUMENO_DEV_WEBVIEW2_RUNTIME", nullptr);
  }
  OfferedRuntime(const OfferedRuntime&) = delete;
  OfferedRuntime& operator=(const OfferedRuntime&) = delete;

 private:
  bool variable_;
  std::optional<RuntimeRegistration> registration_;
};

void shows_the_window_after_no_runtime(const Route& route);

TEST(LumenoSetupExe, NoRuntimeExits101WithTheLineAndARegisteredRuntimeShowsTheWindow) {
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.what);
    shows_the_window_after_no_runtime(route);
  }
}

void shows_the_window_after_no_runtime(const Route& route) {
  const std::wstring folder =
      testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-output\\webview2_exe_test\\" + route.folder;
  std::filesystem::create_directories(std::filesystem::path(folder));

  // Nothing registered in this prefix (a run of this test that was killed half-way may have left
  // its registration behind), or a folder without a runtime named: the program cannot start its
  // window.
  RegDeleteKeyExW(HKEY_CURRENT_USER, webview2::kRuntimeClientStateKey, KEY_WOW64_32KEY, 0);
  std::optional<OfferedRuntime> nothing;
  if (route.variable)
    nothing.emplace(route, folder + L"\\no-runtime\\120.0.2210.91");
  // The support log of both runs (the variable is inherited).
  const std::wstring support_log = folder + L"\\support.log";
  DeleteFileW(support_log.c_str());
  SetEnvironmentVariableW(L"LUMENO_SETUP_LOG", support_log.c_str());
  struct Unset {
    ~Unset() { SetEnvironmentVariableW(L"LUMENO_SETUP_LOG", nullptr); }
  } unset;
  Outcome none = run_setup(folder, L"", "", nullptr, route.exe);
  nothing.reset();
  EXPECT_EQ(none.exit_code, 101u);
  EXPECT_EQ(none.standard_error,
            "error running Lumeno Setup: the WebView2 Runtime is not installed\n");
  const std::string first_log = read_file(support_log);
  for (const char* step :
       {" started\n", " window: runtime: the WebView2 Runtime is not installed\n",
        " start-up failure: the WebView2 Runtime is not installed\n", " exit code 101\n"})
    EXPECT_NE(first_log.find(step), std::string::npos) << step << "\n" << first_log;

  // The fake runtime offered (registered per user, as the runtime's installer does, or named).
  // Once the page is there the test closes the window from outside; no install runs, so the
  // close is accepted.
  const std::wstring runtime = testing::env_dir("LUMENO_FAKE_WEBVIEW2_RUNTIME");
  OfferedRuntime offered(route, runtime);

  const std::wstring log = folder + L"\\record.txt";
  const std::wstring script = folder + L"\\script.txt";
  DeleteFileW(log.c_str());
  std::ofstream(std::filesystem::path(script), std::ios::binary | std::ios::trunc)
      << "log page shown\n";
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", log.c_str());
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SCRIPT", script.c_str());
  SeenWindow seen;
  Outcome shown = run_setup(folder, log, "page shown\n", &seen, route.exe);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", nullptr);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SCRIPT", nullptr);
  EXPECT_EQ(shown.exit_code, 0u);
  EXPECT_EQ(shown.standard_error, "");
  EXPECT_TRUE(seen.visible);
  EXPECT_EQ(seen.style & WS_CAPTION, 0);

  const std::string record = read_file(log);
  EXPECT_NE(record.find("navigation_allowed https://lumeno-setup.example/index.html\n"),
            std::string::npos);
  EXPECT_NE(record.find("controller_close\n"), std::string::npos);
  // The program's own page, from memory.
  EXPECT_EQ(read_file(log + L".body"),
            read_file(testing::env_dir("LUMENO_SOURCE_DIR") + L"\\page\\index.html"));

  // The second run appended its steps: the runtime, each start-up result, the load, the
  // browser's exit, the exit code; never the page's content.
  const std::string both_logs = read_file(support_log);
  ASSERT_EQ(both_logs.rfind(first_log, 0), 0u);
  const std::string second_log = both_logs.substr(first_log.size());
  std::string runtime_folder = "";
  for (wchar_t c : runtime)
    runtime_folder += static_cast<char>(c);
  for (const std::string& step :
       {" window: runtime " + runtime_folder + " version 120.0.2210.91\n",
        std::string(" window: environment created: 0x00000000\n"),
        std::string(" window: controller created: 0x00000000\n"), std::string(" loaded\n"),
        std::string(" window: window shown\n"), std::string(" ms after close\n"),
        std::string(" window: user data folder removed\n"), std::string(" exit code 0\n")})
    EXPECT_NE(second_log.find(step), std::string::npos) << step << "\n" << second_log;
  EXPECT_EQ(second_log.find("<html"), std::string::npos);
}

// A page that cannot be loaded: the program ends with 101 and the line, and leaves no user-data
// folder behind.
TEST(LumenoSetupExe, AFailedFirstLoadExits101WithTheLine) {
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.what);
    const std::wstring folder = testing::env_dir("LUMENO_BINARY_DIR") +
                                L"\\test-output\\webview2_exe_test_load\\" + route.folder;
    std::filesystem::create_directories(std::filesystem::path(folder));
    OfferedRuntime offered(route, testing::env_dir("LUMENO_FAKE_WEBVIEW2_RUNTIME"));
    const std::wstring log = folder + L"\\record.txt";
    DeleteFileW(log.c_str());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", log.c_str());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_FAIL", L"navigation");
    Outcome failed = run_setup(folder, L"", "", nullptr, route.exe);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", nullptr);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_FAIL", nullptr);
    EXPECT_EQ(failed.exit_code, 101u);
    EXPECT_EQ(failed.standard_error,
              "error running Lumeno Setup: cannot show the page: web error status 6\n");
    const std::string record = read_file(log);
    EXPECT_NE(record.find("navigation_failed https://lumeno-setup.example/index.html status=6\n"),
              std::string::npos)
        << record;
    const size_t udf = record.find("udf=");
    ASSERT_NE(udf, std::string::npos) << record;
    const std::string user_data = record.substr(udf + 4, record.find('\n', udf) - udf - 4);
    EXPECT_EQ(GetFileAttributesA(user_data.c_str()), INVALID_FILE_ATTRIBUTES) << user_data;
  }
}

// The DevTools switch reaches the runtime only from the test build and only when a test asks
// (LUMENO_DEV_REMOTE_DEBUGGING_PORT); otherwise no environment options are passed at all.
struct DebuggingCase {
  const char* what;
  const wchar_t* exe;
  const wchar_t* port;  // LUMENO_DEV_REMOTE_DEBUGGING_PORT, or unset
  std::string options;  // the fake runtime's line about the options, or "" for none
};

void expect_debugging_options(const Route& route, const DebuggingCase& c) {
  SCOPED_TRACE(c.what);
  const std::wstring folder = testing::env_dir("LUMENO_BINARY_DIR") +
                              L"\\test-output\\webview2_exe_test_debugging\\" + route.folder;
  std::filesystem::create_directories(std::filesystem::path(folder));
  OfferedRuntime offered(route, testing::env_dir("LUMENO_FAKE_WEBVIEW2_RUNTIME"));
  const std::wstring log = folder + L"\\record.txt";
  const std::wstring script = folder + L"\\script.txt";
  std::ofstream(std::filesystem::path(script), std::ios::binary | std::ios::trunc)
      << "log page shown\n";
  DeleteFileW(log.c_str());
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", log.c_str());
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SCRIPT", script.c_str());
  SetEnvironmentVariableW(L"LUMENO_DEV_REMOTE_DEBUGGING_PORT", c.port);
  Outcome shown = run_setup(folder, log, "page shown\n", nullptr, c.exe);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", nullptr);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SCRIPT", nullptr);
  SetEnvironmentVariableW(L"LUMENO_DEV_REMOTE_DEBUGGING_PORT", nullptr);
  EXPECT_EQ(shown.exit_code, 0u);
  EXPECT_EQ(shown.standard_error, "");
  const std::string record = read_file(log);
  const std::string created =
      std::string("create_environment check=1 type=0 options=") + (c.options.empty() ? "0" : "1");
  EXPECT_NE(record.find(created), std::string::npos) << record;
  if (c.options.empty())
    EXPECT_EQ(record.find("environment_options"), std::string::npos) << record;
  else
    EXPECT_NE(record.find(c.options), std::string::npos) << record;
}

TEST(LumenoSetupExe, OnlyTheTestBuildPassesTheDebuggingPortAndOnlyWhenAsked) {
  const DebuggingCase cases[] = {
      {"test build, port asked for", L"LumenoSetup-dev.exe", L"9333",
       "environment_options arguments=--remote-debugging-port=9333 target=86.0.616.0\n"},
      {"test build, no port", L"LumenoSetup-dev.exe", nullptr, ""},
  };
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.what);
    for (const DebuggingCase& c : cases)
      expect_debugging_options(route, c);
  }
}

// The product does not pass the switch even when asked. It reads no test variable, so it can be
// shown the fake runtime only by a registration, which a runtime installed machine-wide hides.
// (That the product holds no test variable's name at all, app_identity_test shows everywhere.)
TEST(LumenoSetupExe, TheProductNeverPassesTheDebuggingPort) {
  if (machine_wide_runtime())
    GTEST_SKIP() << "a WebView2 Runtime is installed machine-wide: the product finds it before "
                    "the registered fake one (app_identity_test shows the product holds no "
                    "LUMENO_DEV_ name)";
  expect_debugging_options(routes().front(),
                           {"product, port asked for", L"LumenoSetup.exe", L"9333", ""});
}

}  // namespace
}  // namespace lumeno

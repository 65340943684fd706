// The real window, loader and bridge, run against the fake WebView2 Runtime
// (tests/fixtures/fake_webview2), registered in this process's private registry view.
#include "app/shell/webview2/webview2_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/shell/webview2/bridge_script.h"
#include "app/shell/webview2/runtime_loader.h"
#include "app/shell/webview2/user_data_folder.h"
#include "app/shell/webview2/webview2_abi.h"
#include "core/utf.h"
#include "platform/win/prelude.h"
#include "platform/win/support_log.h"
#include "platform/win/temp_folder.h"
#include "support/test_app.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace lumeno::shell {

// The page as the tests embed it (the program embeds page/index.html).
std::string_view embedded_page() {
  return "<!doctype html><html lang=\"ru\"><body>Проверка страницы</body></html>\n";
}

namespace {

// Waits until one of `files` holds `text`, polling every 20 ms, at most `tries` times. A run of a
// test's install goes on while it waits, so that the shell meets it as the scripted moment comes.
void wait_for_text(std::initializer_list<std::wstring> files, std::string_view text, int tries) {
  for (int i = 0; i < tries; ++i) {
    for (const std::wstring& file : files) {
      if (testing::read_file(file).find(text) != std::string::npos)
        return;
    }
    Sleep(20);
  }
}

std::wstring unique_name(const wchar_t* what) {
  static int counter = 0;
  return std::wstring(what) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

// HKCU and HKLM of this process redirected to fresh private keys: the runtime registration a test
// writes is seen only by this process, and the real hives are untouched.
class PrivateRegistry {
 public:
  PrivateRegistry() {
    root_ = L"Software\\LumenoTests\\" + unique_name(L"webview2_shell_test");
    RegCreateKeyExW(HKEY_CURRENT_USER, (root_ + L"\\user").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &user_, nullptr);
    RegCreateKeyExW(HKEY_CURRENT_USER, (root_ + L"\\machine").c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &machine_, nullptr);
    RegOverridePredefKey(HKEY_CURRENT_USER, user_);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_);
  }
  ~PrivateRegistry() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegCloseKey(user_);
    RegCloseKey(machine_);
    RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
  }
  // Registers `folder` as the installed runtime, per user, the way the runtime's installer does.
  void register_runtime(HKEY hive, const std::wstring& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hive, webview2::kRuntimeClientStateKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  // Registers only the installed version, the documented detection value, with no folder.
  void register_version(HKEY hive, const std::wstring& pv) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hive, webview2::kRuntimeClientKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(pv.c_str()),
                   static_cast<DWORD>((pv.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }

 private:
  std::wstring root_;
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
};

std::wstring fake_runtime_folder() {
  return testing::env_dir("LUMENO_FAKE_WEBVIEW2_RUNTIME");
}

// What a handler saw of the window while the shell ran.
struct WindowFacts {
  bool found = false;
  LONG style = 0, ex_style = 0;
  UINT class_style = 0;
  RECT rect{};
  RECT work{};
  UINT dpi = 0;
  bool visible = false;
  bool minimized = false;
  SIZE big_icon{}, small_icon{};  // of the window's own icons (WM_GETICON); 0x0 when none
  bool maximized = false;
  std::wstring title;
};

HWND shell_window() {
  struct Search {
    HWND found = nullptr;
  } search;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM param) -> BOOL {
        wchar_t title[64] = {};
        GetWindowTextW(window, title, 64);
        if (std::wstring(title) == kWindowTitle) {
          reinterpret_cast<Search*>(param)->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

WindowFacts look_at_window() {
  WindowFacts facts;
  HWND window = shell_window();
  if (window == nullptr)
    return facts;
  facts.found = true;
  facts.style = GetWindowLongW(window, GWL_STYLE);
  facts.ex_style = GetWindowLongW(window, GWL_EXSTYLE);
  facts.class_style = static_cast<UINT>(GetClassLongPtrW(window, GCL_STYLE));
  GetWindowRect(window, &facts.rect);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
  facts.work = info.rcWork;
  facts.dpi = GetDpiForWindow(window);
  facts.visible = IsWindowVisible(window) != FALSE;
  facts.minimized = IsIconic(window) != FALSE;
  auto icon_size = [](HICON icon) {
    SIZE size{};
    ICONINFO info{};
    if (icon != nullptr && GetIconInfo(icon, &info)) {
      BITMAP bitmap{};
      GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
      size = {bitmap.bmWidth, bitmap.bmHeight};
      DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
    }
    return size;
  };
  facts.big_icon =
      icon_size(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0)));
  facts.small_icon =
      icon_size(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0)));
  facts.maximized = IsZoomed(window) != FALSE;
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  facts.title = title;
  return facts;
}

// What the shell's window was sent while a run went on (hooks on this thread): whether it was
// ever shown, and how often the page's drag request reached it (the shell posts WM_APP + 3).
class MessageWatch {
 public:
  MessageWatch() {
    instance_ = this;
    call_ = SetWindowsHookExW(WH_CALLWNDPROC, on_call, nullptr, GetCurrentThreadId());
    get_ = SetWindowsHookExW(WH_GETMESSAGE, on_get, nullptr, GetCurrentThreadId());
  }
  ~MessageWatch() {
    UnhookWindowsHookEx(call_);
    UnhookWindowsHookEx(get_);
    instance_ = nullptr;
  }
  MessageWatch(const MessageWatch&) = delete;
  MessageWatch& operator=(const MessageWatch&) = delete;
  bool shown = false;
  int drags = 0;

 private:
  static bool is_shell(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return std::wstring(name) == L"LumenoSetupWindow";
  }
  static LRESULT CALLBACK on_call(int code, WPARAM wparam, LPARAM lparam) {
    auto* m = reinterpret_cast<CWPSTRUCT*>(lparam);
    if (code == HC_ACTION && instance_ != nullptr && m->message == WM_SHOWWINDOW &&
        m->wParam != FALSE && is_shell(m->hwnd))
      instance_->shown = true;
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }
  static LRESULT CALLBACK on_get(int code, WPARAM wparam, LPARAM lparam) {
    auto* m = reinterpret_cast<MSG*>(lparam);
    if (code == HC_ACTION && wparam == PM_REMOVE && instance_ != nullptr &&
        m->message == WM_APP + 3 && is_shell(m->hwnd))
      ++instance_->drags;
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }
  static inline MessageWatch* instance_ = nullptr;
  HHOOK call_ = nullptr;
  HHOOK get_ = nullptr;
};

// A folder of its own for each run of a test case: named by the test and the run's number within
// it (process ids are reused), and emptied first, so that nothing of an earlier run is read.
std::wstring case_folder() {
  static std::string last_test;
  static int run_in_test = 0;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name =
      test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "outside";
  run_in_test = name == last_test ? run_in_test + 1 : 1;
  last_test = name;
  const std::wstring folder = testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-output\\shell\\" +
                              utf8_to_utf16(name) + L"." + std::to_wstring(run_in_test);
  win::remove_tree(folder);
  std::filesystem::create_directories(std::filesystem::path(folder));
  return folder;
}

// One run of the shell against the fake runtime with a page script; the record is read after.
class ShellRun {
 public:
  explicit ShellRun(const std::vector<std::string>& script,
                    const wchar_t* fail = nullptr,
                    const wchar_t* settings9 = nullptr) {
    folder_ = case_folder();
    log_ = folder_ + L"\\record.txt";
    DeleteFileW(log_.c_str());
    std::wstring script_path = folder_ + L"\\script.txt";
    std::ofstream out(std::filesystem::path(script_path), std::ios::binary | std::ios::trunc);
    for (const std::string& line : script)
      out << line << "\n";
    out.close();
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", log_.c_str());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SCRIPT", script_path.c_str());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_FAIL", fail);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SETTINGS9", settings9);
    support_log::open(folder_ + L"\\support.log");
  }
  ~ShellRun() {
    support_log::close();
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_LOG", nullptr);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SCRIPT", nullptr);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_FAIL", nullptr);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_SETTINGS9", nullptr);
  }
  const std::wstring& log_path() const { return log_; }
  // What the shell wrote to the support log during the run.
  std::string support_log() const { return testing::read_file(folder_ + L"\\support.log"); }
  std::wstring support_log_path() const { return folder_ + L"\\support.log"; }
  // The user-data folder the shell gave the runtime (the first one).
  std::string user_data_folder() const {
    const std::string line = lines("create_environment").at(0);
    return line.substr(line.find("udf=") + 4);
  }

  std::vector<std::string> record() const {
    std::ifstream in(std::filesystem::path(log_), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
      lines.push_back(line);
    return lines;
  }
  // The record's lines that start with `prefix`, in order.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : record())
      if (line.rfind(prefix, 0) == 0)
        out.push_back(line);
    return out;
  }
  std::string body() const {
    std::ifstream in(std::filesystem::path(log_ + L".body"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::wstring folder_;
  std::wstring log_;
};

// Handlers for the tests' commands: "exit" ends the shell with the code in args (as text),
// "inspect" looks at the window; everything else is recorded and answered by `answer`.
struct TestApp {
  Control control;
  std::vector<std::pair<std::string, std::string>> calls;
  std::function<void(const std::string&, const std::string&, Reply&)> answer;
  std::function<bool()> close_requested;
  std::function<bool()> run_active;
  std::function<void()> page_loaded;
  WindowFacts facts;
  std::vector<WindowFacts> looks;  // every "inspect", in order
  std::atomic<bool> timed_out = false;

  Handlers handlers() {
    Handlers h;
    h.invoke = [this](const std::string& command, const std::string& args, Reply reply) {
      calls.emplace_back(command, args);
      if (command == "exit") {
        reply.resolve("null");
        control.request_exit(std::stoi(args.substr(args.find(':') + 1)));
      } else if (command == "inspect") {
        facts = look_at_window();
        looks.push_back(facts);
        reply.resolve("null");
      } else if (answer) {
        answer(command, args, reply);
      } else {
        reply.reject("unexpected " + command);
      }
    };
    // Past the deadline the test has failed: nothing holds the shell any more.
    h.close_requested = [this] {
      return timed_out || (close_requested ? close_requested() : true);
    };
    h.run_active = [this] { return !timed_out && run_active && run_active(); };
    h.page_loaded = [this] {
      if (page_loaded)
        page_loaded();
    };
    return h;
  }
};

// Every run of the window ends by itself: one that has not ended within kRunDeadline fails its
// test with a message and is asked to exit (a run that waits for an install run is let go),
// instead of running into CTest's time-out.
constexpr DWORD kRunDeadlineMs = 25000;

Result<int> run_shell(const Handlers& handlers,
                      Control& control,
                      std::atomic<bool>& timed_out,
                      const ShellOptions& options = {}) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread guard([&control, &timed_out, done] {
    if (WaitForSingleObject(done, kRunDeadlineMs) == WAIT_OBJECT_0)
      return;
    timed_out = true;
    if (control.request_exit)
      control.request_exit(99);
  });
  Result<int> result = run_webview2_shell(handlers, control, options);
  SetEvent(done);
  guard.join();
  CloseHandle(done);
  EXPECT_FALSE(timed_out.load()) << "the window did not end by itself within "
                                 << kRunDeadlineMs / 1000 << " s";
  return result;
}

Result<int> run_shell(TestApp& app, const ShellOptions& options = {}) {
  return run_shell(app.handlers(), app.control, app.timed_out, options);
}

TEST(WebView2Shell, NoRuntimeRegisteredIsAnErrorAndShowsNoWindow) {
  PrivateRegistry registry;
  TestApp app;
  Result<int> result = run_shell(app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the WebView2 Runtime is not installed");
  EXPECT_EQ(shell_window(), nullptr);
  EXPECT_TRUE(app.calls.empty());
}

TEST(WebView2Shell, UnusableRegistrationsAreSkipped) {
  const std::wstring fake = fake_runtime_folder();
  const std::wstring parent = fake.substr(0, fake.find_last_of(L'\\'));
  struct Case {
    const char* name;
    std::wstring folder;
  };
  const Case cases[] = {
      {"relative path", L"fake_webview2\\120.0.2210.91"},
      {"no DLL in the folder", parent + L"\\999.0.0.0"},
      {"not a version", parent},
      {"too old", parent + L"\\85.0.564.0"},
      {"empty", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, c.folder);
    auto runtime = webview2::find_installed_runtime();
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().message, "the WebView2 Runtime is not installed");
  }
  // The same folder registered properly is found, per user and machine-wide.
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    PrivateRegistry registry;
    registry.register_runtime(hive, fake + L"\\");
    auto runtime = webview2::find_installed_runtime();
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ(runtime->dll_path, fake + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    EXPECT_EQ(runtime->version, (webview2::RuntimeVersion{120, 0, 2210, 91}));
  }
}

TEST(WebView2Shell, RuntimeVersionText) {
  using V = webview2::RuntimeVersion;
  EXPECT_EQ(webview2::parse_runtime_version(L"120.0.2210.91"), (V{120, 0, 2210, 91}));
  for (const wchar_t* bad :
       {L"", L"1.2.3", L"1.2.3.4.5", L"1..3.4", L"1.2.3.x", L"1.2.3.4 ", L"-1.2.3.4"}) {
    SCOPED_TRACE(utf16_to_utf8_lossy(bad));
    EXPECT_FALSE(webview2::parse_runtime_version(bad).has_value());
  }
}

TEST(WebView2Shell, WindowIsFramelessFixedSizeCentredAndShowsTheEmbeddedPage) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1",
                R"(post {"id":2,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);

  const WindowFacts& w = app.facts;
  ASSERT_TRUE(w.found);
  EXPECT_EQ(w.title, L"Lumeno Setup");
  EXPECT_TRUE(w.visible);
  ASSERT_EQ(w.dpi, 96u);  // Xvfb: 100 %
  EXPECT_EQ(w.rect.right - w.rect.left, 540);
  EXPECT_EQ(w.rect.bottom - w.rect.top, 400);
  EXPECT_EQ(w.rect.left - w.work.left, w.work.right - w.rect.right);
  EXPECT_EQ(w.rect.top - w.work.top, w.work.bottom - w.rect.bottom);
  EXPECT_NE(w.style & WS_POPUP, 0);
  EXPECT_EQ(w.style & WS_CAPTION, 0);      // no title bar
  EXPECT_EQ(w.style & WS_THICKFRAME, 0);   // not resizable
  EXPECT_NE(w.style & WS_MAXIMIZEBOX, 0);  // maximize from the taskbar and the system menu
  EXPECT_NE(w.style & WS_MINIMIZEBOX, 0);  // minimize from the taskbar and the system menu
  EXPECT_NE(w.style & WS_SYSMENU, 0);
  EXPECT_NE(w.ex_style & WS_EX_APPWINDOW, 0);  // taskbar button
  EXPECT_EQ(w.ex_style & WS_EX_ACCEPTFILES, 0);
  EXPECT_NE(w.class_style & CS_DROPSHADOW, 0u);
  // The program's icon (this test carries the program's resources, IDI_APP included).
  EXPECT_EQ(w.big_icon.cx, GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(w.big_icon.cy, GetSystemMetrics(SM_CYICON));
  EXPECT_EQ(w.small_icon.cx, GetSystemMetrics(SM_CXSMICON));
  EXPECT_EQ(w.small_icon.cy, GetSystemMetrics(SM_CYSMICON));

  // The webview fills the client area; the bridge is in place before the page is requested, the
  // page comes from memory as /index.html, and only then do page messages flow.
  EXPECT_EQ(run.lines("bounds "), std::vector<std::string>{"bounds 0 0 540 400"});
  // Until the page paints, the webview shows the page's own near-black, not white.
  EXPECT_EQ(run.lines("background "), std::vector<std::string>{"background 255 5 5 5"});
  std::vector<std::string> order;
  for (const std::string& line : run.record()) {
    for (const char* step :
         {"create_environment", "add_browser_process_exited", "create_controller",
          "resource_filter", "add_script", "navigate ", "navigation_allowed", "served",
          "document_created", "host ", "controller_close", "browser_process_exited"})
      if (line.rfind(step, 0) == 0 && (order.empty() || order.back() != step))
        order.push_back(step);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "create_environment", "add_browser_process_exited", "create_controller",
                       "resource_filter", "add_script", "navigate ", "navigation_allowed", "served",
                       "document_created", "host ", "controller_close", "browser_process_exited"}));
  EXPECT_EQ(run.lines("resource_filter"),
            std::vector<std::string>{"resource_filter https://lumeno-setup.example/* context=0"});
  EXPECT_EQ(run.lines("add_script"),
            std::vector<std::string>{
                "add_script bytes=" + std::to_string(std::string(webview2::kBridgeScript).size()) +
                " defines_lumeno=1"});
  EXPECT_EQ(run.lines("navigate "),
            std::vector<std::string>{"navigate https://lumeno-setup.example/index.html"});
  const std::string page(embedded_page());
  EXPECT_EQ(run.lines("served"),
            std::vector<std::string>{
                "served https://lumeno-setup.example/index.html status=200 bytes=" +
                std::to_string(page.size()) + " headers=Content-Type: text/html; charset=utf-8"});
  EXPECT_EQ(run.body(), page);
  EXPECT_EQ(run.lines("create_environment")[0].rfind(
                "create_environment check=1 type=0 options=0 udf=", 0),
            0u);
  EXPECT_EQ(run.lines("setting "),
            (std::vector<std::string>{
                "setting IsScriptEnabled 1", "setting IsWebMessageEnabled 1",
                "setting AreHostObjectsAllowed 0", "setting AreDevToolsEnabled 0",
                "setting AreDefaultContextMenusEnabled 0", "setting IsStatusBarEnabled 0",
                "setting IsZoomControlEnabled 0", "setting IsBuiltInErrorPageEnabled 0",
                "setting AreBrowserAcceleratorKeysEnabled 0",
                "setting IsNonClientRegionSupportEnabled 1"}));
}

TEST(WebView2Shell, UserDataFolderIsUnderTempAndRemovedAtExit) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({R"(post {"id":1,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  ASSERT_TRUE(run_shell(app).has_value());
  const std::string line = run.lines("create_environment").at(0);
  const std::string folder = line.substr(line.find("udf=") + 4);
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  EXPECT_EQ(folder.rfind(utf16_to_utf8_lossy(temp) + "LumenoSetup.WebView2.", 0), 0u) << folder;
  // The fake held a file in it until its browser process exited after the controller closed.
  EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
  EXPECT_EQ(run.lines("browser_process_exited").size(), 1u);
}

TEST(WebView2Shell, CloseRequestIsVetoedWhileTheApplicationSaysSo) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  // First from the system menu (its close item), then Alt+F4.
  ShellRun run(
      {"syscommand close", R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1", "close"});
  TestApp app;
  int asked = 0;
  app.close_requested = [&] { return ++asked >= 2; };  // busy the first time, idle the second
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(app.facts.found);  // still there after the vetoed request
  EXPECT_TRUE(app.facts.visible);
  EXPECT_EQ(run.lines("controller_close").size(), 1u);
}

TEST(WebView2Shell, MinimizesMaximizesAndRestoresFromTheSystemMenu) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({"syscommand minimize", R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1",
                "syscommand restore", "syscommand maximize",
                R"(post {"id":2,"cmd":"inspect","args":{}})", "wait-host 2", "syscommand restore",
                R"(post {"id":3,"cmd":"inspect","args":{}})", "wait-host 3",
                R"(post {"id":4,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(app.looks.size(), 3u);
  EXPECT_TRUE(app.looks[0].minimized);

  // Maximized: the work area exactly (not over the taskbar), still without a frame.
  const WindowFacts& big = app.looks[1];
  EXPECT_FALSE(big.minimized);
  EXPECT_TRUE(big.maximized);
  EXPECT_EQ(big.rect.left, big.work.left);
  EXPECT_EQ(big.rect.top, big.work.top);
  EXPECT_EQ(big.rect.right, big.work.right);
  EXPECT_EQ(big.rect.bottom, big.work.bottom);
  EXPECT_EQ(big.style & (WS_CAPTION | WS_THICKFRAME), 0);

  // Restored: the same 540x400 centred window as at the start.
  const WindowFacts& back = app.looks[2];
  EXPECT_FALSE(back.maximized);
  EXPECT_EQ(back.rect.right - back.rect.left, 540);
  EXPECT_EQ(back.rect.bottom - back.rect.top, 400);
  EXPECT_EQ(back.rect.left - back.work.left, back.work.right - back.rect.right);

  // The webview follows: hidden while minimized, then always filling the client area.
  EXPECT_EQ(run.lines("visible "),
            (std::vector<std::string>{"visible 1", "visible 0", "visible 1"}));
  const std::string work = std::to_string(big.work.right - big.work.left) + " " +
                           std::to_string(big.work.bottom - big.work.top);
  EXPECT_EQ(run.lines("bounds "),
            (std::vector<std::string>{"bounds 0 0 540 400", "bounds 0 0 540 400",
                                      "bounds 0 0 " + work, "bounds 0 0 540 400"}));
}

TEST(WebView2Shell, CommandsRoundTripThroughTheBridge) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({
      R"(post {"id":1,"cmd":"echo","args":{"b":[1,2],"a":"текст"}})",
      "wait-host 1",
      R"(post {"id":2,"cmd":"no_such_command","args":{}})",
      "wait-host 2",
      R"(post {"id":3,"cmd":"run_install","args":{"target":42}})",
      "wait-host 3",
      R"(post {"id":4,"cmd":"from_thread","args":{}})",
      "wait-host 4",
      R"(post {"id":5})",
      "wait-host 5",
      R"(post "not a call")",
      R"(post-from https://evil.example/index.html {"id":6,"cmd":"echo","args":{}})",
      R"(post-from https://user:secret@evil.example/a?token=T0K3N#frag {"id":12,"cmd":"echo"})",
      R"(post-from about:blank {"id":7,"cmd":"echo","args":{}})",
      R"(post-from https://lumeno-setup.example/other.html {"id":10,"cmd":"echo","args":{}})",
      R"(post-from https://lumeno-setup.example/index.html#x {"id":11,"cmd":"echo","args":{}})",
      R"(post {"id":8,"cmd":"twice","args":{}})",
      "wait-host 6",
      R"(post {"id":9,"cmd":"exit","args":{"code":7}})",
  });
  TestApp app;
  std::vector<std::thread> threads;
  app.answer = [&](const std::string& command, const std::string& args, Reply& reply) {
    if (command == "echo") {
      reply.resolve(args);
    } else if (command == "from_thread") {
      threads.emplace_back([reply] { reply.resolve(R"({"from":"worker"})"); });
    } else if (command == "twice") {
      reply.reject("первый ответ");
      reply.resolve("null");  // a second answer to one call is dropped
    } else {
      reply.reject("unknown or refused: " + command);  // what the command surface would decide
    }
  };
  Result<int> result = run_shell(app);
  for (std::thread& t : threads)
    t.join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 7);

  // Every call reached the application exactly as sent, wrong types and unknown names included;
  // the foreign documents' messages and the malformed ones did not.
  EXPECT_EQ(app.calls, (std::vector<std::pair<std::string, std::string>>{
                           {"echo", R"({"b":[1,2],"a":"текст"})"},
                           {"no_such_command", "{}"},
                           {"run_install", R"({"target":42})"},
                           {"from_thread", "{}"},
                           {"twice", "{}"},
                           {"exit", R"({"code":7})"},
                       }));
  EXPECT_EQ(run.lines("host "), (std::vector<std::string>{
                                    R"(host {"id":1,"ok":{"b":[1,2],"a":"текст"}})",
                                    R"(host {"id":2,"err":"unknown or refused: no_such_command"})",
                                    R"(host {"id":3,"err":"unknown or refused: run_install"})",
                                    R"(host {"id":4,"ok":{"from":"worker"}})",
                                    R"(host {"id":5,"err":"malformed call"})",
                                    R"(host {"id":8,"err":"первый ответ"})",
                                    R"(host {"id":9,"ok":null})",
                                }));
  // The support log names the foreign documents by scheme, host and path only: neither their
  // messages nor what their address may carry beyond that.
  const std::string log = run.support_log();
  for (const char* line : {
           "message from another document ignored: https://evil.example/index.html\n",
           "message from another document ignored: https://evil.example/a (query or fragment "
           "left out)\n",
           "message from another document ignored: about:blank\n",
           "message from another document ignored: https://lumeno-setup.example/index.html "
           "(query or fragment left out)\n",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  for (const char* secret : {"secret", "T0K3N", "#frag", "\"id\":12", "echo"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

TEST(WebView2Shell, EventsArriveInOrderWithTheirExactPayload) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({R"(post {"id":1,"cmd":"run","args":{}})", "wait-host 21",
                R"(post {"id":2,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  std::thread worker;
  app.answer = [&](const std::string&, const std::string&, Reply& reply) {
    Control* control = &app.control;
    worker = std::thread([control, reply] {
      for (int pct = 1; pct <= 20; ++pct)
        control->emit("installer:progress", R"({"pct":)" + std::to_string(pct * 5) +
                                                R"(,"text":"Шаг )" + std::to_string(pct) + "\"}");
      reply.resolve("null");
    });
  };
  Result<int> result = run_shell(app);
  if (worker.joinable())
    worker.join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  std::vector<std::string> expected;
  for (int pct = 1; pct <= 20; ++pct)
    expected.push_back(R"(host {"event":"installer:progress","payload":{"pct":)" +
                       std::to_string(pct * 5) + R"(,"text":"Шаг )" + std::to_string(pct) + "\"}}");
  expected.push_back(R"(host {"id":1,"ok":null})");
  expected.push_back(R"(host {"id":2,"ok":null})");
  EXPECT_EQ(run.lines("host "), expected);
}

TEST(WebView2Shell, OnlyTheEmbeddedPageIsEverShown) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({
      "navigate https://example.com/",
      "navigate file:///C:/users/Public/dropped.html",
      "navigate https://lumeno-setup.example/other.html",
      "frame-navigate https://example.com/frame",
      "new-window https://example.com/popup",
      "request https://lumeno-setup.example/other.js",
      "request https://lumeno-setup.example/index.html",
      R"(post {"id":1,"cmd":"exit","args":{"code":0}})",
  });
  TestApp app;
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(run.lines("navigation_"),
            (std::vector<std::string>{
                "navigation_allowed https://lumeno-setup.example/index.html",
                "navigation_cancelled https://example.com/",
                "navigation_cancelled file:///C:/users/Public/dropped.html",
                "navigation_cancelled https://lumeno-setup.example/other.html",
            }));
  EXPECT_EQ(run.lines("frame_navigation"),
            std::vector<std::string>{"frame_navigation_cancelled https://example.com/frame"});
  EXPECT_EQ(run.lines("new_window"),
            std::vector<std::string>{"new_window https://example.com/popup handled=1 window=0"});
  const std::string page_size = std::to_string(embedded_page().size());
  EXPECT_EQ(run.lines("served"),
            (std::vector<std::string>{
                "served https://lumeno-setup.example/index.html status=200 bytes=" + page_size +
                    " headers=Content-Type: text/html; charset=utf-8",
                "served https://lumeno-setup.example/other.js status=404 bytes=0 headers=",
                "served https://lumeno-setup.example/index.html status=200 bytes=" + page_size +
                    " headers=Content-Type: text/html; charset=utf-8",
            }));
}

// A renderer that exited, or one whose hang outlasted the bound, gets the page loaded again,
// three times per start of the runtime; a fourth failure ends the shell. A single report of a
// hang does not, nor does a frame's renderer (the page has no frames).
TEST(WebView2Shell, AFailedRendererGetsThePageAgainAFewTimes) {
  struct Case {
    std::vector<std::string> script;
    size_t reloads;
    std::optional<std::string> failure;
    const wchar_t* timing = nullptr;
  };
  const Case cases[] = {
      {{"process-failed 1", "process-failed 2", "process-failed 3", "log marker",
        R"(post {"id":1,"cmd":"exit","args":{"code":0}})"},
       1,
       std::nullopt},
      // Hangs that a reload ends count with the exits; the fourth failure, an exit, ends it.
      {{"hang 40 0", "process-failed 1", "hang 40 0", "process-failed 1"},
       3,
       "the page stopped working again after it was loaded anew 3 times",
       L"reload-ends-hang"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reloads);
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", c.timing);
    ShellRun run(c.script);
    TestApp app;
    ShellOptions options;
    options.hang_bound = std::chrono::milliseconds(100);
    Result<int> result = run_shell(app, options);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, *c.failure);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
    }
    EXPECT_EQ(run.lines("reload").size(), c.reloads);
    const std::string folder = run.user_data_folder();
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
  }
}

TEST(WebView2Shell, RuntimeFailuresAreErrorsWithoutAWindow) {
  struct Case {
    const wchar_t* fail;
    const char* message;
  };
  const Case cases[] = {
      {L"environment-sync", "cannot create the WebView2 environment: HRESULT 0x80004005"},
      {L"environment", "cannot create the WebView2 environment: HRESULT 0x80004005"},
      {L"controller", "cannot create the WebView2 controller: HRESULT 0x80004005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    ShellRun run({R"(post {"id":1,"cmd":"exit","args":{"code":0}})"}, c.fail);
    TestApp app;
    MessageWatch watch;
    Result<int> result = run_shell(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_TRUE(app.calls.empty());
    EXPECT_TRUE(run.lines("visible 1").empty());
    EXPECT_FALSE(watch.shown);
    // No controller, no browser to wait for (this runtime reports no exit for one): a wait
    // would have run into its limit.
    EXPECT_EQ(run.support_log().find("the browser did not exit"), std::string::npos)
        << run.support_log();
    const std::string line = run.lines("create_environment").at(0);
    const std::string folder = line.substr(line.find("udf=") + 4);
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
  }
}

// The start-up ends without a window in each of these; the user-data folder goes all the same.
TEST(WebView2Shell, AFailedFirstLoadOrAHungRuntimeIsAnErrorWithoutAWindow) {
  struct Case {
    const wchar_t* fail;
    const char* message;
  };
  const Case cases[] = {
      {L"navigation", "cannot show the page: web error status 6"},
      {L"environment-never", "the WebView2 Runtime did not start within 30 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    ShellRun run({R"(post {"id":1,"cmd":"exit","args":{"code":0}})"}, c.fail);
    TestApp app;
    MessageWatch watch;
    ShellOptions options;
    options.start_timeout = std::chrono::milliseconds(1000);
    Result<int> result = run_shell(app, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(watch.shown);
    EXPECT_TRUE(app.calls.empty());
    const std::string folder = run.user_data_folder();
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
  }
}

// Shown only once the page has loaded; a later failed load of the page loads it again, and the
// page goes on working.
TEST(WebView2Shell, TheWindowShowsAfterTheLoadAndALaterFailedLoadLoadsThePageAgain) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({"navigation-fails 7", "navigate https://lumeno-setup.example/index.html",
                "wait-load", R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1",
                R"(post {"id":2,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  MessageWatch watch;
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(watch.shown);
  EXPECT_TRUE(app.facts.visible);
  EXPECT_EQ(run.lines("navigation_"),
            (std::vector<std::string>{
                "navigation_allowed https://lumeno-setup.example/index.html",
                "navigation_failed https://lumeno-setup.example/index.html status=7",
                "navigation_allowed https://lumeno-setup.example/index.html",
            }));
  // The host asked for the page twice: at the start and after the failure.
  EXPECT_EQ(run.lines("navigate ").size(), 2u);
  EXPECT_EQ(run.lines("host "),
            (std::vector<std::string>{R"(host {"id":1,"ok":null})", R"(host {"id":2,"ok":null})"}));
}

// Closed while the runtime was still making the controller: the controller that arrives is
// closed, the browser's exit is waited for, and the user-data folder goes.
TEST(WebView2Shell, ACloseWhileTheWebviewIsCreatedClosesWhatArrivesAndCleansUp) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({R"(post {"id":1,"cmd":"exit","args":{"code":5}})"}, L"close-while-creating");
  TestApp app;
  MessageWatch watch;
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);  // the close was accepted, as at any other time
  EXPECT_FALSE(watch.shown);
  EXPECT_TRUE(app.calls.empty());
  EXPECT_EQ(run.lines("close_requested_while_creating").size(), 1u);
  EXPECT_EQ(run.lines("controller_close").size(), 1u);
  EXPECT_EQ(run.lines("browser_process_exited").size(), 1u);
  const std::string folder = run.user_data_folder();
  EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
}

// The record's lines, in order, that start with one of `steps`.
std::vector<std::string> steps_in(const ShellRun& run, std::initializer_list<const char*> steps) {
  std::vector<std::string> order;
  for (const std::string& line : run.record())
    for (const char* step : steps)
      if (line.rfind(step, 0) == 0)
        order.push_back(step);
  return order;
}

// The browser process fails while an install run goes on: the runtime starts again and the new
// page is told that the run goes on, with its last progress, before anything else; the run's
// own answer, addressed to the old page, never reaches the new one (whose calls are numbered
// from 1 again).
TEST(WebView2Shell, ABrowserFailureStartsTheRuntimeAgainAndTheNewPageLearnsTheRun) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({R"(post {"id":1,"cmd":"run_install","args":{}})", "process-failed 0", "wait-host 2",
                R"(post {"id":1,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  std::atomic<bool> running = false;
  app.page_loaded = [&] {
    if (running)
      app.control.emit("test:run", R"({"busy":true})");
  };
  std::thread worker;
  app.answer = [&](const std::string&, const std::string&, Reply& reply) {
    running = true;
    // The run lives outside the webview: it goes on until the new page knows of it.
    Control* control = &app.control;
    const std::wstring record = run.log_path();
    worker = std::thread([control, reply, record, &running] {
      wait_for_text({record}, "test:run", 1500);
      control->emit("installer:progress", R"({"pct":100,"text":"Готово"})");
      reply.reject("ответ старой странице");
      running = false;
    });
  };
  Result<int> result = run_shell(app);
  if (worker.joinable())
    worker.join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(run.lines("create_environment").size(), 2u);
  EXPECT_EQ(run.lines("create_controller").size(), 2u);
  EXPECT_EQ(run.lines("navigation_allowed").size(), 2u);
  // The same user data for the new browser, once the old one had let go of it.
  const std::vector<std::string> environments = run.lines("create_environment");
  EXPECT_EQ(environments[0], environments[1]);
  EXPECT_EQ(
      steps_in(run, {"browser_process_failed", "browser_process_exited", "create_environment"}),
      (std::vector<std::string>{"create_environment", "browser_process_failed",
                                "browser_process_exited", "create_environment",
                                "browser_process_exited"}));
  EXPECT_EQ(run.lines("host "),
            (std::vector<std::string>{
                R"(host {"event":"test:run","payload":{"busy":true}})",
                R"(host {"event":"installer:progress","payload":{"pct":100,"text":"Готово"}})",
                R"(host {"id":1,"ok":null})"}));
  const std::string folder = run.user_data_folder();
  EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
}

// When the runtime's events arrive late, early or crosswise, the shell still ends where it should:
// a close while the restart waits for the old browser starts nothing; an exit reported before
// the failure starts the runtime at once; a late completion of the failed webview does nothing.
TEST(WebView2Shell, BrowserFailureTimings) {
  struct Case {
    const wchar_t* timing;
    std::vector<std::string> script;
    size_t environments;
    std::vector<std::string> order;
    size_t navigations;
    size_t late_completions = 0;
  };
  const Case cases[] = {
      {L"delayed-exit,close-after-failure",
       {"process-failed 0"},
       1,
       {"create_environment", "browser_process_failed", "browser_process_exited"},
       1},
      {L"exit-before-failure",
       {"process-failed 0", R"(post {"id":1,"cmd":"exit","args":{"code":0}})"},
       2,
       {"create_environment", "browser_process_exited", "browser_process_failed",
        "create_environment", "browser_process_exited"},
       2},
      {L"late-completions",
       {"process-failed 0", R"(post {"id":1,"cmd":"exit","args":{"code":0}})"},
       2,
       {"create_environment", "browser_process_failed", "browser_process_exited",
        "create_environment", "browser_process_exited"},
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.timing));
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", c.timing);
    ShellRun run(c.script);
    TestApp app;
    Result<int> result = run_shell(app);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(run.lines("create_environment").size(), c.environments);
    EXPECT_EQ(
        steps_in(run, {"browser_process_failed", "browser_process_exited", "create_environment"}),
        c.order);
    // The page was asked for once per webview, never by a late answer of an old one.
    EXPECT_EQ(run.lines("navigate ").size(), c.navigations);
    EXPECT_EQ(run.lines("late_add_script_completion").size(), c.late_completions);
    const std::string log = run.support_log();
    EXPECT_EQ(log.find("did not exit"), std::string::npos) << log;
    const std::string folder = run.user_data_folder();
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
  }
}

// A failure of the shell while an install runs never ends the process under the run: the window
// stays shown, disabled (a process without a visible window cannot hold the end of the session),
// the run goes on to its end, and only then does the shell return its failure.
TEST(WebView2Shell, AShellFailureDuringAnInstallWaitsForTheRun) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run(
      {R"(post {"id":1,"cmd":"run_install","args":{}})", "process-failed 0", "process-failed 0"});
  TestApp app;
  std::atomic<bool> running = false;
  std::atomic<bool> finished = false;
  app.run_active = [&] { return running.load(); };
  std::thread worker;
  std::atomic<bool> held_visible = false;
  std::atomic<bool> held_disabled = false;
  app.answer = [&](const std::string&, const std::string&, Reply& reply) {
    running = true;
    const std::wstring record = run.log_path();
    const std::wstring support = run.support_log_path();
    HWND window = shell_window();
    worker = std::thread(
        [reply, record, support, window, &running, &finished, &held_visible, &held_disabled] {
          // Goes on until the shell has failed a second time and is holding the failure.
          wait_for_text({support}, "window disabled", 1500);
          held_visible = IsWindowVisible(window) != FALSE;
          held_disabled = IsWindowEnabled(window) == FALSE;
          finished = true;
          running = false;
          reply.resolve("null");
        });
  };
  Result<int> result = run_shell(app);
  const bool finished_at_return = finished;
  if (worker.joinable())
    worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the WebView2 Runtime stopped again after it was started anew");
  EXPECT_TRUE(finished_at_return);
  EXPECT_EQ(run.lines("create_environment").size(), 2u);
  const std::string log = run.support_log();
  const size_t failed = log.find("failed: the WebView2 Runtime stopped again");
  const size_t disabled = log.find("window disabled");
  const size_t ended = log.find("the install run has ended");
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(disabled, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_LT(failed, disabled);
  EXPECT_LT(disabled, ended);
  EXPECT_TRUE(held_visible);
  EXPECT_TRUE(held_disabled);
  EXPECT_EQ(log.find("window hidden"), std::string::npos) << log;
  const std::string folder = run.user_data_folder();
  EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
}

// Closed while the runtime was still making the environment: no controller is made, and the
// environment that arrives is kept until its browser reports its exit or the exit's 10 s bound
// has passed; only then is it let go of (afterwards no report could reach the shell). An
// environment that never made a webview has no browser to report (the fake, like the runtime,
// reports none), so the bound ends the wait; the user data goes all the same.
TEST(WebView2Shell, ACloseWhileTheEnvironmentIsCreatedWaitsForItsBrowser) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", L"close-while-environment");
  ShellRun run({});
  TestApp app;
  MessageWatch watch;
  // While the exit waits, the environment is still held: its browser holds the user data (the
  // fake's lock file cannot be opened for exclusive use).
  std::atomic<bool> held_while_waiting = false;
  const std::wstring support = run.support_log_path();
  std::thread observer([&] {
    for (int i = 0; i < 1000; ++i) {
      const std::string log = testing::read_file(support);
      const size_t at = log.find("the environment is kept until its browser has exited");
      const size_t udf = log.find("user data folder ");
      if (at != std::string::npos && udf != std::string::npos) {
        const size_t end = log.find('\n', udf);
        const std::wstring lock =
            utf8_to_utf16(log.substr(udf + 17, end - udf - 17)) + L"\\EBWebView\\lockfile";
        HANDLE file = CreateFileW(lock.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        held_while_waiting =
            file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
        if (file != INVALID_HANDLE_VALUE)
          CloseHandle(file);
        return;
      }
      Sleep(20);
    }
  });
  Result<int> result = run_shell(app);
  observer.join();
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
  EXPECT_TRUE(held_while_waiting) << "the environment was let go of before its browser exited";
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  EXPECT_FALSE(watch.shown);
  EXPECT_TRUE(run.lines("create_controller").empty());
  EXPECT_TRUE(run.lines("browser_process_exited").empty());
  EXPECT_EQ(run.lines("environment_released_without_exit_event").size(), 1u);
  const std::string log = run.support_log();
  const size_t kept = log.find("the environment is kept until its browser has exited");
  const size_t bound = log.find("the browser did not exit within 10 s");
  ASSERT_NE(kept, std::string::npos) << log;
  ASSERT_NE(bound, std::string::npos) << log;
  EXPECT_LT(kept, bound);
  const std::string folder = run.user_data_folder();
  EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
}

TEST(WebView2Shell, TheRuntimeIsStartedAgainOnlyOnce) {
  struct Case {
    const wchar_t* fail;
    std::vector<std::string> script;
    const char* message;
  };
  const Case cases[] = {
      {L"restart",
       {"process-failed 0"},
       "the WebView2 Runtime stopped and could not be started again: cannot create the WebView2 "
       "environment: HRESULT 0x80004005"},
      {nullptr,
       {"process-failed 0", "process-failed 0"},
       "the WebView2 Runtime stopped again after it was started anew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    ShellRun run(c.script, c.fail);
    TestApp app;
    Result<int> result = run_shell(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(run.lines("create_environment").size(), 2u);
    const std::string folder = run.user_data_folder();
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
  }
}

// Non-client regions where the runtime has them (and then the page's drag messages are
// ignored); the message-based drag only where it has not.
TEST(WebView2Shell, DragIsTheRuntimesWhereItCanAndThePagesMessageOtherwise) {
  struct Case {
    const wchar_t* settings9;
    size_t non_client_settings;
    int drags;
  };
  const Case cases[] = {{nullptr, 1, 0}, {L"absent", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drags);
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    ShellRun run({R"(post {"window":"drag"})", R"(post {"id":1,"cmd":"exit","args":{"code":0}})"},
                 nullptr, c.settings9);
    TestApp app;
    MessageWatch watch;
    Result<int> result = run_shell(app);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(run.lines("setting IsNonClientRegionSupportEnabled 1").size(), c.non_client_settings);
    EXPECT_EQ(watch.drags, c.drags);
  }
}

TEST(WebView2Shell, RuntimeFoundByItsVersionAloneAndTooOldOnesNamed) {
  const std::wstring fake = fake_runtime_folder();
  const std::wstring parent = fake.substr(0, fake.find_last_of(L'\\'));
  // The documented version value with no folder: the runtime's own folder is the install root
  // plus the version, per user and machine-wide.
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    PrivateRegistry registry;
    registry.register_version(hive, L"120.0.2210.91");
    const webview2::RuntimeRoots roots = hive == HKEY_CURRENT_USER
                                             ? webview2::RuntimeRoots{L"", parent}
                                             : webview2::RuntimeRoots{parent, L""};
    auto runtime = webview2::find_installed_runtime(roots);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    EXPECT_EQ(runtime->dll_path, fake + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  }
  // An EBWebView value that names no runtime does not hide the version value of its hive.
  struct Unusable {
    const char* name;
    std::wstring folder;
  };
  const Unusable unusable[] = {
      {"empty", L""},
      {"a missing folder", parent + L"\\121.0.2277.83"},
  };
  for (const Unusable& c : unusable) {
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      SCOPED_TRACE(std::string(c.name) + (hive == HKEY_CURRENT_USER ? " per user" : " machine"));
      PrivateRegistry registry;
      registry.register_runtime(hive, c.folder);
      registry.register_version(hive, L"120.0.2210.91");
      const webview2::RuntimeRoots roots = hive == HKEY_CURRENT_USER
                                               ? webview2::RuntimeRoots{L"", parent}
                                               : webview2::RuntimeRoots{parent, L""};
      auto runtime = webview2::find_installed_runtime(roots);
      ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
      EXPECT_EQ(runtime->dll_path, fake + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    }
  }
  {
    PrivateRegistry registry;
    registry.register_version(HKEY_CURRENT_USER, L"0.0.0.0");  // registered, not installed
    auto runtime = webview2::find_installed_runtime({parent, parent});
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().message, "the WebView2 Runtime is not installed");
  }

  // An old runtime, complete with its DLL: named with its version, by either registration.
  const std::wstring old_root =
      testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-output\\old-runtime";
  const std::wstring old = old_root + L"\\85.0.564.40";
  std::filesystem::create_directories(std::filesystem::path(old + L"\\EBWebView\\x64"));
  ASSERT_TRUE(CopyFileW((fake + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str(),
                        (old + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str(), FALSE));
  for (bool by_version : {false, true}) {
    SCOPED_TRACE(by_version);
    PrivateRegistry registry;
    if (by_version)
      registry.register_version(HKEY_LOCAL_MACHINE, L"85.0.564.40");
    else
      registry.register_runtime(HKEY_LOCAL_MACHINE, old);
    auto runtime = webview2::find_installed_runtime({old_root, L""});
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().message,
              "the WebView2 Runtime 85.0.564.40 is too old; 86.0.616 or newer is needed");
    // A current one per user is taken over the old machine-wide one.
    registry.register_runtime(HKEY_CURRENT_USER, fake);
    EXPECT_TRUE(webview2::find_installed_runtime({old_root, L""}).has_value());
  }
}

TEST(WebView2Shell, UserDataFolderNames) {
  struct Case {
    const wchar_t* name;
    std::optional<DWORD> owner;
  };
  const Case cases[] = {
      {L"LumenoSetup.WebView2.1234.aB3xYz", 1234},
      {L"LumenoSetup.WebView2.1234.0", 1234},  // the earlier form, <pid>.<n>
      {L"LumenoSetup.WebView2.4294967295.abc", 4294967295u},
      {L"LumenoSetup.WebView2.4294967296.abc", std::nullopt},
      {L"LumenoSetup.WebView2.1234", std::nullopt},
      {L"LumenoSetup.WebView2.1234.", std::nullopt},
      {L"LumenoSetup.WebView2..abc", std::nullopt},
      {L"LumenoSetup.WebView2.12x4.abc", std::nullopt},
      {L"LumenoSetup.WebView2.1234.ab-c", std::nullopt},
      {L"lumenosetup.webview2.1234.abc", std::nullopt},
      {L"Other.WebView2.1234.abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.name));
    EXPECT_EQ(webview2::user_data_folder_owner(c.name), c.owner);
  }
}

// The host made (CMakeLists.txt): test-stale/outside/keep.txt and
// test-stale/temp/LumenoSetup.WebView2.4000000000.link -> ../outside.
TEST(WebView2Shell, UserDataFoldersOfEndedProcessesAreRemovedAndLinksNotFollowed) {
  const std::wstring root = testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-stale";
  const std::wstring temp = root + L"\\temp";
  ASSERT_NE(GetFileAttributesW((root + L"\\outside\\keep.txt").c_str()), INVALID_FILE_ATTRIBUTES)
      << "the webview2_stale_links fixture did not run";
  const std::wstring own =
      temp + L"\\LumenoSetup.WebView2." + std::to_wstring(GetCurrentProcessId()) + L".mine01";
  const std::wstring ended = temp + L"\\LumenoSetup.WebView2.4000000000.gone01";
  const std::wstring other = temp + L"\\LumenoSetup.WebView2.notours";
  for (const std::wstring& folder : {own, ended, other}) {
    std::filesystem::create_directories(std::filesystem::path(folder + L"\\EBWebView"));
    testing::write_file(folder + L"\\EBWebView\\data", "profile");
  }
  const std::vector<std::wstring> removed = webview2::remove_stale_user_data_folders(temp);
  EXPECT_EQ(std::find(removed.begin(), removed.end(), ended) != removed.end(), true);
  EXPECT_EQ(GetFileAttributesW(ended.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW((own + L"\\EBWebView\\data").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW((other + L"\\EBWebView\\data").c_str()), INVALID_FILE_ATTRIBUTES);
  // The link named like a folder of an ended process: what it points to is untouched.
  EXPECT_NE(GetFileAttributesW((root + L"\\outside\\keep.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  win::remove_tree(own);
  win::remove_tree(other);
}

// The reports of one hang are one episode. A hang reported four times during an install, then
// over, changes nothing: no reload, the run ends, the window stays and the program ends as
// usual. A hang that outlasts the bound gets the page loaded anew, which ends it.
TEST(WebView2Shell, AHungPageIsOneEpisodeActedOnOnlyPastTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::chrono::milliseconds bound;
    bool run;
    size_t reports;
    size_t reloads;
    const wchar_t* timing = nullptr;
  };
  const Case cases[] = {
      {"four reports during an install",
       {R"(post {"id":1,"cmd":"run_install","args":{}})", "hang 50 4", "wait-host 1",
        R"(post {"id":2,"cmd":"inspect","args":{}})", "wait-host 2",
        R"(post {"id":3,"cmd":"exit","args":{"code":0}})"},
       std::chrono::milliseconds(30000),
       true,
       4,
       0},
      {"a hang past the bound",
       {"hang 100 0", R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1",
        R"(post {"id":2,"cmd":"exit","args":{"code":0}})"},
       std::chrono::milliseconds(250),
       false,
       0,
       1,
       L"reload-ends-hang"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", c.timing);
    ShellRun run(c.script);
    TestApp app;
    std::atomic<bool> running = false;
    app.run_active = [&] { return running.load(); };
    std::thread worker;
    app.answer = [&](const std::string&, const std::string&, Reply& reply) {
      running = true;
      const std::wstring record = run.log_path();
      // The install goes on until the hang is over.
      worker = std::thread([reply, record, &running] {
        wait_for_text({record}, "hang_over", 1000);
        running = false;
        reply.resolve("null");
      });
    };
    ShellOptions options;
    options.hang_bound = c.bound;
    Result<int> result = run_shell(app, options);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
    if (worker.joinable())
      worker.join();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(run.lines("reload").size(), c.reloads);
    if (c.run) {
      EXPECT_EQ(run.lines("process_failed 2").size(), c.reports);
      ASSERT_EQ(app.looks.size(), 1u);
      EXPECT_TRUE(app.looks[0].visible);
    } else {
      EXPECT_GE(run.lines("process_failed 2").size(), 2u);
      EXPECT_EQ(run.lines("hang_ended_by_a_new_document").size(), 1u);
    }
  }
}

// A page that hangs through every reload and in a new webview too, through a whole install:
// loaded anew three times, a new webview (same environment), three loads more, then left as it
// is; the window stays, never disabled, and only the first report after the run ends the shell
// with the line of a renderer that failed too often.
TEST(WebView2Shell, AHangNeverEndsTheShellUnderARun) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", L"hang-in-new-webview");
  ShellRun run({R"(post {"id":1,"cmd":"run_install","args":{}})", "hang 50 0"});
  TestApp app;
  std::atomic<bool> running = false;
  app.run_active = [&] { return running.load(); };
  std::thread worker;
  app.answer = [&](const std::string&, const std::string&, Reply& reply) {
    running = true;
    worker = std::thread([reply, &run, &running] {
      // The run goes on until the page was loaded anew six times and the hang then went on
      // past the bound (ten more reports of 50 ms against 250 ms).
      size_t reports_at_third = 0;
      for (int i = 0; i < 1000; ++i) {
        const size_t reloads = run.lines("reload").size();
        const size_t reports = run.lines("process_failed 2").size();
        if (reloads >= 6 && reports_at_third == 0)
          reports_at_third = reports;
        if (reports_at_third != 0 && reports >= reports_at_third + 10)
          break;
        Sleep(20);
      }
      support_log::write("test: the install run ends");
      running = false;
      reply.resolve("null");
    });
  };
  ShellOptions options;
  options.hang_bound = std::chrono::milliseconds(250);
  Result<int> result = run_shell(app, options);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
  if (worker.joinable())
    worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "the page stopped working again after it was loaded anew 3 times");
  EXPECT_EQ(run.lines("reload").size(), 6u);
  EXPECT_EQ(run.lines("create_controller").size(), 2u);
  EXPECT_EQ(run.lines("create_environment").size(), 1u);
  const std::string log = run.support_log();
  const size_t run_ended = log.find("test: the install run ends");
  const size_t failed = log.find("failed: the page stopped working");
  ASSERT_NE(run_ended, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(run_ended, failed) << log;
  EXPECT_EQ(log.find("window disabled"), std::string::npos) << log;
}

// Log-off or shutdown during an install: refused with a reason while the run goes on; allowed
// outside a run. When the session ends all the same, the support log says so and the runtime,
// ended with the session, is not started again.
TEST(WebView2Shell, TheEndOfTheSessionIsHeldWhileARunIsActive) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({"query-end-session", R"(post {"id":1,"cmd":"run_install","args":{}})",
                R"(post {"id":2,"cmd":"mark","args":{}})", "query-end-session", "end-session",
                "process-failed 0"});
  TestApp app;
  std::atomic<bool> running = false;
  std::atomic<bool> finished = false;
  app.run_active = [&] { return running.load(); };
  std::thread worker;
  app.answer = [&](const std::string& command, const std::string&, Reply& reply) {
    if (command == "mark") {
      support_log::write("test: the page called after the run began");
      reply.resolve("null");
      return;
    }
    running = true;
    const std::wstring record = run.log_path();
    worker = std::thread([reply, record, &running, &finished] {
      // Goes on until the runtime failed with the session and nothing was started again.
      wait_for_text({record}, "browser_process_exited", 1000);
      Sleep(300);
      finished = true;
      running = false;
      reply.resolve("null");
    });
  };
  Result<int> result = run_shell(app);
  const bool finished_at_return = finished;
  if (worker.joinable())
    worker.join();
  EXPECT_TRUE(finished_at_return);
  EXPECT_EQ(run.lines("query_end_session"),
            (std::vector<std::string>{"query_end_session 1", "query_end_session 0"}));
  EXPECT_EQ(run.lines("create_environment").size(), 1u) << "started again after the session";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the Windows session is ending");
  const std::string log = run.support_log();
  for (const char* line : {"an install run is active: ",
                           "the end of the session was refused: an install run is active\n",
                           "the session ends during an install run\n", "window disabled\n",
                           "the install run has ended: no more polling\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Held when the page's call accepted the run, not only when Windows asked.
  EXPECT_LT(log.find("an install run is active: "),
            log.find("test: the page called after the run began"))
      << log;
  // What Windows shows: only Windows has ShutdownBlockReasonQuery (Wine's Create is a stub).
  using QueryFn = BOOL(WINAPI*)(HWND, LPWSTR, DWORD*);
  if (reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(
          GetModuleHandleW(L"user32.dll"), "ShutdownBlockReasonQuery"))) != nullptr) {
    EXPECT_NE(log.find("the end of the session is held\n"), std::string::npos) << log;
  }
}

// A load of our page that completes cancelled with no navigation of ours behind it is a failed
// load: loaded again, and the page gets its answers.
TEST(WebView2Shell, ACancelledLoadWithNothingBehindItIsLoadedAgain) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({"navigation-cancelled", "navigate https://lumeno-setup.example/index.html",
                "wait-load", R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1",
                R"(post {"id":2,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(run.lines("navigation_cancelled_with_nothing_behind").size(), 1u);
  EXPECT_EQ(run.lines("navigate ").size(), 2u);  // the start and the load after the cancel
  EXPECT_EQ(run.lines("host "),
            (std::vector<std::string>{R"(host {"id":1,"ok":null})", R"(host {"id":2,"ok":null})"}));
}

// The renderer exits before our page has loaded: the document is still about:blank, so our page
// is navigated to (a reload would reload about:blank and the start would wait out its watchdog).
// The stopped load completes failed (web error status 16) before or after the renderer's exit is
// reported (the order is not documented): the start holds in both.
TEST(WebView2Shell, ARendererFailureBeforeTheFirstLoadNavigatesToThePage) {
  struct Case {
    const wchar_t* timing;
    size_t navigations;
  };
  const Case cases[] = {
      {L"renderer-exit-before-load", 2},
      {L"renderer-exit-before-load,load-stopped-first", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.timing));
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", c.timing);
    ShellRun run({R"(post {"id":1,"cmd":"exit","args":{"code":0}})"});
    TestApp app;
    ShellOptions options;
    options.start_timeout = std::chrono::milliseconds(5000);
    Result<int> result = run_shell(app, options);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(run.lines("renderer_exited_before_load").size(), 1u);
    EXPECT_TRUE(run.lines("reload").empty());
    EXPECT_EQ(run.lines("navigate ").size(), c.navigations);
    EXPECT_EQ(run.lines("navigation_allowed").size(), 1u);
  }
}

// The browser fails under the first load of the page, in each order the documentation allows:
// the stopped load's completion (16) before ProcessFailed or not at all, the browser's exit
// before or after ProcessFailed. The runtime starts again and the page comes up.
TEST(WebView2Shell, ABrowserFailureBeforeTheFirstLoadStartsTheRuntimeAgain) {
  const wchar_t* orders[] = {
      L"browser-exit-before-load",
      L"browser-exit-before-load,exit-before-failure",
      L"browser-exit-before-load,load-stopped-first",
      L"browser-exit-before-load,load-stopped-first,exit-before-failure",
  };
  for (const wchar_t* order : orders) {
    SCOPED_TRACE(utf16_to_utf8_lossy(order));
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", order);
    ShellRun run({R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1",
                  R"(post {"id":2,"cmd":"exit","args":{"code":0}})"});
    TestApp app;
    ShellOptions options;
    options.start_timeout = std::chrono::milliseconds(5000);
    Result<int> result = run_shell(app, options);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(run.lines("browser_exited_before_load").size(), 1u);
    EXPECT_EQ(run.lines("create_environment").size(), 2u);
    ASSERT_EQ(app.looks.size(), 1u);
    EXPECT_TRUE(app.looks[0].visible);
    const std::string folder = run.user_data_folder();
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
  }
}

// A restart of the runtime while the window is minimized: the new webview stays hidden until the
// window is restored, then fills it.
TEST(WebView2Shell, ARestartWhileMinimizedStaysHiddenUntilRestored) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({"syscommand minimize", R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1",
                "process-failed 0", "syscommand restore",
                R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 2",
                R"(post {"id":2,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(app.looks.size(), 2u);
  EXPECT_TRUE(app.looks[0].minimized);
  EXPECT_FALSE(app.looks[1].minimized);
  // The second webview's record: hidden (never made visible, never sized 0x0) until restored.
  ASSERT_EQ(run.lines("create_controller").size(), 2u);
  std::vector<std::string> second;
  int controllers = 0;
  for (const std::string& line : run.record()) {
    if (line.rfind("create_controller", 0) == 0)
      ++controllers;
    else if (controllers == 2 && (line.rfind("visible ", 0) == 0 || line.rfind("bounds ", 0) == 0 ||
                                  line.rfind("syscommand restore", 0) == 0))
      second.push_back(line);
  }
  EXPECT_EQ(second,
            (std::vector<std::string>{"syscommand restore", "visible 1", "bounds 0 0 540 400"}));
}

// A controller of an earlier start that arrives late, during a restart, is closed like every
// other: as many controller closes as controllers handed over.
TEST(WebView2Shell, EveryControllerHandedOverIsClosed) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", L"late-controller");
  ShellRun run({"process-failed 0", R"(post {"id":1,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  Result<int> result = run_shell(app);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(run.lines("late_controller").size(), 1u);
  EXPECT_EQ(run.lines("create_controller").size(), 2u);
  EXPECT_EQ(run.lines("controller_close").size(), 3u);
  const std::string log = run.support_log();
  EXPECT_NE(log.find("controller created: 0x00000000 (of an earlier start)"), std::string::npos)
      << log;
}

// The start-up watchdog counts only time the machine was awake: a runtime that takes 2 s to
// make its environment while the machine sleeps (the clock here stands still for its first 3 s,
// as QueryUnbiasedInterruptTime does during a sleep) starts within a 1 s watchdog; the timer
// that fires meanwhile is armed again for what is left.
TEST(WebView2Shell, TheStartUpWatchdogLeavesOutTheMachinesSleep) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", L"slow-environment");
  ShellRun run({R"(post {"id":1,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  ShellOptions options;
  options.start_timeout = std::chrono::milliseconds(1000);
  const ULONGLONG start = GetTickCount64();
  options.clock = [start]() -> std::uint64_t {
    const ULONGLONG awake = GetTickCount64() - start;
    return 1000000 + (awake > 3000 ? awake - 3000 : 0);
  };
  Result<int> result = run_shell(app, options);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  const std::string log = run.support_log();
  EXPECT_NE(log.find("watchdog: 1000 ms still to go"), std::string::npos) << log;
}

// The command surface itself behind the window: a run_install whose task is slow to start (it
// has not taken `busy` yet) is a run all the same. A browser failure right after the call, or a
// close, never ends the process before the run has ended.
TEST(WebView2Shell, ARunIsActiveFromItsAcceptanceForFailuresAndCloses) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    const char* run_waits_for;  // in the record or the support log: then the run ends
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"two browser failures",
       {R"(post {"id":1,"cmd":"run_install","args":{}})", "process-failed 0", "process-failed 0"},
       "failed: the WebView2 Runtime stopped again",
       "the WebView2 Runtime stopped again after it was started anew"},
      {"a close",
       {R"(post {"id":1,"cmd":"run_install","args":{}})", "close", "log closed once", "wait-host 1",
        "close"},
       "closed once",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    ShellRun run(c.script);
    App app(testing::kRelease);
    std::atomic<bool> finished = false;
    const std::wstring record = run.log_path();
    const std::wstring support = run.support_log_path();
    const std::string waits_for = c.run_waits_for;
    std::atomic<bool> returned = false;
    app.bodies.run_install = [&](App&, std::optional<std::wstring>) -> Result<> {
      // Slow to start: `busy` is never taken here, only the acceptance makes this a run.
      wait_for_text({record, support}, waits_for, 750);
      // The run goes on for 5 s more; a shell that ended under it has returned by then.
      for (int i = 0; i < 250 && !returned; ++i)
        Sleep(20);
      finished = true;
      return {};
    };
    std::atomic<bool> timed_out = false;
    Result<int> result = run_shell(make_handlers(app), app.control, timed_out);
    const bool finished_at_return = finished;
    returned = true;
    // The task must end before `app` goes: its body, then its count of the run (the answer to
    // the page follows at once; the short sleep leaves it the time to go out).
    for (int i = 0; i < 1000 && (!finished || app.accepted_runs.load() > 0); ++i)
      Sleep(20);
    Sleep(100);
    EXPECT_TRUE(finished_at_return) << "the process would have ended under the run";
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, *c.failure);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, 0);
      EXPECT_EQ(run.lines("host "), std::vector<std::string>{R"(host {"id":1,"ok":null})"});
    }
  }
}

// A hang that reloads do not end (the runtime's rule): after three reloads the webview is made
// anew in the same environment, the hung one closed after the new one was asked for; the new
// page answers and the page goes on. Outside a run the same, and a page that hangs in the new
// webview too ends the shell with 101's line.
TEST(WebView2Shell, AHangThatReloadsDoNotEndGetsANewWebview) {
  struct Case {
    const char* name;
    const wchar_t* timing;
    bool run;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"during a run", nullptr, true, std::nullopt},
      {"outside a run", nullptr, false, std::nullopt},
      {"the new webview hangs too, outside a run", L"hang-in-new-webview", false,
       "the page stopped working again after it was loaded anew 3 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", c.timing);
    std::vector<std::string> script;
    if (c.run)
      script.push_back(R"(post {"id":1,"cmd":"run_install","args":{}})");
    script.insert(script.end(), {"hang 50 0", R"(post {"id":1,"cmd":"inspect","args":{}})",
                                 "wait-host 1", R"(post {"id":2,"cmd":"exit","args":{"code":0}})"});
    ShellRun run(script);
    TestApp app;
    std::atomic<bool> running = false;
    app.run_active = [&] { return running.load(); };
    app.answer = [&](const std::string&, const std::string&, Reply&) { running = true; };
    ShellOptions options;
    options.hang_bound = std::chrono::milliseconds(250);
    Result<int> result = run_shell(app, options);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
    EXPECT_EQ(run.lines("create_environment").size(), 1u);
    EXPECT_EQ(run.lines("create_controller").size(), 2u);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, *c.failure);
      EXPECT_EQ(run.lines("reload").size(), 6u);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, 0);
      EXPECT_EQ(run.lines("reload").size(), 3u);
      ASSERT_EQ(app.looks.size(), 1u);
      EXPECT_TRUE(app.looks[0].visible);
      // The new webview was asked for before the hung one was closed: the browser stayed.
      EXPECT_EQ(
          steps_in(run, {"create_controller", "controller_close", "browser_process_exited"}),
          (std::vector<std::string>{"create_controller", "create_controller", "controller_close",
                                    "controller_close", "browser_process_exited"}));
    }
    const std::string log = run.support_log();
    EXPECT_NE(log.find("making a new webview"), std::string::npos) << log;
  }
}

// An old page's message that arrives after the navigation to a new one has started, but before
// the new document begins, is the old page's: its answer never reaches the new page, whose calls
// are numbered from 1 again.
TEST(WebView2Shell, AnOldPagesLateMessageIsNeverAnsweredToTheNewPage) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run(
      {R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1",
       R"(navigate-then-post https://lumeno-setup.example/index.html {"id":2,"cmd":"old","args":{}})",
       R"(post {"id":2,"cmd":"inspect","args":{}})", "wait-host 2",
       R"(post {"id":3,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  app.answer = [](const std::string& command, const std::string&, Reply& reply) {
    if (command == "old")
      reply.resolve(R"({"doc":"old"})");
  };
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  ASSERT_EQ(app.calls.size(), 4u);
  EXPECT_EQ(app.calls[1].first, "old");
  EXPECT_EQ(run.lines("host "),
            (std::vector<std::string>{R"(host {"id":1,"ok":null})", R"(host {"id":2,"ok":null})",
                                      R"(host {"id":3,"ok":null})"}));
  for (const std::string& line : run.record())
    EXPECT_EQ(line.find("old\""), std::string::npos) << line;
}

// Closed while the runtime makes the controller, and the window destroyed before it is made: the
// creation fails with E_ABORT from inside DestroyWindow; the exit still waits for the browser and
// the user-data folder goes.
TEST(WebView2Shell, ACloseThatAbortsTheControllerStillWaitsForTheBrowser) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", L"slow-controller,delayed-exit");
  ShellRun run({R"(post {"id":1,"cmd":"exit","args":{"code":5}})"}, L"close-while-creating");
  TestApp app;
  Result<int> result = run_shell(app);
  SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(run.lines("controller_creation_aborted").size(), 1u);
  EXPECT_TRUE(run.lines("controller_close").empty());
  EXPECT_EQ(run.lines("browser_process_exited").size(), 1u);
  const std::string log = run.support_log();
  EXPECT_NE(log.find("controller created: 0x80004004"), std::string::npos) << log;
  EXPECT_NE(log.find("browser exited"), std::string::npos) << log;
  EXPECT_NE(log.find("user data folder removed"), std::string::npos) << log;
  const std::string folder = run.user_data_folder();
  EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
}

// A cancelled end of the session (WM_ENDSESSION with FALSE: another program refused it) during a
// run changes nothing: a browser failure afterwards starts the runtime again as usual.
TEST(WebView2Shell, ACancelledEndOfTheSessionIsNotItsEnd) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({R"(post {"id":1,"cmd":"run_install","args":{}})", "end-session-cancelled",
                "process-failed 0", R"(post {"id":1,"cmd":"inspect","args":{}})", "wait-host 1",
                R"(post {"id":2,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  app.run_active = [] { return true; };
  app.answer = [](const std::string&, const std::string&, Reply&) {};
  Result<int> result = run_shell(app);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(run.lines("end_session_cancelled").size(), 1u);
  EXPECT_EQ(run.lines("create_environment").size(), 2u);
  const std::string log = run.support_log();
  EXPECT_EQ(log.find("the session ends during an install run"), std::string::npos) << log;
}

// The run's polling stops with the run: a tick after that (one may have been posted before the
// timer was stopped) stops it again, and no more come while the page goes on for several poll
// periods.
TEST(WebView2Shell, TheRunsPollingStopsWithTheRun) {
  PrivateRegistry registry;
  registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
  ShellRun run({R"(post {"id":1,"cmd":"run_install","args":{}})", "wait-host 1",
                R"(post {"id":2,"cmd":"pause","args":{}})", "wait-host 2",
                R"(post {"id":3,"cmd":"exit","args":{"code":0}})"});
  TestApp app;
  std::atomic<bool> running = false;
  app.run_active = [&] { return running.load(); };
  std::vector<std::thread> workers;
  app.answer = [&](const std::string& command, const std::string&, Reply& reply) {
    if (command == "run_install") {
      running = true;
      workers.emplace_back([reply, &running] {
        Sleep(300);
        running = false;
        reply.resolve("null");
      });
    } else {
      // The page stays for six poll periods after the run has ended.
      workers.emplace_back([reply] {
        Sleep(1500);
        reply.resolve("null");
      });
    }
  };
  Result<int> result = run_shell(app);
  for (std::thread& worker : workers)
    worker.join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 0);
  const std::string log = run.support_log();
  auto count = [&log](std::string_view text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("an install run is active: "), 1u) << log;
  EXPECT_EQ(count("the install run has ended: no more polling\n"), 1u) << log;
  EXPECT_LE(count("a tick of the run's polling after it was stopped"), 1u) << log;
}

// The browser dies as the page is loaded: the webview refuses Navigate (or Reload) before its
// ProcessFailed arrives, which may come at once, after a retry was refused too, or not at all.
// The refused load is a failed load tried again later: the failure, when it comes, starts the
// runtime again and the page comes up; without it the count of failed loads ends the start.
TEST(WebView2Shell, ALoadRefusedByADeadBrowserWaitsForItsFailure) {
  const std::string inspect = R"(post {"id":1,"cmd":"inspect","args":{}})";
  const std::string exit = R"(post {"id":2,"cmd":"exit","args":{"code":0}})";
  struct Case {
    const wchar_t* timing;
    std::vector<std::string> script;
    size_t min_refused, max_refused;  // navigate_refused and reload_refused lines
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {L"browser-dead-at-navigate", {inspect, "wait-host 1", exit}, 1, 1, std::nullopt},
      {L"browser-dead-at-navigate,failure-reported-late",
       {inspect, "wait-host 1", exit},
       2,
       3,
       std::nullopt},
      {L"browser-dead-at-reload",
       {"process-failed 1", inspect, "wait-host 1", exit},
       1,
       1,
       std::nullopt},
      {L"browser-dead-at-reload,failure-reported-late",
       {"process-failed 1", inspect, "wait-host 1", exit},
       2,
       3,
       std::nullopt},
      {L"browser-dead-at-navigate,failure-never-reported",
       {inspect, "wait-host 1", exit},
       4,
       4,
       "cannot show the page: HRESULT 0x8007139F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.timing));
    PrivateRegistry registry;
    registry.register_runtime(HKEY_CURRENT_USER, fake_runtime_folder());
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", c.timing);
    ShellRun run(c.script);
    TestApp app;
    MessageWatch watch;
    ShellOptions options;
    options.start_timeout = std::chrono::milliseconds(20000);  // not what ends any case
    Result<int> result = run_shell(app, options);
    SetEnvironmentVariableW(L"LUMENO_FAKE_WEBVIEW2_TIMING", nullptr);
    EXPECT_EQ(run.lines("browser_died").size(), 1u);
    const size_t refused =
        run.lines("navigate_refused").size() + run.lines("reload_refused").size();
    EXPECT_GE(refused, c.min_refused);
    EXPECT_LE(refused, c.max_refused);
    const std::string log = run.support_log();
    EXPECT_NE(log.find("the webview refused to load the page: HRESULT 0x8007139F"),
              std::string::npos)
        << log;
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, *c.failure);
      EXPECT_FALSE(watch.shown);
      EXPECT_EQ(run.lines("create_environment").size(), 1u);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, 0);
      EXPECT_EQ(run.lines("create_environment").size(), 2u);
      ASSERT_EQ(app.looks.size(), 1u);
      EXPECT_TRUE(app.looks[0].visible);
    }
    const std::string folder = run.user_data_folder();
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
  }
}

}  // namespace
}  // namespace lumeno::shell

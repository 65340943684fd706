// The WebView2 window shell. Owns: the window (frameless, fixed size, DPI-scaled, centred), the
// runtime's environment/controller/webview, the page bridge, and the user-data folder.
// Threading: everything here runs on the window's thread; other threads reach it only through
// the Mailbox (replies, events, exit requests), which posts a message to the window.
//
// Start-up: environment, controller and the first load of the page run under one watchdog; the
// window is shown only once the page has loaded. A failed first load, a runtime that does not
// answer in time, or a failed step ends the shell with the start-up failure. Later: a renderer
// crash reloads the page; a browser-process failure starts the runtime once more (new
// environment, controller and page load, under the watchdog again). Messages for the page wait
// in the mailbox while no page is loaded, so an install run that goes on meanwhile reaches the
// page that comes next.
#include "app/shell/webview2/webview2_shell.h"

#include <shlwapi.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "app/shell/webview2/bridge_protocol.h"
#include "app/shell/webview2/bridge_script.h"
#include "app/shell/webview2/com_object.h"
#include "app/shell/webview2/environment_options.h"
#include "app/shell/webview2/runtime_loader.h"
#include "app/shell/webview2/user_data_folder.h"
#include "app/shell/webview2/webview2_abi.h"
#include "app/shell/webview2/window_geometry.h"
#include "core/utf.h"
#include "platform/win/com_apartment.h"
#include "platform/win/error.h"
#include "platform/win/support_log.h"
#include "platform/win/temp_folder.h"
#include "platform/win/unique_handle.h"
#include "resource_ids.h"

namespace lumeno::shell {
namespace {

using Microsoft::WRL::ComPtr;
using namespace lumeno::webview2;

constexpr wchar_t kWindowClass[] = L"LumenoSetupWindow";
// The page's own background (page/index.html, body): what the window and the webview show before
// the page has painted, instead of a white flash.
constexpr BYTE kPageBackground[3] = {0x05, 0x05, 0x05};
constexpr UINT kMsgFlush = WM_APP + 1;  // messages for the page are waiting in the mailbox
constexpr UINT kMsgExit = WM_APP + 2;   // wParam: exit code
constexpr UINT kMsgDrag = WM_APP + 3;   // the page asked to move the window
constexpr UINT_PTR kStartTimer = 1;     // the start-up watchdog
// How long the exit waits for the runtime's processes to release the user-data folder.
constexpr ULONGLONG kBrowserExitWaitMs = 10000;
// Failed loads of the page in a row, after it was once shown, that are answered with another
// load; one more ends the shell.
constexpr int kMaxReloads = 3;
constexpr char kStartTimedOut[] = "the WebView2 Runtime did not start within 30 seconds";

// A COM object that forwards one runtime callback (Invoke) to a function.
template <class Interface, class... Args>
class Callback final : public ComObject<Interface> {
 public:
  using Function = std::function<HRESULT(Args...)>;
  Callback(const IID& iid, Function function)
      : ComObject<Interface>({iid}), function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  Function function_;
};

template <class Interface, class... Args>
ComPtr<Interface> make_callback(const IID& iid,
                                std::type_identity_t<std::function<HRESULT(Args...)>> function) {
  return make_com_object<Callback<Interface, Args...>>(iid, std::move(function));
}

std::string hresult_text(HRESULT hr) {
  char text[32];
  std::snprintf(text, sizeof text, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// A string the runtime allocated (CoTaskMemAlloc), taken over and freed.
std::wstring take_co_string(LPWSTR text) {
  const win::unique_cotaskmem<wchar_t> owned(text);
  return owned ? std::wstring(owned.get()) : std::wstring();
}

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void log(const std::string& text) {
  support_log::write("window: " + text);
}

// The page's own document (a fragment may follow; it does not make another document).
bool is_page_url(std::wstring_view uri) {
  const std::wstring_view page = kPageUrl;
  return uri == page || (starts_with(uri, page) && uri[page.size()] == L'#');
}

// A document's address as the support log may hold it: scheme, host and path. User name,
// password, query and fragment are left out, since any of them can carry a token.
std::string address_for_log(std::wstring_view uri) {
  std::wstring_view kept = uri.substr(0, uri.find_first_of(L"?#"));
  const bool cut = kept.size() != uri.size();
  const size_t authority = kept.find(L"://");
  std::wstring text(kept);
  if (authority != std::wstring_view::npos) {
    const size_t end = kept.find(L'/', authority + 3);
    const size_t at = kept.substr(0, end).rfind(L'@');
    if (at != std::wstring_view::npos && at > authority)
      text = std::wstring(kept.substr(0, authority + 3)) + std::wstring(kept.substr(at + 1));
  }
  return utf16_to_utf8_lossy(text) + (cut ? " (query or fragment left out)" : "");
}

// The path between threads: messages for the page and exit requests. Safe from any thread;
// after the window is gone everything posted is dropped.
struct Mailbox {
  std::mutex mutex;
  HWND window = nullptr;
  std::deque<std::string> outgoing;

  void post_to_page(std::string message) {
    if (message.empty())
      return;
    std::lock_guard lock(mutex);
    if (window == nullptr)
      return;
    outgoing.push_back(std::move(message));
    PostMessageW(window, kMsgFlush, 0, 0);
  }
  void request_exit(int code) {
    std::lock_guard lock(mutex);
    if (window != nullptr)
      PostMessageW(window, kMsgExit, static_cast<WPARAM>(static_cast<unsigned>(code)), 0);
  }
  std::deque<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(outgoing, {});
  }
  void close() {
    std::lock_guard lock(mutex);
    window = nullptr;
    outgoing.clear();
  }
};

// A Reply bound to one call: the first answer is sent, any later one is dropped.
Reply make_reply(const std::shared_ptr<Mailbox>& mailbox, std::uint64_t id) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply reply;
  reply.resolve = [mailbox, answered, id](std::string result_json) {
    if (!answered->exchange(true))
      mailbox->post_to_page(bridge::reply_ok(id, result_json));
  };
  reply.reject = [mailbox, answered, id](std::string message) {
    if (!answered->exchange(true))
      mailbox->post_to_page(bridge::reply_err(id, message));
  };
  return reply;
}

class ShellWindow {
 public:
  ShellWindow(const Handlers& handlers,
              std::shared_ptr<Mailbox> mailbox,
              std::wstring user_data,
              CreateEnvironmentFn create_environment,
              const ShellOptions& options)
      : handlers_(handlers),
        mailbox_(std::move(mailbox)),
        user_data_(std::move(user_data)),
        create_environment_(create_environment),
        start_timeout_ms_(static_cast<UINT>(options.start_timeout.count())),
        additional_browser_arguments_(options.additional_browser_arguments) {}
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  ~ShellWindow() {
    *self_ = nullptr;
    if (window_ != nullptr)
      DestroyWindow(window_);
  }

  [[nodiscard]] Result<void> create_window();
  // Starts the runtime (environment, then controller, then the page) under the watchdog.
  [[nodiscard]] Result<void> start();
  // The message loop; ends when the window is destroyed. The exit code or the start-up failure.
  Result<int> run();
  // After the loop: a creation still pending gets its answer (until the start-up deadline), and
  // a controller that arrives then is closed at once.
  void finish_pending_creation();
  // After the loop: waits (bounded) for the runtime's processes to exit so that the user-data
  // folder can go. Nothing to wait for when no controller was ever created.
  void wait_for_browser_exit();

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  Result<void> set_up_webview();
  void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  void on_process_failed(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args);
  void on_browser_exited(unsigned generation);
  void restart_runtime();
  void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void flush_to_page();
  void start_drag();
  void fail_start(std::string message);
  void close_webview();
  void fit_webview();

  const Handlers& handlers_;
  std::shared_ptr<Mailbox> mailbox_;
  std::wstring user_data_;
  CreateEnvironmentFn create_environment_;
  UINT start_timeout_ms_;
  std::wstring additional_browser_arguments_;
  HWND window_ = nullptr;
  int exit_code_ = 0;
  std::optional<Error> start_error_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  // The environment in use counts up with every start of the runtime: events of an earlier
  // environment are told apart from the current one's.
  unsigned generation_ = 0;
  bool waits_for_browser_exit_ = false;  // the current environment reports its browser's exit
  bool controller_created_ = false;      // some controller was ever created
  bool creating_ = false;                // an environment or controller callback is pending
  ULONGLONG start_deadline_ = 0;         // of the watchdog now running
  bool page_shown_ = false;              // the window is shown (the page loaded once)
  bool page_ready_ = false;              // the current document has loaded: messages may go
  std::set<UINT64> page_navigations_;    // our page's navigations not yet completed
  int failed_loads_ = 0;                 // failed loads in a row after the page was shown
  bool restarting_ = false;              // the runtime is being started again
  bool restarted_ = false;               // it was started again once already
  bool restart_after_exit_ = false;      // the restart waits for the browser's exit
  bool non_client_drag_ = false;         // the page's drag region is the runtime's business
  ULONGLONG closed_at_ = 0;              // when the last controller was closed
  bool running_ = false;                 // the message loop runs: destroying the window ends it
  // What the runtime's callbacks hold: this object while it lives, null afterwards (the
  // runtime may keep a callback longer than the window exists).
  std::shared_ptr<ShellWindow*> self_ = std::make_shared<ShellWindow*>(this);
  bool browser_exited_ = false;
};

Result<void> ShellWindow::create_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_DROPSHADOW;  // the shadow of a frameless window
  wc.lpfnWndProc = &ShellWindow::window_proc;
  wc.hInstance = instance;
  wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                           GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                           LR_SHARED));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // One brush for the life of the process (the class outlives a run of the shell).
  static const HBRUSH background =
      CreateSolidBrush(RGB(kPageBackground[0], kPageBackground[1], kPageBackground[2]));
  wc.hbrBackground = background;
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail("cannot create the window: " + win::os_error_text(GetLastError()));

  // Frameless (no caption, no sizing frame), with a taskbar button and a system menu offering
  // minimize, maximize and close. Created hidden on the primary monitor; shown once the webview
  // exists.
  const POINT origin{0, 0};
  HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  window_ =
      CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, kWindowTitle,
                      WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CLIPCHILDREN,
                      info.rcWork.left, info.rcWork.top, 0, 0, nullptr, nullptr, instance, this);
  if (window_ == nullptr)
    return fail("cannot create the window: " + win::os_error_text(GetLastError()));
  // The window's own icons too, not only the class's: what the taskbar and Alt+Tab ask for.
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(wc.hIcon));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(wc.hIconSm));

  // 540x400 logical pixels at this monitor's scale, centred in its work area.
  GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &info);
  const RECT& work = info.rcWork;
  const webview2::Box box = webview2::centred_window(
      GetDpiForWindow(window_),
      {work.left, work.top, work.right - work.left, work.bottom - work.top});
  SetWindowPos(window_, nullptr, box.left, box.top, box.width, box.height,
               SWP_NOZORDER | SWP_NOACTIVATE);

  std::lock_guard lock(mailbox_->mutex);
  mailbox_->window = window_;
  return {};
}

Result<void> ShellWindow::start() {
  start_deadline_ = GetTickCount64() + start_timeout_ms_;
  SetTimer(window_, kStartTimer, start_timeout_ms_, nullptr);
  const unsigned generation = ++generation_;
  waits_for_browser_exit_ = false;
  browser_exited_ = false;
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                               ICoreWebView2Environment*>(
      kIidEnvironmentCompletedHandler,
      [self = self_, generation](HRESULT result, ICoreWebView2Environment* environment) {
        ShellWindow* window = *self;
        if (window == nullptr || window->generation_ != generation)
          return S_OK;
        return window->on_environment(result, environment);
      });
  // Environment options only when there is something to say in them.
  ComPtr<ICoreWebView2EnvironmentOptions> options;
  if (!additional_browser_arguments_.empty()) {
    options = make_environment_options(additional_browser_arguments_);
    log("additional browser arguments: " + utf16_to_utf8_lossy(additional_browser_arguments_));
  }
  creating_ = true;
  HRESULT hr = create_environment_(true, 0, user_data_.c_str(), options.Get(), handler.Get());
  log("environment requested: " + support_log::hex(static_cast<unsigned long>(hr)));
  if (FAILED(hr)) {
    creating_ = false;
    return fail("cannot create the WebView2 environment: " + hresult_text(hr));
  }
  return {};
}

HRESULT ShellWindow::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  log("environment created: " + support_log::hex(static_cast<unsigned long>(result)));
  if (window_ == nullptr) {
    // Closed meanwhile: the environment is only let go of; no controller is made any more.
    creating_ = false;
    environment_ = environment;
    return S_OK;
  }
  if (FAILED(result) || environment == nullptr) {
    creating_ = false;
    fail_start("cannot create the WebView2 environment: " +
               hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  environment_ = environment;
  // Registered now, so that the exit (and a restart) can wait until the runtime has let go of
  // the user data.
  ComPtr<ICoreWebView2Environment5> environment5;
  if (SUCCEEDED(environment_->QueryInterface(
          kIidEnvironment5, reinterpret_cast<void**>(environment5.GetAddressOf())))) {
    EventRegistrationToken token{};
    auto exited =
        make_callback<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                      ICoreWebView2BrowserProcessExitedEventArgs*>(
            kIidBrowserProcessExitedEventHandler,
            [self = self_, generation = generation_](ICoreWebView2Environment*,
                                                     ICoreWebView2BrowserProcessExitedEventArgs*) {
              if (*self)
                (*self)->on_browser_exited(generation);
              return S_OK;
            });
    waits_for_browser_exit_ =
        SUCCEEDED(environment5->add_BrowserProcessExited(exited.Get(), &token));
  }
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>(
      kIidControllerCompletedHandler,
      [self = self_](HRESULT result, ICoreWebView2Controller* controller) {
        if (*self)
          return (*self)->on_controller(result, controller);
        // The window is gone for good: close what arrives, or the browser would keep running.
        if (SUCCEEDED(result) && controller != nullptr)
          controller->Close();
        return S_OK;
      });
  HRESULT hr = environment_->CreateCoreWebView2Controller(window_, handler.Get());
  log("controller requested: " + support_log::hex(static_cast<unsigned long>(hr)));
  if (FAILED(hr)) {
    creating_ = false;
    fail_start("cannot create the WebView2 controller: " + hresult_text(hr));
  }
  return S_OK;
}

HRESULT ShellWindow::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  log("controller created: " + support_log::hex(static_cast<unsigned long>(result)));
  creating_ = false;
  if (SUCCEEDED(result) && controller != nullptr)
    controller_created_ = true;
  if (window_ == nullptr) {
    // Closed while the controller was on its way: close it at once, so the browser exits.
    if (SUCCEEDED(result) && controller != nullptr) {
      controller->Close();
      closed_at_ = GetTickCount64();
    }
    return S_OK;
  }
  if (FAILED(result) || controller == nullptr) {
    fail_start("cannot create the WebView2 controller: " +
               hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  controller_ = controller;
  if (auto ok = set_up_webview(); !ok)
    fail_start(ok.error().message);
  return S_OK;
}

Result<void> ShellWindow::set_up_webview() {
  HRESULT hr = controller_->get_CoreWebView2(webview_.GetAddressOf());
  if (FAILED(hr) || !webview_)
    return fail("cannot create the WebView2 controller: " +
                hresult_text(FAILED(hr) ? hr : E_POINTER));

  // Settings apply from the next navigation, so all of them come before the first one.
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview_->get_Settings(settings.GetAddressOf())) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    // A failed load is ours to handle (the shell ends or loads the page again): the runtime's
    // own error page would show inside a window without a frame, with no way out.
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    ComPtr<ICoreWebView2Settings3> settings3;
    if (SUCCEEDED(settings->QueryInterface(kIidSettings3,
                                           reinterpret_cast<void**>(settings3.GetAddressOf()))))
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);  // no reload, find, print, zoom keys
    // Where the runtime offers non-client regions, the page's `app-region: drag` area moves the
    // window (the runtime's own drag, with the system menu on a right click); the page's drag
    // messages are then ignored, so that only one of the two ever moves the window.
    ComPtr<ICoreWebView2Settings9> settings9;
    non_client_drag_ = SUCCEEDED(settings->QueryInterface(
                           kIidSettings9, reinterpret_cast<void**>(settings9.GetAddressOf()))) &&
                       SUCCEEDED(settings9->put_IsNonClientRegionSupportEnabled(TRUE));
    log(non_client_drag_ ? "drag: non-client regions" : "drag: page messages");
  }

  EventRegistrationToken token{};
  // Only the embedded page is ever shown: links, dropped files and scripts cannot take the
  // webview (or a frame in it) anywhere else.
  auto navigation = make_callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                  ICoreWebView2NavigationStartingEventArgs*>(
      kIidNavigationStartingEventHandler,
      [self = self_](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        if (*self)
          (*self)->on_navigation_starting(args);
        else
          args->put_Cancel(TRUE);
        return S_OK;
      });
  auto completed = make_callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationCompletedEventArgs*>(
      kIidNavigationCompletedEventHandler,
      [self = self_](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        if (*self)
          (*self)->on_navigation_completed(args);
        return S_OK;
      });
  auto frame_navigation = make_callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                        ICoreWebView2NavigationStartingEventArgs*>(
      kIidNavigationStartingEventHandler,
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        args->put_Cancel(TRUE);
        return S_OK;
      });
  auto new_window = make_callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2NewWindowRequestedEventArgs*>(
      kIidNewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);  // handled, with no new window: nothing opens
        return S_OK;
      });
  auto resource = make_callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>(
      kIidWebResourceRequestedEventHandler,
      [self = self_](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (*self)
          (*self)->serve(args);
        return S_OK;
      });
  auto message = make_callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>(
      kIidWebMessageReceivedEventHandler,
      [self = self_](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (*self)
          (*self)->on_web_message(args);
        return S_OK;
      });
  auto failed = make_callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                              ICoreWebView2ProcessFailedEventArgs*>(
      kIidProcessFailedEventHandler,
      [self = self_](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
        if (*self)
          (*self)->on_process_failed(sender, args);
        return S_OK;
      });
  const std::wstring filter = std::wstring(kPageOrigin) + L"/*";
  if (FAILED(hr = webview_->add_NavigationStarting(navigation.Get(), &token)) ||
      FAILED(hr = webview_->add_NavigationCompleted(completed.Get(), &token)) ||
      FAILED(hr = webview_->add_FrameNavigationStarting(frame_navigation.Get(), &token)) ||
      FAILED(hr = webview_->add_NewWindowRequested(new_window.Get(), &token)) ||
      FAILED(hr = webview_->add_WebResourceRequested(resource.Get(), &token)) ||
      FAILED(hr =
                 webview_->AddWebResourceRequestedFilter(filter.c_str(), kWebResourceContextAll)) ||
      FAILED(hr = webview_->add_WebMessageReceived(message.Get(), &token)) ||
      FAILED(hr = webview_->add_ProcessFailed(failed.Get(), &token)))
    return fail("cannot set up the webview: " + hresult_text(hr));

  ComPtr<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller_->QueryInterface(kIidController2,
                                            reinterpret_cast<void**>(controller2.GetAddressOf()))))
    controller2->put_DefaultBackgroundColor(
        Color{255, kPageBackground[0], kPageBackground[1], kPageBackground[2]});
  fit_webview();
  controller_->put_IsVisible(TRUE);

  // The bridge must be in place before the page's scripts: navigate only once the runtime has
  // confirmed the script.
  auto added = make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>(
      kIidAddScriptCompletedHandler, [self = self_](HRESULT result, LPCWSTR) {
        ShellWindow* window = *self;
        if (window == nullptr || !window->webview_)
          return S_OK;
        HRESULT navigate = FAILED(result) ? result : window->webview_->Navigate(kPageUrl);
        if (FAILED(navigate))
          window->fail_start("cannot show the page: " + hresult_text(navigate));
        return S_OK;
      });
  const std::wstring script = utf8_to_utf16(webview2::kBridgeScript);
  if (FAILED(hr = webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.Get())))
    return fail("cannot show the page: " + hresult_text(hr));
  return {};  // the window is shown once the page has loaded
}

// Top-level navigations: only our page; its navigations are followed to their completion.
void ShellWindow::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri)) || !is_page_url(take_co_string(uri))) {
    args->put_Cancel(TRUE);
    return;
  }
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id)))
    page_navigations_.insert(id);
  page_ready_ = false;  // a new document comes: what is posted now would be lost with the old
}

void ShellWindow::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  UINT64 id = 0;
  if (FAILED(args->get_NavigationId(&id)) || page_navigations_.erase(id) == 0)
    return;  // not one of our page's (a cancelled foreign navigation, for one)
  BOOL success = FALSE;
  int status = 0;
  if (FAILED(args->get_IsSuccess(&success)))
    success = FALSE;
  if (!success && FAILED(args->get_WebErrorStatus(&status)))
    status = 0;
  log("navigation " + std::to_string(id) +
      (success ? " loaded" : " failed: web error status " + std::to_string(status)));
  if (!success) {
    if (status == kWebErrorOperationCanceled)
      return;  // replaced by a newer navigation of ours, which reports for itself
    const std::string failure = "cannot show the page: web error status " + std::to_string(status);
    if (!page_shown_ || restarting_ || ++failed_loads_ > kMaxReloads) {
      fail_start(failure);
      return;
    }
    // Shown before: load our page again rather than leave whatever the failure left.
    HRESULT hr = webview_ ? webview_->Navigate(kPageUrl) : E_POINTER;
    if (FAILED(hr))
      fail_start("cannot show the page: " + hresult_text(hr));
    return;
  }
  failed_loads_ = 0;
  page_ready_ = true;
  if (restarting_ || !page_shown_) {
    KillTimer(window_, kStartTimer);
    restarting_ = false;
  }
  if (!page_shown_) {
    page_shown_ = true;
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    if (controller_)
      controller_->MoveFocus(kMoveFocusProgrammatic);
    log("window shown");
  }
  flush_to_page();
}

void ShellWindow::on_process_failed(ICoreWebView2* sender,
                                    ICoreWebView2ProcessFailedEventArgs* args) {
  ProcessFailedKind kind = kBrowserProcessExited;
  if (FAILED(args->get_ProcessFailedKind(&kind)))
    return;
  log("process failed: kind " + std::to_string(static_cast<int>(kind)));
  if (kind == kRenderProcessExited) {
    // A crashed page process leaves a blank window: load the page again (the application's
    // state lives on the native side, so the page picks it up anew).
    page_ready_ = false;
    sender->Reload();
  } else if (kind == kBrowserProcessExited) {
    // The webview is closed for good: the runtime has to start again, once.
    if (restarted_) {
      fail_start("the WebView2 Runtime stopped again after it was started anew");
      return;
    }
    restarted_ = true;
    restarting_ = true;
    page_ready_ = false;
    page_navigations_.clear();
    close_webview();
    // A new browser for the same user data only once the old one has let go of it.
    if (waits_for_browser_exit_ && !browser_exited_) {
      restart_after_exit_ = true;
      start_deadline_ = GetTickCount64() + start_timeout_ms_;
      SetTimer(window_, kStartTimer, start_timeout_ms_, nullptr);
    } else {
      restart_runtime();
    }
  }
}

void ShellWindow::on_browser_exited(unsigned generation) {
  if (generation != generation_)
    return;
  browser_exited_ = true;
  log("browser exited" +
      (closed_at_ != 0 ? " " + std::to_string(GetTickCount64() - closed_at_) + " ms after close"
                       : std::string()));
  if (restart_after_exit_) {
    restart_after_exit_ = false;
    restart_runtime();
  }
}

void ShellWindow::restart_runtime() {
  log("starting the runtime again");
  environment_.Reset();
  if (auto started = start(); !started)
    fail_start(started.error().message);
}

// The page, from memory, for exactly "/index.html" of the page's origin; 404 for anything else
// there. Requests elsewhere never reach this handler (the filter is the page's origin).
void ShellWindow::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_Request(request.GetAddressOf())) || !request ||
      FAILED(request->get_Uri(&raw_uri)))
    return;
  const std::wstring uri = take_co_string(raw_uri);
  const bool page = uri == kPageUrl;
  const std::string_view body = page ? embedded_page() : std::string_view();
  ComPtr<IStream> stream;
  stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                  static_cast<UINT>(body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT hr = page ? environment_->CreateWebResourceResponse(
                          stream.Get(), 200, L"OK", L"Content-Type: text/html; charset=utf-8",
                          response.GetAddressOf())
                    : environment_->CreateWebResourceResponse(stream.Get(), 404, L"Not Found", L"",
                                                              response.GetAddressOf());
  if (SUCCEEDED(hr) && response)
    args->put_Response(response.Get());
}

void ShellWindow::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw_source = nullptr;
  if (FAILED(args->get_Source(&raw_source)))
    return;
  const std::wstring source = take_co_string(raw_source);
  if (source != kPageUrl) {
    // Not the embedded page: not a caller of ours. Its address (never its message) is logged:
    // a runtime that names our own page differently would show up here.
    log("message from another document ignored: " + address_for_log(source));
    return;
  }
  LPWSTR raw_json = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&raw_json)))
    return;
  const std::string json = utf16_to_utf8_lossy(take_co_string(raw_json));
  bridge::PageMessage message = bridge::parse_page_message(json);
  if (auto* call = std::get_if<bridge::Call>(&message)) {
    Reply reply = make_reply(mailbox_, call->id);
    if (handlers_.invoke)
      handlers_.invoke(call->command, call->args_json, std::move(reply));
    else
      reply.reject("no command handler");
  } else if (std::holds_alternative<bridge::Drag>(message)) {
    // Not from inside the runtime's callback: the move loop is modal. Never while the runtime
    // moves the window itself (non-client regions).
    if (!non_client_drag_)
      PostMessageW(window_, kMsgDrag, 0, 0);
  } else if (auto* bad = std::get_if<bridge::BadCall>(&message)) {
    mailbox_->post_to_page(bridge::reply_err(bad->id, bridge::kBadCall));
  }
}

// Only into a loaded page: until then the messages wait in the mailbox.
void ShellWindow::flush_to_page() {
  if (!webview_ || !page_ready_)
    return;
  for (std::string& message : mailbox_->take())
    webview_->PostWebMessageAsJson(utf8_to_utf16(message).c_str());
}

// The standard move loop, entered only while the primary button is still down (the page's
// message is asynchronous: a quick click may already be over).
void ShellWindow::start_drag() {
  const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
  if ((GetAsyncKeyState(button) & 0x8000) == 0)
    return;
  POINT cursor{};
  GetCursorPos(&cursor);
  ReleaseCapture();
  SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
}

void ShellWindow::fail_start(std::string message) {
  if (restarting_)
    message = "the WebView2 Runtime stopped and could not be started again: " + message;
  log("failed: " + message);
  if (!start_error_)
    start_error_ = Error{std::move(message)};
  close_webview();
  if (window_ != nullptr)
    DestroyWindow(window_);
}

void ShellWindow::close_webview() {
  if (controller_) {
    controller_->Close();
    closed_at_ = GetTickCount64();
  }
  webview_.Reset();
  controller_.Reset();
}

void ShellWindow::fit_webview() {
  if (!controller_)
    return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

LRESULT CALLBACK ShellWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<ShellWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || self->window_ != window)
    return DefWindowProcW(window, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT ShellWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      // Alt+F4, the taskbar's and the system menu's close: the application may veto.
      if (handlers_.close_requested && !handlers_.close_requested())
        return 0;
      close_webview();
      DestroyWindow(window_);
      return 0;
    case kMsgExit:
      exit_code_ = static_cast<int>(static_cast<unsigned>(wparam));
      close_webview();
      DestroyWindow(window_);
      return 0;
    case kMsgFlush:
      flush_to_page();
      return 0;
    case kMsgDrag:
      start_drag();
      return 0;
    case WM_TIMER:
      if (wparam != kStartTimer)
        break;
      KillTimer(window_, kStartTimer);
      log("start-up watchdog expired");
      fail_start(kStartTimedOut);
      return 0;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == SC_SIZE)
        return 0;  // no resizing by hand; maximize and restore stay
      break;
    case WM_GETMINMAXINFO: {
      // A window without a caption would maximize over the whole monitor, taskbar included:
      // maximized, it takes the work area of the monitor it is on, like any other window.
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      MONITORINFO info{};
      info.cbSize = sizeof info;
      if (GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &info)) {
        limits->ptMaxPosition = {info.rcWork.left - info.rcMonitor.left,
                                 info.rcWork.top - info.rcMonitor.top};
        limits->ptMaxSize = {info.rcWork.right - info.rcWork.left,
                             info.rcWork.bottom - info.rcWork.top};
      }
      return 0;
    }
    case WM_SIZE:
      if (controller_) {
        controller_->put_IsVisible(wparam != SIZE_MINIMIZED);
        if (wparam != SIZE_MINIMIZED)
          fit_webview();
      }
      return 0;
    case WM_MOVE:
      if (controller_)
        controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_ACTIVATE:
      if (controller_ && LOWORD(wparam) != WA_INACTIVE)
        controller_->MoveFocus(kMoveFocusProgrammatic);
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY: {
      KillTimer(window_, kStartTimer);
      close_webview();
      mailbox_->close();
      window_ = nullptr;
      if (running_)
        PostQuitMessage(0);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

Result<int> ShellWindow::run() {
  running_ = true;
  MSG msg;
  // A window already gone (a start-up failure reported at once) posted no quit message.
  while (window_ != nullptr && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The window went away inside the last message: take its quit message too, so that no loop
  // of the caller ends because of it.
  PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  if (start_error_)
    return std::unexpected(*start_error_);
  return exit_code_;
}

void ShellWindow::finish_pending_creation() {
  for (;;) {
    MSG msg;
    while (creating_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const ULONGLONG now = GetTickCount64();
    if (!creating_ || now >= start_deadline_)
      break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(start_deadline_ - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  if (creating_)
    log("the runtime did not answer before the exit");
}

void ShellWindow::wait_for_browser_exit() {
  if (!waits_for_browser_exit_ || !controller_created_) {
    environment_.Reset();
    return;
  }
  const ULONGLONG deadline = GetTickCount64() + kBrowserExitWaitMs;
  for (;;) {
    MSG msg;
    while (!browser_exited_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const ULONGLONG now = GetTickCount64();
    if (browser_exited_ || now >= deadline)
      break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  if (!browser_exited_)
    log("the browser did not exit within " + std::to_string(kBrowserExitWaitMs / 1000) + " s");
  environment_.Reset();
}

}  // namespace

Result<int> run_webview2_shell(const Handlers& handlers,
                               Control& control,
                               const ShellOptions& options) {
  auto runtime = webview2::find_installed_runtime();
  if (!runtime) {
    log("runtime: " + runtime.error().message);
    return std::unexpected(runtime.error());
  }
  log("runtime " + utf16_to_utf8_lossy(runtime->folder) + " version " +
      webview2::version_text(runtime->version));
  auto create_environment = webview2::load_runtime(*runtime);
  if (!create_environment) {
    log("runtime: " + create_environment.error().message);
    return std::unexpected(create_environment.error());
  }

  // COM for this thread, single-threaded, as the runtime requires.
  const win::ComApartment com;
  if (FAILED(com.result()))
    return fail("cannot initialise COM: " + hresult_text(com.result()));
  // Folders that earlier runs could not remove (killed, or their browser held on too long).
  if (auto temp = win::user_temp_folder()) {
    for (const std::wstring& stale : webview2::remove_stale_user_data_folders(*temp))
      log("removed the stale user data folder " + utf16_to_utf8_lossy(stale));
  }
  auto user_data = webview2::create_user_data_folder();
  if (!user_data)
    return fail("cannot create the WebView2 user data folder: " + user_data.error().message);
  log("user data folder " + utf16_to_utf8_lossy(*user_data));

  auto mailbox = std::make_shared<Mailbox>();
  control.emit = [mailbox](const std::string& event, const std::string& payload_json) {
    mailbox->post_to_page(bridge::event_message(event, payload_json));
  };
  control.request_exit = [mailbox](int exit_code) { mailbox->request_exit(exit_code); };

  Result<int> result = 0;
  {
    ShellWindow window(handlers, mailbox, *user_data, *create_environment, options);
    result = [&]() -> Result<int> {
      LUMENO_RETURN_IF_ERROR(window.create_window());
      LUMENO_RETURN_IF_ERROR(window.start());
      return window.run();
    }();
    window.finish_pending_creation();
    window.wait_for_browser_exit();
  }
  mailbox->close();
  // The runtime's processes may still be letting go of files: a few bounded tries.
  bool removed = false;
  for (int attempt = 0; attempt < 20 && !(removed = win::remove_tree(*user_data)); ++attempt)
    Sleep(100);
  log(removed ? "user data folder removed" : "user data folder left behind");
  return result;
}

}  // namespace lumeno::shell

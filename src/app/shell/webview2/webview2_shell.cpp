// The WebView2 window shell. Owns: the window (frameless, fixed size, DPI-scaled, centred), the
// runtime's environment/controller/webview, the page bridge, and the user-data folder.
// Threading: everything here runs on the window's thread; other threads reach it only through
// the PageMailbox (replies, events) and the WindowLink (exit requests), which post a message to
// the window.
//
// What happens next is decided by the state machine of shell_phase.h: every runtime callback,
// window message and timer that matters becomes one event for step(), and the window carries out
// the effects it returns. Nothing that closes a controller, starts the runtime or destroys the
// window runs inside a runtime callback: those effects are posted to the window and run from its
// own message. Every asynchronous completion and event carries the generation of the webview it
// belongs to (counted up at every start of the runtime) and is dropped when it is out of date.
#include "app/shell/webview2/webview2_shell.h"

#include <shlwapi.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/shell/webview2/bridge_protocol.h"
#include "app/shell/webview2/bridge_script.h"
#include "app/shell/webview2/com_object.h"
#include "app/shell/webview2/environment_options.h"
#include "app/shell/webview2/page_mailbox.h"
#include "app/shell/webview2/runtime_loader.h"
#include "app/shell/webview2/shell_phase.h"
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
constexpr UINT kMsgFlush = WM_APP + 1;       // messages for the page are waiting in the mailbox
constexpr UINT kMsgExit = WM_APP + 2;        // wParam: exit code
constexpr UINT kMsgDrag = WM_APP + 3;        // the page asked to move the window
constexpr UINT kMsgRetire = WM_APP + 4;      // close the controllers let go of
constexpr UINT kMsgRestart = WM_APP + 5;     // start the runtime anew
constexpr UINT kMsgEnd = WM_APP + 6;         // destroy the window: the shell returns
constexpr UINT kMsgNewWebview = WM_APP + 7;  // a new controller in the same environment
constexpr UINT_PTR kStartTimer = 1;          // the start-up watchdog
constexpr UINT_PTR kRunTimer = 2;  // asks whether the install run has ended (held failure, block)
constexpr UINT kRunPollMs = 250;
// How long the exit waits for the runtime's processes to release the user-data folder.
constexpr ULONGLONG kBrowserExitWaitMs = 10000;

// Milliseconds the machine was awake: sleep and hibernation left out.
std::uint64_t unbiased_ms() {
  ULONGLONG hundreds_of_ns = 0;
  QueryUnbiasedInterruptTime(&hundreds_of_ns);
  return hundreds_of_ns / 10000;
}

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

// The window's DPI. GetDpiForWindow exists from Windows 10 1607 on: looked up at run time, so
// that the program still starts on older systems, where the screen's DPI serves.
UINT window_dpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get_dpi != nullptr)
    return get_dpi(window);
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen != nullptr)
    ReleaseDC(nullptr, screen);
  return static_cast<UINT>(dpi);
}

// Posts to the window from any thread while it exists; afterwards nothing is posted.
struct WindowLink {
  std::mutex mutex;
  HWND window = nullptr;

  void post(UINT message, WPARAM wparam = 0) {
    std::lock_guard lock(mutex);
    if (window != nullptr)
      PostMessageW(window, message, wparam, 0);
  }
  void set(HWND handle) {
    std::lock_guard lock(mutex);
    window = handle;
  }
};

// A Reply bound to one call of one document: the first answer is sent, any later one is dropped,
// and it reaches only the document that asked.
Reply make_reply(const std::shared_ptr<PageMailbox>& mailbox,
                 std::uint64_t id,
                 std::uint64_t document) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply reply;
  reply.resolve = [mailbox, answered, id, document](std::string result_json) {
    if (!answered->exchange(true))
      mailbox->post_reply(bridge::reply_ok(id, result_json), document);
  };
  reply.reject = [mailbox, answered, id, document](std::string message) {
    if (!answered->exchange(true))
      mailbox->post_reply(bridge::reply_err(id, message), document);
  };
  return reply;
}

class ShellWindow {
 public:
  ShellWindow(const Handlers& handlers,
              std::shared_ptr<PageMailbox> mailbox,
              std::shared_ptr<WindowLink> link,
              std::wstring user_data,
              CreateEnvironmentFn create_environment,
              const ShellOptions& options)
      : handlers_(handlers),
        mailbox_(std::move(mailbox)),
        link_(std::move(link)),
        user_data_(std::move(user_data)),
        create_environment_(create_environment),
        start_timeout_ms_(static_cast<UINT>(options.start_timeout.count())),
        additional_browser_arguments_(options.additional_browser_arguments),
        clock_(options.clock ? options.clock : std::function<std::uint64_t()>(unbiased_ms)) {
    machine_.hang_bound_ms = static_cast<std::uint64_t>(options.hang_bound.count());
  }
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  ~ShellWindow() {
    *self_ = nullptr;
    if (window_ != nullptr)
      DestroyWindow(window_);
    close_retired();
  }

  [[nodiscard]] Result<void> create_window();
  // The first start of the runtime (environment, then controller, then the page), under the
  // watchdog. A failure is an event like any other: run() then returns it.
  void start_first();
  // The message loop; ends when the window is destroyed. The exit code or the start-up failure.
  Result<int> run();
  // After the loop: a creation still pending gets its answer (until the start-up deadline), and
  // a controller that arrives then is closed at once.
  void finish_pending_creation();
  // After the loop: waits (bounded) for the runtime's processes to exit so that the user-data
  // folder can go. Nothing to wait for when no browser was started.
  void wait_for_browser_exit();

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  // The window, while `generation` is the webview in use; null for a late callback of one that
  // is gone, or once the window is.
  static ShellWindow* live(const std::shared_ptr<ShellWindow*>& self, unsigned generation);

  // The state machine: one event in, its effects carried out (and returned).
  Effects dispatch(ShellEvent event,
                   std::string message = {},
                   int exit_code = 0,
                   bool reports_exit = false,
                   bool session_ends = false);
  void apply(const Effects& effects);
  bool run_active() const { return handlers_.run_active && handlers_.run_active(); }
  void arm_watchdog();
  void hold_session_end(bool hold);

  void start();
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  // Asks the environment for a controller of the current generation.
  HRESULT request_controller();
  // A hang that reloads did not end: a new controller, then the old one closed.
  void make_new_webview();
  HRESULT on_controller(unsigned generation, HRESULT result, ICoreWebView2Controller* controller);
  Result<void> set_up_webview(unsigned generation);
  void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  void on_content_loading(ICoreWebView2ContentLoadingEventArgs* args);
  void begin_document(UINT64 navigation);
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void on_browser_exited(unsigned generation);
  void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void flush_to_page();
  void start_drag();
  // The webview is let go of at once; its controller is closed from the window's own message.
  void retire_webview();
  void close_retired();
  void fit_webview();

  const Handlers& handlers_;
  std::shared_ptr<PageMailbox> mailbox_;
  std::shared_ptr<WindowLink> link_;
  std::wstring user_data_;
  CreateEnvironmentFn create_environment_;
  UINT start_timeout_ms_;
  std::wstring additional_browser_arguments_;
  std::function<std::uint64_t()> clock_;
  HWND window_ = nullptr;
  ShellMachine machine_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  std::vector<ComPtr<ICoreWebView2Controller>> retired_;  // let go of, not closed yet
  // The webview in use counts up with every start of the runtime: callbacks of an earlier one
  // are told apart from the current one's.
  unsigned generation_ = 0;
  unsigned environment_generation_ = 0;       // of environment_ (its browser's exit report)
  ComPtr<ICoreWebView2Controller> replaced_;  // closed once its successor was asked for
  bool webview_only_ = false;        // the pending controller replaces a hung webview: if it fails,
                                     // a new environment is made instead
  bool browser_started_ = false;     // a controller arrived, or its creation ended with the close
                                     // (aborted with the window): a browser ran that will exit
  bool kept_while_closing_ = false;  // an environment arrived after the close: kept until its
                                     // browser has exited (or the bound), then let go of
  bool block_reason_set_ = false;    // Windows took the reason the session's end is held
  bool creating_ = false;            // an environment or controller callback is pending
  std::uint64_t start_deadline_ = 0;   // of the watchdog last armed, on clock_
  bool page_ready_ = false;            // the current document has loaded: messages may go
  std::uint64_t document_ = 0;         // the mailbox's generation of the current document
  std::set<UINT64> page_navigations_;  // our page's navigations not yet completed
  UINT64 committed_ = 0;               // the navigation whose document began (ContentLoading)
  bool non_client_drag_ = false;       // the page's drag region is the runtime's business
  ULONGLONG closed_at_ = 0;            // when the last controller was closed
  bool running_ = false;               // the message loop runs: destroying the window ends it
  // What the runtime's callbacks hold: this object while it lives, null afterwards (the
  // runtime may keep a callback longer than the window exists).
  std::shared_ptr<ShellWindow*> self_ = std::make_shared<ShellWindow*>(this);
};

ShellWindow* ShellWindow::live(const std::shared_ptr<ShellWindow*>& self, unsigned generation) {
  ShellWindow* window = *self;
  return window != nullptr && window->generation_ == generation ? window : nullptr;
}

Effects ShellWindow::dispatch(ShellEvent event,
                              std::string message,
                              int exit_code,
                              bool reports_exit,
                              bool session_ends) {
  EventData data;
  data.event = event;
  data.message = std::move(message);
  data.exit_code = exit_code;
  data.run_active = event == ShellEvent::CloseRequested
                        ? handlers_.close_requested && !handlers_.close_requested()
                        : run_active();
  data.reports_exit = reports_exit;
  data.session_ends = session_ends;
  data.now_ms = clock_();
  const Phase before = machine_.phase;
  const bool failed_before = machine_.failure.has_value();
  const bool session_ending_before = machine_.session_ending;
  const Effects effects = step(machine_, data);
  if (machine_.phase != before)
    log("phase " + std::string(phase_name(before)) + " -> " +
        std::string(phase_name(machine_.phase)) + " (" + std::string(event_name(event)) + ")");
  if (!session_ending_before && machine_.session_ending)
    log("the session ends during an install run");
  if (!failed_before && machine_.failure) {
    log("failed: " + *machine_.failure);
    if (machine_.waiting_for_run)
      log("an install run is active: the window stays, disabled; the shell ends after the run");
  }
  apply(effects);
  return effects;
}

void ShellWindow::apply(const Effects& effects) {
  if (effects.close_webview)
    retire_webview();
  if (effects.new_webview) {
    // The hung webview's callbacks are out of date from now on; it is closed once its successor
    // was asked for (the browser stays for the new one).
    ++generation_;
    committed_ = 0;
    page_ready_ = false;
    page_navigations_.clear();
    webview_.Reset();
    replaced_ = std::move(controller_);
    controller_.Reset();
    link_->post(kMsgNewWebview);
  }
  if (effects.disable_window && window_ != nullptr) {
    // Shown, so that the session cannot end under the run unasked; nothing in it answers now.
    EnableWindow(window_, FALSE);
    log("window disabled");
  }
  if (effects.show_window && window_ != nullptr) {
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    if (controller_)
      controller_->MoveFocus(kMoveFocusProgrammatic);
    log("window shown");
  }
  if (effects.arm_watchdog)
    arm_watchdog();
  if (effects.stop_watchdog && window_ != nullptr)
    KillTimer(window_, kStartTimer);
  if (effects.start_runtime)
    link_->post(kMsgRestart);  // not inside the old environment's callback
  if (effects.reload || effects.navigate) {
    page_ready_ = false;
    // What was pending is replaced by this load (or died with its renderer).
    page_navigations_.clear();
    HRESULT hr = !webview_        ? E_POINTER
                 : effects.reload ? webview_->Reload()
                                  : webview_->Navigate(kPageUrl);
    if (FAILED(hr))
      dispatch(ShellEvent::StepFailed, "cannot show the page: " + hresult_text(hr));
  }
  if (effects.hold_session_end)
    hold_session_end(true);
  if (effects.release_session_end)
    hold_session_end(false);
  if (effects.poll_run && window_ != nullptr)
    SetTimer(window_, kRunTimer, kRunPollMs, nullptr);
  if (effects.stop_polling) {
    if (window_ != nullptr)
      KillTimer(window_, kRunTimer);
    log("the install run has ended: no more polling");
  }
  if (effects.end)
    link_->post(kMsgEnd);
}

void ShellWindow::arm_watchdog() {
  if (window_ == nullptr)
    return;
  start_deadline_ = clock_() + start_timeout_ms_;
  SetTimer(window_, kStartTimer, start_timeout_ms_, nullptr);
}

// Windows is told why the session must not end now, for as long as the run goes on (Microsoft:
// set the reason as the operation begins, destroy it once it has completed).
void ShellWindow::hold_session_end(bool hold) {
  if (window_ == nullptr)
    return;
  if (!hold) {
    if (std::exchange(block_reason_set_, false))
      ShutdownBlockReasonDestroy(window_);
    log("the install run has ended: the end of the session is no longer held");
    return;
  }
  block_reason_set_ = ShutdownBlockReasonCreate(window_, kShutdownBlockReason) != FALSE;
  log(block_reason_set_ ? "an install run is active: the end of the session is held"
                        : "an install run is active: no shutdown block reason: " +
                              win::os_error_text(GetLastError()));
}

void ShellWindow::retire_webview() {
  committed_ = 0;
  page_ready_ = false;
  page_navigations_.clear();
  webview_.Reset();
  if (controller_) {
    retired_.push_back(std::move(controller_));
    controller_.Reset();
    link_->post(kMsgRetire);
  }
}

void ShellWindow::close_retired() {
  for (ComPtr<ICoreWebView2Controller>& controller : std::exchange(retired_, {})) {
    controller->Close();
    closed_at_ = GetTickCount64();
  }
}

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
      window_dpi(window_), {work.left, work.top, work.right - work.left, work.bottom - work.top});
  SetWindowPos(window_, nullptr, box.left, box.top, box.width, box.height,
               SWP_NOZORDER | SWP_NOACTIVATE);

  link_->set(window_);
  return {};
}

void ShellWindow::start_first() {
  arm_watchdog();
  start();
}

void ShellWindow::start() {
  const unsigned generation = ++generation_;
  environment_.Reset();
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                               ICoreWebView2Environment*>(
      kIidEnvironmentCompletedHandler,
      [self = self_, generation](HRESULT result, ICoreWebView2Environment* environment) {
        if (ShellWindow* window = live(self, generation))
          return window->on_environment(result, environment);
        return S_OK;  // out of date: let go of (its browser exits without a webview)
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
    dispatch(ShellEvent::StepFailed, "cannot create the WebView2 environment: " + hresult_text(hr));
  }
}

HRESULT ShellWindow::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  log("environment created: " + support_log::hex(static_cast<unsigned long>(result)));
  if (FAILED(result) || environment == nullptr) {
    creating_ = false;
    dispatch(ShellEvent::StepFailed, "cannot create the WebView2 environment: " +
                                         hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  environment_ = environment;
  environment_generation_ = generation_;
  // Registered at once, also when the window has closed meanwhile: the exit (and a restart)
  // waits until the runtime has let go of the user data.
  bool reports_exit = false;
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
              // Of the current environment (its webview may have been made anew meanwhile).
              if (ShellWindow* window = *self)
                window->on_browser_exited(generation);
              return S_OK;
            });
    reports_exit = SUCCEEDED(environment5->add_BrowserProcessExited(exited.Get(), &token));
  }
  dispatch(ShellEvent::EnvironmentCreated, {}, 0, reports_exit);
  if (machine_.phase == Phase::Closing) {
    // Closed meanwhile: no controller is made. The environment is kept until its browser has
    // reported its exit (or the exit's bound): once it is let go of, no such report can come.
    creating_ = false;
    kept_while_closing_ = true;
    log("closed meanwhile: the environment is kept until its browser has exited");
    return S_OK;
  }
  HRESULT hr = request_controller();
  if (FAILED(hr))
    dispatch(ShellEvent::StepFailed, "cannot create the WebView2 controller: " + hresult_text(hr));
  return S_OK;
}

HRESULT ShellWindow::request_controller() {
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>(
      kIidControllerCompletedHandler, [self = self_, generation = generation_](
                                          HRESULT result, ICoreWebView2Controller* controller) {
        if (ShellWindow* window = *self)
          return window->on_controller(generation, result, controller);
        // The window is gone for good: close what arrives, or the browser would keep running.
        if (SUCCEEDED(result) && controller != nullptr)
          controller->Close();
        return S_OK;
      });
  creating_ = true;
  HRESULT hr = environment_->CreateCoreWebView2Controller(window_, handler.Get());
  log("controller requested: " + support_log::hex(static_cast<unsigned long>(hr)));
  if (FAILED(hr))
    creating_ = false;
  return hr;
}

// The hung webview's successor: a new controller (a new renderer) in the same environment; the
// hung one is closed only once it was asked for, so that the browser is not left without a
// webview. A new environment only when no controller can be asked for or made.
void ShellWindow::make_new_webview() {
  if (machine_.phase != Phase::Restarting || creating_)
    return;
  log("making a new webview");
  HRESULT hr = environment_ ? request_controller() : E_POINTER;
  webview_only_ = SUCCEEDED(hr);
  if (replaced_) {
    std::exchange(replaced_, nullptr)->Close();
    closed_at_ = GetTickCount64();
  }
  if (FAILED(hr)) {
    log("no new webview (" + hresult_text(hr) + "): starting the runtime again");
    start();
  }
}

HRESULT ShellWindow::on_controller(unsigned generation,
                                   HRESULT result,
                                   ICoreWebView2Controller* controller) {
  const bool current = generation == generation_;
  log("controller created: " + support_log::hex(static_cast<unsigned long>(result)) +
      (current ? "" : " (of an earlier start)"));
  const bool arrived = SUCCEEDED(result) && controller != nullptr;
  const bool webview_only = current && std::exchange(webview_only_, false);
  if (current)
    creating_ = false;
  // A controller, or a creation that ended with the close (E_ABORT: the window was destroyed
  // before it finished, answered from inside DestroyWindow): its browser ran, and its exit is
  // waited for before the user data goes.
  if (arrived || machine_.phase == Phase::Closing)
    browser_started_ = true;
  if (!current || machine_.phase == Phase::Closing) {
    // Out of date, or closed while the controller was on its way: close it at once (it is not
    // one of its own handlers that runs here), so that its browser exits.
    if (arrived) {
      controller->Close();
      closed_at_ = GetTickCount64();
    }
    return S_OK;
  }
  if (!arrived && webview_only) {
    // Not inside the runtime's callback: the new environment starts from the window's message.
    log("no new webview (" + hresult_text(FAILED(result) ? result : E_POINTER) +
        "): starting the runtime again");
    link_->post(kMsgRestart);
    return S_OK;
  }
  if (!arrived) {
    dispatch(ShellEvent::StepFailed, "cannot create the WebView2 controller: " +
                                         hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  controller_ = controller;
  if (auto ok = set_up_webview(generation); !ok)
    dispatch(ShellEvent::StepFailed, ok.error().message);
  return S_OK;
}

Result<void> ShellWindow::set_up_webview(unsigned generation) {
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
      [self = self_, generation](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_navigation_starting(args);
        else
          args->put_Cancel(TRUE);
        return S_OK;
      });
  auto loading = make_callback<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                               ICoreWebView2ContentLoadingEventArgs*>(
      kIidContentLoadingEventHandler,
      [self = self_, generation](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_content_loading(args);
        return S_OK;
      });
  auto completed = make_callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationCompletedEventArgs*>(
      kIidNavigationCompletedEventHandler,
      [self = self_, generation](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_navigation_completed(args);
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
      [self = self_, generation](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->serve(args);
        return S_OK;
      });
  auto message = make_callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>(
      kIidWebMessageReceivedEventHandler,
      [self = self_, generation](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_web_message(args);
        return S_OK;
      });
  auto failed = make_callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                              ICoreWebView2ProcessFailedEventArgs*>(
      kIidProcessFailedEventHandler,
      [self = self_, generation](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_process_failed(args);
        return S_OK;
      });
  const std::wstring filter = std::wstring(kPageOrigin) + L"/*";
  if (FAILED(hr = webview_->add_NavigationStarting(navigation.Get(), &token)) ||
      FAILED(hr = webview_->add_ContentLoading(loading.Get(), &token)) ||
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
  // A restart while the window is minimized: the webview stays hidden, with the window's
  // bounds, until the window is restored (WM_SIZE), instead of a visible webview of 0x0.
  const bool minimized = IsIconic(window_) != FALSE;
  if (!minimized)
    fit_webview();
  controller_->put_IsVisible(minimized ? FALSE : TRUE);

  // The bridge must be in place before the page's scripts: navigate only once the runtime has
  // confirmed the script.
  auto added = make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>(
      kIidAddScriptCompletedHandler, [self = self_, generation](HRESULT result, LPCWSTR) {
        ShellWindow* window = live(self, generation);
        if (window == nullptr || !window->webview_)
          return S_OK;  // a late answer for a webview that is gone
        HRESULT navigate = FAILED(result) ? result : window->webview_->Navigate(kPageUrl);
        if (FAILED(navigate))
          window->dispatch(ShellEvent::StepFailed,
                           "cannot show the page: " + hresult_text(navigate));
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
  if (!webview_ || FAILED(args->get_Uri(&uri)) || !is_page_url(take_co_string(uri))) {
    args->put_Cancel(TRUE);
    return;
  }
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id)))
    page_navigations_.insert(id);
  // Nothing more is posted to the current document, which leaves (a message posted now would be
  // discarded). It stays the current one until the new document begins: until then its messages
  // are its own and so are the answers to them.
  page_ready_ = false;
}

// The new document begins (Microsoft: ContentLoading comes after NavigationStarting and before
// NavigationCompleted, before any of the document's content or scripts): from here on messages
// are the new document's, and what waits for the old one is dropped with it.
void ShellWindow::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) {
  UINT64 id = 0;
  if (!webview_ || FAILED(args->get_NavigationId(&id)) || page_navigations_.count(id) == 0)
    return;
  begin_document(id);
}

void ShellWindow::begin_document(UINT64 navigation) {
  committed_ = navigation;
  page_ready_ = false;
  document_ = mailbox_->begin_document();
}

void ShellWindow::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  UINT64 id = 0;
  if (!webview_ || FAILED(args->get_NavigationId(&id)) || page_navigations_.erase(id) == 0)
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
    if (status == kWebErrorOperationCanceled && !page_navigations_.empty())
      return;  // replaced by a newer navigation of ours, which reports for itself
    // Failed, or cancelled with nothing of ours behind it (the page would stay deaf).
    dispatch(ShellEvent::PageLoadFailed,
             "cannot show the page: web error status " + std::to_string(status));
    return;
  }
  // Its document began without a ContentLoading of its own: it begins now at the latest.
  if (committed_ != id)
    begin_document(id);
  page_ready_ = true;
  dispatch(ShellEvent::PageLoaded);
  if (!webview_)
    return;
  // The new document learns the application's state (a run that goes on) before anything else.
  if (handlers_.page_loaded)
    handlers_.page_loaded();
  flush_to_page();
}

void ShellWindow::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  ProcessFailedKind kind = kBrowserProcessExited;
  if (!webview_ || FAILED(args->get_ProcessFailedKind(&kind)))
    return;
  log("process failed: kind " + std::to_string(static_cast<int>(kind)));
  if (kind == kRenderProcessExited) {
    // A crashed page: loaded again (the application's state lives on the native side and the
    // new document is told it).
    page_ready_ = false;
    dispatch(ShellEvent::RendererFailed);
  } else if (kind == kRenderProcessUnresponsive) {
    // Reported again every few seconds while the page hangs: one episode, acted on only once it
    // has lasted the bound (shell_phase.h).
    dispatch(ShellEvent::RendererUnresponsive);
    log("hang reported " + std::to_string(machine_.hang_reports) + " time(s)");
  } else if (kind == kBrowserProcessExited) {
    dispatch(ShellEvent::BrowserFailed);  // the webview is closed for good
  }
  // Other kinds (a frame's renderer, the GPU or a utility process): the runtime recovers them.
}

void ShellWindow::on_browser_exited(unsigned generation) {
  if (generation != environment_generation_ || !environment_)
    return;
  log("browser exited" +
      (closed_at_ != 0 ? " " + std::to_string(GetTickCount64() - closed_at_) + " ms after close"
                       : std::string()));
  dispatch(ShellEvent::BrowserExited);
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
  // Taken over as it is (MinGW-w64's ComPtr::Attach would add a reference of its own).
  *stream.GetAddressOf() =
      SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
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
  if (!webview_ || FAILED(args->get_Source(&raw_source)))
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
  if (machine_.hang_since)
    dispatch(ShellEvent::PageAnswered);  // the page's renderer answers again
  bridge::PageMessage message = bridge::parse_page_message(json);
  if (auto* call = std::get_if<bridge::Call>(&message)) {
    // Answered only to this document: a later one numbers its calls anew.
    Reply reply = make_reply(mailbox_, call->id, document_);
    if (handlers_.invoke)
      handlers_.invoke(call->command, call->args_json, std::move(reply));
    else
      reply.reject("no command handler");
    dispatch(ShellEvent::PageCalled);  // a run it accepted holds the end of the session
  } else if (std::holds_alternative<bridge::Drag>(message)) {
    // Not from inside the runtime's callback: the move loop is modal. Never while the runtime
    // moves the window itself (non-client regions).
    if (!non_client_drag_)
      link_->post(kMsgDrag);
  } else if (auto* bad = std::get_if<bridge::BadCall>(&message)) {
    mailbox_->post_reply(bridge::reply_err(bad->id, bridge::kBadCall), document_);
  }
}

// Only into a loaded page, and only what is addressed to it: until then the messages wait.
void ShellWindow::flush_to_page() {
  if (!webview_ || !page_ready_)
    return;
  for (std::string& message : mailbox_->take(document_))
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
      dispatch(ShellEvent::CloseRequested);
      return 0;
    case kMsgExit:
      dispatch(ShellEvent::ExitRequested, {}, static_cast<int>(static_cast<unsigned>(wparam)));
      return 0;
    case kMsgFlush:
      flush_to_page();
      return 0;
    case kMsgDrag:
      start_drag();
      return 0;
    case kMsgRetire:
      close_retired();
      return 0;
    case kMsgRestart:
      if (machine_.phase == Phase::Restarting && !creating_) {
        log("starting the runtime again");
        start();
      }
      return 0;
    case kMsgEnd:
      DestroyWindow(window_);
      return 0;
    case kMsgNewWebview:
      make_new_webview();
      return 0;
    case WM_TIMER: {
      if (wparam == kRunTimer) {
        dispatch(ShellEvent::RunPolled);
        return 0;
      }
      if (wparam != kStartTimer)
        break;
      // A timer message of an earlier arming, or a period that included the machine's sleep
      // (the timer counts it, the watchdog does not): armed again for what is left.
      const std::uint64_t now = clock_();
      if (now < start_deadline_) {
        SetTimer(window_, kStartTimer, static_cast<UINT>(start_deadline_ - now), nullptr);
        log("watchdog: " + std::to_string(start_deadline_ - now) + " ms still to go");
        return 0;
      }
      KillTimer(window_, kStartTimer);
      dispatch(ShellEvent::WatchdogExpired);
      return 0;
    }
    case WM_QUERYENDSESSION:
      // Log-off or shutdown while files are being replaced: refused, with the reason Windows
      // shows (held when the run was accepted, here at the latest). Outside a run: as any window.
      if (dispatch(ShellEvent::SessionQueried).refuse_session_end) {
        log("the end of the session was refused: an install run is active");
        return FALSE;
      }
      break;
    case WM_ENDSESSION:
      // TRUE: the session ends all the same (forced, or the user went on); the run is left to
      // the installation engine, whose staging and rollback a later start repairs, and the
      // runtime, ended with the session, is not started again. FALSE: its end was cancelled.
      dispatch(ShellEvent::SessionEnding, {}, 0, false, wparam != FALSE);
      break;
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
      KillTimer(window_, kRunTimer);
      if (block_reason_set_)
        ShutdownBlockReasonDestroy(window_);
      link_->set(nullptr);
      retire_webview();
      close_retired();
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
  // A window already gone posted no quit message.
  while (window_ != nullptr && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The window went away inside the last message: take its quit message too, so that no loop
  // of the caller ends because of it.
  PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  if (machine_.failure)
    return fail(*machine_.failure);
  return machine_.exit_code;
}

void ShellWindow::finish_pending_creation() {
  close_retired();
  for (;;) {
    MSG msg;
    while (creating_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const std::uint64_t now = clock_();
    if (!creating_ || now >= start_deadline_)
      break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(start_deadline_ - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  if (creating_)
    log("the runtime did not answer before the exit");
}

void ShellWindow::wait_for_browser_exit() {
  close_retired();
  // A browser was started (a controller, or an environment let go of after the close) and
  // reports its exit.
  const bool started = browser_started_ || kept_while_closing_;
  if (!machine_.reports_exit || !started) {
    environment_.Reset();
    return;
  }
  const ULONGLONG deadline = GetTickCount64() + kBrowserExitWaitMs;
  for (;;) {
    MSG msg;
    while (!machine_.browser_exited && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const ULONGLONG now = GetTickCount64();
    if (machine_.browser_exited || now >= deadline)
      break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  if (!machine_.browser_exited)
    log("the browser did not exit within " + std::to_string(kBrowserExitWaitMs / 1000) + " s");
  environment_.Reset();
}

}  // namespace

Result<int> run_webview2_shell(const Handlers& handlers,
                               Control& control,
                               const ShellOptions& options) {
  auto runtime = options.runtime_folder.empty()
                     ? webview2::find_installed_runtime()
                     : webview2::runtime_in_folder(options.runtime_folder);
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

  // Plain `new`: make_shared of these types makes GCC 12 emit an inline copy of
  // type_info::operator== that clashes with the static libstdc++ (cmake/Lumeno.cmake).
  std::shared_ptr<WindowLink> link(new WindowLink);
  std::shared_ptr<PageMailbox> mailbox(new PageMailbox([link] { link->post(kMsgFlush); }));
  control.emit = [mailbox](const std::string& event, const std::string& payload_json) {
    mailbox->post_event(bridge::event_message(event, payload_json));
  };
  control.request_exit = [link](int exit_code) {
    link->post(kMsgExit, static_cast<WPARAM>(static_cast<unsigned>(exit_code)));
  };

  Result<int> result = 0;
  {
    ShellWindow window(handlers, mailbox, link, *user_data, *create_environment, options);
    result = [&]() -> Result<int> {
      LUMENO_RETURN_IF_ERROR(window.create_window());
      window.start_first();
      return window.run();
    }();
    window.finish_pending_creation();
    window.wait_for_browser_exit();
  }
  mailbox->close();
  link->set(nullptr);
  // The runtime's processes may still be letting go of files: a few bounded tries.
  bool removed = false;
  for (int attempt = 0; attempt < 20 && !(removed = win::remove_tree(*user_data)); ++attempt)
    Sleep(100);
  log(removed ? "user data folder removed" : "user data folder left behind");
  return result;
}

}  // namespace lumeno::shell

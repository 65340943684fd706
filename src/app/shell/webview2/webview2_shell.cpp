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
// belongs to (counted up at every start of the runtime and every new webview) and is dropped
// when it is out of date. The webview and the page in it are shell_webview.cpp's; the class they
// share is shell_window.h.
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
#include "app/shell/webview2/shell_window.h"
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
namespace detail {
namespace {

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

}  // namespace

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
      load_refused(hr);
  }
  if (effects.retry_load && window_ != nullptr)
    SetTimer(window_, kLoadTimer, kLoadRetryMs, nullptr);
  if (effects.hold_session_end)
    hold_session_end(true);
  if (effects.release_session_end)
    hold_session_end(false);
  if (effects.poll_run && window_ != nullptr)
    SetTimer(window_, kRunTimer, kRunPollMs, nullptr);
  if (effects.stop_polling) {
    if (window_ != nullptr)
      KillTimer(window_, kRunTimer);
    log(effects.stray_poll ? "a tick of the run's polling after it was stopped: stopped again"
                           : "the install run has ended: no more polling");
  }
  if (effects.end)
    link_->post(kMsgEnd);
}

// The webview refused a load of our page. A webview whose browser died fails its calls before
// its ProcessFailed may have arrived: a failed load, tried again later (shell_phase.h).
void ShellWindow::load_refused(HRESULT hr) {
  log("the webview refused to load the page: " + hresult_text(hr));
  dispatch(ShellEvent::LoadRefused, "cannot show the page: " + hresult_text(hr));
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
  if (replaced_)
    retired_.push_back(std::exchange(replaced_, nullptr));
  committed_ = 0;
  page_ready_ = false;
  page_navigations_.clear();
  webview_.Reset();
  if (window_ != nullptr)
    KillTimer(window_, kLoadTimer);  // a retry of the webview let go of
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

void ShellWindow::on_browser_exited(unsigned generation) {
  if (generation != environment_generation_ || !environment_)
    return;
  log("browser exited" +
      (closed_at_ != 0 ? " " + std::to_string(GetTickCount64() - closed_at_) + " ms after close"
                       : std::string()));
  dispatch(ShellEvent::BrowserExited);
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
      if (wparam == kLoadTimer) {
        KillTimer(window_, kLoadTimer);  // one shot
        dispatch(ShellEvent::LoadRetryDue);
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
      KillTimer(window_, kLoadTimer);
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

}  // namespace detail

using namespace detail;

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

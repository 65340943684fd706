// The WebView2 window shell's window, shared by the files that carry out its jobs: the
// window's life and the state machine's effects (webview2_shell.cpp), and the webview with the
// page in it (shell_webview.cpp). Internal to the shell; everything here runs on the window's
// thread.
#pragma once

#include <wrl/client.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/shell/webview2/com_object.h"
#include "app/shell/webview2/page_mailbox.h"
#include "app/shell/webview2/runtime_loader.h"
#include "app/shell/webview2/shell_phase.h"
#include "app/shell/webview2/webview2_abi.h"
#include "app/shell/webview2/webview2_shell.h"
#include "platform/win/support_log.h"
#include "platform/win/unique_handle.h"

namespace lumeno::shell::detail {

using Microsoft::WRL::ComPtr;
using namespace lumeno::webview2;

inline constexpr wchar_t kWindowClass[] = L"LumenoSetupWindow";
// The page's own background (page/index.html, body): what the window and the webview show before
// the page has painted, instead of a white flash.
inline constexpr BYTE kPageBackground[3] = {0x05, 0x05, 0x05};
inline constexpr UINT kMsgFlush = WM_APP + 1;    // messages for the page are waiting in the mailbox
inline constexpr UINT kMsgExit = WM_APP + 2;     // wParam: exit code
inline constexpr UINT kMsgDrag = WM_APP + 3;     // the page asked to move the window
inline constexpr UINT kMsgRetire = WM_APP + 4;   // close the controllers let go of
inline constexpr UINT kMsgRestart = WM_APP + 5;  // start the runtime anew
inline constexpr UINT kMsgEnd = WM_APP + 6;      // destroy the window: the shell returns
inline constexpr UINT kMsgNewWebview = WM_APP + 7;  // a new controller in the same environment
inline constexpr UINT_PTR kStartTimer = 1;          // the start-up watchdog
// Polls whether the install run has ended (a held failure, the session's end held).
inline constexpr UINT_PTR kRunTimer = 2;
inline constexpr UINT kRunPollMs = 250;
// Loads our page again after the webview refused a load (a dead browser's failure may still be
// on its way: it is acted on first).
inline constexpr UINT_PTR kLoadTimer = 3;
inline constexpr UINT kLoadRetryMs = 500;
// How long the exit waits for the runtime's processes to release the user-data folder.
inline constexpr ULONGLONG kBrowserExitWaitMs = 10000;

// Milliseconds the machine was awake: sleep and hibernation left out.
inline std::uint64_t unbiased_ms() {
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

inline std::string hresult_text(HRESULT hr) {
  char text[32];
  std::snprintf(text, sizeof text, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// A string the runtime allocated (CoTaskMemAlloc), taken over and freed.
inline std::wstring take_co_string(LPWSTR text) {
  const win::unique_cotaskmem<wchar_t> owned(text);
  return owned ? std::wstring(owned.get()) : std::wstring();
}

inline bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline void log(const std::string& text) {
  support_log::write("window: " + text);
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
  void load_refused(HRESULT hr);  // Navigate or Reload failed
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

}  // namespace lumeno::shell::detail

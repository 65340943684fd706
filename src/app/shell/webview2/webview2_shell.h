// The real window shell: one frameless window hosting the embedded page in the WebView2 Runtime,
// with the page bridge (window.lumeno) between the page and the application's Handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/shell/shell.h"
#include "core/result.h"

namespace lumeno::shell {

// Where the page lives inside the webview. Only this document is ever shown: any other
// navigation is cancelled, new windows are refused, and page messages are taken only from this
// origin.
inline constexpr wchar_t kPageOrigin[] = L"https://lumeno-setup.example";
inline constexpr wchar_t kPageUrl[] = L"https://lumeno-setup.example/index.html";
inline constexpr wchar_t kWindowTitle[] = L"Lumeno Setup";

struct ShellOptions {
  // How long the runtime may take from the start to the first shown page (environment,
  // controller and the first load together), and again after a restart of the runtime. Tests
  // shorten it; the failure text names the product's 30 seconds either way.
  std::chrono::milliseconds start_timeout{30000};
  // Appended by the runtime to its browser's command line; empty: no environment options are
  // passed at all. The product never sets it; the test build does when a test asks for it.
  std::wstring additional_browser_arguments;
  // The runtime's folder to use instead of the installed runtime (webview2::runtime_in_folder);
  // empty: the installed one. The product never sets it; the test build does when a test asks.
  std::wstring runtime_folder;
  // How long one hang of the page's renderer (reported again and again by the runtime) lasts
  // before the page is loaded anew. Tests shorten it.
  std::chrono::milliseconds hang_bound{30000};
  // Milliseconds on a clock that leaves out the machine's sleep (QueryUnbiasedInterruptTime):
  // the start-up watchdog and the hang bound count only time the machine was awake. Empty: that
  // clock; tests give one that plays a sleep.
  std::function<std::uint64_t()> clock;
};

// What Windows shows when the session is to end while an install run is active.
inline constexpr wchar_t kShutdownBlockReason[] = L"Идёт установка Lumeno";

// Runs the window until Control::request_exit (returns its code) or until the window is
// destroyed after an accepted close request (returns 0). Fails, without ever showing the window,
// when no runtime is installed or the runtime cannot create the webview; the caller reports it
// ("error running Lumeno Setup: ...") and exits with 101. Runs on the calling thread, which must
// be the process's first (GUI) thread; COM is initialised on it for the duration.
// The window is shown only once the page has loaded. A browser-process failure starts the runtime
// once more; a second one, or a failed restart, is a failure as at the start. A failure while
// Handlers::run_active() says an install run is active is returned only once the run has ended;
// meanwhile the window stays shown (disabled). While a run is active
// the end of the Windows session is refused with a reason (kShutdownBlockReason). The phases and
// their rules: shell_phase.h.
[[nodiscard]] Result<int> run_webview2_shell(const Handlers& handlers,
                                             Control& control,
                                             const ShellOptions& options = {});

}  // namespace lumeno::shell

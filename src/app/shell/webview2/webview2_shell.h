// The real window shell: one frameless window hosting the embedded page in the WebView2 Runtime,
// with the page bridge (window.lumeno) between the page and the application's Handlers.
#pragma once

#include "app/shell/shell.h"
#include "core/result.h"

namespace lumeno::shell {

// Where the page lives inside the webview. Only this document is ever shown: any other
// navigation is cancelled, new windows are refused, and page messages are taken only from this
// origin.
inline constexpr wchar_t kPageOrigin[] = L"https://lumeno-setup.example";
inline constexpr wchar_t kPageUrl[] = L"https://lumeno-setup.example/index.html";
inline constexpr wchar_t kWindowTitle[] = L"Lumeno Setup";

// Runs the window until Control::request_exit (returns its code) or until the window is
// destroyed after an accepted close request (returns 0). Fails, without ever showing the window,
// when no runtime is installed or the runtime cannot create the webview; the caller reports it
// ("error running Lumeno Setup: ...") and exits with 101. Runs on the calling thread, which must
// be the process's first (GUI) thread; COM is initialised on it for the duration.
[[nodiscard]] Result<int> run_webview2_shell(const Handlers& handlers, Control& control);

}  // namespace lumeno::shell

// The contract between the application (SetupState, the command surface) and a window shell:
// the WebView2 window (shell/webview2) or, in the test build, the dev shell (shell/devshell).
// Both shells speak the same page bridge: window.lumeno.invoke / listen / startDrag.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lumeno::shell {

// Answers one page call, exactly once, from any thread. `resolve` takes the JSON text of the
// result ("null", an object, ...); `reject` takes the plain UTF-8 message, which the shell sends
// to the page as a JSON string.
struct Reply {
  std::function<void(std::string result_json)> resolve;
  std::function<void(std::string message)> reject;
};

// What the application gives the shell. All are called on the window's thread.
struct Handlers {
  // One call from the page: the command name as sent and the JSON text of its arguments.
  std::function<void(const std::string& command, const std::string& args_json, Reply reply)> invoke;
  // A close request (Alt+F4, taskbar, system menu; /window/close in the dev shell).
  // True lets the window close (the process then ends with exit code 0).
  std::function<bool()> close_requested;
  // Whether an install run is active. A shell that fails meanwhile does not end the process
  // under it: it waits until this turns false. Empty: never.
  std::function<bool()> run_active;
  // A document of the page has loaded (the first, or a new one after a reload or a restart of
  // the runtime): the application tells it, through Control::emit, what it must know to show
  // the state it is in. Empty: nothing.
  std::function<void()> page_loaded;
};

// What the running shell gives the application; filled in by the shell before the first
// handler call and valid until the shell returns.
struct Control {
  // Sends a named event with a JSON payload to the page. Any thread; failures are ignored.
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
  // Ends the event loop; the shell then returns `exit_code`. Any thread.
  std::function<void(int exit_code)> request_exit;
};

// The page as embedded in the program (page/index.html), served as "/index.html".
std::string_view embedded_page();

}  // namespace lumeno::shell

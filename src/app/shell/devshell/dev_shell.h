// The dev shell (test build only): a loopback HTTP server that stands in for the WebView2 window,
// so the real page runs in a browser against the real native commands. It speaks the same
// bridge as the window (window.lumeno.invoke / listen / startDrag) over fetch and
// server-sent events:
//   GET  /?token=T          the embedded page with the dev bridge script before its own scripts
//   POST /invoke/<command>  body = JSON arguments; always 200 {"ok":<result>} or
//                           {"err":"<message>"}, with X-Lumeno-Events: the number of events
//                           sent before the answer
//   GET  /events?token=T    server-sent events: "id: <number>", "event: <name>", "data: <payload>"
//   POST /window/close      the window's close request: {"closed":true} then exit 0, or
//                           {"closed":false} when vetoed
//   POST /window/drag       accepted and ignored
// Every request needs the token (?token= for GET, header X-Lumeno-Token for POST) and a Host of
// 127.0.0.1:PORT or localhost:PORT; anything else gets 403 and nothing happens.
//
// The parts: http_wire.h (request heads, the checks, the answers' bytes), event_stream.h (the
// numbered events of every open stream), and here the sockets, the connection threads and the
// window thread's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/shell.h"
#include "core/result.h"

namespace lumeno::shell {

struct DevShellOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string token;       // empty: a random one of 128 bits
  // Called once the server listens, with the URL of the printed line (tests learn the port).
  std::function<void(const std::string& url)> on_listening;
};

// The options from LUMENO_DEV_SHELL_PORT and LUMENO_DEV_SHELL_TOKEN; nothing when the port is not
// set (the WebView2 window runs then). A port that is not a number from 0 to 65535, or a token
// with characters other than letters, digits and "-._~", is an error.
[[nodiscard]] Result<std::optional<DevShellOptions>> dev_shell_options_from_environment();

// Serves until an exit is requested (close_setup, launch_installed_app, an accepted
// /window/close) and returns its code. Prints "dev-shell: http://127.0.0.1:PORT/?token=TOKEN"
// to standard output once listening. Fails when it cannot listen.
[[nodiscard]] Result<int> run_dev_shell(const Handlers& handlers,
                                        Control& control,
                                        DevShellOptions options);

// The page as served: `page` with the bridge script (which carries `token`) inserted before the
// page's first script, else before </head>, else at the start.
std::string page_with_dev_bridge(std::string_view page, const std::string& token);

}  // namespace lumeno::shell

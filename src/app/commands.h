// The command surface shared by both window shells: the application record that every command
// reaches through its app handle, the dispatch of the four page commands with their argument
// decoding and answers, the progress event, and the close-request guard. Both shells hand the
// page's calls here unchanged, so dispatch, decoding and messages are identical in both.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/async_runtime.h"
#include "app/setup_state.h"
#include "app/shell/shell.h"
#include "core/progress.h"
#include "core/result.h"
#include "release/release_descriptor.h"

namespace lumeno {

struct App;

// The command bodies that live outside this portable file. The program wires in the real ones;
// tests may supply their own to run the command surface alone.
struct CommandBodies {
  // On a worker of the async runtime: the SetupInfo as JSON text (an object with version, update,
  // restart, locations, target).
  std::function<Result<std::string>(App& app)> fetch_latest_info;
  // On a worker of the async runtime: one install run; `target` is absent for a missing or null
  // argument, else the page's text.
  std::function<Result<>(App& app, std::optional<std::wstring> target)> run_install;
  // On the window's thread: starts the installed application and requests exit 0 (launch.h).
  std::function<Result<>(App& app)> launch_installed_app;
};

// What a page loaded while an install run goes on (after a reload or a restart of the runtime)
// must be told to show that run: that it goes on, and its last progress. Written by the
// progress emitter and at the end of the run; what it sends goes out under its lock, so a page
// learns the states in the order they happened.
struct RunReport {
  std::mutex mutex;
  bool active = false;  // a progress event was sent and the run has not ended since
  std::uint32_t pct = 0;
  std::string text;
};

// The application handle. One per process, created before the shell runs and alive until the
// process ends (detached tasks may still use it then).
struct App {
  explicit App(const ReleaseDescriptor& release_) : release(release_) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const ReleaseDescriptor& release;  // immutable for the life of the process
  SetupState state;
  shell::Control control;  // filled in by the running shell before its first handler call
  CommandBodies bodies;
  RunReport run_report;
  // Install runs accepted on the window's thread whose task has not ended yet. Counted up before
  // the task starts, so that a close or a window failure handled between the click and the
  // run's own swap of `busy` already sees the run.
  std::atomic<int> accepted_runs{0};
  AsyncRuntime runtime;  // declared last: its threads are settled before the rest goes
};

// The shell's own refusals (a command it does not know, an argument of the wrong type).
std::string unknown_command_text(std::string_view command);
std::string invalid_arguments_text(std::string_view command);
std::string invalid_target_text(std::string_view json_type);
inline constexpr std::string_view kTargetWithNulText =
    "invalid argument `target` of command run_install: a path cannot contain a NUL character";
std::string body_missing_text(std::string_view command);

// One call from the page, on the window's thread: answers through `reply` exactly once, at once
// for the two synchronous commands and the refusals, later from a worker for the others.
void dispatch_command(App& app,
                      const std::string& command,
                      const std::string& args_json,
                      shell::Reply reply);

// Whether an install run is active: accepted and not yet ended (`accepted_runs`), or holding
// `busy`.
bool run_active(App& app);

// The close-request guard: true lets the window close, false (a run is active) vetoes it.
bool close_guard(App& app);

// close_setup: requests exit 0 unless a run is active; does nothing else either way.
void close_setup(App& app);

// Asks the running shell to end with `exit_code`; ends the process directly when there is no
// shell to ask.
void request_exit(App& app, int exit_code);

// Handlers bound to `app` for a shell.
shell::Handlers make_handlers(App& app);

// The payload of "installer:progress", exactly {"pct":<integer>,"text":"..."} in this order.
// Text that is not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::string progress_payload(std::uint32_t pct, std::string_view text);

// Sends "installer:progress" to the page. Any thread; a failure to deliver is ignored.
void emit_progress(App& app, std::uint32_t pct, const std::string& text);
EmitProgress progress_emitter(App& app);

// The event that tells the page about an install run it did not start itself (it was loaded
// while the run went on): {"busy":true,"pct":<last>,"text":"<last>"} when it has loaded, and
// {"busy":false,"error":null|"<message>"} when the run ends. A page that waits for its own
// run_install answer goes by that answer instead.
inline constexpr std::string_view kRunStateEvent = "installer:run";
std::string run_state_payload(std::uint32_t pct, std::string_view text);
std::string run_end_payload(const Result<>& outcome);

// A document of the page has loaded: while a run goes on (busy, or its progress reported), it
// is told so with the run's last progress. Any thread.
void tell_page_run_state(App& app);
// The run that held `busy` has ended with `outcome` (not for a call refused because a run was
// already active): every page is told. Any thread.
void report_run_end(App& app, const Result<>& outcome);

}  // namespace lumeno

// The window shell's life as one state machine (portable; no Windows headers). Every event that
// can change what the shell does next goes through step(): the phase it moves to and the effects
// the window carries out are decided here and nowhere else.
//
//   Starting            the first start of the runtime (environment, controller, first load of
//                       the page), under the watchdog; the window is still hidden
//   Shown               the page is shown; failed loads and renderer failures load it again
//   AwaitingOldBrowser  the browser process failed: the webview is closed and the new browser
//                       waits until the old one has let go of the user data (watchdog)
//   Restarting          the runtime starts once more (watchdog); the page comes back
//   Closing             close, exit or failure: nothing leaves it. A failure while an install
//                       run is active hides the window and ends the shell only after the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeno::webview2 {

enum class Phase { Starting, Shown, AwaitingOldBrowser, Restarting, Closing };

enum class ShellEvent {
  EnvironmentCreated,  // `reports_exit`: the environment tells when its browser has exited
  StepFailed,          // a step of starting or showing the page failed (`message`)
  WatchdogExpired,     // the start-up timer fired
  PageLoaded,          // our page's document has loaded
  PageLoadFailed,      // a load of our page failed (`message`)
  RendererFailed,      // the page's renderer exited or stopped answering
  BrowserFailed,       // the browser process failed: the webview is closed for good
  BrowserExited,       // the current environment's browser process has exited
  CloseRequested,      // Alt+F4, the taskbar's or the system menu's close
  ExitRequested,       // the application asked to end with `exit_code`
  RunEnded,            // asked while a failure waits: no install run is active any more
};

struct EventData {
  ShellEvent event = ShellEvent::StepFailed;
  bool run_active = false;  // an install run is active (the close guard refuses)
  bool reports_exit = false;
  int exit_code = 0;
  std::string message;
};

// What the window does after a step, in this order: close, hide/show, watchdog, start/reload,
// end. Nothing set: nothing happens (an event that does not apply in the phase).
struct Effects {
  bool close_webview = false;  // close the controller; the webview is gone
  bool hide_window = false;
  bool show_window = false;   // the first time the page is shown
  bool arm_watchdog = false;  // (re)start the start-up timer for a full period
  bool stop_watchdog = false;
  bool start_runtime = false;  // a new environment, controller and page, same user data
  bool reload = false;         // reload the document (its renderer failed)
  bool navigate = false;       // load our page again (its load failed)
  bool wait_for_run = false;   // poll until the install run has ended (RunEnded)
  bool end = false;            // destroy the window: the shell returns
  bool operator==(const Effects&) const = default;
};

// Failed loads of the page in a row, and renderer failures per start of the runtime, answered
// by loading the page again; one more ends the shell.
inline constexpr int kMaxReloads = 3;

inline constexpr char kStartTimedOut[] = "the WebView2 Runtime did not start within 30 seconds";
inline constexpr char kStoppedAgain[] =
    "the WebView2 Runtime stopped again after it was started anew";
inline constexpr char kRestartFailedPrefix[] =
    "the WebView2 Runtime stopped and could not be started again: ";
inline constexpr char kRendererFailedTooOften[] =
    "the page stopped working again after it was loaded anew 3 times";

struct ShellMachine {
  Phase phase = Phase::Starting;
  bool shown = false;           // the window was shown once
  bool restarted = false;       // the runtime was started anew once
  bool reports_exit = false;    // the current environment reports its browser's exit
  bool browser_exited = false;  // ... and it has
  int failed_loads = 0;         // in a row, since the last good load
  int renderer_failures = 0;    // since the runtime was last started
  bool waiting_for_run = false;
  std::optional<std::string> failure;  // the start-up failure the shell returns (exit 101)
  int exit_code = 0;
};

// One event: updates `machine` and says what the window does.
Effects step(ShellMachine& machine, const EventData& event);

std::string_view phase_name(Phase phase);
std::string_view event_name(ShellEvent event);

}  // namespace lumeno::webview2

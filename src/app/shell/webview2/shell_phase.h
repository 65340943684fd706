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
//                       run is active keeps the window shown, disabled, and ends the shell only
//                       after the run.
//
// A renderer that stops answering is reported again and again for as long as it hangs (every
// few seconds): the reports of one hang are one episode, acted on only once it has lasted
// `hang_bound_ms`, and then like a renderer that exited. Its episode ends when the page answers,
// loads or is loaded anew. A hang that reloads do not end gets a new webview (a new renderer)
// once, before the shell gives up; under an install run it never gives up.
//
// The end of the Windows session is decided here too: a run accepted from the page holds the
// session's end (a reason Windows shows) and is polled until it has ended, when the hold is let
// go of and the polling stops; a query to end the session is refused under a run; only an end
// that really comes (WM_ENDSESSION with TRUE) stops the runtime from being started again. A tick
// of the polling timer after it was stopped stops it again (one tick may already have been
// posted when the timer was killed; more mean the timer was not stopped).
//
// A load that the webview refuses (Navigate or Reload failed: a webview closed by a browser that
// died fails its calls before its ProcessFailed arrives, in an order the runtime leaves open) is
// a failed load: counted with them, and tried again a little later, so that the browser's
// failure, if it comes, is acted on first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeno::webview2 {

enum class Phase { Starting, Shown, AwaitingOldBrowser, Restarting, Closing };

enum class ShellEvent {
  EnvironmentCreated,    // `reports_exit`: the environment tells when its browser has exited
  StepFailed,            // a step of starting or showing the page failed (`message`)
  WatchdogExpired,       // the start-up timer fired
  PageLoaded,            // our page's document has loaded
  PageLoadFailed,        // a load of our page failed (`message`)
  RendererFailed,        // the page's renderer exited
  RendererUnresponsive,  // the page's renderer does not answer (reported again while it hangs)
  PageAnswered,          // a message came from our page: its renderer answers
  BrowserFailed,         // the browser process failed: the webview is closed for good
  BrowserExited,         // the current environment's browser process has exited
  CloseRequested,        // Alt+F4, the taskbar's or the system menu's close
  ExitRequested,         // the application asked to end with `exit_code`
  RunPolled,             // the run's polling timer: is the install run still active?
  PageCalled,            // the page called a command (a run may have been accepted)
  SessionQueried,        // Windows asks whether the session may end (WM_QUERYENDSESSION)
  SessionEnding,         // Windows says whether the session ends (`session_ends`, WM_ENDSESSION)
  LoadRefused,   // Navigate or Reload returned a failure (`message`): the webview may have been
                 // closed by a browser that died, whose ProcessFailed is still to come
  LoadRetryDue,  // the timer of a refused load: time to load our page again
};

struct EventData {
  ShellEvent event = ShellEvent::StepFailed;
  bool run_active = false;  // an install run is active (the close guard refuses)
  bool reports_exit = false;
  bool session_ends = false;  // SessionEnding: TRUE, the session ends; FALSE, its end was cancelled
  int exit_code = 0;
  std::string message;
  std::uint64_t now_ms = 0;  // a clock that does not count the machine's sleep
};

// What the window does after a step, in this order: close, disable/show, watchdog, start/reload,
// end. Nothing set: nothing happens (an event that does not apply in the phase).
struct Effects {
  bool close_webview = false;   // close the controller; the webview is gone
  bool disable_window = false;  // a failure held for the run: shown, but nothing to click
  bool show_window = false;     // the first time the page is shown
  bool arm_watchdog = false;    // (re)start the start-up timer for a full period
  bool stop_watchdog = false;
  bool start_runtime = false;        // a new environment, controller and page, same user data
  bool new_webview = false;          // a new controller in the same environment, then the old one
                                     // closed (a new environment only if that fails)
  bool reload = false;               // reload our page (its renderer failed once it had loaded)
  bool navigate = false;             // load our page again (its load failed, or it never loaded)
  bool hold_session_end = false;     // ShutdownBlockReasonCreate: a run is active
  bool release_session_end = false;  // ShutdownBlockReasonDestroy: the run has ended
  bool poll_run = false;             // start the run's polling timer (RunPolled)
  bool stop_polling = false;         // stop it
  bool stray_poll = false;           // ... again: a tick came after it was stopped
  bool retry_load = false;           // load our page again a little later (LoadRetryDue)
  bool refuse_session_end = false;   // answer FALSE to WM_QUERYENDSESSION
  bool end = false;                  // destroy the window: the shell returns
  bool operator==(const Effects&) const = default;
};

// Failed loads of the page in a row, and renderer failures per start of the runtime, answered
// by loading the page again; one more ends the shell.
inline constexpr int kMaxReloads = 3;

// How long one hang of the renderer lasts before it is acted on. The runtime reports a hang
// every few seconds (15 s in Microsoft's description) and names a busy machine as one cause: a
// page is left 30 s to answer again before it is loaded anew.
inline constexpr std::uint64_t kHangBoundMs = 30000;

inline constexpr char kStartTimedOut[] = "the WebView2 Runtime did not start within 30 seconds";
inline constexpr char kStoppedAgain[] =
    "the WebView2 Runtime stopped again after it was started anew";
inline constexpr char kRestartFailedPrefix[] =
    "the WebView2 Runtime stopped and could not be started again: ";
inline constexpr char kRendererFailedTooOften[] =
    "the page stopped working again after it was loaded anew 3 times";
inline constexpr char kSessionEnded[] = "the Windows session is ending";

struct ShellMachine {
  Phase phase = Phase::Starting;
  bool shown = false;           // the window was shown once
  bool restarted = false;       // the runtime was started anew once
  bool reports_exit = false;    // the current environment reports its browser's exit
  bool browser_exited = false;  // ... and it has
  int failed_loads = 0;         // in a row, since the last good load
  int renderer_failures = 0;    // since the runtime was last started
  std::uint64_t hang_bound_ms = kHangBoundMs;
  std::optional<std::uint64_t> hang_since;  // the first report of the hang going on
  int hang_reports = 0;                     // of the hang going on
  bool session_ending = false;     // the session ends under a run: the runtime is not started again
  bool webview_recreated = false;  // a hang outlived the reloads: a new webview was made once
  bool holding_session_end = false;    // a run holds the end of the session
  bool polling = false;                // the run's polling timer runs
  bool waiting_for_run = false;        // a failure waits for the run's end (polled)
  bool load_retry_pending = false;     // a refused load is tried again at LoadRetryDue
  std::optional<std::string> failure;  // the start-up failure the shell returns (exit 101)
  int exit_code = 0;
};

// One event: updates `machine` and says what the window does.
Effects step(ShellMachine& machine, const EventData& event);

std::string_view phase_name(Phase phase);
std::string_view event_name(ShellEvent event);

}  // namespace lumeno::webview2

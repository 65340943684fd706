#include "app/shell/webview2/shell_phase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumeno::webview2 {
namespace {

using E = ShellEvent;

EventData ev(E event, bool run_active = false) {
  EventData data;
  data.event = event;
  data.run_active = run_active;
  data.message = "cannot show the page: web error status 6";
  data.exit_code = 7;
  return data;
}

// A machine in `phase` as the shell gets there: shown once the page was, restarted once it
// started anew, the environment reporting its browser's exit.
ShellMachine in(Phase phase) {
  ShellMachine machine;
  machine.phase = phase;
  machine.reports_exit = true;
  machine.shown = phase != Phase::Starting;
  machine.restarted = phase == Phase::AwaitingOldBrowser || phase == Phase::Restarting;
  return machine;
}

// The event at `now_ms` (a clock that leaves out the machine's sleep).
// WM_ENDSESSION: the session ends (TRUE) or its end was cancelled (FALSE).
EventData session_ends(bool run_active) {
  EventData data = ev(E::SessionEnding, run_active);
  data.session_ends = true;
  return data;
}
EventData session_cancelled(bool run_active) {
  EventData data = ev(E::SessionEnding, run_active);
  data.session_ends = false;
  return data;
}

EventData at(E event, std::uint64_t now_ms, bool run_active = false) {
  EventData data = ev(event, run_active);
  data.now_ms = now_ms;
  return data;
}

// A machine whose renderer hangs since 10 s on the clock (the bound is 30 s).
ShellMachine hung(Phase phase) {
  ShellMachine machine = in(phase);
  machine.hang_since = 10000;
  machine.hang_reports = 1;
  return machine;
}

const Effects kNothing{};
const Effects kEnd{.close_webview = true, .stop_watchdog = true, .end = true};
const Effects kHold{.close_webview = true,
                    .disable_window = true,
                    .stop_watchdog = true,
                    .poll_run = true};
const Effects kRestart{.close_webview = true, .arm_watchdog = true, .start_runtime = true};

struct Case {
  const char* name;
  ShellMachine machine;
  EventData event;
  Phase next;
  Effects effects;
  std::optional<std::string> failure = std::nullopt;
  int exit_code = 0;
};

TEST(ShellPhase, TransitionTable) {
  ShellMachine exited_before_failure = in(Phase::Shown);
  exited_before_failure.restarted = false;
  exited_before_failure.browser_exited = true;
  ShellMachine shown_once = in(Phase::Shown);
  shown_once.restarted = false;
  ShellMachine no_exit_reports = shown_once;
  no_exit_reports.reports_exit = false;
  ShellMachine three_failed_loads = in(Phase::Shown);
  three_failed_loads.failed_loads = kMaxReloads;
  ShellMachine three_renderer_failures = in(Phase::Shown);
  three_renderer_failures.renderer_failures = kMaxReloads;
  ShellMachine after_restart = in(Phase::Shown);
  after_restart.restarted = true;
  ShellMachine held = in(Phase::Closing);
  held.waiting_for_run = true;
  held.polling = true;
  ShellMachine holding = in(Phase::Shown);  // a run holds the session's end, polled
  holding.holding_session_end = true;
  holding.polling = true;
  ShellMachine held_and_holding = held;
  held_and_holding.holding_session_end = true;

  ShellMachine hung_too_often = hung(Phase::Shown);
  hung_too_often.renderer_failures = kMaxReloads;
  ShellMachine hung_in_new_webview = hung_too_often;
  hung_in_new_webview.webview_recreated = true;
  ShellMachine session_ending = shown_once;
  session_ending.session_ending = true;

  const std::string timed_out = kStartTimedOut;
  const std::string restart_prefix = kRestartFailedPrefix;
  const std::string load_failed = "cannot show the page: web error status 6";

  ShellMachine retry_pending = in(Phase::Starting);  // a refused load waits for its retry
  retry_pending.load_retry_pending = true;
  retry_pending.failed_loads = 1;
  ShellMachine retry_pending_shown = retry_pending;
  retry_pending_shown.phase = Phase::Shown;
  ShellMachine retry_while_closing = retry_pending;
  retry_while_closing.phase = Phase::Closing;
  ShellMachine retry_while_awaiting = retry_pending;
  retry_while_awaiting.phase = Phase::AwaitingOldBrowser;
  ShellMachine three_failed_loads_starting = in(Phase::Starting);
  three_failed_loads_starting.failed_loads = kMaxReloads;

  const Case cases[] = {
      // A load the webview refused (a browser that died fails its calls before its failure is
      // reported, or without a report): a failed load, tried again later, not at once.
      {"starting: a refused load",
       in(Phase::Starting),
       ev(E::LoadRefused),
       Phase::Starting,
       {.retry_load = true}},
      {"restarting: a refused load",
       in(Phase::Restarting),
       ev(E::LoadRefused),
       Phase::Restarting,
       {.retry_load = true}},
      {"shown: a refused reload",
       in(Phase::Shown),
       ev(E::LoadRefused),
       Phase::Shown,
       {.retry_load = true}},
      {"starting: the fourth refused load", three_failed_loads_starting, ev(E::LoadRefused),
       Phase::Closing, kEnd, load_failed},
      {"shown: the fourth refused load during a run", three_failed_loads, ev(E::LoadRefused, true),
       Phase::Closing, kHold, load_failed},
      {"awaiting: a refused load", in(Phase::AwaitingOldBrowser), ev(E::LoadRefused),
       Phase::AwaitingOldBrowser, kNothing},
      {"starting: the retry is due",
       retry_pending,
       ev(E::LoadRetryDue),
       Phase::Starting,
       {.navigate = true}},
      {"shown: the retry is due",
       retry_pending_shown,
       ev(E::LoadRetryDue),
       Phase::Shown,
       {.navigate = true}},
      {"starting: a retry no longer wanted", in(Phase::Starting), ev(E::LoadRetryDue),
       Phase::Starting, kNothing},
      {"awaiting: a retry of the closed webview", retry_while_awaiting, ev(E::LoadRetryDue),
       Phase::AwaitingOldBrowser, kNothing},
      // Starting: hidden, under the watchdog.
      {"starting: loaded",
       in(Phase::Starting),
       ev(E::PageLoaded),
       Phase::Shown,
       {.show_window = true, .stop_watchdog = true}},
      // A load stopped by its renderer's exit may complete before the exit is reported.
      {"starting: load failed",
       in(Phase::Starting),
       ev(E::PageLoadFailed),
       Phase::Starting,
       {.navigate = true}},
      {"starting: step failed", in(Phase::Starting), ev(E::StepFailed), Phase::Closing, kEnd,
       load_failed},
      {"starting: watchdog", in(Phase::Starting), ev(E::WatchdogExpired), Phase::Closing, kEnd,
       timed_out},
      // Before our page has loaded the document is about:blank: our page is navigated to.
      {"starting: renderer failed",
       in(Phase::Starting),
       ev(E::RendererFailed),
       Phase::Starting,
       {.navigate = true}},
      {"starting: hang past the bound",
       hung(Phase::Starting),
       at(E::RendererUnresponsive, 40000),
       Phase::Starting,
       {.navigate = true}},
      {"starting: browser failed",
       in(Phase::Starting),
       ev(E::BrowserFailed),
       Phase::AwaitingOldBrowser,
       {.close_webview = true, .arm_watchdog = true}},
      {"starting: close", in(Phase::Starting), ev(E::CloseRequested), Phase::Closing, kEnd},
      {"starting: exit", in(Phase::Starting), ev(E::ExitRequested), Phase::Closing, kEnd,
       std::nullopt, 7},

      // Shown.
      {"shown: loaded again", three_failed_loads, ev(E::PageLoaded), Phase::Shown, kNothing},
      {"shown: stale watchdog", in(Phase::Shown), ev(E::WatchdogExpired), Phase::Shown, kNothing},
      {"shown: load failed",
       in(Phase::Shown),
       ev(E::PageLoadFailed),
       Phase::Shown,
       {.navigate = true}},
      {"shown: fourth failed load", three_failed_loads, ev(E::PageLoadFailed), Phase::Closing, kEnd,
       load_failed},
      {"shown: fourth failed load during a run", three_failed_loads, ev(E::PageLoadFailed, true),
       Phase::Closing, kHold, load_failed},
      {"shown: renderer failed",
       in(Phase::Shown),
       ev(E::RendererFailed),
       Phase::Shown,
       {.reload = true}},
      {"shown: fourth renderer failure", three_renderer_failures, ev(E::RendererFailed),
       Phase::Closing, kEnd, std::string(kRendererFailedTooOften)},
      {"shown: fourth renderer failure during a run", three_renderer_failures,
       ev(E::RendererFailed, true), Phase::Closing, kHold, std::string(kRendererFailedTooOften)},
      // One hang is one episode: reported again and again, acted on once it lasted the bound.
      {"shown: a hang begins", in(Phase::Shown), at(E::RendererUnresponsive, 5000), Phase::Shown,
       kNothing},
      {"shown: the same hang within the bound", hung(Phase::Shown),
       at(E::RendererUnresponsive, 39999), Phase::Shown, kNothing},
      {"shown: a hang past the bound",
       hung(Phase::Shown),
       at(E::RendererUnresponsive, 40000),
       Phase::Shown,
       {.reload = true}},
      {"shown: a hang past the bound during a run",
       hung(Phase::Shown),
       at(E::RendererUnresponsive, 40000, true),
       Phase::Shown,
       {.reload = true}},
      {"shown: the page answers", hung(Phase::Shown), ev(E::PageAnswered), Phase::Shown, kNothing},
      {"shown: the session ends during a run", in(Phase::Shown), session_ends(true), Phase::Shown,
       kNothing},
      {"shown: browser failed after the session began to end", session_ending,
       ev(E::BrowserFailed, true), Phase::Closing, kHold, std::string(kSessionEnded)},
      {"shown: browser failed, old browser still there",
       shown_once,
       ev(E::BrowserFailed),
       Phase::AwaitingOldBrowser,
       {.close_webview = true, .arm_watchdog = true}},
      {"shown: browser exited before it failed", exited_before_failure, ev(E::BrowserFailed),
       Phase::Restarting, kRestart},
      {"shown: browser failed, no exit reports", no_exit_reports, ev(E::BrowserFailed),
       Phase::Restarting, kRestart},
      {"shown: browser failed after the restart", after_restart, ev(E::BrowserFailed),
       Phase::Closing, kEnd, std::string(kStoppedAgain)},
      {"shown: browser failed after the restart, during a run", after_restart,
       ev(E::BrowserFailed, true), Phase::Closing, kHold, std::string(kStoppedAgain)},
      {"shown: browser exited", shown_once, ev(E::BrowserExited), Phase::Shown, kNothing},
      {"shown: close", in(Phase::Shown), ev(E::CloseRequested), Phase::Closing, kEnd},
      {"shown: close during a run", in(Phase::Shown), ev(E::CloseRequested, true), Phase::Shown,
       kNothing},
      {"shown: exit", in(Phase::Shown), ev(E::ExitRequested), Phase::Closing, kEnd, std::nullopt,
       7},
      {"shown: step failed", in(Phase::Shown), ev(E::StepFailed), Phase::Closing, kEnd,
       load_failed},
      // A tick of the polling timer after it was stopped stops it again (one tick may have been
      // posted before it was stopped; a timer left running would tick on).
      {"shown: run polled, no polling wanted",
       in(Phase::Shown),
       ev(E::RunPolled),
       Phase::Shown,
       {.stop_polling = true, .stray_poll = true}},
      {"shown: run polled, no polling wanted, a run active",
       in(Phase::Shown),
       ev(E::RunPolled, true),
       Phase::Shown,
       {.stop_polling = true, .stray_poll = true}},
      {"shown: run polled, the run goes on", holding, ev(E::RunPolled, true), Phase::Shown,
       kNothing},
      {"shown: run polled, the run has ended",
       holding,
       ev(E::RunPolled),
       Phase::Shown,
       {.release_session_end = true, .stop_polling = true}},
      // The page's call accepted a run: the session's end is held, the run polled.
      {"shown: a call accepts a run",
       in(Phase::Shown),
       ev(E::PageCalled, true),
       Phase::Shown,
       {.hold_session_end = true, .poll_run = true}},
      {"shown: a call, the run already held", holding, ev(E::PageCalled, true), Phase::Shown,
       kNothing},
      {"shown: a call, no run", in(Phase::Shown), ev(E::PageCalled), Phase::Shown, kNothing},
      {"shown: end of session asked, no run", in(Phase::Shown), ev(E::SessionQueried), Phase::Shown,
       kNothing},
      {"shown: end of session asked during a run",
       holding,
       ev(E::SessionQueried, true),
       Phase::Shown,
       {.refuse_session_end = true}},
      {"shown: end of session asked during a run not held yet",
       in(Phase::Shown),
       ev(E::SessionQueried, true),
       Phase::Shown,
       {.hold_session_end = true, .poll_run = true, .refuse_session_end = true}},
      {"shown: the end of the session cancelled during a run", in(Phase::Shown),
       session_cancelled(true), Phase::Shown, kNothing},
      {"shown: the session ends, no run", in(Phase::Shown), session_ends(false), Phase::Shown,
       kNothing},
      // A hang that three reloads did not end: a new webview once, then as before.
      {"shown: a hang outlives the reloads",
       hung_too_often,
       at(E::RendererUnresponsive, 40000),
       Phase::Restarting,
       {.arm_watchdog = true, .new_webview = true}},
      {"shown: a hang outlives the reloads during a run",
       hung_too_often,
       at(E::RendererUnresponsive, 40000, true),
       Phase::Restarting,
       {.arm_watchdog = true, .new_webview = true}},
      {"shown: a hang outlives the new webview", hung_in_new_webview,
       at(E::RendererUnresponsive, 40000), Phase::Closing, kEnd,
       std::string(kRendererFailedTooOften)},
      {"shown: a hang outlives the new webview during a run", hung_in_new_webview,
       at(E::RendererUnresponsive, 40000, true), Phase::Shown, kNothing},

      // Awaiting the old browser: no webview, under the watchdog.
      {"awaiting: old browser exited",
       in(Phase::AwaitingOldBrowser),
       ev(E::BrowserExited),
       Phase::Restarting,
       {.arm_watchdog = true, .start_runtime = true}},
      {"awaiting: close", in(Phase::AwaitingOldBrowser), ev(E::CloseRequested), Phase::Closing,
       kEnd},
      {"awaiting: close during a run", in(Phase::AwaitingOldBrowser), ev(E::CloseRequested, true),
       Phase::AwaitingOldBrowser, kNothing},
      {"awaiting: exit", in(Phase::AwaitingOldBrowser), ev(E::ExitRequested), Phase::Closing, kEnd,
       std::nullopt, 7},
      {"awaiting: watchdog", in(Phase::AwaitingOldBrowser), ev(E::WatchdogExpired), Phase::Closing,
       kEnd, restart_prefix + timed_out},
      {"awaiting: watchdog during a run", in(Phase::AwaitingOldBrowser),
       ev(E::WatchdogExpired, true), Phase::Closing, kHold, restart_prefix + timed_out},
      {"awaiting: stale page events", in(Phase::AwaitingOldBrowser), ev(E::PageLoadFailed),
       Phase::AwaitingOldBrowser, kNothing},
      {"awaiting: stale renderer failure", in(Phase::AwaitingOldBrowser), ev(E::RendererFailed),
       Phase::AwaitingOldBrowser, kNothing},
      {"awaiting: stale browser failure", in(Phase::AwaitingOldBrowser), ev(E::BrowserFailed),
       Phase::AwaitingOldBrowser, kNothing},

      // Restarting: the window stays as it is, under the watchdog.
      {"restarting: loaded",
       in(Phase::Restarting),
       ev(E::PageLoaded),
       Phase::Shown,
       {.stop_watchdog = true}},
      {"restarting: step failed", in(Phase::Restarting), ev(E::StepFailed), Phase::Closing, kEnd,
       restart_prefix + load_failed},
      {"restarting: step failed during a run", in(Phase::Restarting), ev(E::StepFailed, true),
       Phase::Closing, kHold, restart_prefix + load_failed},
      {"restarting: load failed",
       in(Phase::Restarting),
       ev(E::PageLoadFailed),
       Phase::Restarting,
       {.navigate = true}},
      {"restarting: watchdog", in(Phase::Restarting), ev(E::WatchdogExpired), Phase::Closing, kEnd,
       restart_prefix + timed_out},
      {"restarting: browser failed again", in(Phase::Restarting), ev(E::BrowserFailed),
       Phase::Closing, kEnd, std::string(kStoppedAgain)},
      {"restarting: renderer failed before the page loaded",
       in(Phase::Restarting),
       ev(E::RendererFailed),
       Phase::Restarting,
       {.navigate = true}},
      {"restarting: close", in(Phase::Restarting), ev(E::CloseRequested), Phase::Closing, kEnd},

      // Closing: nothing leaves it.
      {"closing: watchdog", in(Phase::Closing), ev(E::WatchdogExpired), Phase::Closing, kNothing},
      {"closing: old browser exited", in(Phase::Closing), ev(E::BrowserExited), Phase::Closing,
       kNothing},
      {"closing: browser failed", in(Phase::Closing), ev(E::BrowserFailed), Phase::Closing,
       kNothing},
      {"closing: loaded", in(Phase::Closing), ev(E::PageLoaded), Phase::Closing, kNothing},
      {"closing: exit", in(Phase::Closing), ev(E::ExitRequested), Phase::Closing, kNothing},
      {"closing: run polled, no polling wanted",
       in(Phase::Closing),
       ev(E::RunPolled),
       Phase::Closing,
       {.stop_polling = true, .stray_poll = true}},
      {"closing: a refused load", in(Phase::Closing), ev(E::LoadRefused), Phase::Closing, kNothing},
      {"closing: a load retry", retry_while_closing, ev(E::LoadRetryDue), Phase::Closing, kNothing},
      {"closing: held failure, run goes on", held, ev(E::RunPolled, true), Phase::Closing,
       kNothing},
      {"closing: held failure, run ended",
       held,
       ev(E::RunPolled),
       Phase::Closing,
       {.stop_polling = true, .end = true}},
      {"closing: held failure and session, run ended",
       held_and_holding,
       ev(E::RunPolled),
       Phase::Closing,
       {.release_session_end = true, .stop_polling = true, .end = true}},
      // The window of a held failure still refuses the session's end.
      {"closing: held failure, end of session asked",
       held_and_holding,
       ev(E::SessionQueried, true),
       Phase::Closing,
       {.refuse_session_end = true}},
      {"closing: held failure, close", held, ev(E::CloseRequested), Phase::Closing, kNothing},
      {"closing: held failure, exit", held, ev(E::ExitRequested), Phase::Closing, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellMachine machine = c.machine;
    const Effects effects = step(machine, c.event);
    EXPECT_EQ(phase_name(machine.phase), phase_name(c.next));
    EXPECT_EQ(effects, c.effects);
    EXPECT_EQ(machine.failure, c.failure);
    EXPECT_EQ(machine.exit_code, c.exit_code);
  }
}

const Phase kPhases[] = {Phase::Starting, Phase::Shown, Phase::AwaitingOldBrowser,
                         Phase::Restarting, Phase::Closing};
const ShellEvent kEvents[] = {
    E::EnvironmentCreated, E::StepFailed,     E::WatchdogExpired,      E::PageLoaded,
    E::PageLoadFailed,     E::RendererFailed, E::RendererUnresponsive, E::PageAnswered,
    E::BrowserFailed,      E::BrowserExited,  E::CloseRequested,       E::ExitRequested,
    E::RunPolled,          E::PageCalled,     E::SessionQueried,       E::SessionEnding,
    E::LoadRefused,        E::LoadRetryDue};

// Over every (phase, event), with and without a run: what must hold whatever the table says.
TEST(ShellPhase, RulesThatHoldInEveryPhase) {
  for (Phase phase : kPhases) {
    for (ShellEvent event : kEvents) {
      for (bool run_active : {false, true}) {
        SCOPED_TRACE(std::string(phase_name(phase)) + " / " + std::string(event_name(event)) +
                     (run_active ? " / run active" : ""));
        ShellMachine machine = in(phase);
        const Effects effects = step(machine, ev(event, run_active));
        // Nothing leaves Closing, and nothing starts there.
        if (phase == Phase::Closing) {
          EXPECT_EQ(machine.phase, Phase::Closing);
          EXPECT_FALSE(effects.start_runtime || effects.new_webview || effects.reload ||
                       effects.navigate || effects.show_window || effects.arm_watchdog);
        }
        // The session's end is refused exactly while a run is active.
        if (event == E::SessionQueried) {
          EXPECT_EQ(effects.refuse_session_end, run_active);
        }
        // Whatever starts the polling leaves it marked as running, so that it is stopped.
        if (effects.poll_run) {
          EXPECT_TRUE(machine.polling);
        }
        // The shell never ends under an active run because of a failure.
        if (run_active && machine.failure) {
          EXPECT_FALSE(effects.end);
        }
        // A failure always ends in Closing, with the webview gone.
        if (machine.failure && phase != Phase::Closing) {
          EXPECT_EQ(machine.phase, Phase::Closing);
          EXPECT_TRUE(effects.close_webview);
        }
        // The runtime is started only from the phases that wait for it to start.
        if (effects.start_runtime) {
          EXPECT_EQ(machine.phase, Phase::Restarting);
        }
        // The watchdog runs only while starting.
        if (effects.arm_watchdog) {
          EXPECT_TRUE(machine.phase == Phase::AwaitingOldBrowser ||
                      machine.phase == Phase::Restarting);
        }
        // A hang, however long and however often the page was loaded anew, never fails or ends
        // the shell under a run.
        ShellMachine hanging = hung(phase);
        hanging.renderer_failures = kMaxReloads;
        const Effects hang = step(hanging, at(E::RendererUnresponsive, 3600000, run_active));
        if (run_active) {
          EXPECT_FALSE(hanging.failure.has_value());
          EXPECT_FALSE(hang.end);
          if (!hang.new_webview) {
            EXPECT_EQ(hanging.phase, phase);
          }
        }
        // A failure under a run keeps the window shown (disabled): never hidden, never ended.
        if (run_active && machine.failure && phase != Phase::Closing) {
          EXPECT_TRUE(effects.disable_window);
        }
      }
    }
  }
}

// The sequences the window shell went wrong on before: each from its start, step by step.
TEST(ShellPhase, SequencesEndWhereTheyShould) {
  struct Sequence {
    const char* name;
    std::vector<EventData> events;
    Phase last;
    bool ended;
    bool started_again;
    std::optional<std::string> failure;
  };
  EventData environment = ev(E::EnvironmentCreated);
  environment.reports_exit = true;
  const Sequence sequences[] = {
      // Closed while the restart waits for the old browser: no new start when it exits.
      {"close while the restart waits",
       {environment, ev(E::PageLoaded), ev(E::BrowserFailed), ev(E::CloseRequested),
        ev(E::BrowserExited)},
       Phase::Closing,
       true,
       false,
       std::nullopt},
      {"exit while the restart waits",
       {environment, ev(E::PageLoaded), ev(E::BrowserFailed), ev(E::ExitRequested),
        ev(E::BrowserExited)},
       Phase::Closing,
       true,
       false,
       std::nullopt},
      {"watchdog while the restart waits",
       {environment, ev(E::PageLoaded), ev(E::BrowserFailed), ev(E::WatchdogExpired),
        ev(E::BrowserExited)},
       Phase::Closing,
       true,
       false,
       std::string(kRestartFailedPrefix) + kStartTimedOut},
      // The second browser failure during an install: held until the run ends.
      {"second failure during a run",
       {environment, ev(E::PageLoaded), ev(E::BrowserFailed, true), ev(E::BrowserExited, true),
        environment, ev(E::PageLoaded, true), ev(E::BrowserFailed, true), ev(E::RunPolled)},
       Phase::Closing,
       true,
       true,
       std::string(kStoppedAgain)},
      // The end of the session was cancelled (another program refused it): the runtime that
      // fails afterwards is started again as at any other time.
      {"a cancelled end of the session, then a browser failure",
       {environment, ev(E::PageLoaded, true), session_cancelled(true), ev(E::BrowserFailed, true),
        ev(E::BrowserExited, true)},
       Phase::Restarting,
       false,
       true,
       std::nullopt},
      // A run accepted, the session's end asked, the run ends: the hold and the polling go.
      {"a run holds the session's end until it has ended",
       {environment, ev(E::PageLoaded), ev(E::PageCalled, true), ev(E::SessionQueried, true),
        ev(E::RunPolled, true), ev(E::RunPolled)},
       Phase::Shown,
       false,
       false,
       std::nullopt},
      // The browser died under the first load: Navigate is refused before ProcessFailed comes.
      // The retry waits, the failure restarts the runtime, and the retry of the closed webview
      // never comes.
      {"a refused first load, then the browser's failure",
       {environment, ev(E::LoadRefused), ev(E::BrowserFailed), ev(E::BrowserExited),
        ev(E::LoadRetryDue)},
       Phase::Restarting,
       false,
       true,
       std::nullopt},
      // ... with its failure reported only after a retry was refused too.
      {"two refused loads, then the browser's failure",
       {environment, ev(E::LoadRefused), ev(E::LoadRetryDue), ev(E::LoadRefused),
        ev(E::BrowserExited), ev(E::BrowserFailed), ev(E::LoadRetryDue)},
       Phase::Restarting,
       false,
       true,
       std::nullopt},
      // Nothing is ever reported: the count of failed loads ends the start.
      {"loads refused and nothing reported",
       {environment, ev(E::LoadRefused), ev(E::LoadRetryDue), ev(E::LoadRefused),
        ev(E::LoadRetryDue), ev(E::LoadRefused), ev(E::LoadRetryDue), ev(E::LoadRefused)},
       Phase::Closing,
       true,
       false,
       std::string("cannot show the page: web error status 6")},
      // A stray tick after the run's polling stopped: stopped again, nothing else.
      {"a stray tick of the run's polling",
       {environment, ev(E::PageLoaded), ev(E::PageCalled, true), ev(E::RunPolled),
        ev(E::RunPolled)},
       Phase::Shown,
       false,
       false,
       std::nullopt},
      // The old browser's exit reported before its failure: started again at once.
      {"exit before the failure",
       {environment, ev(E::PageLoaded), ev(E::BrowserExited), ev(E::BrowserFailed)},
       Phase::Restarting,
       false,
       true,
       std::nullopt},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    ShellMachine machine;
    bool ended = false;
    bool started_again = false;
    int polling = 0;  // timers started less timers stopped
    int holds = 0;    // session holds taken less holds let go of
    for (const EventData& event : s.events) {
      const Effects effects = step(machine, event);
      ended = ended || effects.end;
      started_again = started_again || effects.start_runtime;
      // A stop is called a stray tick's exactly when the timer was stopped already.
      if (effects.stop_polling) {
        EXPECT_EQ(effects.stray_poll, polling == 0);
      }
      polling += (effects.poll_run && polling == 0 ? 1 : 0) -
                 (effects.stop_polling && polling > 0 ? 1 : 0);
      holds += (effects.hold_session_end ? 1 : 0) - (effects.release_session_end ? 1 : 0);
    }
    // Polled to the run's end: nothing is held and nothing polls any more.
    if (s.events.back().event == E::RunPolled && !s.events.back().run_active) {
      EXPECT_EQ(polling, 0);
      EXPECT_EQ(holds, 0);
      EXPECT_FALSE(machine.polling || machine.holding_session_end);
    }
    EXPECT_EQ(phase_name(machine.phase), phase_name(s.last));
    EXPECT_EQ(ended, s.ended);
    EXPECT_EQ(started_again, s.started_again);
    EXPECT_EQ(machine.failure, s.failure);
  }
}

// The reports of hangs as the runtime sends them, every 15 s while the renderer hangs: how often
// the page is loaded anew, and whether the shell ends.
TEST(ShellPhase, HangsAreEpisodes) {
  // Reports every 15 s from `from` for `count` reports; `answers` after each: the page answered.
  auto reports = [](std::uint64_t from, int count, bool run_active) {
    std::vector<EventData> events;
    for (int i = 0; i < count; ++i)
      events.push_back(
          at(E::RendererUnresponsive, from + 15000 * static_cast<std::uint64_t>(i), run_active));
    return events;
  };
  auto join = [](std::initializer_list<std::vector<EventData>> parts) {
    std::vector<EventData> events;
    for (const auto& part : parts)
      events.insert(events.end(), part.begin(), part.end());
    return events;
  };
  struct Sequence {
    const char* name;
    std::vector<EventData> events;
    int reloads;  // reloads and navigations to the page
    bool ended;
    std::optional<std::string> failure;
    int new_webviews = 0;
  };
  const Sequence sequences[] = {
      {"four reports of one hang during a run", reports(0, 4, true), 1, false, std::nullopt},
      {"four reports at once",
       join({reports(0, 1, true), reports(0, 1, true), reports(0, 1, true), reports(0, 1, true)}),
       0, false, std::nullopt},
      {"a minute of one hang during a run", reports(0, 5, true), 1, false, std::nullopt},
      {"the page answers between the reports",
       join({reports(0, 2, true), {ev(E::PageAnswered, true)}, reports(30000, 2, true)}), 0, false,
       std::nullopt},
      {"a good load ends the hang",
       join({reports(0, 2, false), {ev(E::PageLoaded)}, reports(30000, 2, false)}), 0, false,
       std::nullopt},
      // A renderer that hangs on through every reload, for ten minutes of a run: loaded anew
      // three times, a new webview, three loads more, then never ended; the first report after
      // the run ends the shell.
      {"a hang that comes back through a whole run",
       join({reports(0, 40, true), reports(600000, 1, false)}), 6, true,
       std::string(kRendererFailedTooOften), 1},
      {"the same outside a run", reports(0, 40, false), 6, true,
       std::string(kRendererFailedTooOften), 1},
      // The new webview's page loads and answers: the hang is over, nothing ends.
      {"a new webview ends the hang",
       join({reports(0, 12, true), {ev(E::PageLoaded, true)}, reports(300000, 2, true)}), 3, false,
       std::nullopt, 1},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    ShellMachine machine = in(Phase::Shown);
    machine.restarted = false;
    int reloads = 0;
    int new_webviews = 0;
    bool ended = false;
    for (const EventData& event : s.events) {
      const Effects effects = step(machine, event);
      reloads += effects.reload || effects.navigate ? 1 : 0;
      new_webviews += effects.new_webview ? 1 : 0;
      ended = ended || effects.end;
      if (event.run_active) {
        EXPECT_FALSE(effects.end || machine.failure) << "ended under the run";
      }
    }
    EXPECT_EQ(reloads, s.reloads);
    EXPECT_EQ(new_webviews, s.new_webviews);
    EXPECT_EQ(ended, s.ended);
    EXPECT_EQ(machine.failure, s.failure);
  }
}

// The session ends during a run: Windows ends the runtime's processes too, and the shell does
// not start the runtime again; the run is left to finish or to be repaired by a later start.
// Also when the session's end comes while a failed browser is already being replaced: before its
// exit (awaiting the old browser) or after it (restarting, the new start posted).
TEST(ShellPhase, NoRestartOnceTheSessionEnds) {
  struct Order {
    const char* name;
    bool exited_before_failure;
    std::vector<EventData> events;
  };
  const Order orders[] = {
      {"session end, then the browser fails",
       true,
       {session_ends(true), ev(E::BrowserFailed, true), ev(E::BrowserExited, true)}},
      {"the browser fails, session end, then its exit",
       false,
       {ev(E::BrowserFailed, true), session_ends(true), ev(E::BrowserExited, true)}},
      {"the browser fails and exits, then session end",
       false,
       {ev(E::BrowserFailed, true), ev(E::BrowserExited, true), session_ends(true)}},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    ShellMachine machine = in(Phase::Shown);
    machine.restarted = false;
    machine.browser_exited = order.exited_before_failure;
    bool session_ended = false;
    bool started_again = false;
    for (const EventData& event : order.events) {
      session_ended = session_ended || event.event == E::SessionEnding;
      const Effects effects = step(machine, event);
      started_again = started_again || (session_ended && effects.start_runtime);
      EXPECT_FALSE(effects.end);
    }
    EXPECT_FALSE(started_again);
    // A start posted before the session's end is carried out only in Restarting.
    EXPECT_EQ(machine.phase, Phase::Closing);
    EXPECT_EQ(machine.failure, std::string(kSessionEnded));
    EXPECT_TRUE(machine.waiting_for_run);
  }
}

}  // namespace
}  // namespace lumeno::webview2

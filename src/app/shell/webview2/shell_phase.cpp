#include "app/shell/webview2/shell_phase.h"

#include <utility>

namespace lumeno::webview2 {
namespace {

// Close or exit: the webview goes and the window with it.
Effects close(ShellMachine& machine, int exit_code) {
  machine.phase = Phase::Closing;
  machine.load_retry_pending = false;
  machine.exit_code = exit_code;
  return {.close_webview = true, .stop_watchdog = true, .end = true};
}

// A failure ends the shell with its line (exit 101). While an install run is active the process
// must not end under it: the window stays shown (a process without a visible window could not
// hold the end of the session), disabled, and the end waits for the run.
Effects fail(ShellMachine& machine, std::string message, bool run_active) {
  const bool restarting =
      machine.phase == Phase::Restarting || machine.phase == Phase::AwaitingOldBrowser;
  if (restarting && message != kStoppedAgain && message != kSessionEnded &&
      message != kRendererFailedTooOften)
    message = kRestartFailedPrefix + message;
  machine.failure = std::move(message);
  machine.phase = Phase::Closing;
  machine.load_retry_pending = false;
  Effects effects{.close_webview = true, .stop_watchdog = true};
  if (run_active) {
    machine.waiting_for_run = true;
    machine.polling = true;
    effects.disable_window = true;
    effects.poll_run = true;
  } else {
    effects.end = true;
  }
  return effects;
}

void end_hang(ShellMachine& machine) {
  machine.hang_since.reset();
  machine.hang_reports = 0;
}

// A new environment, controller and page: the counts of the old webview start afresh.
Effects restart(ShellMachine& machine) {
  machine.phase = Phase::Restarting;
  machine.renderer_failures = 0;
  machine.failed_loads = 0;
  machine.load_retry_pending = false;
  end_hang(machine);
  return {.arm_watchdog = true, .start_runtime = true};
}

// Our page is loaded anew after its renderer exited or hung. Before it has loaded in this
// webview there is nothing to reload (the document is still about:blank): it is navigated to.
Effects load_again(ShellMachine& machine, bool renderer_failed) {
  end_hang(machine);
  machine.load_retry_pending = false;  // this load replaces a retry still to come
  if (renderer_failed && machine.phase == Phase::Shown)
    return {.reload = true};
  return {.navigate = true};
}

// A renderer that exited, or one whose hang lasted the bound.
Effects renderer_failed(ShellMachine& machine, const EventData& event, bool hang) {
  if (machine.renderer_failures >= kMaxReloads) {
    // A hang that the reloads did not end: a new webview, with a renderer of its own, once.
    if (hang && !machine.webview_recreated) {
      machine.webview_recreated = true;
      machine.renderer_failures = 0;
      machine.failed_loads = 0;
      machine.load_retry_pending = false;
      end_hang(machine);
      machine.phase = Phase::Restarting;
      return {.arm_watchdog = true, .new_webview = true};
    }
    // A hang never ends the shell under a run: it is left as it is, and acted on again at its
    // next report once the run has ended.
    if (hang && event.run_active)
      return {};
    ++machine.renderer_failures;
    return fail(machine, kRendererFailedTooOften, event.run_active);
  }
  ++machine.renderer_failures;
  return load_again(machine, true);
}

// A run accepted (or found) while none was held: the session's end is held and the run polled
// until it has ended.
Effects hold_for_run(ShellMachine& machine) {
  if (machine.holding_session_end)
    return {};
  machine.holding_session_end = true;
  machine.polling = true;
  return {.hold_session_end = true, .poll_run = true};
}

// The run's polling timer: once no run is active, the hold goes, the polling stops and a failure
// that waited for the run ends the shell. A tick while no polling is wanted stops the timer again:
// one may have been posted before it was stopped (killing a timer leaves its posted WM_TIMER
// messages in the queue); more mean it still runs.
Effects run_polled(ShellMachine& machine, bool run_active) {
  Effects effects;
  if (!machine.polling)
    return {.stop_polling = true, .stray_poll = true};
  if (run_active)
    return effects;
  effects.release_session_end = std::exchange(machine.holding_session_end, false);
  effects.stop_polling = std::exchange(machine.polling, false);
  effects.end = std::exchange(machine.waiting_for_run, false);
  return effects;
}

}  // namespace

Effects step(ShellMachine& machine, const EventData& event) {
  Phase& phase = machine.phase;
  // What concerns the session and the run holds in every phase, Closing too: a failure held for
  // the run keeps the window, which must still refuse the session's end.
  switch (event.event) {
    case ShellEvent::RunPolled:
      return run_polled(machine, event.run_active);
    case ShellEvent::PageCalled:
      return event.run_active && phase != Phase::Closing ? hold_for_run(machine) : Effects{};
    case ShellEvent::SessionQueried: {
      if (!event.run_active)
        return {};  // outside a run: as any window
      Effects effects = hold_for_run(machine);
      effects.refuse_session_end = true;
      return effects;
    }
    default:
      break;
  }
  if (phase == Phase::Closing) {
    // Nothing leaves Closing; only a failure that waits for the run ends once the run has. What
    // the environment reports is still noted: the exit waits for its browser.
    if (event.event == ShellEvent::EnvironmentCreated) {
      machine.reports_exit = event.reports_exit;
      machine.browser_exited = false;
    } else if (event.event == ShellEvent::BrowserExited) {
      machine.browser_exited = true;
    }
    return {};
  }
  // Between the failed browser and the next start there is no webview: what its events would
  // say is out of date.
  const bool no_webview = phase == Phase::AwaitingOldBrowser;
  switch (event.event) {
    case ShellEvent::EnvironmentCreated:
      machine.reports_exit = event.reports_exit;
      machine.browser_exited = false;
      return {};
    case ShellEvent::CloseRequested:
      if (event.run_active)
        return {};  // refused: the window stays
      return close(machine, 0);
    case ShellEvent::ExitRequested:
      return close(machine, event.exit_code);
    case ShellEvent::RunPolled:
    case ShellEvent::PageCalled:
    case ShellEvent::SessionQueried:
      return {};  // above
    case ShellEvent::SessionEnding:
      // A cancelled end (another program refused it) changes nothing; an end outside a run is
      // any window's: Windows ends the process.
      if (!event.session_ends || !event.run_active)
        return {};
      machine.session_ending = true;
      // A failed browser already being replaced: its new start (posted, or to come with the old
      // browser's exit) is not made.
      if (phase == Phase::AwaitingOldBrowser || phase == Phase::Restarting)
        return fail(machine, kSessionEnded, event.run_active);
      return {};
    case ShellEvent::PageAnswered:
      end_hang(machine);
      return {};
    case ShellEvent::BrowserExited:
      machine.browser_exited = true;
      if (phase == Phase::AwaitingOldBrowser)
        return restart(machine);
      return {};
    case ShellEvent::WatchdogExpired:
      if (phase == Phase::Shown)
        return {};  // posted before the timer was stopped: the page is shown
      return fail(machine, kStartTimedOut, event.run_active);
    case ShellEvent::StepFailed:
      if (no_webview)
        return {};
      return fail(machine, event.message, event.run_active);
    case ShellEvent::PageLoaded: {
      if (no_webview)
        return {};
      machine.failed_loads = 0;
      machine.load_retry_pending = false;
      end_hang(machine);
      if (phase == Phase::Shown)
        return {};
      Effects effects{.show_window = !machine.shown, .stop_watchdog = true};
      machine.shown = true;
      phase = Phase::Shown;
      return effects;
    }
    case ShellEvent::PageLoadFailed:
      if (no_webview)
        return {};
      // Loaded again, also before the page was shown: a load stopped by its renderer's exit
      // completes failed, before or after the exit is reported (the order is not documented),
      // and either order must start the page. The fourth failure in a row ends the shell.
      if (++machine.failed_loads > kMaxReloads)
        return fail(machine, event.message, event.run_active);
      return load_again(machine, false);
    case ShellEvent::LoadRefused:
      if (no_webview)
        return {};
      // Counted with the failed loads (the fourth in a row ends the shell), and tried again
      // later, not at once: a dead browser refuses every call until its failure is reported.
      if (++machine.failed_loads > kMaxReloads)
        return fail(machine, event.message, event.run_active);
      machine.load_retry_pending = true;
      return {.retry_load = true};
    case ShellEvent::LoadRetryDue:
      // Only the retry still wanted: a newer load, a new webview or a new start replaced it.
      if (!std::exchange(machine.load_retry_pending, false) || no_webview)
        return {};
      return load_again(machine, false);
    case ShellEvent::RendererFailed:
      if (no_webview)
        return {};
      return renderer_failed(machine, event, false);
    case ShellEvent::RendererUnresponsive:
      if (no_webview)
        return {};
      ++machine.hang_reports;
      if (!machine.hang_since) {
        machine.hang_since = event.now_ms;
        return {};
      }
      if (event.now_ms - *machine.hang_since < machine.hang_bound_ms)
        return {};  // the same hang, reported again
      return renderer_failed(machine, event, true);
    case ShellEvent::BrowserFailed: {
      if (no_webview)
        return {};
      // The session ends: the runtime was ended with it and is not started again.
      if (machine.session_ending)
        return fail(machine, kSessionEnded, event.run_active);
      if (machine.restarted)
        return fail(machine, kStoppedAgain, event.run_active);
      machine.restarted = true;
      // A new browser for the same user data only once the old one has let go of it.
      if (machine.reports_exit && !machine.browser_exited) {
        phase = Phase::AwaitingOldBrowser;
        machine.load_retry_pending = false;
        return {.close_webview = true, .arm_watchdog = true};
      }
      Effects effects = restart(machine);
      effects.close_webview = true;
      return effects;
    }
  }
  return {};
}

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Starting:
      return "starting";
    case Phase::Shown:
      return "shown";
    case Phase::AwaitingOldBrowser:
      return "awaiting the old browser";
    case Phase::Restarting:
      return "restarting";
    case Phase::Closing:
      return "closing";
  }
  return "?";
}

std::string_view event_name(ShellEvent event) {
  switch (event) {
    case ShellEvent::EnvironmentCreated:
      return "environment created";
    case ShellEvent::StepFailed:
      return "step failed";
    case ShellEvent::WatchdogExpired:
      return "watchdog expired";
    case ShellEvent::PageLoaded:
      return "page loaded";
    case ShellEvent::PageLoadFailed:
      return "page load failed";
    case ShellEvent::RendererFailed:
      return "renderer failed";
    case ShellEvent::RendererUnresponsive:
      return "renderer unresponsive";
    case ShellEvent::PageAnswered:
      return "page answered";
    case ShellEvent::SessionEnding:
      return "session ending";
    case ShellEvent::BrowserFailed:
      return "browser failed";
    case ShellEvent::BrowserExited:
      return "browser exited";
    case ShellEvent::CloseRequested:
      return "close requested";
    case ShellEvent::ExitRequested:
      return "exit requested";
    case ShellEvent::RunPolled:
      return "run polled";
    case ShellEvent::PageCalled:
      return "page called";
    case ShellEvent::SessionQueried:
      return "session queried";
    case ShellEvent::LoadRefused:
      return "load refused";
    case ShellEvent::LoadRetryDue:
      return "load retry due";
  }
  return "?";
}

}  // namespace lumeno::webview2

#include "app/commands.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/utf.h"

namespace lumeno {

namespace {

constexpr std::string_view kFetchLatestInfo = "fetch_latest_info";
constexpr std::string_view kRunInstall = "run_install";
constexpr std::string_view kLaunchInstalledApp = "launch_installed_app";
constexpr std::string_view kCloseSetup = "close_setup";

// The command name as the page sent it goes into a refusal only when it is plainly printable
// and short: the page shows the text, and a name is not a place for arbitrary bytes.
bool printable_name(std::string_view name) {
  if (name.empty() || name.size() > 64)
    return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7e)
      return false;
  }
  return true;
}

// The arguments object, or nothing when the text is not a JSON object (null counts as no
// arguments). Never throws.
std::optional<nlohmann::json> decode_arguments(const std::string& args_json) {
  nlohmann::json args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded())
    return std::nullopt;
  if (args.is_null())
    return nlohmann::json::object();
  if (!args.is_object())
    return std::nullopt;
  return args;
}

// `target`: missing or null is absent, a string is taken as it stands; anything else is refused.
Result<std::optional<std::wstring>> decode_target(const nlohmann::json& args) {
  auto it = args.find("target");
  if (it == args.end() || it->is_null())
    return std::optional<std::wstring>();
  if (!it->is_string())
    return fail(invalid_target_text(it->type_name()));
  const std::string& text = it->get_ref<const std::string&>();
  // A NUL would silently cut the path short in every Windows call: another folder than the one
  // the page named.
  if (text.find('\0') != std::string::npos)
    return fail(std::string(kTargetWithNulText));
  return std::optional<std::wstring>(utf8_to_utf16(text));
}

// Runs `body` as a task of the async runtime and answers the page when it ends. False: the task
// could not be started (the page has its answer; `body` never runs).
bool spawn_answering(App& app,
                     std::string_view name,
                     std::function<Result<std::string>()> body,
                     shell::Reply reply) {
  auto answer = std::make_shared<shell::Reply>(std::move(reply));
  Result<> started = app.runtime.spawn(name, [name, body = std::move(body), answer] {
    Result<std::string> outcome;
    try {
      outcome = body();
    } catch (...) {
      outcome = fail(task_failure_text(name, TaskEnd::Abnormal, current_exception_text()));
    }
    if (outcome)
      answer->resolve(std::move(*outcome));
    else
      answer->reject(std::move(outcome.error().message));
  });
  if (!started)
    answer->reject(std::move(started.error().message));
  return started.has_value();
}

}  // namespace

std::string unknown_command_text(std::string_view command) {
  if (!printable_name(command))
    return "command not found";
  return "command " + std::string(command) + " not found";
}

std::string invalid_arguments_text(std::string_view command) {
  return "invalid arguments of command " + std::string(command) + ": expected a JSON object";
}

std::string invalid_target_text(std::string_view json_type) {
  return "invalid argument `target` of command run_install: expected a string or null, got " +
         std::string(json_type);
}

std::string body_missing_text(std::string_view command) {
  return "command " + std::string(command) + " is not built into this program";
}

void dispatch_command(App& app,
                      const std::string& command,
                      const std::string& args_json,
                      shell::Reply reply) {
  const bool known = command == kFetchLatestInfo || command == kRunInstall ||
                     command == kLaunchInstalledApp || command == kCloseSetup;
  if (!known) {
    reply.reject(unknown_command_text(command));
    return;
  }
  std::optional<nlohmann::json> args = decode_arguments(args_json);
  if (!args) {
    reply.reject(invalid_arguments_text(command));
    return;
  }

  if (command == kFetchLatestInfo) {
    if (!app.bodies.fetch_latest_info) {
      reply.reject(body_missing_text(command));
      return;
    }
    spawn_answering(
        app, kFetchLatestInfo, [&app] { return app.bodies.fetch_latest_info(app); },
        std::move(reply));
  } else if (command == kRunInstall) {
    // Decoded here, before any task starts: a refused argument never reaches the body, so
    // `busy` stays as it was.
    Result<std::optional<std::wstring>> target = decode_target(*args);
    if (!target) {
      reply.reject(std::move(target.error().message));
      return;
    }
    if (!app.bodies.run_install) {
      reply.reject(body_missing_text(command));
      return;
    }
    // The run is active from here, on the window's thread, until its task has ended: a close or
    // a failure of the window between this call and the run's own start already waits for it.
    app.accepted_runs.fetch_add(1);
    const bool started = spawn_answering(
        app, kRunInstall,
        [&app, target = std::move(*target)]() mutable -> Result<std::string> {
          // Counted down however the body ends (one that throws, too).
          struct Ended {
            App& app;
            ~Ended() { app.accepted_runs.fetch_sub(1); }
          } ended{app};
          LUMENO_RETURN_IF_ERROR(app.bodies.run_install(app, std::move(target)));
          return std::string("null");
        },
        std::move(reply));
    if (!started)
      app.accepted_runs.fetch_sub(1);
  } else if (command == kLaunchInstalledApp) {
    if (!app.bodies.launch_installed_app) {
      reply.reject(body_missing_text(command));
      return;
    }
    Result<> launched = app.bodies.launch_installed_app(app);
    if (launched)
      reply.resolve("null");
    else
      reply.reject(std::move(launched.error().message));
  } else {
    close_setup(app);
    reply.resolve("null");
  }
}

bool run_active(App& app) {
  return app.accepted_runs.load() > 0 || app.state.busy.load();
}

bool close_guard(App& app) {
  return !run_active(app);
}

void request_exit(App& app, int exit_code) {
  if (app.control.request_exit) {
    app.control.request_exit(exit_code);
    return;
  }
  std::_Exit(exit_code);
}

void close_setup(App& app) {
  if (!run_active(app))
    request_exit(app, 0);
}

shell::Handlers make_handlers(App& app) {
  return shell::Handlers{
      .invoke =
          [&app](const std::string& command, const std::string& args_json, shell::Reply reply) {
            dispatch_command(app, command, args_json, std::move(reply));
          },
      .close_requested = [&app] { return close_guard(app); },
      .run_active = [&app] { return run_active(app); },
      .page_loaded = [&app] { tell_page_run_state(app); },
  };
}

std::string progress_payload(std::uint32_t pct, std::string_view text) {
  nlohmann::ordered_json payload;
  payload["pct"] = pct;
  payload["text"] = std::string(text);
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Sends one event; a failure to deliver stays here (it never reaches a run).
void emit_event(App& app, std::string_view event, const std::string& payload) {
  try {
    if (app.control.emit)
      app.control.emit(std::string(event), payload);
  } catch (...) {
  }
}

}  // namespace

void emit_progress(App& app, std::uint32_t pct, const std::string& text) {
  std::lock_guard lock(app.run_report.mutex);
  app.run_report.active = true;
  app.run_report.pct = pct;
  app.run_report.text = text;
  emit_event(app, "installer:progress", progress_payload(pct, text));
}

std::string run_state_payload(std::uint32_t pct, std::string_view text) {
  nlohmann::ordered_json payload;
  payload["busy"] = true;
  payload["pct"] = pct;
  payload["text"] = std::string(text);
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string run_end_payload(const Result<>& outcome) {
  nlohmann::ordered_json payload;
  payload["busy"] = false;
  payload["error"] =
      outcome ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.error().message);
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void tell_page_run_state(App& app) {
  std::lock_guard lock(app.run_report.mutex);
  // `busy` too: a run that has taken it but not yet reported its first step.
  if (app.run_report.active || app.state.busy.load())
    emit_event(app, kRunStateEvent, run_state_payload(app.run_report.pct, app.run_report.text));
}

void report_run_end(App& app, const Result<>& outcome) {
  std::lock_guard lock(app.run_report.mutex);
  app.run_report.active = false;
  app.run_report.pct = 0;
  app.run_report.text.clear();
  emit_event(app, kRunStateEvent, run_end_payload(outcome));
}

EmitProgress progress_emitter(App& app) {
  return [&app](std::uint32_t pct, const std::string& text) { emit_progress(app, pct, text); };
}

}  // namespace lumeno

// Process start of Lumeno Setup: hardening first, then the application (SetupState, the command
// surface, the window shell) runs until an exit is requested. A start-up failure writes one line
// to standard error and ends with exit code 101.
#include <string>

#include "app/commands.h"
#include "app/launch.h"
#include "app/shell/webview2/webview2_shell.h"
#include "core/result.h"
#include "install/install_run.h"
#include "platform/win/environment.h"
#include "platform/win/prelude.h"
#include "platform/win/support_log.h"
#include "release/release_descriptor.h"
#include "release/setup_mode.h"

#ifdef LUMENO_DEV_BUILD
#include "app/dev_overrides.h"
#include "app/shell/devshell/dev_shell.h"
#include "pipeline/download_dev_settings.h"
#endif

namespace lumeno {
namespace {

// DLLs come only from System32; the WebView2 runtime DLL is later loaded by its full path.
void harden_process() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Per-monitor DPI awareness is set here rather than in the manifest. It may fail when the
  // process is already aware (Wine starts it so); that is not an error. The call exists from
  // Windows 10 1703 on: looked up at run time, so that the program still starts on older
  // systems, which get the system-wide awareness instead.
  using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const auto set_context = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (set_context != nullptr)
    set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  else
    SetProcessDPIAware();
}

// "error running Lumeno Setup: <description>" on standard error. A windowed program usually has
// no standard error at all; then the line goes nowhere, and a failed write is not a new failure.
void write_startup_failure(const std::string& description) {
  const std::string line = "error running Lumeno Setup: " + description + "\n";
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE)
    return;
  DWORD written = 0;
  WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

Result<int> run_application() {
  // The release and the application live until the process ends: a run that is still active at
  // exit keeps using them until ExitProcess ends its threads, so neither is ever destroyed.
#ifdef LUMENO_DEV_BUILD
  const ReleaseDescriptor* release = new ReleaseDescriptor(
      LUMENO_TRY(with_dev_overrides(built_in_release(), process_environment)));
#else
  const ReleaseDescriptor* release = &built_in_release();
#endif
  // The download's time-outs: fixed in the product, shorter in the test build when asked.
#ifdef LUMENO_DEV_BUILD
  const DownloadSettings download_settings =
      LUMENO_TRY(download_settings_from_dev_environment(process_environment));
#else
  const DownloadSettings download_settings;
#endif
  App* app = new App(*release);
  app->bodies.launch_installed_app = launch_installed_app;
  app->bodies.fetch_latest_info = [](App& a) { return fetch_latest_info(a.release); };
  app->bodies.run_install = [download_settings](App& a, std::optional<std::wstring> target) {
    const InstallRunEnv env{
        .busy = &a.state.busy,
        .set_installed_dir =
            [&a](const std::wstring& folder) { set_installed_dir(a.state, folder); },
        .release = &a.release,
        .emit = progress_emitter(a),
        .run_blocking =
            [](std::function<Result<>()> job) {
              return run_blocking("install job", std::move(job));
            },
        .download = download_settings,
    };
    Result<> outcome = run_install(env, std::move(target));
    // A page loaded during the run learns its end here (its own answer went to the page that
    // asked). A call refused because a run was active ends nothing.
    if (outcome || outcome.error().message != kInstallBusyMessage)
      report_run_end(a, outcome);
    return outcome;
  };
  const shell::Handlers handlers = make_handlers(*app);

  shell::ShellOptions shell_options;
#ifdef LUMENO_DEV_BUILD
  std::optional<shell::DevShellOptions> dev_shell =
      LUMENO_TRY(shell::dev_shell_options_from_environment());
  if (dev_shell)
    return shell::run_dev_shell(handlers, app->control, std::move(*dev_shell));
  // A test may drive the real window's page over the DevTools protocol.
  shell_options.additional_browser_arguments =
      LUMENO_TRY(dev_browser_arguments(process_environment));
  // A test may put its own runtime in front of the installed one.
  shell_options.runtime_folder = LUMENO_TRY(dev_runtime_folder(process_environment));
#endif
  return shell::run_webview2_shell(handlers, app->control, shell_options);
}

}  // namespace
}  // namespace lumeno

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  lumeno::harden_process();
  // The support log is on when LUMENO_SETUP_LOG names a file, in the release build too; an unset
  // or empty variable leaves it off.
  lumeno::support_log::open(
      lumeno::win::environment_variable(L"LUMENO_SETUP_LOG").value_or(std::wstring()));
  lumeno::support_log::write("started");
  lumeno::Result<int> outcome = lumeno::run_application();
  int exit_code = 101;
  if (outcome) {
    exit_code = *outcome;
  } else {
    lumeno::support_log::write("start-up failure: " + outcome.error().message);
    lumeno::write_startup_failure(outcome.error().message);
  }
  lumeno::support_log::write("exit code " + std::to_string(exit_code));
  // Ends every other thread first: an install run that is still active is not waited for.
  ExitProcess(static_cast<UINT>(exit_code));
  return exit_code;
}

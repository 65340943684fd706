// The two synchronous commands, on the window's thread: starting the installed application and
// closing the setup program. Both end the process through the shell's exit request with code 0.
#pragma once

#include <string_view>

#include "app/commands.h"
#include "core/result.h"

namespace lumeno {

inline constexpr std::string_view kNotInstalledYetText = "Установка ещё не завершена";

// Starts "lumeno.exe" of `installed_dir` with that folder as its working folder, then requests
// exit 0. Fails, and the program keeps running, before any successful run in this process or
// when the process cannot be created (the OS text with " (os error N)").
[[nodiscard]] Result<> launch_installed_app(App& app);

// Requests exit 0 unless a run is active; does nothing else either way.
void close_setup(App& app);

// Asks the running shell to end with `exit_code`; ends the process directly when there is no
// shell to ask.
void request_exit(App& app, int exit_code);

}  // namespace lumeno

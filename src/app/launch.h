// launch_installed_app, on the window's thread: starts the installed application and ends the
// setup program through the shell's exit request with code 0.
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

}  // namespace lumeno

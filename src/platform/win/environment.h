// Reads of the process environment: environment variables, the current directory and the
// command line. Each call reads the current state; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumeno::win {

// The value of environment variable `name`, or nothing when it does not exist. A variable that
// exists with an empty value gives the empty text.
std::optional<std::wstring> environment_variable(const std::wstring& name);

// The current directory as Windows reports it (GetCurrentDirectoryW), or nothing when it cannot
// be obtained.
std::optional<std::wstring> current_directory();

// The program's arguments as Windows splits its command line (GetCommandLineW with the standard
// rules of CommandLineToArgvW), without the first one (the program's own path). Empty when the
// command line cannot be split.
std::vector<std::wstring> command_line_arguments();

}  // namespace lumeno::win

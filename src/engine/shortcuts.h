// Desktop and Start-menu shortcuts after a first installation: the icon file next to the
// installed executable, and a "Lumeno.lnk" on the user's Desktop and in the Start menu's
// "Lumeno" program group, both announced to the shell.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace lumeno {

inline constexpr std::wstring_view kShortcutFileName = L"Lumeno.lnk";
// Below the roaming application-data folder.
inline constexpr std::wstring_view kProgramGroupPath =
    L"Microsoft/Windows/Start Menu/Programs/Lumeno";
inline constexpr std::string_view kUnknownPathMessage = "unknown path";

// `lumeno_exe`: the full path of the installed lumeno.exe. In order: writes lumeno-orbita.ico
// next to it (failure: the system error text); reads the executable's attributes and full
// path (failure: "io:" + system error text); resolves the Desktop and the roaming
// application-data folders (failure: "unknown path"); then for the Desktop and then the program
// group: creates the folder with its parents (failure: system error text), writes Lumeno.lnk
// (failure: "io:" + system error text) and tells the shell; finally tells the shell about the
// executable. The first failure ends it; nothing written before is removed.
[[nodiscard]] Result<> create_shortcuts(const std::wstring& lumeno_exe);

}  // namespace lumeno

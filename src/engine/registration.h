// The per-user uninstall registration: one key under HKEY_CURRENT_USER with nine values, so
// that a Lumeno installed into the per-user folder is listed among the user's installed
// programs and can be uninstalled from there.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace lumeno {

inline constexpr std::wstring_view kUserUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumeno.User";

// Creates or opens HKCU\<kUserUninstallKey> and writes, in this order: DisplayName,
// DisplayVersion (`version`), Publisher, InstallLocation (`target` unchanged), DisplayIcon
// (lumeno.exe in `target`), UninstallString ("uninstall.exe in `target`", quoted),
// QuietUninstallString (the same + " /S"), NoModify = 1, NoRepair = 1. Other values of the key
// stay. The first failing call ends it with that call's system error text; values written
// before it stay written.
[[nodiscard]] Result<> register_user_install(const std::wstring& target,
                                             const std::string& version);

}  // namespace lumeno

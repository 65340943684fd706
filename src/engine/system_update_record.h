// Interim reader of the machine-wide installation record and the same-folder test, used by the
// machine-wide update until installation discovery provides them (then this file goes).
#pragma once

#include <optional>
#include <string>

namespace lumeno::system_update_detail {

struct MachineRecord {
  std::wstring folder;  // InstallLocation, quotes stripped from both ends
  std::string version;  // DisplayVersion, empty when missing
};

// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Lumeno, 64-bit view then 32-bit
// view; a view counts only when its folder is absolute and holds lumeno.exe and uninstall.exe.
std::optional<MachineRecord> read_machine_record();

// Both paths resolved to their final paths and compared folding only ASCII letters; a path
// that cannot be resolved is the same as nothing.
bool same_folder(const std::wstring& a, const std::wstring& b);

}  // namespace lumeno::system_update_detail

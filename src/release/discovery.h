// Installation discovery: where copies of Lumeno are installed on this machine and which of them
// an update is for. Four places are looked at, in this order: the per-user folder
// (LOCALAPPDATA\Lumeno), the machine-wide installation registered under
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Lumeno (64-bit view, then 32-bit),
// a folder named by "/LUMENO-EXE=<path of lumeno.exe>" on the command line, and the current
// directory. Nothing here writes anything, caches anything or fails except user_folder.
//
// The rules are portable and take the operating system's answers through DiscoverySystem, so
// they are tested natively; the Windows answers come from windows_discovery_system().
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lumeno {

inline constexpr std::wstring_view kLumenoExe = L"lumeno.exe";
inline constexpr std::wstring_view kUninstallExe = L"uninstall.exe";
inline constexpr std::wstring_view kUserFolderName = L"Lumeno";
inline constexpr std::wstring_view kLocalAppDataVariable = L"LOCALAPPDATA";
inline constexpr std::wstring_view kExplicitExePrefix = L"/LUMENO-EXE=";
inline constexpr std::wstring_view kMachineUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumeno";
inline constexpr char kNoLocalAppData[] = "Windows не вернула LocalAppData";

// The machine-wide installation as its installer registered it.
struct MachineInstall {
  std::wstring folder;  // InstallLocation without the double quotes at its ends
  std::string version;  // DisplayVersion (UTF-8); empty when missing or not text
  bool operator==(const MachineInstall&) const = default;
};

// What discovery found: the installation folders (in order of discovery, no two the same
// folder, each in the written form its source gave) and the folder the update is for when it
// is known without asking the user.
struct Installations {
  std::vector<std::wstring> locations;
  std::optional<std::wstring> target;
  bool operator==(const Installations&) const = default;
};

// The operating-system answers discovery relies on. Each is asked anew on every use.
struct DiscoverySystem {
  // Value of an environment variable; nothing when it does not exist.
  std::function<std::optional<std::wstring>(std::wstring_view name)> environment_variable;
  // The current directory; nothing when it cannot be obtained.
  std::function<std::optional<std::wstring>()> current_directory;
  // The machine-wide installation record (find_machine_install).
  std::function<std::optional<MachineInstall>()> find_machine_install;
  // Whether a path is an existing file, links followed.
  std::function<bool(const std::wstring& path)> is_regular_file;
  // Whether two paths name the same existing folder.
  std::function<bool(const std::wstring& a, const std::wstring& b)> same_folder;
  // Whether the folder holds an interrupted update of ours (a staging folder with its journal,
  // see leftover.h): an installation whose repair puts lumeno.exe back even when it is missing
  // now. Not set: never.
  std::function<bool(const std::wstring& folder)> holds_interrupted_update;
};

// Whether `folder` counts as an installation: lumeno.exe in it is an existing file, or it holds
// an interrupted update of ours.
bool is_installation(const std::wstring& folder, const DiscoverySystem& system);

// The per-user folder: `LOCALAPPDATA` joined with "Lumeno" (join_path: an empty value gives the
// relative path "Lumeno"). Fails with "Windows не вернула LocalAppData" when the variable does
// not exist. The folder is neither created nor tested.
[[nodiscard]] Result<std::wstring> user_folder(const DiscoverySystem& system);

// The folder named by the last argument of the form "/LUMENO-EXE=R" (prefix exactly, in
// capitals) that is valid Unicode and whose R is an absolute path of an existing file whose last
// component is "lumeno.exe" (ASCII case ignored) and that has a parent folder: R's parent. R
// need not exist when its parent holds an interrupted update of ours (`holds_interrupted_update`,
// when given). Arguments failing any test are passed over; "/args" does not stop the search.
std::optional<std::wstring> explicit_folder(
    std::span<const std::wstring> arguments,
    const std::function<bool(const std::wstring&)>& is_regular_file,
    const std::function<bool(const std::wstring&)>& holds_interrupted_update = {});

// Whether `folder` (InstallLocation after quote removal) can be the machine-wide installation:
// absolute, with lumeno.exe and uninstall.exe in it as existing files.
bool is_machine_install_folder(const std::wstring& folder,
                               const std::function<bool(const std::wstring&)>& is_regular_file);

// The installations: candidates per-user folder, machine-wide folder, explicit folder, current
// directory; each kept when it is an installation (is_installation) and it is not the same folder
// as one already kept. `target` is the explicit folder when there is one (even when it was
// dropped as a duplicate), else the only location when there is exactly one, unless the command
// line names a folder ("/LUMENO-EXE=" exactly) that is not usable: an update never goes to
// another folder than the one named, so the user is asked instead. Never fails.
Installations discover_installations(std::span<const std::wstring> arguments,
                                     const std::wstring& per_user_folder,
                                     const DiscoverySystem& system);

#ifdef _WIN32
// The real operating system: environment, current directory, the registry record, files.
DiscoverySystem windows_discovery_system();

// user_folder with the process environment.
[[nodiscard]] Result<std::wstring> user_folder();

// The machine-wide installation registered under HKEY_LOCAL_MACHINE\kMachineUninstallKey: the
// 64-bit view first, then the 32-bit view. A view counts when its key opens, InstallLocation
// reads as text and, without its quotes, is_machine_install_folder; DisplayVersion is read as
// text (empty when missing). A bad record in the 64-bit view does not hide a good one in the
// 32-bit view. Nothing when neither view has a record. Keys are closed on every path.
std::optional<MachineInstall> find_machine_install();

// The same under another subkey of HKEY_LOCAL_MACHINE (tests use their own unique keys).
std::optional<MachineInstall> find_machine_install_under(const std::wstring& subkey);

// Whether `folder` holds an interrupted update of ours: an entry `.lumeno-update-XXXXXX` that is
// a folder and no link (by the listing) with a file `journal` in it.
bool holds_interrupted_update(const std::wstring& folder);

// discover_installations with the real operating system.
Installations discover_installations(std::span<const std::wstring> arguments,
                                     const std::wstring& per_user_folder);
#endif

}  // namespace lumeno

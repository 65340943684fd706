/*
 * Collects candidate folders from the per-user path, the machine record, the command line and the
 * current directory, keeps those that are installations and drops repeats. Questions about the
 * machine go through the callbacks of DiscoverySystem. The arguments are read twice, once for a
 * usable folder and once for the bare prefix, and both answers decide the target.
 */
#include "release/discovery.h"

#include <algorithm>

#include "core/path.h"
#include "core/text.h"
#include "core/utf.h"

namespace lumeno {

Result<std::wstring> user_folder(const DiscoverySystem& system) {
  std::optional<std::wstring> local = system.environment_variable(kLocalAppDataVariable);
  if (!local)
    return fail(kNoLocalAppData);
  return join_path(*local, kUserFolderName);
}

bool is_installation(const std::wstring& folder, const DiscoverySystem& system) {
  // The second callback may be unset, and calling an empty std::function throws, so it is tested
  // first.
  return system.is_regular_file(join_path(folder, kLumenoExe)) ||
         (system.holds_interrupted_update && system.holds_interrupted_update(folder));
}

std::optional<std::wstring> explicit_folder(
    std::span<const std::wstring> arguments,
    const std::function<bool(const std::wstring&)>& is_regular_file,
    const std::function<bool(const std::wstring&)>& holds_interrupted_update) {
  // Searching backwards makes the first argument that passes the last valid one.
  for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
    const std::wstring& arg = *it;
    if (!utf16_to_utf8(arg))
      continue;  // not valid Unicode text
    if (!arg.starts_with(kExplicitExePrefix))
      continue;
    const std::wstring exe = arg.substr(kExplicitExePrefix.size());
    if (!is_absolute_path(exe))
      continue;
    if (!ascii_iequals(last_component(exe), kLumenoExe))
      continue;
    std::optional<std::wstring> parent = parent_folder(exe);
    if (!parent)
      continue;
    // The text tests come first, so the callbacks are asked only about an absolute path ending in
    // lumeno.exe.
    if (!is_regular_file(exe) && !(holds_interrupted_update && holds_interrupted_update(*parent)))
      continue;
    return parent;
  }
  return std::nullopt;
}

bool is_machine_install_folder(const std::wstring& folder,
                               const std::function<bool(const std::wstring&)>& is_regular_file) {
  return is_absolute_path(folder) && is_regular_file(join_path(folder, kLumenoExe)) &&
         is_regular_file(join_path(folder, kUninstallExe));
}

Installations discover_installations(std::span<const std::wstring> arguments,
                                     const std::wstring& per_user_folder,
                                     const DiscoverySystem& system) {
  const std::optional<std::wstring> explicit_dir =
      explicit_folder(arguments, system.is_regular_file, system.holds_interrupted_update);

  // This order is the order of the result, and of two forms of one folder the earlier survives.
  std::vector<std::wstring> candidates;
  candidates.push_back(per_user_folder);
  if (std::optional<MachineInstall> machine = system.find_machine_install())
    candidates.push_back(std::move(machine->folder));
  if (explicit_dir)
    candidates.push_back(*explicit_dir);
  if (std::optional<std::wstring> cwd = system.current_directory())
    candidates.push_back(std::move(*cwd));  // kept only when lumeno.exe is in it, as any other

  Installations found;
  for (std::wstring& candidate : candidates) {
    if (!is_installation(candidate, system))
      continue;
    bool duplicate = false;
    for (const std::wstring& kept : found.locations) {
      if (system.same_folder(candidate, kept)) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate)
      found.locations.push_back(std::move(candidate));
  }

  // A folder named on the command line that cannot be used is never replaced by another one.
  const bool named = std::any_of(arguments.begin(), arguments.end(), [](const std::wstring& arg) {
    // Looser than explicit_folder: "/LUMENO-EXE=E:\Nothing\other.exe" gives no explicit_dir but
    // still sets `named`, which blocks the choice of a single location.
    return arg.starts_with(kExplicitExePrefix);
  });
  if (explicit_dir)
    found.target = explicit_dir;  // the argument's written form, even when a duplicate
  else if (found.locations.size() == 1 && !named)
    found.target = found.locations.front();
  return found;
}

}  // namespace lumeno

// The Windows answers of discovery: environment, current directory, the machine-wide
// installation's registry record, and the file-system tests.
#include "core/path.h"
#include "core/utf.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/registry.h"
#include "platform/win/unique_handle.h"
#include "release/discovery.h"
#include "release/leftover.h"

namespace lumeno {
namespace {

// The record of one registry view, or nothing when this view does not hold a usable one. Any
// failure (key missing, value missing or not text, access denied) only skips the view.
std::optional<MachineInstall> machine_install_in_view(const std::wstring& subkey,
                                                      win::RegistryView view) {
  Result<win::unique_hkey> key = win::open_key(HKEY_LOCAL_MACHINE, subkey, KEY_READ, view);
  if (!key)
    return std::nullopt;
  Result<std::optional<std::wstring>> location =
      win::read_text_value(key->get(), L"InstallLocation");
  if (!location || !*location)
    return std::nullopt;
  MachineInstall record;
  record.folder = trim_quotes(**location);
  if (!is_machine_install_folder(record.folder, win::is_regular_file))
    return std::nullopt;
  Result<std::optional<std::wstring>> version = win::read_text_value(key->get(), L"DisplayVersion");
  if (version && *version)
    record.version = utf16_to_utf8_lossy(**version);  // already valid: surrogates were replaced
  return record;
}

}  // namespace

DiscoverySystem windows_discovery_system() {
  return DiscoverySystem{
      .environment_variable =
          [](std::wstring_view name) { return win::environment_variable(std::wstring(name)); },
      .current_directory = [] { return win::current_directory(); },
      .find_machine_install = [] { return find_machine_install(); },
      .is_regular_file = [](const std::wstring& path) { return win::is_regular_file(path); },
      .same_folder = [](const std::wstring& a,
                        const std::wstring& b) { return win::same_folder(a, b); },
      .holds_interrupted_update =
          [](const std::wstring& folder) { return holds_interrupted_update(folder); },
  };
}

bool holds_interrupted_update(const std::wstring& folder) {
  WIN32_FIND_DATAW data{};
  win::unique_find find(
      FindFirstFileW(join_path(folder, std::wstring(kStagingPrefix) + L"*").c_str(), &data));
  if (!find)
    return false;
  do {
    // The listing's attributes describe the entry itself: a link is never looked into.
    const DWORD attributes = data.dwFileAttributes;
    if (!is_staging_name(data.cFileName) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      continue;
    const DWORD journal =
        GetFileAttributesW(join_path(join_path(folder, data.cFileName), kJournalName).c_str());
    if (journal != INVALID_FILE_ATTRIBUTES &&
        (journal & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
      return true;
  } while (FindNextFileW(find.get(), &data));
  return false;
}

Result<std::wstring> user_folder() {
  return user_folder(windows_discovery_system());
}

std::optional<MachineInstall> find_machine_install_under(const std::wstring& subkey) {
  for (win::RegistryView view : {win::RegistryView::Bits64, win::RegistryView::Bits32}) {
    if (std::optional<MachineInstall> record = machine_install_in_view(subkey, view))
      return record;
  }
  return std::nullopt;
}

std::optional<MachineInstall> find_machine_install() {
  return find_machine_install_under(std::wstring(kMachineUninstallKey));
}

Installations discover_installations(std::span<const std::wstring> arguments,
                                     const std::wstring& per_user_folder) {
  return discover_installations(arguments, per_user_folder, windows_discovery_system());
}

}  // namespace lumeno
